// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/cli/diagnostics.h"

#include <cinttypes>
#include <cstdio>

#include "tools/tavrik/io/escape.h"

namespace tavrik::cli {

void report_reading(const std::string &name, const trace::ReadStats &rd)
{
	if (rd.cr_only)
		std::fprintf(stderr, "tavrik: %s: the line ends are CR alone (an old Mac form); read as line ends\n",
			     name.c_str());
	if (rd.malformed) {
		std::fprintf(stderr, "tavrik: %s: %" PRIu64 " malformed %s%s skipped\n", name.c_str(), rd.malformed, rd.unit,
			     rd.malformed == 1 ? "" : "s");
		for (const auto &m : rd.malformed_first)
			std::fprintf(stderr, "  %s %" PRIu64 ": %s\n", rd.at, m.line, m.text.c_str());
		if (rd.malformed > rd.malformed_first.size())
			std::fprintf(stderr, "  and %" PRIu64 " more\n", rd.malformed - rd.malformed_first.size());
	}
	if (rd.names_cut)
		std::fprintf(stderr, "tavrik: %s: %" PRIu64 " thread names longer than 15 bytes were cut\n", name.c_str(),
			     rd.names_cut);
	if (rd.process_names_cut)
		std::fprintf(stderr, "tavrik: %s: %" PRIu64 " process names longer than %zu bytes were cut\n", name.c_str(),
			     rd.process_names_cut, trace::kMaxProcessName);
	if (rd.dump_bad_rows)
		std::fprintf(stderr, "tavrik: %s: %" PRIu64 " process dump rows could not be read\n", name.c_str(),
			     rd.dump_bad_rows);
	if (rd.wakers_unknown)
		std::fprintf(stderr,
			     "tavrik: %s: %" PRIu64 " compact wakings skipped: their CPU's running task (the waker) was not "
			     "known yet\n",
			     name.c_str(), rd.wakers_unknown);
}

void report_input(const replay::Info &r)
{
	const std::string name = io::for_terminal(r.input, 400);
	report_reading(name, r.read);
	if (r.outliers + r.too_old) {
		std::fprintf(stderr,
			     "tavrik: %s: %" PRIu64 " events dropped for their stamps (%" PRIu64
			     " far from their neighbours, %" PRIu64 " older than events already replayed)\n",
			     name.c_str(), r.outliers + r.too_old, r.outliers, r.too_old);
		for (const auto &d : r.dropped_first)
			std::fprintf(stderr, "  %s %" PRIu64 ": %s\n", r.read.at, d.line, d.why);
	}
	if (r.lost_events)
		std::fprintf(stderr, "tavrik: %s: %" PRIu64 " events were lost while tracing (%zu places)\n", name.c_str(),
			     r.lost_events, r.losses.size());
	else if (!r.losses.empty()) // a Perfetto bundle says that data was lost, not how much
		std::fprintf(stderr, "tavrik: %s: events were lost while tracing (%zu places; how many is not known)\n",
			     name.c_str(), r.losses.size());
	if (!r.complete && !r.input_problem.empty())
		std::fprintf(stderr, "tavrik: %s: %s\n", name.c_str(), io::for_terminal(r.input_problem, 400).c_str());
	else if (!r.input_problem.empty())
		std::fprintf(stderr, "tavrik: %s: note: %s\n", name.c_str(), r.input_problem.c_str());
	for (const std::string &w : r.warnings.kept())
		std::fprintf(stderr, "tavrik: warning: %s\n", io::for_terminal(w, 400).c_str());
	if (r.warnings.count() > r.warnings.kept().size())
		std::fprintf(stderr, "tavrik: warning: and %" PRIu64 " more like these\n",
			     r.warnings.count() - r.warnings.kept().size());
	if (r.skipped)
		std::fprintf(stderr, "tavrik: %" PRIu64 " events named a task that no longer existed and were skipped\n",
			     r.skipped);
}

} // namespace tavrik::cli
