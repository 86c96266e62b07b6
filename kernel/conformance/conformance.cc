// SPDX-License-Identifier: GPL-2.0
//
// The in-kernel conformance run: exercises every command of the control
// device of a loaded tavrik.ko with real threads, real exits and real
// yields, through the client library (and raw ioctls for the requests the
// library would never build).  Runs as root inside the test VM, after
// /init loaded tavrik.ko and tavrik_test.ko, or as root on a device (adb):
// there the groups that read the lanes' test modules (tavrik_test.ko's
// calls, the sched-walt stand-in's view of its records) say that they are
// skipped, and everything else runs.
//
//   conformance [--soak S] all checks (then S seconds of random load);
//                          closes with "N passed, M failed"
//   conformance bench N MODE
//                          futex ping-pong, N round trips; MODE "tracked"
//                          has the module track the benchmark's own process
//                          first, "unloaded" and "loaded" only label the line
//   conformance play SECONDS
//                          the game alone, playing frames for the reference
//                          daemon, then exiting; touches no device
//   conformance frames N DIR
//                          a game of 48 threads under a daemon that keeps the
//                          module's answers for N frames, recorded with
//                          tracefs (frames.h)
//   conformance unload N KO
//                          N rounds of loading KO (tavrik.ko), a daemon's
//                          commands and unloading, under a storm of threads
//   conformance force-unload KO
//                          rmmod -f while a daemon holds the device open
//                          (both in unload.h)
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "check.h"
#include "frames.h"
#include "game.h"
#include "storm.h"
#include "unload.h"
#include "tavrik/client.h"

using namespace conformance;
using tavrik::Client;

namespace {

const char kDebugfs[] = "/sys/kernel/debug";

// The GKI flavour's sched-walt stand-in is loaded (its debugfs files are
// in sched_walt/; the mainline shim's own stand-in has them in tavrik/).
bool gki_standin()
{
	static const bool gki = access((std::string(kDebugfs) + "/sched_walt").c_str(), F_OK) == 0;
	return gki;
}

// A file of the sched-walt stand-in in debugfs.
std::string walt_file(const char *name)
{
	return std::string(kDebugfs) + (gki_standin() ? "/sched_walt/" : "/tavrik/") + name;
}

// Lines that appeared in the kernel log since `before` was read.
size_t count_in(const std::string &log, const std::string &needle)
{
	size_t n = 0;
	for (size_t p = log.find(needle); p != std::string::npos; p = log.find(needle, p + 1))
		n++;
	return n;
}

struct LogWatch {
	std::string before = kernel_log();
	// Has `line` been logged (once more) since the watch started?
	bool logged(const std::string &line) const { return count_in(kernel_log(), line) > count_in(before, line); }
};

// Whether a group's test-module file is there; where it is not (on a
// device, which has neither tavrik_test.ko nor the stand-in), the group
// says it is skipped.
bool have_test_file(const std::string &file, const char *what)
{
	if (access(file.c_str(), F_OK) == 0)
		return true;
	std::printf("# %s: skipped: no %s (a test module of the lanes)\n", what, file.c_str());
	return false;
}

// The stand-in's per-task record as debugfs shows it.
struct WaltView {
	int pipeline_cpu = -1;
	unsigned placement_flags = 0;
	unsigned long long is_fas_key_task = 0;
	// The user_defined marks of the minimum and maximum clamp requests.
	int min_user_defined = -1;
	int max_user_defined = -1;
	bool listed = false;
};

WaltView walt_view(pid_t tid)
{
	std::istringstream in(read_file(walt_file("tasks")));
	std::string line;
	while (std::getline(in, line)) {
		std::istringstream ls(line);
		long t, tgid;
		WaltView v;
		unsigned long long yield;
		if (ls >> t >> tgid >> v.pipeline_cpu >> v.placement_flags >> v.is_fas_key_task >> yield >>
			    v.min_user_defined >> v.max_user_defined &&
		    t == tid) {
			v.listed = true;
			return v;
		}
	}
	return WaltView{};
}

long raw_ioctl(int fd, unsigned long cmd, unsigned long arg)
{
	const long r = ioctl(fd, cmd, arg);
	return r < 0 ? -errno : r;
}

// A record placed so that it runs `tail` bytes into an inaccessible page.
struct Straddle {
	char *base = nullptr;
	size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
	Straddle()
	{
		base = static_cast<char *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
		mprotect(base + page, page, PROT_NONE);
	}
	~Straddle() { munmap(base, 2 * page); }
	unsigned long at(size_t size, size_t tail) const { return reinterpret_cast<unsigned long>(base + page - (size - tail)); }
	unsigned long unmapped() const { return reinterpret_cast<unsigned long>(base + page); }
};

// ---- the game ----------------------------------------------------------------

struct Game {
	Shared *s = game_shared_create();
	pid_t pid = game_start(s);
	int32_t done = 0;

