// SPDX-License-Identifier: GPL-2.0
//
// The tree's pages link to what exists: the README, docs/ and every other
// README.md of the tree, their links, anchors and the paths their code
// spans name.  And the check itself, on a small tree made here, finds each
// kind of broken link and leaves code and external links alone.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "links.h"

namespace fs = std::filesystem;

namespace {

std::string describe(const std::vector<doc::LinkProblem> &problems)
{
	std::string out;
	for (const doc::LinkProblem &p : problems)
		out += p.file + ":" + std::to_string(p.line) + ": " + p.what + "\n";
	return out;
}

void write(const fs::path &p, const std::string &text)
{
	fs::create_directories(p.parent_path());
	std::ofstream(p) << text;
}

TEST(DocLinks, EveryPageOfTheTreeLinksToWhatExists)
{
	const fs::path root = TAVRIK_SOURCE_DIR;
	const std::vector<fs::path> pages = doc::markdown_pages(root);
	for (const char *must : { "README.md", "docs/commands.md", "traces/README.md" })
		EXPECT_NE(std::find(pages.begin(), pages.end(), root / must), pages.end()) << must << " was not checked";
	std::vector<doc::LinkProblem> all;
	for (const fs::path &page : pages) {
		std::vector<doc::LinkProblem> p = doc::check_links(page, root);
		all.insert(all.end(), p.begin(), p.end());
	}
	EXPECT_TRUE(all.empty()) << describe(all);
}

TEST(DocLinks, TheCheckFindsEachKindOfBrokenLink)
{
	char tmp[] = "/tmp/tavrik-links-XXXXXX";
	ASSERT_NE(mkdtemp(tmp), nullptr);
	const fs::path root = tmp;
	write(root / "docs/other.md", "# Other page\n\n## Two words: `code`, punctuation!\n\n## Again\n\n## Again\n");
	write(root / "kernel/shim/walt.c", "");

	// Each page's problems, and a piece of their description ("file:line: what").
	struct Case {
		const char *markdown;
		size_t problems;
		const char *said;
	} cases[] = {
		{ "[a](other.md)", 0, "" },
		{ "[a](../kernel/shim/)", 0, "" },
		{ "[a](missing.md)", 1, "page.md:1: (missing.md): missing.md does not exist" },
		{ "[a](other.md#two-words-code-punctuation)", 0, "" },
		{ "[a](other.md#again-1)", 0, "" },
		{ "[a](other.md#again-2)", 1, "no heading #again-2 in other.md" },
		{ "# Here\n\n[a](#here)", 0, "" },
		{ "[a](#nowhere)", 1, "no heading #nowhere in this page" },
		{ "[a](../kernel/shim#x)", 1, "no heading #x in ../kernel/shim" },
		{ "![a](missing.png \"title\")", 1, "missing.png does not exist" },
		{ "[a](https://ui.perfetto.dev) and <mailto:x@y>", 0, "" },
		{ "`[a](missing.md)` and ``a ` [b](missing.md)``", 0, "" },
		{ "```\n[a](missing.md)\n```", 0, "" },
		{ "text\n\n    [a](missing.md) indented code", 0, "" },
		{ "see `kernel/shim/walt.c` and `kernel/shim/`", 0, "" },
		{ "see `kernel/shim/hooks.c`", 1, "`kernel/shim/hooks.c` names no file or directory" },
		{ "one\n\na `span over\ntwo` lines, `kernel/shim/gone.c`,\n[a](gone.md)", 2, "page.md:4: `kernel/shim/gone.c`" },
		{ "one\n\na `span over\ntwo` lines, `kernel/shim/gone.c`,\n[a](gone.md)", 2, "page.md:5: (gone.md)" },
		{ "a span broken at a line end is text: `kernel/\nshim/gone.c`", 0, "" },
		{ "`kernel/debug/<arch>.config`, `kernel/*.c`, `/dev/qv_perf_ctrl`, `tavrik/switch_sums`", 0, "" },
		{ "| `kernel/gone/` | [a](missing.md) |", 2, "`kernel/gone/` names no file" },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.markdown);
		write(root / "docs/page.md", c.markdown);
		const std::string said = describe(doc::check_links(root / "docs/page.md", root));
		EXPECT_EQ(size_t(std::count(said.begin(), said.end(), '\n')), c.problems) << said;
		EXPECT_NE(said.find(c.said), std::string::npos) << said;
	}
	fs::remove_all(root);
}

} // namespace
