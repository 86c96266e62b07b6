// SPDX-License-Identifier: GPL-2.0
//
// Bytes from a trace as people and parsers may safely see them.  A trace
// may hold any bytes: a thread name is cut by the kernel at 15 bytes, in the
// middle of a multi-byte character, and a hostile file can hold terminal
// escape sequences or invalid UTF-8 anywhere.
#ifndef TAVRIK_TOOLS_IO_ESCAPE_H
#define TAVRIK_TOOLS_IO_ESCAPE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrik::io {

// The length of the valid UTF-8 sequence at s[i] (1 to 4) and its code
// point, or 0 when the bytes there are not valid UTF-8 (a stray or cut
// sequence, an overlong form, a surrogate, or beyond U+10FFFF).
size_t utf8_at(std::string_view s, size_t i, uint32_t &cp);

// For a terminal: valid UTF-8 that prints stays as it is; control
// characters, invalid bytes and a backslash come out as \xNN (\\), so that
// no escape sequence reaches the terminal.  Cut to `max` bytes of input
// ("..." marks the cut).
std::string for_terminal(std::string_view s, size_t max = 120);

// Appends s as the body of a JSON string: valid UTF-8 whatever s holds
// (each invalid byte becomes U+FFFD), control characters escaped, and '<'
// as \u003c so that the text is safe inside an HTML <script> element too.
void append_json_string(std::string &out, std::string_view s);

// For the text of an HTML page (a title): '<', '>', '&' and '"' as
// entities; the rest as it is (make it valid UTF-8 first: for_terminal()).
std::string for_html(std::string_view s);

// A thread as the terminal reports show it: "name/tid", "<...>/tid" for a
// thread the trace never named.
std::string who_for_terminal(std::string_view name, long tid);

// `s` padded with spaces to `width` columns, a column a code point (a
// name may hold multi-byte characters, which printf's widths would count
// as several).
std::string pad_columns(std::string s, size_t width);

// printf onto the end of s (a line is cut at 511 bytes).
void appendf(std::string &s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

} // namespace tavrik::io

#endif // TAVRIK_TOOLS_IO_ESCAPE_H
