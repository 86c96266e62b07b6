// SPDX-License-Identifier: GPL-2.0
//
// A run's figures, one table: every count a reader, the live decoder, the
// time order, the converter or the replay keeps that people or programs
// read, each with its name, what it means for the answer and how it is
// said.  The counts stay where they are counted (trace::ReadStats,
// trace::DecodeStats, trace::ConvertStats, Info and the time order's
// counts in it); the table reads them there.  The JSON Lines header, the
// text report, the HTML page and the diagnostics on standard error all go
// through it, so a figure is added in one place and said the same
// everywhere.
#ifndef TAVRIK_TOOLS_REPLAY_STATS_H
#define TAVRIK_TOOLS_REPLAY_STATS_H

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tools/tavrik/replay/frame.h"
#include "tools/tavrik/trace/stats.h"

namespace tavrik::trace {
struct ConvertStats;
}

namespace tavrik::replay {

// Where a command's figures are; what it does not have stays null.
struct Figures {
	const trace::ReadStats *read = nullptr;     // how the input was read (a replay's: &replay->read)
	const Info *replay = nullptr;               // a replay or a live run
	const trace::DecodeStats *decode = nullptr; // a live run's ring buffers
	const trace::ConvertStats *convert = nullptr;
	// A replay's or a live run's: how it read its input, and what it found.
	static Figures of(const Info &info) { return Figures{&info.read, &info, nullptr, nullptr}; }
};

// What a figure means for the answer.
enum class Severity : uint8_t {
	Fact,    // what the run is (ids, counts): never said as a finding
	Note,    // part of the input was read other than it was written (cut, skipped); the answer stands
	Warning, // data is missing, was dropped or is damaged: the frames near it may be off
};
const char *severity_name(Severity s); // "fact", "note", "warning"

// A figure's value, as the JSON header writes it (an Absent one it leaves
// out: the run has no such figure).
struct Value {
	enum Kind : uint8_t { Absent, Null, Bool, Int, Uint } kind = Absent;
	int64_t i = 0;
	uint64_t u = 0;
	bool b = false;
};

// Where a figure goes besides the table.
enum Shown : unsigned {
	kHeader = 1u << 0, // a key of the JSON Lines header (in the table's order)
	kSaid = 1u << 1,   // said on standard error when it has something to say
	kNotes = 1u << 2,  // and in the reports' notes (the text report, the page), unless they say it already
	kLost = 1u << 3,   // and in the reports' lost-data lines
};

struct Stat {
	const char *name; // its name: the key in the JSON header and in the page's data
	Severity severity;
	unsigned shown;
	Value (*value)(const Figures &f);
	// What it says, one sentence with its count ("3 malformed lines
	// skipped"); empty when it has nothing to say (nullptr for facts).
	std::string (*say)(const Figures &f);
	// The first few of what it counts, one a line ("line 12: ..."),
	// escaped for a terminal already, for standard error; nullptr when it
	// keeps none.
	void (*samples)(const Figures &f, std::vector<std::string> &lines);
};

// The table, in the order the JSON header and the diagnostics go.
std::span<const Stat> stats();

// What there is to say about a run: the sayable figures, in the table's
// order, that have something to say, with those of the `shown` set.
struct Said {
	const Stat *stat;
	std::string text;
};
std::vector<Said> said(const Figures &f, unsigned shown);

} // namespace tavrik::replay

#endif // TAVRIK_TOOLS_REPLAY_STATS_H
