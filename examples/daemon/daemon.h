// SPDX-License-Identifier: MIT
//
// tavrikd, the reference daemon: what a tuning daemon does with the module,
// end to end, on the installed SDK alone (tavrik/client.h and the wire
// header).
//
// It finds the game (by the name of one of its threads, or by its cgroup),
// finds the game's render thread by name, and starts tracking it.  Then at
// every frame (a fixed period: the kernels it runs on give user space no
// frame signal) it reads GET_RENDER_RT and GET_FRAME_INFO, boosts the
// render thread and the threads that woke it during the frame (depth 1 of
// the tree) with PIPELINE_TASK_BOOST, which also takes the boost away from
// those that dropped out, and places the same threads with
// SELECT_PIPELINE_CPU.  It stops when the game exits (GET_RENDER_RT answers
// -ENOENT: the render thread or the group leader has exited), when asked to
// (SIGTERM), or after a set number of frames, and undoes everything first:
// every boost, every placement, the tracking.
//
// The daemon itself is this class; main.cc adds options, signals and the
// system's clock and sched_getattr, and a test can drive it on the host
// model of the kernel through another System and Transport.
#ifndef TAVRIKD_DAEMON_H
#define TAVRIKD_DAEMON_H

#include <sys/types.h>

#include <ostream>
#include <string>
#include <vector>

#include "tavrik/client.h"

namespace tavrikd {

struct Options {
	// The game: a thread whose name begins with `game` (the first in the
	// system), or the first process listed in `cgroup`/cgroup.procs.
	std::string game;
	std::string cgroup;
	// The render thread: the busiest thread of the game whose name begins
	// with this.
	std::string render = "RenderThread";
	unsigned period_ms = 16;
	// The boost, percent of full capacity (1..100).
	int boost_percent = 50;
	// The cluster_id of every row of SELECT_PIPELINE_CPU (1: keep a CPU).
	int cluster_id = 1;
	// Stop after this many frames (0: no limit).
	long frames = 0;
	// Give up when the game is not found within this long (0: never).
	long wait_ms = 0;
	// Read every clamp back after setting it and fail on a difference.
	bool check_clamps = false;
	// One line per frame with the tree's first level and the CPU loads.
	bool verbose = false;
};

// What the daemon needs of the system besides the control device.
class System {
public:
	virtual ~System() = default;
	// Waits one period; false when the daemon has been asked to stop.
	virtual bool wait(unsigned period_ms) = 0;
	// The minimum utilisation clamp thread `tid` requests now (0..1024),
	// or a negative errno (-ESRCH once it has exited).
	virtual long util_min(pid_t tid) = 0;
};

// Exit statuses of run().
enum Status : int {
	kStopped = 0,      // the game exited, a stop was asked for, or the frames ran out
	kFailed = 1,       // the device refused something that must work, or no game in time
	kClampMismatch = 3 // a clamp read back was not the one set
};

class Daemon {
public:
	Daemon(tavrik::Client &client, System &system, const Options &options, std::ostream &out);
	Status run();

private:
	pid_t find_render_thread();
	pid_t wait_for_render_thread();
	bool frame(long n);
	void boost(const std::vector<pid_t> &threads);
	void place(const std::vector<pid_t> &threads);
	void check_clamps(const std::vector<pid_t> &threads, long expected);
	void undo();

	tavrik::Client &client_;
	System &system_;
	Options opt_;
	std::ostream &out_;
	pid_t render_ = 0;
	std::vector<pid_t> boosted_;
	std::vector<pid_t> placed_;
	bool failed_ = false;
	bool clamp_mismatch_ = false;
	long clamps_checked_ = 0;
	std::string stop_reason_;
};

// The clamp PIPELINE_TASK_BOOST sets for a percentage (100 gives 1024).
long clamp_of_percent(int percent);

} // namespace tavrikd

#endif // TAVRIKD_DAEMON_H
