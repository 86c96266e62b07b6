// SPDX-License-Identifier: GPL-2.0
//
// `tavrik live`: follows a running game on this machine, frame by frame,
// through the same module core the replay drives.  The scheduler events
// stream from the kernel's ring buffers (LiveTrace, a private tracefs
// instance) through the decoder into the one-pass replay, and out to the
// live view, the reports (at the end, through DeferredSinks, so that they
// are what the replay of the run's recording gives) and the recording.
#ifndef TAVRIK_TOOLS_LIVE_RUN_H
#define TAVRIK_TOOLS_LIVE_RUN_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/tavrik/replay/frame.h"
#include "tools/tavrik/report/report.h"
#include "tools/tavrik/trace/stats.h"

namespace tavrik::live {

struct LiveArgs {
	pid_t pid = 0;            // the game, or
	std::string comm;         // the name of its process (waited for)
	std::string frame_event;  // LIB:SYMBOL (empty: glXSwapBuffers in libGLX.so.0)
	uint64_t frame_period_ns = 0;
	pid_t render_tid = 0;
	std::string render_comm;
	uint64_t target_mhz = 0;  // the frame rate aimed at (replay::Options::target_mhz)
	uint64_t duration_ns = 0; // 0: until the game exits, q or Ctrl-C
	std::string record;       // the recording's file, empty for none
	bool report_on_stdout = false; // a report takes standard output: the view goes to standard error
	size_t buffer_kb = 8192;  // ring buffer per CPU
};

// How a run ended, besides what its replay found.
struct LiveEnd {
	std::string error;     // the run could not be set up or replayed, or a file not written: why
	std::string cut_short; // the replay could not go on with the run (the answer is incomplete): why
	trace::DecodeStats decoded; // how the kernel's pages were read
};

// Runs a live session.  The frames reach `reports` at the end, with the
// whole run's Info (report::DeferredSinks), as the replay of the run's
// recording hands them on; the caller puts the reports' files in place.
// False when the run failed (end.error says why); `info` is what the
// run's replay found, for the diagnostics and the exit status.
bool run_live(const LiveArgs &a, const std::vector<report::Report *> &reports, replay::Info &info, LiveEnd &end);

} // namespace tavrik::live

#endif // TAVRIK_TOOLS_LIVE_RUN_H
