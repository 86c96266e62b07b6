// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/io/escape.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace tavrik::io {

// Makes arbitrary bytes fit for terminals, JSON and HTML. The terminal and JSON writers walk their
// input with utf8_at(), stepping by the length it returns, or by one byte when it returns 0, so a
// bad byte never hides the good text after it. The HTML and padding helpers go byte by byte
// instead.
size_t utf8_at(std::string_view s, size_t i, uint32_t &cp)
{
	const unsigned char c = static_cast<unsigned char>(s[i]);
	if (c < 0x80) {
		cp = c;
		return 1;
	}
	size_t n;
	uint32_t min;
	// 0xc0 and 0xc1 could only begin overlong forms, so they are refused as lead bytes.
	if (c >= 0xc2 && c <= 0xdf) {
		n = 2;
		cp = c & 0x1f;
		min = 0x80;
	} else if (c >= 0xe0 && c <= 0xef) {
		n = 3;
		cp = c & 0x0f;
		min = 0x800;
	} else if (c >= 0xf0 && c <= 0xf4) {
		n = 4;
		cp = c & 0x07;
		min = 0x10000;
	} else {
		return 0;
	}
	// Checked before the loop, which could otherwise read past the end of a cut sequence.
	if (i + n > s.size())
		return 0;
	for (size_t k = 1; k < n; k++) {
		unsigned char d = static_cast<unsigned char>(s[i + k]);
		if ((d & 0xc0) != 0x80)
			return 0;
		// Each byte adds six bits: e2 82 ac goes 0x2, 0x82, 0x20ac.
		cp = cp << 6 | (d & 0x3f);
	}
	// `min` catches overlong forms: e0 80 af decodes to 0x2f, below 0x800.
	if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
		return 0;
	return n;
}

namespace {

const char kHex[] = "0123456789abcdef";

void hex_byte(std::string &out, unsigned char c)
{
	out += "\\x";
	out += kHex[c >> 4];
	out += kHex[c & 15];
}

} // namespace

std::string for_terminal(std::string_view s, size_t max)
{
	std::string out;
	// The cut may split a character, whose remaining bytes then come out as \xNN.
	size_t n = s.size() < max ? s.size() : max;
	std::string_view v = s.substr(0, n);
	for (size_t i = 0; i < v.size();) {
		uint32_t cp;
		size_t len = utf8_at(v, i, cp);
		bool control = cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0);
		if (len == 0 || control) {
			// Only one byte is taken even for a two-byte control: U+0085 is c2 85, and 85 comes
			// round next as a stray byte.
			hex_byte(out, static_cast<unsigned char>(v[i]));
			i++;
			continue;
		}
		// Doubled, so that a literal \x1b in the input can't pass for an escaped byte.
		if (cp == '\\')
			out += "\\\\";
		else
			out.append(v.substr(i, len));
		i += len;
	}
	if (s.size() > max)
		out += "...";
	return out;
}

void append_json_string(std::string &out, std::string_view s)
{
	for (size_t i = 0; i < s.size();) {
		uint32_t cp;
		size_t len = utf8_at(s, i, cp);
		if (len == 0) {
			out += "\xef\xbf\xbd"; // U+FFFD for the byte that is not UTF-8
			i++;
			continue;
		}
		switch (cp) {
		case '"': out += "\\\""; break;
		case '\\': out += "\\\\"; break;
		case '\n': out += "\\n"; break;
		case '\t': out += "\\t"; break;
		case '\r': out += "\\r"; break;
		case '<': out += "\\u003c"; break;
		case 0x2028: out += "\\u2028"; break; // line separators, for scripts
		case 0x2029: out += "\\u2029"; break;
		default:
			if (cp < 0x20 || cp == 0x7f) {
				out += "\\u00";
				out += kHex[cp >> 4];
				out += kHex[cp & 15];
			} else {
				out.append(s.substr(i, len));
			}
		}
		i += len;
	}
}

std::string for_html(std::string_view in)
{
	std::string s;
	for (char c : in) {
		switch (c) {
		case '<': s += "&lt;"; break;
		case '>': s += "&gt;"; break;
		case '&': s += "&amp;"; break;
		case '"': s += "&quot;"; break;
		default: s += c;
		}
	}
	return s;
}

std::string pad_columns(std::string s, size_t width)
{
	// Continuation bytes (10xxxxxx) add no column: c3 a9 counts once, and gets 4 spaces at width
	// 5.
	size_t cols = 0;
	for (unsigned char c : s)
		cols += (c & 0xc0) != 0x80;
	if (cols < width)
		s.append(width - cols, ' ');
	return s;
}

std::string who_for_terminal(std::string_view name, long tid)
{
	return (name.empty() ? std::string("<...>") : for_terminal(name)) + "/" + std::to_string(tid);
}

void appendf(std::string &s, const char *fmt, ...)
{
	char buf[512];
	va_list ap;
	va_start(ap, fmt);
	int n = std::vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	// vsnprintf returns the length it wanted, so 600 is brought down to the 511 bytes really in
	// `buf`.
	if (n > 0)
		s.append(buf, std::min(static_cast<size_t>(n), sizeof(buf) - 1));
}

} // namespace tavrik::io
