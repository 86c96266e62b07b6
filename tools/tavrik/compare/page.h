// SPDX-License-Identifier: GPL-2.0
//
// The comparison's HTML page, made into the tool at build time from
// page.html, page.css and page.js (report/embed_page.cmake writes page.cc,
// as for the replay's page), so that the page is kept, linted and edited
// as the files it is.
#ifndef TAVRIK_TOOLS_COMPARE_PAGE_H
#define TAVRIK_TOOLS_COMPARE_PAGE_H

#include <string_view>

namespace tavrik::compare::page {

// The page up to its data (its title is "@TITLE@", twice), and the rest.
extern const std::string_view kHead;
extern const std::string_view kTail;

} // namespace tavrik::compare::page

#endif // TAVRIK_TOOLS_COMPARE_PAGE_H
