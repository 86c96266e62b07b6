// SPDX-License-Identifier: GPL-2.0
//
// How tracefs text spells the values that are not plain numbers or names:
// a switch's prev_state and the interrupt context in a line's flags
// column.  One place for the text reader and the live recording's writer.
#ifndef TAVRIK_TOOLS_TRACE_TEXT_FORMAT_H
#define TAVRIK_TOOLS_TRACE_TEXT_FORMAT_H

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/tavrik/trace/event.h"

namespace tavrik::trace {

// prev_state as tracefs prints it ("S", "R+", "D|P") in the kernel's bits:
// each of kStateLetters its bit, '+' kStatePreempted; any other byte ("R",
// the '|' between letters) adds none.
inline uint16_t state_of_text(std::string_view s)
{
	static constexpr auto kBits = [] {
		std::array<uint16_t, 256> b{};
		for (size_t i = 0; i < kStateLetters.size(); i++)
			b[static_cast<unsigned char>(kStateLetters[i])] = static_cast<uint16_t>(1u << i);
		b['+'] = kStatePreempted;
		return b;
	}();
	uint16_t v = 0;
	for (char c : s)
		v |= kBits[static_cast<unsigned char>(c)];
	return v;
}

// The bits as tracefs prints them: the letters joined by '|', "R" for none,
// then '+' when preempted.
inline void put_state(std::string &b, uint16_t v)
{
	bool any = false;
	for (size_t i = 0; i < kStateLetters.size(); i++) {
		if (v & (1u << i)) {
			if (any)
				b += '|';
			b += kStateLetters[i];
			any = true;
		}
	}
	if (!any)
		b += 'R';
	if (v & kStatePreempted)
		b += '+';
}

// The flags column ("d.h2.", "dN.3", "...1") holds the interrupt context in
// its third byte, as the kernel writes it: 'Z' NMI in a hard interrupt, 'z'
// NMI, 'H' a hard interrupt within a soft one, 'h' hard, 's' soft, '.'
// neither.  False for a column without that byte or with another there.
inline bool context_of_flags(std::string_view flags, uint8_t &context)
{
	if (flags.size() < 3)
		return false;
	switch (flags[2]) {
	case '.': context = 0; return true;
	case 's': context = kInSoftirq; return true;
	case 'h': context = kInHardirq; return true;
	case 'H': context = kInHardirq | kInSoftirq; return true;
	case 'z': context = kInNmi; return true;
	case 'Z': context = kInNmi | kInHardirq; return true;
	default: return false;
	}
}

// The byte context_of_flags() reads.
inline char context_flag(uint8_t context)
{
	const bool nmi = context & kInNmi, hard = context & kInHardirq, soft = context & kInSoftirq;
	return nmi ? (hard ? 'Z' : 'z') : hard ? (soft ? 'H' : 'h') : soft ? 's' : '.';
}

} // namespace tavrik::trace

#endif // TAVRIK_TOOLS_TRACE_TEXT_FORMAT_H