	pid_t tid(GameThread t) const { return s->tid[t]; }
	// One action, waiting for `reports` more finished actions.
	bool run(GameThread t, Action a, int reports = 1)
	{
		while (!thread_sleeping(pid, tid(t)))
			sched_yield();
		game_kick(s, t, a);
		done += reports;
		return game_wait_done(s, done);
	}
	bool settle(GameThread t) const
	{
		const int64_t end = mono_ns() + 10000000000LL;
		while (!thread_sleeping(pid, tid(t)))
			if (mono_ns() > end)
				return false;
		return true;
	}
	bool spawn_newborn()
	{
		__atomic_store_n(&s->spawn, 1, __ATOMIC_RELEASE);
		futex_wake(&s->spawn);
		done += 1;
		return game_wait_done(s, done) && settle(T_N);
	}
	bool exit_leader()
	{
		__atomic_store_n(&s->spawn, 2, __ATOMIC_RELEASE);
		futex_wake(&s->spawn);
		done += 1;
		if (!game_wait_done(s, done))
			return false;
		const int64_t end = mono_ns() + 10000000000LL;
		while (!thread_gone(pid, pid))
			if (mono_ns() > end)
				return false;
		return true;
	}
	bool exit_thread(GameThread t)
	{
		if (!run(t, Action{ACT_EXIT, 0, 0, 0, 0}))
			return false;
		const int64_t end = mono_ns() + 10000000000LL;
		while (!thread_gone(pid, tid(t)))
			if (mono_ns() > end)
				return false;
		return true;
	}
	~Game()
	{
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
	}
};

Action wake(GameThread target, int burn_ms = 0) { return Action{ACT_WAKE, target, burn_ms, 0, 0}; }
Action none() { return Action{ACT_NONE, 0, 0, 0, 0}; }

const tavrik::ThreadLoad *slot(const tavrik::RelatedThreads &rt, int i) { return &rt.slots[i]; }

// ---- groups -----------------------------------------------------------------

void check_dispatch(int fd)
{
	group("dispatch: malformed requests and empty slots");
	sched_task_config rec{};
	rec.pid = getpid();
	const unsigned long arg = reinterpret_cast<unsigned long>(&rec);
	{
		LogWatch w;
		check(raw_ioctl(fd, PERF_CTRL_GET_TASK_YIELD_TIME, 0) == -EINVAL && w.logged("perf_ctrl: perf_ctrl_ioctl: invalid user uarg"),
		      "arg 0 is refused with -EINVAL and the invalid-uarg line");
	}
	{
		LogWatch w;
		// Zero argument comes first even with a wrong type.
		check(raw_ioctl(fd, (PERF_CTRL_GET_TASK_YIELD_TIME & ~0xff00u) | ('y' << 8), 0) == -EINVAL &&
			      w.logged("perf_ctrl: perf_ctrl_ioctl: invalid user uarg") && !w.logged("PERF_CTRL_MAGIC fail"),
		      "arg 0 with a wrong magic reports the argument");
	}
	{
		LogWatch w;
		check(raw_ioctl(fd, (PERF_CTRL_GET_TASK_YIELD_TIME & ~0xff00u) | ('y' << 8), arg) == -EINVAL &&
			      w.logged("perf_ctrl: perf_ctrl_ioctl: PERF_CTRL_MAGIC fail, TYPE=121"),
		      "type 'y' is refused with the magic line showing 121");
	}
	for (unsigned nr : {44u, 45u, 200u, 255u}) {
		LogWatch w;
		char line[96];
		std::snprintf(line, sizeof(line), "PERF_CTRL_MAX_NR fail, _IOC_NR(cmd)=%u, MAX_NR=44", nr);
		check(raw_ioctl(fd, PERF_CTRL_IOC(PERF_CTRL_IOC_NONE, nr, 0), arg) == -EINVAL && w.logged(line),
		      "nr %u is refused with the MAX_NR line", nr);
	}
	const std::set<unsigned> implemented = {1, 17, 18, 19, 20, 21, 25, 36, 39, 40, 41, 42, 43};
	int empty_ok = 0, empty_total = 0;
	for (unsigned nr = 0; nr < PERF_CTRL_MAX_NR; nr++) {
		if (implemented.count(nr))
			continue;
		LogWatch w;
		empty_total++;
		char line[64];
		std::snprintf(line, sizeof(line), "perf_ctrl: no such ioctl=%u\n", nr);
		if (raw_ioctl(fd, PERF_CTRL_IOC(PERF_CTRL_IOC_READ | PERF_CTRL_IOC_WRITE, nr, 8), arg) == -EINVAL && w.logged(line))
			empty_ok++;
		else
			check(false, "empty slot %u", nr);
	}
	check(empty_ok == empty_total && empty_total == 31, "all %d empty slots give -EINVAL and the no-such-ioctl line", empty_total);
	// Bits 16-31 (direction and size) are not examined.
	sched_task_config a{getpid(), 0}, b{getpid(), 0};
	const long ra = raw_ioctl(fd, PERF_CTRL_GET_TASK_YIELD_TIME, reinterpret_cast<unsigned long>(&a));
	const long rb = raw_ioctl(fd, PERF_CTRL_IOC(PERF_CTRL_IOC_NONE, GET_TASK_YIELD_TIME, 0x3fff), reinterpret_cast<unsigned long>(&b));
	check(ra == 0 && rb == 0, "requests differing only in bits 16-31 reach the same handler");
	sched_task_config missing{999999, 0};
	check(raw_ioctl(fd, PERF_CTRL_GET_TASK_YIELD_TIME, reinterpret_cast<unsigned long>(&missing)) == -ESRCH,
	      "a handler's -ESRCH comes back unchanged");
	// 32-bit callers are not served: there is no compat entry.
	if (access("/bin/compat32", X_OK) == 0) {
		const int st = std::system("/bin/compat32");
		check(WIFEXITED(st) && WEXITSTATUS(st) == 0, "a 32-bit caller's ioctl gets -ENOTTY (status %d)",
		      WIFEXITED(st) ? WEXITSTATUS(st) : -1);
	} else {
		std::printf("# (no 32-bit caller on this architecture)\n");
	}
}

void check_bad_memory(int fd)
{
	group("bad user memory: unmapped and partly mapped records");
	Straddle st;
	struct Case {
		const char *name;
		unsigned long request;
		size_t size;
	};
	const Case cases[] = {
		{"GET_SCHED_STAT", PERF_CTRL_GET_SCHED_STAT, sizeof(sched_stat)},
		{"GET_TASK_YIELD_TIME", PERF_CTRL_GET_TASK_YIELD_TIME, sizeof(sched_task_config)},
		{"SET_VIP_PRIO", PERF_CTRL_SET_VIP_PRIO, sizeof(sched_task_config)},
		{"GET_TID_BY_NAME", PERF_CTRL_GET_TID_BY_NAME, sizeof(task_info)},
		{"INIT_RENDER_PID", PERF_CTRL_INIT_RENDER_PID, sizeof(render_init_paras)},
		{"GET_RENDER_RT", PERF_CTRL_GET_RENDER_RT, sizeof(render_rt)},
		{"STOP_RENDER_RT", PERF_CTRL_STOP_RENDER_RT, sizeof(render_stop)},
		{"GET_RENDER_HT", PERF_CTRL_GET_RENDER_HT, sizeof(render_ht)},
		{"DESTROY_RENDER_RT", PERF_CTRL_DESTROY_RENDER_RT, sizeof(int32_t)},
		{"SELECT_PIPELINE_CPU", PERF_CTRL_SELECT_PIPELINE_CPU, sizeof(pipeline_info)},
		{"PIPELINE_TASK_BOOST", PERF_CTRL_PIPELINE_TASK_BOOST, sizeof(pipeline_info)},
	};
	for (const Case &c : cases) {
		const long unmapped = raw_ioctl(fd, c.request, st.unmapped());
		const long partly = raw_ioctl(fd, c.request, st.at(c.size, 1));
		check(unmapped == -EFAULT && partly == -EFAULT, "%s: unmapped %ld, last byte unmapped %ld (want -EFAULT)", c.name,
		      unmapped, partly);
	}
	// Write-only commands fail on the way out.
	const long fi = raw_ioctl(fd, PERF_CTRL_GET_FRAME_INFO, st.unmapped());
	const long gd = raw_ioctl(fd, PERF_CTRL_GET_GPU_DATA, st.at(sizeof(gpu_info), 8));
	check(fi == -EIO, "GET_FRAME_INFO to unmapped memory: %ld (want -EIO)", fi);
	check(gd == -EFAULT, "GET_GPU_DATA partly mapped: %ld (want -EFAULT)", gd);
}

// A file of the device holds a reference on the module, so unloading it is
// refused while this run keeps its file open.  (The test module, which
// calls the module's exports, goes first: while it is loaded the module is
// refused for that reason alone.)
void check_unload_refused(Client &c)
{
	group("unloading: refused while a file of the device is open");
	const long r = syscall(SYS_delete_module, "tavrik_test", O_NONBLOCK);
	check(r == 0, "the test module unloads: %s", r == 0 ? "yes" : strerror(errno));
	// The GKI flavour has no exit at all (its restricted hooks stay for
	// good), which the kernel refuses with EBUSY before it looks at the
	// open files; the mainline flavour is refused for its open file.
	const int want = gki_standin() ? EBUSY : EWOULDBLOCK;
	errno = 0;
	const long t = syscall(SYS_delete_module, "tavrik", O_NONBLOCK);
	check(t == -1 && errno == want, "unloading tavrik is refused with %s: %s", want == EBUSY ? "EBUSY" : "EWOULDBLOCK",
	      strerror(errno));
	check(access(PERF_CTRL_DEVICE_PATH, F_OK) == 0 && c.get_gpu_data().ok(), "the device is still there and answers");
}

void check_yield(Client &c, Game &g)
{
	group("GET_TASK_YIELD_TIME: real sched_yield bursts");
	const pid_t y = g.tid(T_Y);
	auto v0 = c.get_task_yield_time(y);
	auto v0b = c.get_task_yield_time(y);
	check(v0.ok() && v0b.ok() && *v0 == *v0b, "two queries with no yield between them agree (%u)", v0.ok() ? *v0 : 0);
	const int64_t t0 = mono_ns();
	check(g.run(T_Y, Action{ACT_YIELD, 0, 0, 3000, 0}), "burst of 3000 back-to-back yields ran");
	const int64_t burst = mono_ns() - t0;
	auto v1 = c.get_task_yield_time(y);
	const uint32_t gained = v1.ok() ? *v1 - *v0 : 0;
	// How fast the machine yields decides what the module can see: the
	// thread's own clock shows the gaps between its yields (each one
	// syscall, as the module's are).  Many gaps under 9 us must be gathered;
	// with none under 12 us there is nothing to gather (an emulator slower
	// than that).
	int under_9us = 0, under_12us = 0;
	int64_t expected = 0;
	for (int i = 1; i < 3000; i++) {
		const int64_t gap = g.s->yield_stamps[i] - g.s->yield_stamps[i - 1];
		under_9us += gap < 9000;
		under_12us += gap < 12000;
		expected += gap < 10000 ? gap : 0;
	}
	// The module's sum and the thread's own reckoning of the same gaps
	// agree closely (they differ only on gaps within a hair of 10 us).
	const int64_t diff = static_cast<int64_t>(gained) - expected;
	if (under_9us >= 100)
		check(v1.ok() && gained > 0 && gained <= burst && (diff < 0 ? -diff : diff) <= expected / 10,
		      "back-to-back yields gather yield time: %u ns of a %lld ns burst (%d gaps under 9 us, about %lld ns by the "
		      "thread's clock)",
		      gained, static_cast<long long>(burst), under_9us, static_cast<long long>(expected));
	else if (under_12us == 0)
		check(v1.ok() && gained == 0, "yields all 12 us or more apart (slow machine) gather nothing (%u ns)", gained);
	else
		check(v1.ok() && gained <= burst, "a burst with %d gaps under 9 us gathers at most its length (%u ns)", under_9us,
		      gained);
	check(g.run(T_Y, Action{ACT_YIELD, 0, 0, 200, 30000}), "200 yields 30 us apart ran");
	auto v2 = c.get_task_yield_time(y);
	// The first yield of the spaced run may still fall within 10 us of the burst's last.
	check(v2.ok() && *v2 - *v1 < 10000, "yields 30 us apart gather nothing (%u ns)", v2.ok() ? *v2 - *v1 : 0);
	check(c.get_task_yield_time(999999).error() == -ESRCH, "an unknown pid gives -ESRCH");
}

// The kernel's own figure of one thread's run time: the first field of
// /proc/PID/task/TID/schedstat.  False when the kernel does not show it.
bool thread_exec_ns(pid_t pid, pid_t tid, uint64_t *ns)
{
	char path[64];
	std::snprintf(path, sizeof(path), "/proc/%d/task/%d/schedstat", pid, tid);
	FILE *f = std::fopen(path, "r");
	if (!f)
		return false;
	unsigned long long v = 0;
	const bool ok = std::fscanf(f, "%llu", &v) == 1;
	std::fclose(f);
	*ns = v;
	return ok;
}

void check_sched_stat(Client &c, Game &g, int fd)
{
	group("GET_SCHED_STAT: counters and the cpu cgroup \"game\"");
	auto a = c.get_sched_stat(g.tid(T_A));
	// The leader sleeps in the kernel meanwhile; its own figure, as the
	// kernel shows it for that one thread, is read just before and just
	// after the query.  (Comparing it with a busy thread's would depend on
	// how much the leader ran, which depends on the machine.)  A figure for
	// the whole process would include the busy thread's 20 ms and lie above.
	uint64_t m_before = 0, m_after = 0;
	const bool seen_before = thread_exec_ns(g.tid(T_M), g.tid(T_M), &m_before);
	auto m = c.get_sched_stat(g.tid(T_M));
	const bool seen_after = thread_exec_ns(g.tid(T_M), g.tid(T_M), &m_after);
	check(a.ok() && m.ok(), "query of two threads of the game");
	if (a.ok() && m.ok()) {
		check(a->sum_exec_runtime >= 20000000 && a->pcount > 0,
		      "a busy thread reports its own run time (%llu ns, %llu runs)",
		      static_cast<unsigned long long>(a->sum_exec_runtime), static_cast<unsigned long long>(a->pcount));
		if (seen_before && seen_after)
			check(m_before <= m->sum_exec_runtime && m->sum_exec_runtime <= m_after,
			      "the leader's counters are its own, not its process's (%llu ns, the thread's own %llu..%llu ns)",
			      static_cast<unsigned long long>(m->sum_exec_runtime), static_cast<unsigned long long>(m_before),
			      static_cast<unsigned long long>(m_after));
		else
			check(m->sum_exec_runtime < a->sum_exec_runtime, "the leader's counters are its own, not its process's");
	}
	LogWatch w;
	for (pid_t p : {0, -5, 999999})
		check(c.get_sched_stat(p).error() == -ENOENT, "pid %d gives -ENOENT", p);
	check(w.logged("perf_ctrl: get_schedstat: get task from pid=999999 fail") &&
		      w.logged("perf_ctrl: perf_ctrl_get_sched_stat: fail, ret=-2"),
	      "a missing task logs both lines");
	// Padding comes back as sent; a failed query leaves the buffer alone.
	sched_stat raw;
	std::memset(&raw, 0xa5, sizeof(raw));
	raw.pid = g.tid(T_A);
	const long r = raw_ioctl(fd, PERF_CTRL_GET_SCHED_STAT, reinterpret_cast<unsigned long>(&raw));
	check(r == 0 && raw.__pad0 == 0xa5a5a5a5u && std::all_of(raw.__pad1, raw.__pad1 + 7, [](uint8_t b) { return b == 0xa5; }),
	      "padding bytes come back as sent");
	std::memset(&raw, 0x5a, sizeof(raw));
	raw.pid = 999999;
	sched_stat copy = raw;
	check(raw_ioctl(fd, PERF_CTRL_GET_SCHED_STAT, reinterpret_cast<unsigned long>(&raw)) == -ENOENT &&
		      std::memcmp(&raw, &copy, sizeof(raw)) == 0,
	      "a failed query leaves the caller's record untouched");

	// cgroups: "games" and "game" side by side, a sleeper in each.
	const std::string root = "/sys/fs/cgroup";
	const bool cpu = write_file(root + "/cgroup.subtree_control", "+cpu");
	mkdir((root + "/game").c_str(), 0755);
	mkdir((root + "/games").c_str(), 0755);
	auto sleeper = [](const std::string &dir) {
		const pid_t p = fork();
		if (p == 0) {
			pause();
			_exit(0);
		}
		write_file(dir + "/cgroup.procs", std::to_string(p));
		return p;
	};
	const pid_t in_game = sleeper(root + "/game"), in_games = sleeper(root + "/games");
	check(cpu, "the cpu controller is enabled for the child groups");
	auto s1 = c.get_sched_stat(in_games);
	check(s1.ok() && !s1->in_game_group, "first query, group \"games\": not the game group, id not learnt");
	auto s2 = c.get_sched_stat(in_game);
	check(s2.ok() && s2->in_game_group, "a thread in \"game\" is in the game group");
	auto s3 = c.get_sched_stat(in_games);
	auto s4 = c.get_sched_stat(getpid());
	check(s3.ok() && !s3->in_game_group && s4.ok() && !s4->in_game_group, "after learning, \"games\" and the root group are not");
	kill(in_game, SIGKILL);
	kill(in_games, SIGKILL);
	waitpid(in_game, nullptr, 0);
	waitpid(in_games, nullptr, 0);
}

void check_tid_by_name(Client &c, Game &g, int fd)
{
	group("GET_TID_BY_NAME: one process and the whole system");
	// Make two of the wakers busy, so that their util_avg is not 0.
	g.run(T_A, Action{ACT_NONE, 0, 30, 0, 0});
	g.run(T_B, Action{ACT_NONE, 0, 30, 0, 0});
	auto rows = c.get_tid_by_name(g.tid(T_R), "tvk-waker");
	std::set<pid_t> found;
	bool util_ok = true;
	if (rows.ok())
		for (const auto &r : *rows) {
			found.insert(r.tid);
			util_ok &= r.util_avg > 0 && r.util_avg <= 1024;
		}
	const std::set<pid_t> wakers = {g.tid(T_A), g.tid(T_B), g.tid(T_C)};
	check(rows.ok() && found.count(g.tid(T_A)) && found.count(g.tid(T_B)) &&
		      std::includes(wakers.begin(), wakers.end(), found.begin(), found.end()) && util_ok,
	      "prefix \"tvk-waker\" in the game finds the busy wakers only (%zu rows)", rows.ok() ? rows->size() : 0);
	auto same = c.get_tid_by_name(g.tid(T_A), "tvk-waker");
	bool same_rows = same.ok() && rows.ok() && same->size() == rows->size();
	for (size_t i = 0; same_rows && i < rows->size(); i++)
		same_rows = (*same)[i].tid == (*rows)[i].tid;
	check(same_rows, "any thread of the process gives the same rows in the same order");
	auto sys_empty = c.get_tid_by_name(-1, "");
	check(sys_empty.ok() && sys_empty->size() == 1 && (*sys_empty)[0].tid == 1,
	      "whole system, empty name: the init process (%d)", sys_empty.ok() && !sys_empty->empty() ? (*sys_empty)[0].tid : -1);
	auto sys_render = c.get_tid_by_name(-1, "tvk-render");
	check(sys_render.ok() && sys_render->size() == 1 && (*sys_render)[0].tid == g.tid(T_R),
	      "whole system, \"tvk-render\": the render thread");
	check(c.get_tid_by_name(-1, "no-such-thread").error() == -ESRCH, "whole system, unknown name: -ESRCH");
	check(c.get_tid_by_name(g.tid(T_R), "tvk-render-16chars").error() == -ESRCH, "a name of 16 or more characters matches nothing");
	LogWatch w;
	check(c.get_tid_by_name(999999, "tvk").error() == -ESRCH && w.logged("perf_ctrl: tavrik: no such process"),
	      "unknown pid: -ESRCH and the info line");
	// nr_out comes back as sent when the whole-system search finds nothing.
	task_info raw{};
	raw.in.pid = -1;
	std::strcpy(raw.in.name, "no-such-thread");
	raw.nr_out = 77;
	check(raw_ioctl(fd, PERF_CTRL_GET_TID_BY_NAME, reinterpret_cast<unsigned long>(&raw)) == -ESRCH && raw.nr_out == 77,
	      "whole system, no match: nr_out as sent");
	std::memset(raw.in.name, 'x', sizeof(raw.in.name));
	check(raw_ioctl(fd, PERF_CTRL_GET_TID_BY_NAME, reinterpret_cast<unsigned long>(&raw)) == -EINVAL,
	      "a name without NUL is refused with -EINVAL");
}

void check_vip(Client &c, Game &g)
{
	group("SET_VIP_PRIO");
	check(c.set_vip_prio(g.tid(T_A), 7) == 0, "an existing thread: 0");
	check(c.set_vip_prio(999999, 7) == -ESRCH, "an unknown pid: -ESRCH");
}

// The frame of the known pattern: C wakes A, A wakes R, then B wakes R.
bool play_frame(Game &g)
{
	g.s->action[T_R] = none();
	g.s->action[T_A] = wake(T_R, 40);
	if (!g.run(T_C, wake(T_A, 5), 3))
		return false;
	if (!g.settle(T_R))
		return false;
	g.s->action[T_R] = none();
	return g.run(T_B, wake(T_R, 15), 2) && g.settle(T_R) && g.settle(T_A) && g.settle(T_B) && g.settle(T_C);
}

void check_tracking(Client &c, Game &g, int fd)
{
	group("render tracking: INIT_RENDER_PID, GET_RENDER_RT, GET_RENDER_HT, births, exits");
	const pid_t R = g.tid(T_R), A = g.tid(T_A), B = g.tid(T_B), C = g.tid(T_C), M = g.tid(T_M);
	{
		LogWatch w;
		check(c.init_render_pid(999999) == -ENODEV && w.logged("render_rt: [init_render_rthread 1351] init failed ret=-19"),
		      "INIT_RENDER_PID of an unknown pid: -ENODEV and the init-failed line");
	}
	check(c.get_render_rt(R).error() == -ENOENT, "GET_RENDER_RT before any tracking: -ENOENT");
	check(c.get_render_ht(R).error() == -ENODEV, "GET_RENDER_HT before any tracking: -ENODEV");
	check(c.init_render_pid(R) == 0, "INIT_RENDER_PID of the render thread (not the leader)");
	check(c.get_render_rt(R).ok(), "a first GET_RENDER_RT opens a clean frame");

	check(play_frame(g), "the game played the frame C->A->R, B->R");
	auto rt = c.get_render_rt(R);
	check(rt.ok() && !rt->paused, "GET_RENDER_RT after the frame");
	if (rt.ok()) {
		check(slot(*rt, 0)->pid == R && slot(*rt, 0)->woken_count == 2, "slot 0: the render thread, woken twice (pid %d, %u)",
		      slot(*rt, 0)->pid, slot(*rt, 0)->woken_count);
		check(slot(*rt, 1)->pid == A && slot(*rt, 2)->pid == B, "slots 1, 2: its wakers in first-wake order (%d %d)",
		      slot(*rt, 1)->pid, slot(*rt, 2)->pid);
		check(slot(*rt, 3)->pid == 0 && slot(*rt, 4)->pid == 0, "slots 3, 4 empty");
		check(slot(*rt, 5)->pid == C && slot(*rt, 1)->woken_count == 1, "slot 5: the waker of slot 1 (%d)", slot(*rt, 5)->pid);
		bool rest_empty = true;
		for (int i = 6; i < RENDER_RT_RESULT_ROWS; i++)
			rest_empty &= slot(*rt, i)->pid == 0;
		check(rest_empty && rt->related_thread_nr == 4, "nothing else is related (related_thread_nr %d)", rt->related_thread_nr);
		check(slot(*rt, 1)->util > slot(*rt, 2)->util && slot(*rt, 1)->util > 0 && slot(*rt, 1)->util <= 1024,
		      "utilisation follows the CPU burnt (A %llu > B %llu)", static_cast<unsigned long long>(slot(*rt, 1)->util),
		      static_cast<unsigned long long>(slot(*rt, 2)->util));
	}
	auto ht = c.get_render_ht(R);
	bool sorted = ht.ok() && !ht->empty();
	std::set<pid_t> game = {R, A, B, C, M, g.tid(T_Y)};
	for (size_t i = 0; sorted && i < ht->size(); i++)
		sorted = game.count((*ht)[i].pid) && (i == 0 || (*ht)[i - 1].util >= (*ht)[i].util);
	check(sorted && (*ht)[0].pid == A, "GET_RENDER_HT: game threads, heaviest first, A on top (%zu rows)", ht.ok() ? ht->size() : 0);
	{
		render_ht raw;
		std::memset(&raw, 0xc3, sizeof(raw));
		raw.render_pid = R;
		check(raw_ioctl(fd, PERF_CTRL_GET_RENDER_HT, reinterpret_cast<unsigned long>(&raw)) == 0 && raw.__pad0 == 0xc3c3c3c3u &&
			      raw.utils[RENDER_RT_RESULT_ROWS - 1].pid == 0 && raw.utils[RENDER_RT_RESULT_ROWS - 1].util == 0xc3c3c3c3c3c3c3c3ull,
		      "GET_RENDER_HT: padding and the util of empty rows come back as sent");
	}
	check(c.get_render_ht(A).error() == -ENODEV, "GET_RENDER_HT for another pid: -ENODEV");
	check(c.get_render_rt(A).error() == -ENODEV, "GET_RENDER_RT for another pid: -ENODEV");

	auto quiet = c.get_render_rt(R);
	check(quiet.ok() && quiet->related_thread_nr == 1 && slot(*quiet, 0)->pid == R && slot(*quiet, 0)->woken_count == 0,
	      "a frame without wake-ups: only the render thread, counts cleared");

	// A birth during tracking: M creates N, N wakes R.
	check(g.spawn_newborn(), "the game created a new thread");
	const pid_t N = g.tid(T_N);
	g.s->action[T_R] = none();
	check(g.run(T_N, wake(T_R), 2) && g.settle(T_R), "the new thread woke the render thread");
	auto born = c.get_render_rt(R);
	check(born.ok() && slot(*born, 1)->pid == N && slot(*born, 1)->woken_count == 1 && slot(*born, 5)->pid == M,
	      "the new thread is tracked, with its creator as its first waker (%d, %d)", born.ok() ? slot(*born, 1)->pid : -1,
	      born.ok() ? slot(*born, 5)->pid : -1);

	// An exit during tracking: N leaves the table at the next frame's end.
	check(g.exit_thread(T_N), "the new thread exited");
	check(c.get_render_rt(R).ok(), "GET_RENDER_RT after the exit");
	auto after = c.get_render_ht(R);
	bool gone = after.ok();
	if (after.ok())
		for (const auto &row : *after)
			gone &= row.pid != N;
	check(gone, "the exited thread is no longer tracked");

	// STOP: the frame is closed but the record is not written.
	check(c.stop_render_rt(A, 1) == -ENODEV, "STOP_RENDER_RT for another pid: -ENODEV");
	check(c.stop_render_rt(R, 1) == 0, "STOP_RENDER_RT pauses");
	{
		render_rt raw;
		std::memset(&raw, 0x3c, sizeof(raw));
		raw.render_pid = R;
		render_rt copy = raw;
		check(raw_ioctl(fd, PERF_CTRL_GET_RENDER_RT, reinterpret_cast<unsigned long>(&raw)) == 0 &&
			      std::memcmp(&raw, &copy, sizeof(raw)) == 0,
		      "paused GET_RENDER_RT returns 0 and leaves the record as sent");
	}
	check(c.stop_render_rt(R, 0) == 0, "STOP_RENDER_RT with 0 resumes");
	auto resumed = c.get_render_rt(R);
	check(resumed.ok() && !resumed->paused && slot(*resumed, 0)->pid == R, "ranking answers again");

	// INIT while tracking.
	check(c.init_render_pid(R) == -EBUSY, "a second INIT_RENDER_PID without force: -EBUSY");
	check(c.get_render_rt(R).error() == -ENOENT, "... and tracking has ended");
	check(c.init_render_pid(R) == 0, "a third one succeeds");
	check(c.init_render_pid(A, true) == 0, "INIT_RENDER_PID with force switches to another render thread");
	check(c.get_render_rt(A).ok() && c.get_render_rt(R).error() == -ENODEV, "the table now follows A");

	// DESTROY.
	check(c.destroy_render_rt(R) == -ENODEV, "DESTROY_RENDER_RT for another pid: -ENODEV");
	check(c.destroy_render_rt(A) == 0 && c.get_render_rt(A).error() == -ENOENT, "DESTROY_RENDER_RT ends tracking");
	{
		LogWatch w;
		check(c.destroy_render_rt(A) == 0 && w.logged("render_rt: [destroy_render_rthread 1389] ret=0"),
		      "DESTROY_RENDER_RT with nothing tracked: 0 and its ret=0 line");
	}
	check(c.stop_render_rt(A, 1) == -ENODEV, "STOP_RENDER_RT with nothing tracked: -ENODEV");
}

void check_frame_and_gpu(Client &c, Game &g)
{
	const std::string call = std::string(kDebugfs) + "/tavrik_test/call";
	if (!have_test_file(call, "GET_FRAME_INFO and GET_GPU_DATA"))
		return;
	group("GET_FRAME_INFO and GET_GPU_DATA through a second module's calls");
	auto gpu0 = c.get_gpu_data();
	check(gpu0.ok() && gpu0->cur_level == 0 && gpu0->total_a == 0 && gpu0->total_b == 0, "before any report: all zero");
	check(write_file(call, "gpu 5 7 2500000") && write_file(call, "gpu 1 2 -1500000"), "two reports through get_gpu_load");
	auto gpu1 = c.get_gpu_data();
	check(gpu1.ok() && gpu1->total_a == 6 && gpu1->total_b == 9 && gpu1->cur_level == -1,
	      "the sums and the latest level (a %lld, b %lld, level %d)", gpu1.ok() ? static_cast<long long>(gpu1->total_a) : 0,
	      gpu1.ok() ? static_cast<long long>(gpu1->total_b) : 0, gpu1.ok() ? gpu1->cur_level : 0);
	auto gpu2 = c.get_gpu_data();
	check(gpu2.ok() && gpu2->total_a == 0 && gpu2->total_b == 0 && gpu2->cur_level == -1, "a second read: sums restarted, level kept");

	const pid_t R = g.tid(T_R);
	check(c.init_render_pid(R) == 0, "tracking the render thread for its dequeue events");
	auto fresh = c.get_frame_info();
	check(fresh.ok() && fresh->dqb_dur == 0, "INIT_RENDER_PID cleared the frame record");
	char line[96];
	std::snprintf(line, sizeof(line), "dqb %d 1000 %d", R, DQB_START);
	write_file(call, line);
	std::snprintf(line, sizeof(line), "dqb %d 1250 %d", R, DQB_END);
	write_file(call, line);
	std::snprintf(line, sizeof(line), "dqb %d 0 %d", R + 1, QB_START);
	write_file(call, line);
	auto not_yet = c.get_frame_info();
	check(not_yet.ok() && not_yet->dqb_dur == 0, "events of another pid are ignored");
	std::snprintf(line, sizeof(line), "dqb %d 0 %d", R, QB_START);
	write_file(call, line);
	auto fi = c.get_frame_info();
	check(fi.ok() && fi->dqb_dur == 250, "QB_START latches the dequeue duration (%llu)",
	      fi.ok() ? static_cast<unsigned long long>(fi->dqb_dur) : 0);
	// The per-CPU loads come from the frame that GET_RENDER_RT closes.
	g.run(T_A, Action{ACT_NONE, 0, 30, 0, 0});
	(void)c.get_render_rt(R);
	auto loads = c.get_frame_info();
	const long ncpu = sysconf(_SC_NPROCESSORS_CONF);
	bool in_range = loads.ok(), some_busy = false, absent_zero = true;
	for (int i = 0; loads.ok() && i < FRAME_MSG_NR_CPUS; i++) {
		in_range &= loads->cpu_util[i] <= 1024;
		some_busy |= loads->cpu_util[i] > 0;
		if (i >= ncpu)
			absent_zero &= loads->cpu_util[i] == 0;
	}
	check(in_range && some_busy && absent_zero, "per-CPU frame loads: in 0..1024, some CPU busy, absent CPUs 0");
	c.destroy_render_rt(R);
}

// PIPELINE_TASK_BOOST on a kernel with utilisation clamping: what the
// kernel itself reports for the thread, and the module's marks.
void check_boost_clamps(Client &c, pid_t A, pid_t B)
{
	// (Every value is read before its check: the arguments of one call
	// are evaluated in no fixed order.)
	SchedAttr before{}, a{}, b{};
	bool read = sched_getattr(A, &before);
	check(read && before.sched_util_min == 0 && before.sched_util_max == 1024,
	      "A starts unclamped (util_min %u, util_max %u)", before.sched_util_min, before.sched_util_max);
	check(c.pipeline_task_boost(tavrik::PipelineRequest{0, 50, {{A, 0}, {B, 0}}}) == 0, "PIPELINE_TASK_BOOST 50 %% answers 0");
	read = sched_getattr(A, &a) && sched_getattr(B, &b);
	check(read && a.sched_util_min == 512 && b.sched_util_min == 512, "sched_getattr: util_min 512 for A and B (%u, %u)",
	      a.sched_util_min, b.sched_util_min);
	check(a.sched_util_max == 1024 && a.sched_policy == before.sched_policy && a.sched_flags == before.sched_flags &&
		      a.sched_priority == before.sched_priority && a.sched_nice == before.sched_nice,
	      "only the minimum changed: util_max %u, policy %u, flags %#llx, nice %d", a.sched_util_max, a.sched_policy,
	      (unsigned long long)a.sched_flags, a.sched_nice);
	WaltView va = walt_view(A);
	check(va.is_fas_key_task == 1 && va.min_user_defined == 1 && va.max_user_defined == 0,
	      "A is marked: is_fas_key_task 1, user_defined min 1, max 0 (%llu, %d, %d)", va.is_fas_key_task,
	      va.min_user_defined, va.max_user_defined);

	// SET_VIP_PRIO answers and leaves the clamps and the scheduling as they are.
	const int vip = c.set_vip_prio(A, 9);
	read = sched_getattr(A, &a);
	va = walt_view(A);
	check(vip == 0 && read && a.sched_util_min == 512 && a.sched_util_max == 1024 && a.sched_policy == before.sched_policy &&
		      va.is_fas_key_task == 1,
	      "SET_VIP_PRIO on a boosted thread answers %d and changes nothing (util_min %u)", vip, a.sched_util_min);

	// A boost above 100 % is refused by the kernel: the clamp stays, the
	// mark goes (the user_defined mark stays as the module set it).
	check(c.pipeline_task_boost(tavrik::PipelineRequest{0, 150, {{A, 0}, {B, 0}}}) == 0, "PIPELINE_TASK_BOOST 150 %% answers 0");
	va = walt_view(A);
	read = sched_getattr(A, &a);
	check(read && a.sched_util_min == 512 && va.is_fas_key_task == 0 && va.min_user_defined == 1,
	      "the kernel refused 1536: util_min stays %u, is_fas_key_task %llu, user_defined min %d", a.sched_util_min,
	      va.is_fas_key_task, va.min_user_defined);

	// B leaves the list: unboosted, back to no minimum; A gets 100 %.
	check(c.pipeline_task_boost(tavrik::PipelineRequest{0, 100, {{A, 0}}}) == 0, "PIPELINE_TASK_BOOST 100 %% for A alone");
	const WaltView vb = walt_view(B);
	read = sched_getattr(A, &a) && sched_getattr(B, &b);
	check(read && a.sched_util_min == 1024 && b.sched_util_min == 0, "util_min: A 1024, B restored to 0 (%u, %u)",
	      a.sched_util_min, b.sched_util_min);
	// The unboost asks for util_min 0; the kernel marks any clamp it is
	// given as user-defined, as the host models it.
	check(vb.is_fas_key_task == 0 && vb.min_user_defined == 1 && b.sched_util_max == 1024,
	      "B: is_fas_key_task %llu, user_defined min %d (the kernel's mark), util_max %u", vb.is_fas_key_task,
	      vb.min_user_defined, b.sched_util_max);
	const int unboost = c.pipeline_task_boost(tavrik::PipelineRequest{0, 0, {}});
	read = sched_getattr(A, &a);
	va = walt_view(A);
	check(unboost == 0 && read && a.sched_util_min == 0 && va.is_fas_key_task == 0,
	      "an empty list unboosts A: util_min %u, is_fas_key_task %llu", a.sched_util_min, va.is_fas_key_task);
}

void check_pipeline(Client &c, Game &g, int fd)
{
	if (!have_test_file(walt_file("tasks"), "SELECT_PIPELINE_CPU and PIPELINE_TASK_BOOST"))
		return;
	group("SELECT_PIPELINE_CPU and PIPELINE_TASK_BOOST through the stand-in's view");
	const long ncpu = sysconf(_SC_NPROCESSORS_CONF);
	const pid_t A = g.tid(T_A), B = g.tid(T_B), C = g.tid(T_C), R = g.tid(T_R);
	// Three clusters: 1 keeps a CPU, 2 (the last) pins to CPU 7, 0 takes a free one.
	check(write_file(walt_file("num_sched_clusters"), "3"), "num_sched_clusters set to 3");
	auto placed = [](const WaltView &v) { return (v.placement_flags & 0x08u /* PIPELINE_PLACED */) != 0; };

	// More threads than CPUs (the VM has 2): lowest free CPU first, in row order.
	tavrik::PipelineRequest req{3, 0, {{A, 0}, {B, 0}, {C, 0}}};
	check(c.select_pipeline_cpu(req) == 0, "select A, B, C (cluster 0)");
	WaltView va = walt_view(A), vb = walt_view(B), vc = walt_view(C);
	check(va.pipeline_cpu == 0 && placed(va) && vb.pipeline_cpu == (ncpu > 1 ? 1 : -1),
	      "A gets CPU 0, B the next (%d, %d)", va.pipeline_cpu, vb.pipeline_cpu);
	check(ncpu > 2 || (vc.pipeline_cpu == -1 && !placed(vc)), "C finds no free CPU: -1 and not placed (%d)", vc.pipeline_cpu);

	// B drops off; A keeps its CPU (cluster 1); C takes the lowest free one.
	req = tavrik::PipelineRequest{2, 0, {{C, 0}, {A, 1}}};
	check(c.select_pipeline_cpu(req) == 0, "select C (cluster 0), A (cluster 1)");
	va = walt_view(A), vb = walt_view(B), vc = walt_view(C);
	check(vb.pipeline_cpu == -1 && !placed(vb), "B, no longer listed, is released");
	check(va.pipeline_cpu == 0 && placed(va), "A keeps CPU 0 with cluster 1");
	check(vc.pipeline_cpu == (ncpu > 1 ? 1 : -1), "C takes the free CPU (%d)", vc.pipeline_cpu);

	// The same heavy rows again: nothing happens.
	check(c.select_pipeline_cpu(tavrik::PipelineRequest{2, 0, {{C, 0}, {A, 1}, {B, 0}}}) == 0 && walt_view(B).pipeline_cpu == -1,
	      "unchanged heavy rows: no work (B stays released)");

	// The last cluster pins to CPU 7 whatever the CPUs, where the system
	// has a CPU 7; a smaller one serves the row like any other (the module
	// never writes a CPU number the system does not have).
	check(c.select_pipeline_cpu(tavrik::PipelineRequest{1, 0, {{R, 2}}}) == 0, "select R in the last cluster");
	WaltView vr = walt_view(R);
	const int want = ncpu > 7 ? 7 : 0;
	check(vr.pipeline_cpu == want && placed(vr), "R is placed on CPU %d (%d)", want, vr.pipeline_cpu);
	check(walt_view(A).pipeline_cpu == -1 && walt_view(C).pipeline_cpu == -1, "A and C are released");

	if (kernel_has_uclamp()) {
		check_boost_clamps(c, A, B);
	} else {
		// Boost: this kernel has no utilisation clamping, so the kernel
		// refuses the clamp and the thread must end unmarked.
		check(c.pipeline_task_boost(tavrik::PipelineRequest{0, 50, {{A, 0}, {B, 0}}}) == 0, "PIPELINE_TASK_BOOST answers 0");
		check(walt_view(A).is_fas_key_task == 0 && walt_view(B).is_fas_key_task == 0,
		      "the refused clamp leaves the threads unmarked (is_fas_key_task 0)");
		check(c.pipeline_task_boost(tavrik::PipelineRequest{0, 0, {}}) == 0 && walt_view(A).is_fas_key_task == 0,
		      "an empty list unboosts: still unmarked");
	}
	// The record comes back exactly as sent (heavy_nr 0: never a change).
	pipeline_info raw{};
	raw.uclamp_value = -3;
	raw.pipeline_tasks_info[7] = {999999, 5};
	const pipeline_info copy = raw;
	check(raw_ioctl(fd, PERF_CTRL_SELECT_PIPELINE_CPU, reinterpret_cast<unsigned long>(&raw)) == 0 &&
		      std::memcmp(&raw, &copy, sizeof(raw)) == 0,
	      "SELECT_PIPELINE_CPU echoes the record");
	check(raw_ioctl(fd, PERF_CTRL_PIPELINE_TASK_BOOST, reinterpret_cast<unsigned long>(&raw)) == 0 &&
		      std::memcmp(&raw, &copy, sizeof(raw)) == 0,
	      "PIPELINE_TASK_BOOST echoes the record");
}

// ---- benchmark ------------------------------------------------------------------

struct PingPong {
	int32_t word = 0; // 0: ping's turn, 1: pong's turn
	long rounds = 0;
};

void *pong_body(void *p)
{
	auto *pp = static_cast<PingPong *>(p);
	for (long i = 0; i < pp->rounds; i++) {
		while (__atomic_load_n(&pp->word, __ATOMIC_ACQUIRE) != 1)
			futex_wait(&pp->word, 0, 0);
		__atomic_store_n(&pp->word, 0, __ATOMIC_RELEASE);
		futex_wake(&pp->word);
	}
	return nullptr;
}

// Both threads share one CPU: every round trip is then two wake-ups and two
// context switches on that CPU, without the cross-CPU wake-ups whose cost
// under emulation swamps everything else.
void pin_to_last_cpu()
{
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)) - 1, &set);
	sched_setaffinity(0, sizeof(set), &set);
}

