// SPDX-License-Identifier: GPL-2.0
//
// libFuzzer entry for what `tavrik compare` reads back: every input is a
// file taken as JSON Lines an earlier replay wrote (any bytes), read into a
// run and, when it is read whole, compared with itself and written as the
// comparison's text, JSON and page.
//
// Checked after every input, beyond "no crash" and the sanitizers: a file
// refused says why; a run compared with itself gives no verdict other than
// "no change" or "too few frames" on any figure; the outputs are valid
// UTF-8 with no control character but the line end (the text and the
// JSON; the page is built of the same escaped data).  Bounded memory and
// time are held by libFuzzer's own limits (scripts/lanes/fuzz-smoke sets
// them); the seeds (fuzz/corpus-lines) are JSON Lines of the replay tests'
// fixtures.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/clean.h"
#include "tools/tavrik/compare/compare.h"
#include "tools/tavrik/compare/lines.h"
#include "tools/tavrik/compare/run.h"
#include "tools/tavrik/io/input.h"

namespace {

[[noreturn]] void fail(const char *what, const std::string &detail)
{
	std::fprintf(stderr, "tavrik-fuzz-lines: %s: %.400s\n", what, detail.c_str());
	std::abort();
}

// Valid UTF-8, and no control character but '\n'.
void check_clean(const char *what, const std::string &s)
{
	if (const std::string why = tavrik::fuzz::unclean(s); !why.empty())
		fail(what, why);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	using namespace tavrik;
	const std::string bytes(reinterpret_cast<const char *>(data), size);
	io::Input in;
	in.open_memory(bytes, "fuzz.jsonl");
	compare::Run run;
	run.json_lines = true;
	replay::Info info;
	std::string err;
	if (!compare::read_json_lines(in, info, run, err)) {
		if (err.empty())
			fail("refused without a reason", bytes.substr(0, 200));
		return 0;
	}
	const compare::Comparison c = compare::compare(run, run);
	for (const compare::FigureRow &r : c.figures)
		if (r.verdict != compare::Verdict::NoChange && r.verdict != compare::Verdict::TooFew &&
		    r.verdict != compare::Verdict::NotTested)
			fail("a run against itself changed", compare::figure_name(r.figure));
	std::string text, json, html;
	compare::write_text(c, text);
	compare::write_json(c, json);
	compare::write_html(c, html);
	check_clean("the text", text);
	check_clean("the JSON", json);
	return 0;
}
