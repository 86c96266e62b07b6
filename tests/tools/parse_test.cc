// SPDX-License-Identifier: GPL-2.0
//
// The one set of number rules every stage reads text with (io/parse.h):
// the whole text is the number, a number that does not fit is none, and a
// decimal count of a unit comes out in ns, cut (not rounded) below a ns.
#include <gtest/gtest.h>

#include <cstdint>

#include "tools/tavrik/io/parse.h"

namespace tavrik::io {
namespace {

TEST(Parse, NumbersAreTheWholeTextAndFit)
{
	struct {
		const char *text;
		bool uint_ok;
		uint64_t uint_value;
		bool int_ok;
		int64_t int_value;
		bool hex_ok;
		uint64_t hex_value;
	} cases[] = {
		{"0", true, 0, true, 0, true, 0},
		{"0042", true, 42, true, 42, true, 0x42},
		{"18446744073709551615", true, UINT64_MAX, false, 0, false, 0},
		{"18446744073709551616", false, 0, false, 0, false, 0},
		{"-9223372036854775808", false, 0, true, INT64_MIN, false, 0},
		{"-1", false, 0, true, -1, false, 0},
		{"0x1F", false, 0, false, 0, true, 0x1f},
		{"3d0f00", false, 0, false, 0, true, 0x3d0f00},
		{"0x", false, 0, false, 0, false, 0},
		{"", false, 0, false, 0, false, 0},
		{"+1", false, 0, false, 0, false, 0},
		{" 1", false, 0, false, 0, false, 0},
		{"1 ", false, 0, false, 0, false, 0},
		{"12abc", false, 0, false, 0, true, 0x12abc},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		uint64_t u = 7, h = 7;
		int64_t i = 7;
		EXPECT_EQ(parse_uint(c.text, u), c.uint_ok);
		EXPECT_EQ(u, c.uint_ok ? c.uint_value : 7) << "untouched unless it parses";
		EXPECT_EQ(parse_int(c.text, i), c.int_ok);
		EXPECT_EQ(i, c.int_ok ? c.int_value : 7);
		EXPECT_EQ(parse_hex(c.text, h), c.hex_ok);
		EXPECT_EQ(h, c.hex_ok ? c.hex_value : 7);
	}
	uint64_t v;
	EXPECT_TRUE(parse_uint("4194303", v, 4194303));
	EXPECT_FALSE(parse_uint("4194304", v, 4194303)) << "beyond the caller's bound";
}

TEST(Parse, DecimalsAndDurationsComeOutInNs)
{
	constexpr uint64_t kBelow = uint64_t(1) << 62;
	struct {
		const char *text;
		bool ok;
		uint64_t ns;
	} seconds[] = {
		{"12345.678901", true, 12345678901000},
		{"5.000000001", true, 5000000001},
		{"0.0000000019", true, 1},                // cut below a ns, not rounded
		{"1.123456789012345678", true, 1123456789}, // any number of decimals
		{"4611686018.427387903", true, kBelow - 1},
		{"4611686018.427387904", false, 0},       // not below the bound
		{"1.", false, 0},
		{".5", false, 0},
		{"1.2.3", false, 0},
		{"1e3", false, 0},
	};
	for (const auto &c : seconds) {
		SCOPED_TRACE(c.text);
		uint64_t ns = 0;
		EXPECT_EQ(decimal_ns(c.text, 9, kBelow, ns), c.ok);
		EXPECT_EQ(ns, c.ns);
	}
	struct {
		const char *text;
		bool ok;
		uint64_t ns;
	} durations[] = {
		{"16666666", true, 16666666}, {"500us", true, 500000}, {"16.6ms", true, 16600000}, {"1s", true, 1000000000},
		{"2ns", true, 2},             {"0.5ns", false, 0},     {"0s", false, 0},          {"5min", false, 0},
		{"-5ms", false, 0},           {"nan", false, 0},       {"16.6 ms", false, 0},     {"", false, 0},
	};
	for (const auto &c : durations) {
		SCOPED_TRACE(c.text);
		uint64_t ns = 0;
		EXPECT_EQ(parse_duration(c.text, kBelow, ns), c.ok);
		EXPECT_EQ(ns, c.ns);
	}
}

} // namespace
} // namespace tavrik::io
