// SPDX-License-Identifier: GPL-2.0
//
// The links of the tree's Markdown pages: every relative link must lead to a
// file or directory that exists and, with a "#anchor", to a heading of that
// page (the anchor a web view of the repository gives it); every code span
// that names a path of the tree (one that starts with a top-level
// directory, such as `kernel/shim/walt.c`) must name one that exists.
// External links (scheme:...) are not followed.  Links inside code, fenced
// or inline, are text.
#ifndef TAVRIK_TESTS_DOCS_LINKS_H
#define TAVRIK_TESTS_DOCS_LINKS_H

#include <filesystem>
#include <string>
#include <vector>

namespace doc {

struct LinkProblem {
	std::string file; // as given to check_links
	int line = 0;
	std::string what;
};

// The problems of one page; `root` is the tree's top directory.
std::vector<LinkProblem> check_links(const std::filesystem::path &file, const std::filesystem::path &root);

// Every Markdown page of the tree, outside build directories and hidden ones.
std::vector<std::filesystem::path> markdown_pages(const std::filesystem::path &root);

// The anchor of a heading: lower case, punctuation dropped, spaces as "-".
std::string anchor_of(const std::string &heading);

} // namespace doc

#endif // TAVRIK_TESTS_DOCS_LINKS_H