// mode: "unloaded" or "loaded" (just measure) or "tracked" (the module
// tracks the benchmark's process first).
int bench_main(long rounds, const char *mode)
{
	const bool track = std::strcmp(mode, "tracked") == 0;
	pin_to_last_cpu(); // inherited by the pong thread
	PingPong pp;
	pp.rounds = rounds;
	pthread_t pong;
	pthread_create(&pong, nullptr, pong_body, &pp);
	std::unique_ptr<tavrik::FdTransport> dev;
	if (track) {
		auto t = tavrik::FdTransport::open();
		if (!t.ok()) {
			std::fprintf(stderr, "bench: cannot open the device: %s\n", tavrik::errno_name(t.error()).c_str());
			return 1;
		}
		dev = t.take();
		Client c(*dev);
		const int r = c.init_render_pid(static_cast<pid_t>(syscall(SYS_gettid)), true);
		if (r) {
			std::fprintf(stderr, "bench: INIT_RENDER_PID: %s\n", tavrik::errno_name(r).c_str());
			return 1;
		}
	}
	const int64_t t0 = mono_ns();
	for (long i = 0; i < rounds; i++) {
		__atomic_store_n(&pp.word, 1, __ATOMIC_RELEASE);
		futex_wake(&pp.word);
		while (__atomic_load_n(&pp.word, __ATOMIC_ACQUIRE) != 0)
			futex_wait(&pp.word, 1, 0);
	}
	const int64_t t1 = mono_ns();
	pthread_join(pong, nullptr);
	// Tracked: the wake-ups the module recorded, per round trip.  It is
	// two when every wake-up finds its thread asleep, less when the woken
	// thread preempted its waker before the waker went to sleep (the
	// reply then wakes nobody).
	char recorded[64] = "";
	if (track) {
		Client c(*dev);
		auto rt = c.get_render_rt(static_cast<pid_t>(syscall(SYS_gettid)));
		// The pong thread woke the ping thread: it must be a related thread.
		const bool related = rt.ok() && rt->slots[1].pid != 0;
		c.destroy_render_rt(static_cast<pid_t>(syscall(SYS_gettid)));
		if (!related) {
			std::fprintf(stderr, "bench: the tracked ping-pong recorded no waker\n");
			return 1;
		}
		uint64_t woken = 0;
		for (const auto &slot : rt->slots)
			woken += slot.woken_count;
		std::snprintf(recorded, sizeof(recorded), ", %.3f recorded wake-ups per round trip",
			      static_cast<double>(woken) / static_cast<double>(rounds));
	}
	std::printf("bench: %s %lld ns per round trip%s\n", mode, static_cast<long long>((t1 - t0) / rounds), recorded);
	return 0;
}

