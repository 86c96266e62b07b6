// SPDX-License-Identifier: GPL-2.0
//
// The HTML report's page, made into the tool at build time from page.html,
// page.css and page.js (embed_page.cmake writes page.cc), so that the page
// is kept, read, linted and edited as the files it is, and a report reads
// no file but its trace.
#ifndef TAVRIK_TOOLS_REPORT_PAGE_H
#define TAVRIK_TOOLS_REPORT_PAGE_H

#include <string_view>

namespace tavrik::report::page {

// The page up to its data: it ends with the start tag of the element that
// holds the data, and its title is "@TITLE@" (twice).
extern const std::string_view kHead;
// The rest of the page, from the end tag of the data's element.
extern const std::string_view kTail;

} // namespace tavrik::report::page

#endif // TAVRIK_TOOLS_REPORT_PAGE_H
