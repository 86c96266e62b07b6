// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/io/parse.h"

namespace tavrik::io {

bool decimal_ns(std::string_view s, int unit_digits, uint64_t below, uint64_t &ns)
{
	const char *p = s.data(), *e = p + s.size();
	Decimal d;
	return scan_decimal(p, e, d) && p == e && decimal_to_ns(d, unit_digits, below, ns);
}

bool parse_duration(std::string_view s, uint64_t below, uint64_t &ns)
{
	// "16.6ms" splits at 4 into "16.6" and "ms", so unit_digits is 6 and ns becomes 16600000.
	size_t at = s.find_first_not_of("0123456789.");
	std::string_view unit = at == std::string_view::npos ? std::string_view() : s.substr(at);
	int unit_digits = unit.empty() || unit == "ns" ? 0 : unit == "us" ? 3 : unit == "ms" ? 6 : unit == "s" ? 9 : -1;
	// The test for zero comes after the decimals below a ns are dropped, so "0.4ns" is refused as
	// "0" is.
	return unit_digits >= 0 && decimal_ns(s.substr(0, at), unit_digits, below, ns) && ns > 0;
}

} // namespace tavrik::io
