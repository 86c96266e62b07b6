// SPDX-License-Identifier: MIT
//
// tavrikd: the reference daemon on a real kernel (see daemon.h).
//
//   tavrikd (--game NAME | --cgroup DIR) [--render NAME] [--period-ms N]
//           [--boost PERCENT] [--cluster ID] [--frames N] [--wait-ms N]
//           [--device PATH] [--check-clamps] [--verbose]
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>

#include "daemon.h"

namespace {

// Printed to stdout for --help and to stderr after a usage error. The ranges and defaults are
// written out by hand, so a change to the checks in parse() or to the initialisers in Options
// needs the same change here.
const char kUsage[] =
	"usage: tavrikd (--game NAME | --cgroup DIR) [options]\n"
	"\n"
	"Tracks the game's render thread through the tavrik control device and, every\n"
	"frame, boosts and places the render thread and the threads that woke it.\n"
	"Stops when the game exits or on SIGTERM/SIGINT, undoing every boost.\n"
	"\n"
	"  --game NAME       the game: the first thread whose name begins with NAME\n"
	"  --cgroup DIR      the game: the first process in DIR/cgroup.procs\n"
	"  --render NAME     the render thread: the busiest thread of the game whose\n"
	"                    name begins with NAME (default RenderThread)\n"
	"  --period-ms N     the frame period, 1..10000 (default 16)\n"
	"  --boost PERCENT   the minimum clamp, 1..100 percent of capacity (default 50)\n"
	"  --cluster ID      cluster_id of the placed threads (default 1: keep a CPU)\n"
	"  --frames N        stop after N frames (default: when the game exits)\n"
	"  --wait-ms N       give up when no game is found within N ms (default: wait)\n"
	"  --device PATH     the control device (default /dev/qv_perf_ctrl)\n"
	"  --check-clamps    read every clamp back with sched_getattr; a difference\n"
	"                    is exit status 3 (needs a kernel with utilisation clamping)\n"
	"  --verbose         one line per frame\n"
	"\n"
	"Exit status: 0 stopped cleanly, 1 failure, 2 usage, 3 a clamp differed.\n";

// The 2 travels through parse() to main() as the exit status. The daemon's own statuses are 0, 1
// and 3, so a caller can tell a bad command line from a failed run.
int usage_error(const std::string &what)
{
	std::cerr << "tavrikd: " << what << "\n" << kUsage;
	return 2;
}

// Accepts only a whole decimal string within lo..hi and leaves *out alone otherwise. "16" passes,
// "16ms" stops at the 'm' and an empty string leaves end at s, so both are refused.
bool number(const char *s, long lo, long hi, long *out)
{
	char *end = nullptr;
	// strtol sets errno on overflow but never clears it. Without the reset an older error would
	// refuse a good number; without the test an overflow, returned as LONG_MAX, would pass where
	// hi is LONG_MAX.
	errno = 0;
	const long v = std::strtol(s, &end, 10);
	if (errno || end == s || *end != '\0' || v < lo || v > hi)
		return false;
	*out = v;
	return true;
}

// The kernel's struct sched_attr (its first 56 bytes).
struct SchedAttr {
	uint32_t size;
	uint32_t sched_policy;
	uint64_t sched_flags;
	int32_t sched_nice;
	uint32_t sched_priority;
	uint64_t sched_runtime;
	uint64_t sched_deadline;
	uint64_t sched_period;
	uint32_t sched_util_min;
	uint32_t sched_util_max;
};
// The fields add up with no padding: two of 4 bytes, one of 8, two of 4, three of 8 and two of 4
// make 56. util_min() passes this size to the kernel, so the layout must not shift.
static_assert(sizeof(SchedAttr) == 56, "sched_attr, version 1");

// SIGTERM and SIGINT are blocked and waited for between frames, so a stop
// request is never lost between a test and a sleep.
class RealSystem final : public tavrikd::System {
public:
	RealSystem()
	{
		sigemptyset(&stop_);
		sigaddset(&stop_, SIGTERM);
		sigaddset(&stop_, SIGINT);
		// A signal arriving in the middle of a frame stays pending, and the next wait() returns
		// false at once. run() then reaches undo() instead of the process dying with its boosts
		// still set.
		sigprocmask(SIG_BLOCK, &stop_, nullptr);
	}