// A process of more threads than the table holds: tracking loads 512 of
// them, and one more thread born during tracking is refused with the
// table-full warning, printed from the new-task hook.
struct Crowd {
	int32_t *words = static_cast<int32_t *>(
		mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
	pid_t pid = -1;
	// words[0]: threads started; words[1]: 1 = start one more; words[2]: never set.
	static void *sleeper(void *p)
	{
		auto *w = static_cast<int32_t *>(p);
		__atomic_fetch_add(&w[0], 1, __ATOMIC_ACQ_REL);
		futex_wake(&w[0]);
		for (;;)
			futex_wait(&w[2], 0, 0);
	}
	static void start_one(int32_t *w)
	{
		pthread_attr_t attr;
		pthread_attr_init(&attr);
		pthread_attr_setstacksize(&attr, 64 * 1024);
		pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
		pthread_t t;
		pthread_create(&t, &attr, sleeper, w);
		pthread_attr_destroy(&attr);
	}
	bool start(int threads)
	{
		pid = fork();
		if (pid == 0) {
			for (int i = 0; i < threads; i++)
				start_one(words);
			for (;;) {
				while (__atomic_load_n(&words[1], __ATOMIC_ACQUIRE) == 0)
					futex_wait(&words[1], 0, 0);
				__atomic_store_n(&words[1], 0, __ATOMIC_RELAXED);
				start_one(words);
			}
		}
		return wait_started(threads);
	}
	bool wait_started(int n)
	{
		const int64_t end = mono_ns() + 60000000000LL;
		int32_t cur;
		while ((cur = __atomic_load_n(&words[0], __ATOMIC_ACQUIRE)) < n) {
			if (mono_ns() > end)
				return false;
			futex_wait(&words[0], cur, 10000000);
		}
		return true;
	}
	bool one_more()
	{
		const int32_t n = __atomic_load_n(&words[0], __ATOMIC_ACQUIRE);
		__atomic_store_n(&words[1], 1, __ATOMIC_RELEASE);
		futex_wake(&words[1]);
		return wait_started(n + 1);
	}
	~Crowd()
	{
		if (pid > 0) {
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
		}
		munmap(words, 4096);
	}
};

void check_full_table(Client &c)
{
	group("render tracking: a process of more than 512 threads");
	Crowd crowd;
	check(crowd.start(520), "a process of 521 threads started");
	check(c.init_render_pid(crowd.pid) == 0, "INIT_RENDER_PID of its leader loads the table");
	LogWatch w;
	check(crowd.one_more(), "one more thread started during tracking");
	check(w.logged("Error [add_render_rthread 346] reason=1 index=-1"), "the birth is refused: table full (reason 1, index -1)");
	check(c.get_render_rt(crowd.pid).ok(), "tracking goes on");
	check(c.destroy_render_rt(crowd.pid) == 0, "DESTROY_RENDER_RT");
}

// The mainline stand-in's per-task records go back when the kernel frees
// the task.  (With the GKI flavour they are the tasks' own vendor data.)
void check_records_released()
{
	if (gki_standin())
		return;
	group("sched-walt stand-in: per-task records");
	int to_child[2], to_parent[2];
	if (pipe(to_child) || pipe(to_parent)) {
		check(false, "pipes");
		return;
	}
	const pid_t p = fork();
	if (p == 0) {
		for (int i = 0; i < 100; i++)
			sched_yield(); // the yield accounting gives this task a record
		char c = 0;
		(void)!write(to_parent[1], &c, 1);
		(void)!read(to_child[0], &c, 1);
		_exit(0);
	}
	char c = 0;
	(void)!read(to_parent[0], &c, 1);
	check(walt_view(p).listed, "a task that yielded has a record");
	(void)!write(to_child[1], &c, 1);
	int status;
	waitpid(p, &status, 0);
	for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]})
		close(fd);
	// The record may be released only after an RCU grace period.
	bool released = false;
	for (int i = 0; i < 500 && !released; i++) {
		released = !walt_view(p).listed;
		if (!released)
			usleep(10000);
	}
	check(released, "a task that had a record no longer has one after it was freed");
	const std::string rec = read_file(walt_file("records"));
	unsigned slots = 0, used = 0;
	long overflow = -1;
	// (A task already exiting is served by the overflow record by design:
	// "exiting" counts those, which the soak's races produce.)
	check(std::sscanf(rec.c_str(), "slots %u used %u overflow %ld", &slots, &used, &overflow) == 3 && used > 0 &&
		      used < slots && overflow == 0,
	      "records: %s (the table never ran full)", rec.substr(0, rec.find('\n')).c_str());
}

