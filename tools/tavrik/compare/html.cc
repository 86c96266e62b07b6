// SPDX-License-Identifier: GPL-2.0
//
// The comparison's HTML page: one file with its data and its drawing code
// inline (no network).  The data is the JSON object --json writes, with
// each run's sorted frame times besides (json.cc), inside a <script
// type="application/json"> element (the writer escapes '<'); page.js draws
// it, and every text from the runs reaches the page through textContent or
// a canvas, never as markup.
#include "tools/tavrik/compare/compare.h"
#include "tools/tavrik/compare/page.h"
#include "tools/tavrik/io/escape.h"

namespace tavrik::compare {

void write_html(const Comparison &c, std::string &out)
{
	const std::string title = io::for_html(io::for_terminal("tavrik compare: " + c.a->info.input + " against " + c.b->info.input, 1000));
	std::string head(page::kHead);
	for (size_t p = 0; (p = head.find("@TITLE@", p)) != std::string::npos; p += title.size())
		head.replace(p, 7, title);
	out += head;
	io::Json j(out);
	write_data(c, j, true);
	out += page::kTail;
}

} // namespace tavrik::compare