	bool wait(unsigned period_ms) override
	{
		timespec left{static_cast<time_t>(period_ms / 1000), static_cast<long>(period_ms % 1000) * 1000000L};
		timespec end;
		// The deadline is fixed once, so signals that interrupt the wait cannot stretch the
		// period.
		clock_gettime(CLOCK_MONOTONIC, &end);
		end.tv_sec += left.tv_sec;
		end.tv_nsec += left.tv_nsec;
		// Both nanosecond parts are below one second, so a single carry is enough.
		if (end.tv_nsec >= 1000000000L) {
			end.tv_sec++;
			end.tv_nsec -= 1000000000L;
		}
		for (;;) {
			if (sigtimedwait(&stop_, nullptr, &left) > 0)
				return false;
			if (errno != EINTR)
				return true; // EAGAIN: the period is over
			// Another signal: wait out what is left of the period.
			timespec now;
			clock_gettime(CLOCK_MONOTONIC, &now);
			// The nanosecond difference may be negative: from 4 s 900000000 ns to 5 s 100000000 ns
			// it is 1000000000 - 800000000, leaving 200000000 ns.
			long ns = (end.tv_sec - now.tv_sec) * 1000000000L + (end.tv_nsec - now.tv_nsec);
			if (ns <= 0)
				return true;
			left = {static_cast<time_t>(ns / 1000000000L), ns % 1000000000L};
		}
	}

	long util_min(pid_t tid) override
	{
		SchedAttr attr{};
		if (syscall(SYS_sched_getattr, tid, &attr, sizeof(attr), 0) != 0)
			return -errno;
		return attr.sched_util_min;
	}

private:
	sigset_t stop_;
};

// Options, or the exit status of a usage error / --help.
int parse(int argc, char **argv, tavrikd::Options *o, std::string *device)
{
	for (int i = 1; i < argc; i++) {
		const std::string a = argv[i];
		if (a == "-h" || a == "--help") {
			std::cout << kUsage;
			return 0;
		}
		if (a == "--check-clamps") {
			o->check_clamps = true;
			continue;
		}
		if (a == "--verbose") {
			o->verbose = true;
			continue;
		}
		// An unknown word at the end of the line also lands here, hence the message's two
		// readings.
		if (i + 1 >= argc)
			return usage_error(a + " needs a value, or is not an option");
		// The next word is taken whatever it looks like: "--game --verbose" looks for a thread
		// named "--verbose".
		const char *v = argv[++i];
		long n = 0;
		if (a == "--game") {
			o->game = v;
		} else if (a == "--cgroup") {
			o->cgroup = v;
		} else if (a == "--render") {
			o->render = v;
		} else if (a == "--device") {
			*device = v;
		} else if (a == "--period-ms" && number(v, 1, 10000, &n)) {
			o->period_ms = static_cast<unsigned>(n);
		} else if (a == "--boost" && number(v, 1, 100, &n)) {
			o->boost_percent = static_cast<int>(n);
		} else if (a == "--cluster" && number(v, INT32_MIN, INT32_MAX, &n)) {
			o->cluster_id = static_cast<int>(n);
		} else if (a == "--frames" && number(v, 0, LONG_MAX, &n)) {
			o->frames = n;
		} else if (a == "--wait-ms" && number(v, 0, LONG_MAX, &n)) {
			o->wait_ms = n;
		} else {
			// A number out of range fails its own branch and matches no later one, so it ends here
			// together with unknown options.
			return usage_error("bad option or value: " + a + " " + v);
		}
	}
	// Equal means both missing or both given. An empty value counts as missing.
	if (o->game.empty() == o->cgroup.empty())
		return usage_error("name the game with one of --game and --cgroup");
	if (o->game.size() >= TASK_INFO_NAME_LEN || o->render.size() >= TASK_INFO_NAME_LEN || o->render.empty())
		return usage_error("names are 1 to 63 characters");
	// Negative, so main() cannot mistake it for an exit status and goes on to start the daemon.
	return -1;
}

} // namespace

int main(int argc, char **argv)
{
	tavrikd::Options options;
	std::string device = PERF_CTRL_DEVICE_PATH;
	const int parsed = parse(argc, argv, &options, &device);
	if (parsed >= 0)
		return parsed;

	RealSystem system; // before anything can signal us
	tavrik::Result<std::unique_ptr<tavrik::FdTransport>> dev = tavrik::FdTransport::open(device.c_str());
	if (!dev.ok()) {
		std::cerr << "tavrikd: " << device << ": " << tavrik::errno_name(dev.error()) << "\n";
		return 1;
	}
	// Declared before the client that uses it, so it is destroyed after it.
	std::unique_ptr<tavrik::FdTransport> fd = dev.take();
	tavrik::Client client(*fd);
	tavrikd::Daemon daemon(client, system, options, std::cout);
	return daemon.run();
}
