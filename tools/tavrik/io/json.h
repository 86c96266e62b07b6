// SPDX-License-Identifier: GPL-2.0
//
// The one JSON writer of the replay's outputs (JSON Lines, the HTML page's
// data, the trace-event file): commas and nesting kept by the writer,
// strings always valid UTF-8 and safe inside an HTML <script> element.
#ifndef TAVRIK_TOOLS_IO_JSON_H
#define TAVRIK_TOOLS_IO_JSON_H

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>

#include "tools/tavrik/io/escape.h"

namespace tavrik::io {

class Json {
public:
	// Appends to `out`, which the caller may empty between values.
	explicit Json(std::string &out) : s_(out) {}

	Json &object()
	{
		open('{');
		return *this;
	}
	Json &array()
	{
		open('[');
		return *this;
	}
	Json &end()
	{
		s_ += close_[--depth_];
		first_ = false;
		return *this;
	}
	Json &key(std::string_view k)
	{
		comma();
		s_ += '"';
		append_json_string(s_, k);
		s_ += "\":";
		first_ = true; // the value that follows takes no comma
		return *this;
	}
	Json &str(std::string_view v)
	{
		comma();
		s_ += '"';
		append_json_string(s_, v);
		s_ += '"';
		return *this;
	}
	Json &num(int64_t v) { return raw_fmt("%" PRId64, v); }
	Json &num(uint64_t v) { return raw_fmt("%" PRIu64, v); }
	Json &num(int v) { return num(static_cast<int64_t>(v)); }
	Json &num(unsigned v) { return num(static_cast<uint64_t>(v)); }
	// A number with a fixed count of decimals (null when not finite).
	Json &fixed(double v, int decimals) { return std::isfinite(v) ? raw_fmt("%.*f", decimals, v) : null(); }
	Json &boolean(bool v)
	{
		comma();
		s_ += v ? "true" : "false";
		return *this;
	}
	Json &null()
	{
		comma();
		s_ += "null";
		return *this;
	}
	// Shorthands for a member.
	template <class T> Json &member(std::string_view k, T v)
	{
		key(k);
		if constexpr (std::is_same_v<T, bool>)
			return boolean(v);
		else if constexpr (std::is_convertible_v<T, std::string_view>)
			return str(v);
		else
			return num(v);
	}
	// Between values at the top level (JSON Lines): the next value starts
	// afresh.
	void reset_top()
	{
		depth_ = 0;
		first_ = true;
	}

private:
	void comma()
	{
		if (!first_)
			s_ += ',';
		first_ = false;
	}
	void open(char c)
	{
		comma();
		s_ += c;
		close_[depth_++] = c == '{' ? '}' : ']';
		first_ = true;
	}
	template <class... A> Json &raw_fmt(const char *fmt, A... a)
	{
		comma();
		char buf[48];
		int n = std::snprintf(buf, sizeof(buf), fmt, a...);
		if (n > 0)
			s_.append(buf, static_cast<size_t>(n) < sizeof(buf) ? static_cast<size_t>(n) : sizeof(buf) - 1);
		return *this;
	}

	std::string &s_;
	char close_[32];
	int depth_ = 0;
	bool first_ = true;
};

} // namespace tavrik::io

#endif // TAVRIK_TOOLS_IO_JSON_H
