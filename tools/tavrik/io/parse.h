// SPDX-License-Identifier: GPL-2.0
//
// Numbers out of text: a trace's fields, /proc and tracefs files, the
// command line.  One set of rules everywhere: the whole of the text is the
// number (no blank, sign or base prefix unless said), and a number that
// does not fit is no number.  Blanks around a field are the caller's to
// trim (trim()).
#ifndef TAVRIK_TOOLS_IO_PARSE_H
#define TAVRIK_TOOLS_IO_PARSE_H

#include <charconv>
#include <cstdint>
#include <string_view>
#include <system_error>

namespace tavrik::io {

// Blanks (spaces and tabs) off both ends, or off the right end.
inline std::string_view trim_right(std::string_view s)
{
	while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
		s.remove_suffix(1);
	return s;
}
inline std::string_view trim(std::string_view s)
{
	while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
		s.remove_prefix(1);
	return trim_right(s);
}

// The whole of `s` as a number of base `base` (std::from_chars' rules);
// `v` is left as it was unless it parses.  Inline: the readers parse a few
// fields a line.
template <class T> [[gnu::always_inline]] inline bool parse_whole(std::string_view s, T &v, int base = 10)
{
	const char *e = s.data() + s.size();
	T r;
	auto [p, ec] = std::from_chars(s.data(), e, r, base);
	if (ec != std::errc() || p != e)
		return false;
	v = r;
	return true;
}

// Decimal digits, at most `max`.
inline bool parse_uint(std::string_view s, uint64_t &v, uint64_t max = UINT64_MAX)
{
	uint64_t r = 0;
	if (!parse_whole(s, r) || r > max)
		return false;
	v = r;
	return true;
}
// Decimal digits with an optional '-' in front.
inline bool parse_int(std::string_view s, int64_t &v) { return parse_whole(s, v); }
// Hexadecimal digits, with or without "0x" in front.
inline bool parse_hex(std::string_view s, uint64_t &v)
{
	if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
		s.remove_prefix(2);
	return parse_whole(s, v, 16);
}

// A decimal number: digits, then optionally a '.' and at least one digit
// ("12", "16.6").  It keeps its first nine decimals, the finest a count of
// ns in seconds needs, and counts them all.
struct Decimal {
	uint64_t whole = 0;
	uint64_t frac = 0; // the first min(decimals, 9) decimals
	int decimals = 0;
	bool point = false;
};
// Reads the decimal number at p (not past e) and moves p past it; false
// when there is none there (or its whole part does not fit).  Inline: the
// text reader reads a stamp a line.
inline bool scan_decimal(const char *&p, const char *e, Decimal &d)
{
	d = Decimal{};
	auto [q, ec] = std::from_chars(p, e, d.whole);
	if (ec != std::errc())
		return false;
	if (q < e && *q == '.') {
		d.point = true;
		for (q++; q < e && *q >= '0' && *q <= '9'; q++)
			if (d.decimals++ < 9)
				d.frac = d.frac * 10 + static_cast<uint64_t>(*q - '0');
		if (d.decimals == 0)
			return false;
	}
	p = q;
	return true;
}
// A decimal count of a unit of 10^unit_digits ns (0 ns, 3 us, 6 ms, 9 s) in
// ns, the decimals below a ns dropped; false unless below `below` ns.
inline bool decimal_to_ns(const Decimal &d, int unit_digits, uint64_t below, uint64_t &ns)
{
	static constexpr uint64_t kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};
	uint64_t r;
	if (unit_digits < 0 || unit_digits > 9 || __builtin_mul_overflow(d.whole, kPow10[unit_digits], &r))
		return false;
	uint64_t frac = d.frac;
	int kept = d.decimals < 9 ? d.decimals : 9; // the decimals in d.frac
	if (kept > unit_digits) { // those beyond the unit's ns
		frac /= kPow10[kept - unit_digits];
		kept = unit_digits;
	}
	if (__builtin_add_overflow(r, frac * kPow10[unit_digits - kept], &r) || r >= below)
		return false;
	ns = r;
	return true;
}
// The whole of `s` as such a count.
bool decimal_ns(std::string_view s, int unit_digits, uint64_t below, uint64_t &ns);
// A duration: a decimal count (decimal_ns) with a unit, ns, us, ms or s
// (ns without one), more than 0 and below `below` ns.  No sign, exponent,
// nan or inf.
bool parse_duration(std::string_view s, uint64_t below, uint64_t &ns);

} // namespace tavrik::io

#endif // TAVRIK_TOOLS_IO_PARSE_H
