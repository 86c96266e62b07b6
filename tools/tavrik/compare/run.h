// SPDX-License-Identifier: GPL-2.0
//
// One side of a comparison: a run as one replay's digest has it
// (report/digest.h: the same figures, rankings, states and causes a
// replay's own reports give), with what a comparison needs besides: the
// frame times in the order they came, with their stutters, for the
// bootstrap (8 bytes and a bit a frame, as the digest keeps), and the
// slowest frames with their trees.
#ifndef TAVRIK_TOOLS_COMPARE_RUN_H
#define TAVRIK_TOOLS_COMPARE_RUN_H

#include <cstdint>
#include <string>
#include <vector>

#include "tools/tavrik/io/input.h"
#include "tools/tavrik/replay/frame.h"
#include "tools/tavrik/replay/replay.h"
#include "tools/tavrik/report/digest.h"

namespace tavrik::compare {

// A frame kept to be shown: its tree and its cause.
struct SlowFrame {
	uint32_t n = 0;
	uint64_t window_ns = 0;
	bool lost = false;
	std::vector<replay::Row> rt;
	std::string cause; // empty without the explanation
};

class Run : public replay::FrameSink {
public:
	void frame(const replay::Info &info, const replay::Frame &f) override;
	void end(const replay::Info &info) override;

	// How many of the slowest frames are kept.
	static constexpr size_t kSlowest = 5;

	bool json_lines = false; // read from JSON Lines, not replayed
	uint64_t target_mhz = 0; // --target-fps, for JSON Lines (whose header has none)
	replay::Info info;
	report::Digest digest;
	report::FrameTimes::Stats times; // the digest's, after end()
	std::vector<uint64_t> windows;   // the frame times' frames, in order
	std::vector<bool> jump;          // theirs: longer than twice the median before (a stutter when over budget)
	std::vector<SlowFrame> slowest;  // the slowest first, after end()
};

// Loads a run from `in`: JSON Lines an earlier replay wrote (known by
// their first line), else a trace replayed with `o` in this process's host
// world (o.pid_base as given; on return run.info.next_pid_base is one for
// another replay).  False with a message.
bool load(io::Input &in, const replay::Options &o, Run &run, std::string &err);

} // namespace tavrik::compare

#endif // TAVRIK_TOOLS_COMPARE_RUN_H
