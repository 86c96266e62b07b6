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

namespace tavrik::live {

struct LiveArgs {
	pid_t pid = 0;            // the game, or
	std::string comm;         // the name of its process (waited for)
	std::string frame_event;  // LIB:SYMBOL (empty: glXSwapBuffers in libGLX.so.0)
	uint64_t frame_period_ns = 0;
	pid_t render_tid = 0;
	std::string render_comm;
	uint64_t duration_ns = 0; // 0: until the game exits or Ctrl-C
	std::string json, html, trace_json, record;
	bool quiet = false;       // no text report at the end
	size_t buffer_kb = 8192;  // ring buffer per CPU
};

// Runs a live session; the process's exit status (as `tavrik replay`'s,
// and 1 when tracing cannot be set up).
int run_live(const LiveArgs &a);

} // namespace tavrik::live

#endif // TAVRIK_TOOLS_LIVE_RUN_H
