// SPDX-License-Identifier: GPL-2.0
//
// Just enough Markdown for docs/commands.md: headings, pipe tables and
// fenced code blocks, each with the "## " section and "### " subsection it
// stands in and its line number.  Shared by the documentation test and the
// generator of its examples.
#ifndef TAVRIK_TESTS_DOCS_MARKDOWN_H
#define TAVRIK_TESTS_DOCS_MARKDOWN_H

#include <string>
#include <vector>

namespace doc {

struct Table {
	std::string section, subsection;
	int line = 0;
	std::vector<std::string> header;
	std::vector<std::vector<std::string>> rows; // cells trimmed
};

struct CodeBlock {
	std::string section, subsection;
	int line = 0; // of the first line of code
	std::string lang;
	std::string code;
};

struct Document {
	std::vector<std::string> sections;                  // "## " headings, in order
	std::vector<std::pair<std::string, std::string>> subsections; // (section, "### " heading)
	std::vector<Table> tables;
	std::vector<CodeBlock> code;
};

// Parses text; never fails (what it does not know is prose).
Document parse(const std::string &text);
// Reads and parses a file; false (with *err set) when it cannot be read.
bool parse_file(const std::string &path, Document *out, std::string *err);

// "`x`" -> "x" (the cell's text when it is one code span).
std::string unquote(const std::string &cell);
// Every code span of a cell, in order.
std::vector<std::string> code_spans(const std::string &cell);

} // namespace doc

#endif // TAVRIK_TESTS_DOCS_MARKDOWN_H
