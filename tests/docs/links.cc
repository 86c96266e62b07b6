// SPDX-License-Identifier: GPL-2.0
#include "links.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace doc {

namespace {

bool is_fence(const std::string &line)
{
	size_t b = line.find_first_not_of(' ');
	return b != std::string::npos && b < 4 && line.compare(b, 3, "```") == 0;
}

bool blank(const std::string &line)
{
	return line.find_first_not_of(" \t\r") == std::string::npos;
}

bool is_heading(const std::string &line)
{
	size_t hashes = line.find_first_not_of('#');
	return hashes >= 1 && hashes <= 6 && (hashes == line.size() || line[hashes] == ' ');
}

// A block of text where a code span may run from line to line: a paragraph
// or list item, a table row, a heading.
struct Block {
	int line; // of its first line
	std::string text;
	bool heading = false;
};

// The page's blocks outside code (fenced, or indented after a blank line).
std::vector<Block> prose_blocks(const std::string &text)
{
	std::vector<Block> blocks;
	std::istringstream in(text);
	std::string line;
	bool fenced = false, open = false, after_blank = true;
	for (int n = 1; std::getline(in, line); n++) {
		if (is_fence(line)) {
			fenced = !fenced;
			open = false;
		} else if (fenced) {
			// code
		} else if (blank(line)) {
			open = false;
			after_blank = true;
			continue;
		} else if (after_blank && (line.rfind("    ", 0) == 0 || line[0] == '\t')) {
			continue; // an indented code block, until the next blank line
		} else if (is_heading(line) || line[0] == '|') {
			blocks.push_back(Block{n, line, is_heading(line)});
			open = false;
		} else if (open) {
			blocks.back().text += "\n" + line;
		} else {
			blocks.push_back(Block{n, line});
			open = true;
		}
		after_blank = false;
	}
	return blocks;
}

// Splits a block into its text outside code spans (each span replaced by a
// space, so that no link is seen across it, and by its line ends) and the
// spans themselves, with their places in the block.
void split_code(const std::string &text, std::string *prose, std::vector<std::pair<size_t, std::string>> *spans)
{
	auto run_at = [&](size_t i) { return std::min(text.find_first_not_of('`', i), text.size()) - i; };
	size_t i = 0;
	while (i < text.size()) {
		if (text[i] != '`') {
			*prose += text[i++];
			continue;
		}
		// A span closes at the next run of exactly as many backticks.
		const size_t run = run_at(i);
		size_t close = text.find('`', i + run);
		while (close != std::string::npos && run_at(close) != run)
			close = text.find('`', close + run_at(close));
		if (close == std::string::npos) { // no span: literal backticks
			prose->append(run, '`');
			i += run;
			continue;
		}
		std::string code = text.substr(i + run, close - i - run);
		const size_t line_ends = std::count(code.begin(), code.end(), '\n');
		std::replace(code.begin(), code.end(), '\n', ' ');
		spans->emplace_back(i, code);
		*prose += ' ';
		prose->append(line_ends, '\n');
		i = close + run;
	}
}

int line_at(const Block &b, const std::string &text, size_t pos)
{
	return b.line + int(std::count(text.begin(), text.begin() + std::min(pos, text.size()), '\n'));
}

std::string read_file(const fs::path &p)
{
	std::ifstream f(p);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

// The anchors of a page: one per heading (a repeated heading gets "-1",
// "-2", ...), and every id="..." or name="..." of its HTML.
std::set<std::string> anchors_of_page(const std::string &text)
{
	std::set<std::string> out;
	std::map<std::string, int> seen;
	for (const Block &b : prose_blocks(text)) {
		if (!b.heading)
			continue;
		const size_t start = b.text.find_first_not_of("# ");
		const size_t end = b.text.find_last_not_of(" \r");
		std::string a = anchor_of(start == std::string::npos ? "" : b.text.substr(start, end - start + 1));
		int n = seen[a]++;
		out.insert(n ? a + "-" + std::to_string(n) : a);
	}
	static const std::regex html_id(R"re((?:id|name)="([^"]+)")re");
	for (std::sregex_iterator it(text.begin(), text.end(), html_id), end; it != end; ++it)
		out.insert((*it)[1]);
	return out;
}

std::set<std::string> top_directories(const fs::path &root)
{
	std::set<std::string> out;
	for (const fs::directory_entry &e : fs::directory_iterator(root)) {
		const std::string name = e.path().filename().string();
		if (e.is_directory() && name[0] != '.' && name.rfind("build", 0) != 0 && name != "out")
			out.insert(name);
	}
	return out;
}

} // namespace

std::string anchor_of(const std::string &heading)
{
	std::string out;
	for (unsigned char c : heading) {
		if (std::isalnum(c) || c == '-' || c == '_' || c >= 0x80)
			out += char(std::tolower(c));
		else if (c == ' ')
			out += '-';
	}
	return out;
}

std::vector<LinkProblem> check_links(const fs::path &file, const fs::path &root)
{
	std::vector<LinkProblem> problems;
	const std::string text = read_file(file);
	const fs::path dir = file.parent_path();
	const std::set<std::string> tops = top_directories(root);
	std::map<fs::path, std::set<std::string>> anchors; // of the pages linked to
	auto anchors_of = [&](const fs::path &page) -> const std::set<std::string> & {
		auto it = anchors.find(page);
		if (it == anchors.end())
			it = anchors.emplace(page, anchors_of_page(read_file(page))).first;
		return it->second;
	};
	auto problem = [&](int line, const std::string &what) { problems.push_back(LinkProblem{file.string(), line, what}); };

	// [text](target) and ![alt](target), with an optional "title".
	static const std::regex link(R"(\]\(\s*<?([^)\s>]+)>?(?:\s+"[^"]*")?\s*\))");
	static const std::regex scheme("^[A-Za-z][A-Za-z0-9+.-]*:");
	static const std::regex tree_path(R"(^[A-Za-z0-9_.+-]+(/[A-Za-z0-9_.+-]+)*/?$)");
	for (const Block &b : prose_blocks(text)) {
		std::string prose;
		std::vector<std::pair<size_t, std::string>> spans;
		split_code(b.text, &prose, &spans);
		for (std::sregex_iterator it(prose.begin(), prose.end(), link), end; it != end; ++it) {
			const std::string target = (*it)[1];
			const int line = line_at(b, prose, it->position());
			if (std::regex_search(target, scheme))
				continue;
			const size_t hash = target.find('#');
			const std::string path = target.substr(0, hash);
			const fs::path dest = path.empty() ? file : dir / path;
			if (!fs::exists(dest)) {
				problem(line, "(" + target + "): " + path + " does not exist");
				continue;
			}
			if (hash == std::string::npos)
				continue;
			const std::string anchor = target.substr(hash + 1);
			if (fs::is_directory(dest) || !anchors_of(fs::canonical(dest)).count(anchor))
				problem(line, "(" + target + "): no heading #" + anchor + " in " + (path.empty() ? "this page" : path));
		}
		for (const auto &[pos, code] : spans) {
			const size_t slash = code.find('/');
			if (slash == std::string::npos || !tops.count(code.substr(0, slash)) || !std::regex_match(code, tree_path))
				continue;
			if (!fs::exists(root / code))
				problem(line_at(b, b.text, pos), "`" + code + "` names no file or directory of the tree");
		}
	}
	return problems;
}

std::vector<fs::path> markdown_pages(const fs::path &root)
{
	std::vector<fs::path> pages;
	for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
		const std::string name = it->path().filename().string();
		if (it->is_directory() && (name[0] == '.' || name.rfind("build", 0) == 0 || name == "node_modules")) {
			it.disable_recursion_pending();
			continue;
		}
		if (it->is_regular_file() && it->path().extension() == ".md")
			pages.push_back(it->path());
	}
	std::sort(pages.begin(), pages.end());
	return pages;
}

} // namespace doc
