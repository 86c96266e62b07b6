// SPDX-License-Identifier: GPL-2.0
//
// The replay's game-tuning daemon: a process of its own in the host world
// that reaches the module only through the client library, as a real
// daemon does.  At the render thread's frame markers it calls
// INIT_RENDER_PID until that works (the render thread may be born after the
// trace starts), and at every marker after that one it asks for the frame's
// answers (GET_RENDER_RT, GET_FRAME_INFO, GET_RENDER_HT) and hands them to
// the frame sinks.
#ifndef TAVRIK_TOOLS_REPLAY_DAEMON_H
#define TAVRIK_TOOLS_REPLAY_DAEMON_H

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "tavrik/client.h"
#include "tavrik/host_transport.h"
#include "tools/tavrik/replay/explain.h"
#include "tools/tavrik/replay/frame.h"
#include "tools/tavrik/replay/tasks.h"

namespace tavrik::replay {

class Daemon {
public:
	// `max_frames` non-zero: info.stopped once that many frames were given.
	Daemon(const HostTasks &tasks, Info &info, const std::vector<FrameSink *> &sinks, uint64_t max_frames);
	~Daemon();
	Daemon(const Daemon &) = delete;
	Daemon &operator=(const Daemon &) = delete;

	// Creates the daemon's process with host id `id` and opens the control
	// device (a device that does not open is a warning: no frame comes).
	void open(pid_t id);
	// Each frame is explained by `e` too (null: not explained), its
	// window from the previous marker, as the module's.
	void explain_with(Explainer *e) { explainer_ = e; }
	// A frame marker of `render` at host time `clock`.
	void marker(uint32_t render, uint64_t clock);
	// The sinks' begin(), once: at the start of tracking, or at the end
	// when it never started.
	void begin_sinks();
	void end_sinks();
	// Ends the tracking of `render` (kNoTask: none) and closes the device;
	// then exit() ends the daemon's process.
	void close(uint32_t render);
	void exit();

private:
	void query(uint32_t render, uint64_t clock);
	std::vector<Row> rows_of(const ThreadLoad *rows, size_t n, bool with_slots) const;

	const HostTasks &tasks_;
	Info &info_;
	const std::vector<FrameSink *> &sinks_;
	const uint64_t max_frames_;
	Explainer *explainer_ = nullptr;
	task_struct *task_ = nullptr;
	std::unique_ptr<HostTransport> transport_;
	std::unique_ptr<Client> client_;
	bool begun_ = false;
	uint64_t last_marker_clock_ = 0;
	size_t loss_from_ = 0; // the first loss that may touch a later window
};

} // namespace tavrik::replay

#endif // TAVRIK_TOOLS_REPLAY_DAEMON_H