// Real concurrency: the storm's threads wake each other at random on both
// CPUs, are born and exit, while the daemon queries, re-initialises and
// destroys the table and other threads yield.  What is checked here is the
// shape of every answer; the lane checks that the kernel log stays clean
// (slab debugging catches a use after free or an overrun).
void check_storm(Client &c)
{
	group("concurrency: wake-ups, births and exits racing the render commands");
	Storm storm;
	storm.start();
	usleep(100000);
	int inits = 0, queries = 0, bad_shape = 0, errors = 0;
	const int64_t end = mono_ns() + 3000000000LL;
	for (int round = 0; mono_ns() < end; round++) {
		if (round % 50 == 0) {
			inits += c.init_render_pid(storm.pid, true) == 0;
		}
		auto rt = c.get_render_rt(storm.pid);
		auto ht = c.get_render_ht(storm.pid);
		queries++;
		if (!rt.ok() || !ht.ok()) {
			errors++;
			continue;
		}
		bool ok = rt->related_thread_nr >= 1 && rt->related_thread_nr <= RENDER_RT_RESULT_ROWS && rt->slots[0].pid == storm.pid;
		for (const auto &row : rt->slots)
			ok &= row.pid == 0 || row.util <= 1024;
		for (size_t i = 0; i < ht->size(); i++)
			ok &= (*ht)[i].util >= 1 && (*ht)[i].util <= 1024 && (i == 0 || (*ht)[i - 1].util >= (*ht)[i].util);
		bad_shape += !ok;
		if (round % 97 == 0)
			(void)c.get_frame_info();
	}
	check(inits > 0 && queries > 100, "%d queries, %d initialisations", queries, inits);
	check(errors == 0, "no query failed while the process was tracked (%d failed)", errors);
	check(bad_shape == 0, "every answer was well formed (%d were not)", bad_shape);
	check(c.destroy_render_rt(storm.pid) == 0, "DESTROY_RENDER_RT while the storm goes on");
}


