// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/cli/diagnostics.h"

#include <cinttypes>
#include <cstdio>

#include "tools/tavrik/io/escape.h"

namespace tavrik::cli {

// Gathers what reading and replaying an input have to say into one string, which
// print_diagnostics() writes to standard error, and turns a replay's completeness into an exit
// status. Figures come first, each followed by its samples, then the warnings if there was a
// replay. Names and messages are escaped here for the terminal; samples arrive escaped.
std::string diagnostics(const std::string &name, const replay::Figures &f)
{
	using io::appendf;
	const std::string who = io::for_terminal(name, 400);
	std::string s;
	for (const replay::Said &n : replay::said(f, replay::kSaid)) {
		appendf(s, "tavrik: %s: %s\n", who.c_str(), io::for_terminal(n.text, 400).c_str());
		std::vector<std::string> samples;
		if (n.stat->samples)
			n.stat->samples(f, samples);
		for (const std::string &line : samples) // escaped already
			appendf(s, "  %s\n", line.c_str());
	}
	if (!f.replay)
		return s;
	const trace::Notes &w = f.replay->warnings;
	for (const std::string &text : w.kept())
		appendf(s, "tavrik: warning: %s\n", io::for_terminal(text, 400).c_str());
	// count() covers warnings that were not kept: with 12 counted and 10 kept, the line says 2
	// more.
	if (w.count() > w.kept().size())
		appendf(s, "tavrik: warning: and %" PRIu64 " more like these\n", w.count() - w.kept().size());
	return s;
}

void print_diagnostics(const std::string &name, const replay::Figures &f)
{
	std::fputs(diagnostics(name, f).c_str(), stderr);
}

Exit answer_status(const replay::Info &info, const std::string &cut_short)
{
	std::string why = info.incomplete();
	if (why.empty())
		why = cut_short;
	if (why.empty())
		return Exit::Ok;
	std::fprintf(stderr, "tavrik: the answer is incomplete: %s\n", io::for_terminal(why, 400).c_str());
	return Exit::Incomplete;
}

} // namespace tavrik::cli
