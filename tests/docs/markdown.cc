// SPDX-License-Identifier: GPL-2.0
#include "markdown.h"

#include <fstream>
#include <sstream>

namespace doc {

namespace {

std::string trim(const std::string &s)
{
	// Only the end strips '\r', which std::getline leaves on lines ending in CRLF.
	size_t b = s.find_first_not_of(" \t");
	if (b == std::string::npos)
		return "";
	size_t e = s.find_last_not_of(" \t\r");
	return s.substr(b, e - b + 1);
}

bool starts_with(const std::string &s, const char *p)
{
	return s.rfind(p, 0) == 0;
}

// "| a | b |" -> {"a", "b"}.  Cells hold no '|' of their own.
std::vector<std::string> split_row(const std::string &line)
{
	std::vector<std::string> cells;
	std::string t = trim(line);
	if (t.size() < 2)
		return cells;
	// Without dropping the outer pipes the first cell would be empty: "| a | b |" (9 characters)
	// becomes " a | b ". The closing pipe is optional.
	t = t.substr(1, t.size() - (t.back() == '|' ? 2 : 1));
	std::stringstream in(t);
	std::string cell;
	while (std::getline(in, cell, '|'))
		cells.push_back(trim(cell));
	return cells;
}

bool is_separator(const std::vector<std::string> &cells)
{
	for (const std::string &c : cells)
		if (c.empty() || c.find_first_not_of("-: ") != std::string::npos)
			return false;
	return !cells.empty();
}

} // namespace

Document parse(const std::string &text)
{
	Document d;
	std::stringstream in(text);
	std::string line, section, subsection;
	int n = 0;
	// Both point into vectors of d that may reallocate, so each is retaken right after its
	// push_back.
	Table *table = nullptr;
	CodeBlock *block = nullptr;
	while (std::getline(in, line)) {
		n++;
		// Tested first, so that "## " or "|" inside a fence stays code. An unclosed fence runs to
		// the end of the text.
		if (block) {
			if (starts_with(line, "```"))
				block = nullptr;
			else
				block->code += line + "\n";
			continue;
		}
		if (starts_with(line, "```")) {
			table = nullptr;
			d.code.push_back(CodeBlock{section, subsection, n + 1, trim(line.substr(3)), ""});
			block = &d.code.back();
			continue;
		}
		if (starts_with(line, "|")) {
			std::vector<std::string> cells = split_row(line);
			// The first row is the header. A separator is skipped only while rows is empty; later,
			// a row of dashes is data.
			if (!table) {
				d.tables.push_back(Table{section, subsection, n, cells, {}});
				table = &d.tables.back();
			} else if (!(table->rows.empty() && is_separator(cells))) {
				table->rows.push_back(cells);
			}
			continue;
		}
		table = nullptr;
		if (starts_with(line, "## ")) {
			section = trim(line.substr(3));
			// Otherwise blocks here would carry the previous section's subsection.
			subsection.clear();
			d.sections.push_back(section);
		} else if (starts_with(line, "### ")) {
			subsection = trim(line.substr(4));
			d.subsections.emplace_back(section, subsection);
		}
	}
	return d;
}

bool parse_file(const std::string &path, Document *out, std::string *err)
{
	std::ifstream f(path);
	if (!f) {
		*err = path + ": cannot be read";
		return false;
	}
	std::stringstream s;
	s << f.rdbuf();
	*out = parse(s.str());
	return true;
}

std::vector<std::string> code_spans(const std::string &cell)
{
	std::vector<std::string> spans;
	size_t pos = 0;
	for (;;) {
		size_t b = cell.find('`', pos);
		if (b == std::string::npos)
			break;
		size_t e = cell.find('`', b + 1);
		// An unpaired backtick opens no span.
		if (e == std::string::npos)
			break;
		spans.push_back(cell.substr(b + 1, e - b - 1));
		pos = e + 1;
	}
	return spans;
}

std::string unquote(const std::string &cell)
{
	// The second backtick must be the last character: "`a` or `b`" comes back whole.
	if (cell.size() >= 2 && cell.front() == '`' && cell.back() == '`' && cell.find('`', 1) == cell.size() - 1)
		return cell.substr(1, cell.size() - 2);
	return cell;
}

} // namespace doc