// The opener-credential rule on a real node: chmod 0666, a process without
// CAP_SYS_NICE gets -EPERM for every state-changing command and changes
// nothing; the rights are the file's (the opener's), not the caller's.
int drop_effective_cap(int cap, bool all)
{
	__user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
	__user_cap_data_struct data[2]{};
	if (syscall(SYS_capget, &hdr, data) != 0)
		return -errno;
	if (all) {
		data[0] = data[1] = __user_cap_data_struct{};
	} else {
		data[cap / 32].effective &= ~(1u << (cap % 32));
	}
	return syscall(SYS_capset, &hdr, data) == 0 ? 0 : -errno;
}

int raise_effective_cap(int cap)
{
	__user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
	__user_cap_data_struct data[2]{};
	if (syscall(SYS_capget, &hdr, data) != 0)
		return -errno;
	data[cap / 32].effective |= 1u << (cap % 32);
	return syscall(SYS_capset, &hdr, data) == 0 ? 0 : -errno;
}

// Runs body in a child process and returns its results, up to 16 ints
// written into a shared page (the child's exit status is results[15]).
template <class F> std::vector<int> in_child(F body)
{
	auto *res = static_cast<int *>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
	std::fill(res, res + 16, 12345);
	const pid_t kid = fork();
	if (kid == 0) {
		body(res);
		_exit(0);
	}
	int st = 0;
	waitpid(kid, &st, 0);
	std::vector<int> out(res, res + 16);
	out[15] = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	munmap(res, 4096);
	return out;
}

// The six state-changing commands, each with a record that would change
// the state check_opener_rights sets up.  Results into res[0..5].
void issue_state_changes(Client &c, pid_t A, pid_t R, int *res)
{
	res[0] = c.init_render_pid(A, true);
	res[1] = c.stop_render_rt(R, true);
	res[2] = c.destroy_render_rt(R);
	res[3] = c.set_vip_prio(A, 3);
	res[4] = c.select_pipeline_cpu(tavrik::PipelineRequest{1, 0, {}});
	res[5] = c.pipeline_task_boost(tavrik::PipelineRequest{0, 0, {}});
}

void check_opener_rights(Client &root, Game &g)
{
	group("CAP_SYS_NICE: the opener's credentials decide the state-changing commands");
	const pid_t A = g.tid(T_A), R = g.tid(T_R);
	const bool uclamp = kernel_has_uclamp();
	check(root.init_render_pid(R, true) == 0 && root.select_pipeline_cpu(tavrik::PipelineRequest{1, 0, {{A, 0}}}) == 0,
	      "root tracks the game and places A");
	if (uclamp)
		check(root.pipeline_task_boost(tavrik::PipelineRequest{0, 25, {{A, 0}}}) == 0, "root boosts A by 25 %%");
	const WaltView before = walt_view(A);
	SchedAttr attr_before{};
	sched_getattr(A, &attr_before);
	check(chmod(PERF_CTRL_DEVICE_PATH, 0666) == 0, "the node is opened to everyone (0666)");

	std::vector<int> r = in_child([&](int *res) {
		if (syscall(SYS_setgroups, 0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
			_exit(3);
		auto t = tavrik::FdTransport::open();
		if (!t.ok())
			_exit(4);
		auto dev = t.take();
		Client c(*dev);
		issue_state_changes(c, A, R, res);
		res[6] = c.get_sched_stat(A).error();
		res[7] = c.get_frame_info().error();
	});
	chmod(PERF_CTRL_DEVICE_PATH, 0600);
	check(r[15] == 0, "the unprivileged process (uid 65534) opened the node (status %d)", r[15]);
	const char *names[] = {"INIT_RENDER_PID", "STOP_RENDER_RT", "DESTROY_RENDER_RT", "SET_VIP_PRIO",
			       "SELECT_PIPELINE_CPU", "PIPELINE_TASK_BOOST"};
	for (int i = 0; i < 6; i++)
		check(r[i] == -EPERM, "%s without CAP_SYS_NICE: -EPERM (%d)", names[i], r[i]);
	check(r[6] == 0 && r[7] == 0, "its queries are answered (GET_SCHED_STAT %d, GET_FRAME_INFO %d)", r[6], r[7]);

	auto unchanged = [&](const char *who) {
		auto rt = root.get_render_rt(R);
		const WaltView now = walt_view(A);
		SchedAttr attr{};
		sched_getattr(A, &attr);
		check(rt.ok() && rt->related_thread_nr >= 1, "%s: tracking goes on, ranking not stopped (%d)", who, rt.error());
		check(now.pipeline_cpu == before.pipeline_cpu && now.is_fas_key_task == before.is_fas_key_task &&
			      attr.sched_util_min == attr_before.sched_util_min,
		      "%s: A keeps its CPU %d, mark %llu and util_min %u", who, now.pipeline_cpu, now.is_fas_key_task,
		      attr.sched_util_min);
	};
	unchanged("after the unprivileged process");

	// Opened with the capability, then every capability dropped: the file
	// keeps the right.  Opened without it, then raised again: never.
	r = in_child([&](int *res) {
		auto t = tavrik::FdTransport::open();
		if (!t.ok())
			_exit(4);
		auto dev = t.take();
		Client c(*dev);
		res[0] = drop_effective_cap(CAP_SYS_NICE, true);
		res[1] = c.set_vip_prio(A, 1);
	});
	check(r[15] == 0 && r[0] == 0 && r[1] == 0, "a file opened with CAP_SYS_NICE keeps the right after the caps are dropped (%d, %d)",
	      r[0], r[1]);
	r = in_child([&](int *res) {
		res[0] = drop_effective_cap(CAP_SYS_NICE, false);
		auto t = tavrik::FdTransport::open();
		if (!t.ok())
			_exit(4);
		auto dev = t.take();
		Client c(*dev);
		res[1] = raise_effective_cap(CAP_SYS_NICE);
		issue_state_changes(c, A, R, res + 2);
	});
	check(r[15] == 0 && r[0] == 0 && r[1] == 0, "a root process opens without CAP_SYS_NICE, then raises it (%d, %d)", r[0], r[1]);
	bool all_eperm = true;
	for (int i = 2; i < 8; i++)
		all_eperm &= r[i] == -EPERM;
	check(all_eperm, "that file is refused every state-changing command (-EPERM)");
	unchanged("after the file opened without the capability");

	check(root.destroy_render_rt(R) == 0 && root.select_pipeline_cpu(tavrik::PipelineRequest{1, 0, {}}) == 0 &&
		      root.pipeline_task_boost(tavrik::PipelineRequest{0, 0, {}}) == 0,
	      "root ends tracking, releases and unboosts A");
}

// The soak: the storm's process (wake-ups, yields, births and exits of
// threads on every CPU) while several daemon threads issue random commands
// on its threads for `seconds`.  Every answer must be one a command can
// give in a race; the lane holds the kernel log to no report at all.
struct SoakCounts {
	long commands = 0;
	long unexpected = 0;
	int last_unexpected_cmd = -1;
	int last_unexpected_err = 0;
};

std::vector<pid_t> thread_ids(pid_t pid)
{
	std::vector<pid_t> out;
	FILE *p = popen(("ls /proc/" + std::to_string(pid) + "/task 2>/dev/null").c_str(), "r");
	int tid;
	while (p && std::fscanf(p, "%d", &tid) == 1)
		out.push_back(tid);
	if (p)
		pclose(p);
	return out;
}

void soak_daemon(pid_t game, int64_t end, unsigned seed, SoakCounts *counts)
{
	auto t = tavrik::FdTransport::open();
	if (!t.ok()) {
		counts->unexpected++;
		return;
	}
	auto dev = t.take();
	Client c(*dev);
	std::vector<pid_t> tids = thread_ids(game);
	for (long n = 0; mono_ns() < end; n++) {
		if (n % 64 == 0 || tids.empty())
			tids = thread_ids(game);
		if (tids.empty())
			tids.push_back(game);
		seed = seed * 1103515245u + 12345u;
		const unsigned pick = (seed >> 8) % 13;
		const pid_t tid = tids[(seed >> 16) % tids.size()];
		const pid_t other = tids[(seed >> 4) % tids.size()];
		int ret = 0;
		switch (pick) {
		case 0: ret = c.init_render_pid(tid, (seed >> 3) & 1); break;
		case 1: ret = c.get_render_rt(tid).error(); break;
		case 2: ret = c.get_render_ht(tid).error(); break;
		case 3: ret = c.stop_render_rt(tid, (seed >> 5) & 1); break;
		case 4: ret = (n % 8 == 0) ? c.destroy_render_rt(tid) : 0; break;
		case 5: ret = c.select_pipeline_cpu(tavrik::PipelineRequest{2, 0, {{tid, 0}, {other, (int)((seed >> 6) % 3)}}}); break;
		case 6: ret = c.pipeline_task_boost(tavrik::PipelineRequest{0, (int)((seed >> 9) % 101), {{tid, 0}, {other, 0}}}); break;
		case 7: ret = c.get_sched_stat(tid).error(); break;
		case 8: ret = c.get_task_yield_time(tid).error(); break;
		case 9: ret = c.get_tid_by_name((seed >> 7) & 1 ? game : -1, "tvk").error(); break;
		case 10: ret = c.get_frame_info().error(); break;
		case 11: ret = c.get_gpu_data().error(); break;
		default: ret = c.set_vip_prio(tid, seed % 10); break;
		}
		counts->commands++;
		// Racing exits: a thread or the tracked process gone (-ESRCH,
		// -ENOENT, -ENODEV), tracking busy (-EBUSY); INIT_RENDER_PID also
		// finds the render thread exiting (-EINVAL) or no atomic memory.
		const bool init_race = pick == 0 && (ret == -EINVAL || ret == -ENOMEM);
		if (ret != 0 && ret != -ENOENT && ret != -ENODEV && ret != -ESRCH && ret != -EBUSY && !init_race) {
			counts->unexpected++;
			counts->last_unexpected_cmd = (int)pick;
			counts->last_unexpected_err = ret;
		}
	}
}

void check_soak(int seconds)
{
	group("soak: random wake-ups, yields, births, exits and commands from several threads");
	const long ncpu = sysconf(_SC_NPROCESSORS_ONLN);
	check(ncpu >= 2, "%ld CPUs online", ncpu);
	Storm storm;
	storm.start();
	usleep(100000);
	constexpr int kDaemons = 4;
	SoakCounts counts[kDaemons];
	std::vector<std::thread> daemons;
	const int64_t end = mono_ns() + seconds * 1000000000LL;
	for (int i = 0; i < kDaemons; i++)
		daemons.emplace_back(soak_daemon, storm.pid, end, 0x9e3779b9u * (i + 1), &counts[i]);
	for (auto &d : daemons)
		d.join();
	long commands = 0, unexpected = 0;
	int cmd = -1, err = 0;
	for (const SoakCounts &k : counts) {
		commands += k.commands;
		unexpected += k.unexpected;
		if (k.unexpected)
			cmd = k.last_unexpected_cmd, err = k.last_unexpected_err;
	}
	check(commands > 1000, "%ld commands from %d threads in %d s", commands, kDaemons, seconds);
	check(unexpected == 0, "every answer was one a race can give (%ld were not; last: pick %d, %d)", unexpected, cmd, err);
}

// tavrikctl, the command-line tool, against the same device.
void check_tavrikctl(Game &g)
{
	group("tavrikctl");
	auto run = [](const std::string &args, int *status) {
		std::string out;
		FILE *p = popen(("/bin/tavrikctl " + args + " 2>&1").c_str(), "r");
		char buf[256];
		while (p && std::fgets(buf, sizeof(buf), p))
			out += buf;
		*status = p ? pclose(p) : -1;
		return out;
	};
	int st;
	std::string out = run("sched-stat " + std::to_string(g.tid(T_A)), &st);
	check(WIFEXITED(st) && WEXITSTATUS(st) == 0 && out.find("sum_exec_runtime ") != std::string::npos &&
		      out.find("in_game_group 0") != std::string::npos,
	      "sched-stat prints the counters");
	out = run("yield-time 999999", &st);
	check(WIFEXITED(st) && WEXITSTATUS(st) == 1 && out.find("error ESRCH") != std::string::npos, "an error is printed by name");
	out = run("tid-by-name -1 tvk-render", &st);
	check(out.find("tid " + std::to_string(g.tid(T_R)) + " ") != std::string::npos, "tid-by-name finds the render thread");
	out = run("no-such-command", &st);
	check(WIFEXITED(st) && WEXITSTATUS(st) == 2, "a usage error exits 2");
}

// ---- a game for the reference daemon ------------------------------------------

// Frames for `seconds`: in each, A and then B burn a millisecond and wake
// the render thread, which burns two (so that GET_TID_BY_NAME, which lists
// only busy threads, finds it); then the whole game process exits.  B waits
// until the render thread is asleep again: a wake-up of a thread that still
// runs is none (the scheduler's hook never sees it), and on a slow machine
// B's would then never count, leaving the daemon a single waker.
int play_main(long seconds)
{
	Game g;
	std::printf("play: game %d, render thread %d, wakers %d %d\n", g.pid, g.tid(T_R), g.tid(T_A), g.tid(T_B));
	g.s->action[T_R] = Action{ACT_NONE, 0, 2, 0, 0};
	const int64_t end = mono_ns() + seconds * 1000000000LL;
	long frames = 0;
	while (mono_ns() < end) {
		if (!g.run(T_A, wake(T_R, 1), 2) || !g.settle(T_R) || !g.run(T_B, wake(T_R, 1), 2) || !g.settle(T_R)) {
			std::printf("play: the game stopped answering\n");
			return 1;
		}
		frames++;
		usleep(10000);
	}
	std::printf("play: %ld frames, the game exits\n", frames);
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	setvbuf(stdout, nullptr, _IOLBF, 0);
	if (argc >= 4 && std::strcmp(argv[1], "bench") == 0)
		return bench_main(std::atol(argv[2]), argv[3]);
	if (argc == 3 && std::strcmp(argv[1], "play") == 0)
		return play_main(std::atol(argv[2]));
	if (argc == 4 && std::strcmp(argv[1], "frames") == 0)
		return frames_main(std::atol(argv[2]), argv[3]);
	if (argc == 4 && std::strcmp(argv[1], "unload") == 0)
		return unload_main(std::atol(argv[2]), argv[3]);
	if (argc == 3 && std::strcmp(argv[1], "force-unload") == 0)
		return force_unload_main(argv[2]);

	int soak_seconds = 0;
	if (argc >= 3 && std::strcmp(argv[1], "--soak") == 0)
		soak_seconds = std::atoi(argv[2]);

	auto t = tavrik::FdTransport::open();
	if (!check(t.ok(), "the control device %s opens", PERF_CTRL_DEVICE_PATH)) {
		std::printf("%d passed, %d failed\n", g_tally.passed, g_tally.failed);
		return 1;
	}
	auto dev = t.take();
	Client c(*dev);
	const int fd = dev->fd();

	check_dispatch(fd);
	check_bad_memory(fd);
	{
		Game g;
		check_yield(c, g);
		check_tracking(c, g, fd);
		check_sched_stat(c, g, fd);
		check_tid_by_name(c, g, fd);
		check_vip(c, g);
		check_frame_and_gpu(c, g);
		check_pipeline(c, g, fd);
		check_opener_rights(c, g);
		check_tavrikctl(g);

		group("render tracking: the group leader's exit ends tracking");
		check(c.init_render_pid(g.tid(T_R)) == 0, "tracking the game");
		check(g.exit_leader(), "the leader exited (its threads live on)");
		check(c.get_render_rt(g.tid(T_R)).error() == -ENOENT, "tracking has ended (-ENOENT)");

		group("render tracking: the render thread's exit ends tracking");
		check(c.init_render_pid(g.tid(T_R)) == 0, "tracking again");
		check(g.exit_thread(T_R), "the render thread exited");
		check(c.get_render_rt(g.tid(T_R)).error() == -ENOENT, "tracking has ended (-ENOENT)");
	}
	check_full_table(c);
	check_storm(c);
	if (soak_seconds > 0)
		check_soak(soak_seconds);
	check_records_released();
	check_unload_refused(c);

	std::printf("%d passed, %d failed\n", g_tally.passed, g_tally.failed);
	return g_tally.failed ? 1 : 0;
}
