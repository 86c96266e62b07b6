// SPDX-License-Identifier: GPL-2.0
//
// The frames run (frames.h): a game and a daemon on one CPU, recorded with
// tracefs, whose answers the replay of the recording must give again.
//
// Two processes:
//  - the daemon (this process, SCHED_FIFO): it sets tracefs up as
//    tavrik-record does (the mono clock, the TGID column, the scheduler
//    events), starts the game and follows the protocol of the replay's
//    daemon: at each frame marker of the render thread INIT_RENDER_PID until
//    it works, then at each later one GET_RENDER_RT, GET_FRAME_INFO and
//    GET_RENDER_HT, kept as JSON Lines in the replay's format;
//  - the game (a child, SCHED_OTHER): its main thread creates and joins
//    workers when the render thread asks, the render thread plays the
//    frames, and the workers (46 at the start, 48 threads in all) do the
//    frames' jobs.
//
// Why the daemon is real-time and woken by the render thread: the replay
// asks its questions at the marker's time stamp.  Here the render thread
// writes the marker and wakes the daemon, which preempts it at once (a
// real-time task before any other), so nothing of the game runs between a
// marker and its questions and frame n covers the same events on both
// sides.  The daemon is a process of its own, so the module does not record
// its wake-ups, as it records none of the replay's daemon.
//
// A frame: the render thread hands jobs to one to three leaders and wakes
// them; a leader wakes its helpers (up to seven) and waits for each, then
// burns CPU time of its own and reports to the render thread.  Who leads,
// who helps, how long each burns, and whether a thread is woken through a
// futex or a pipe change from frame to frame; a worker is born every ninth
// frame and one exits every ninth frame, right after its last job.  The
// burns of one frame's workers differ by 200 us steps, so that the module's
// orderings by utilisation (the wakers of a thread with five or more, the
// heavy threads) do not hang on a few microseconds of measurement.  Then
// the render thread writes dequeueBuffer and queueBuffer slices and the
// frame marker, an atrace "B|tgid|eglSwapBuffers" and its "E|tgid", and
// sleeps until the next frame's start (every 25 ms).
//
// The buffer-queue slices are reported to update_game_dequeue_time()
// (through tavrik_test.ko) with the instant the trace shows for each marker,
// as the replay passes them on: a hist trigger on the trace marker sums the
// markers' time stamps per thread, so the growth of that sum over one
// marker is its stamp, which the render thread rounds to the microsecond as
// the trace text prints it.
#include "frames.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "game.h"
#include "tavrik/client.h"

namespace conformance {

namespace {

constexpr int kMaxWorkers = 64;
constexpr int kStartWorkers = 46;
constexpr int kRender = kMaxWorkers; // the render thread's node
constexpr int kMaxChildren = 7;
constexpr int kMaxActive = 10; // workers with a job in one frame
constexpr int64_t kPeriodNs = 25000000;
constexpr const char kTracefs[] = "/sys/kernel/tracing";
constexpr const char kDequeueCall[] = "/sys/kernel/debug/tavrik_test/call";

pid_t gettid_() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// ---- what the two processes share ----------------------------------------------

struct Link {
	int32_t markers; // futex word: frame markers the render thread wrote
	int32_t stop;    // the daemon has its frames: end the game
	pid_t render_tid;
	// The game's account of itself, for the daemon's summary.
	int32_t births, exits, min_threads, max_threads;
	int32_t futex_kicks, pipe_kicks, futex_reports, pipe_reports;
	int32_t dequeue_reports, dequeue_failures;
};

// ---- the game ----------------------------------------------------------------

enum NodeState : int32_t { kFree, kStarting, kReady, kRetiring };

struct Job {
	int parent = kRender;
	int burn_us = 0;
	int n = 0;
	int child[kMaxChildren] = {};
	bool serial = false; // children one after the other
	bool exit_after = false;
	bool quit = false;
};

// A worker, or the render thread (kRender).  It is woken for a job through
// its inbox, a futex word or a pipe; its children report the end of their
// jobs through its done channel, a counter it waits on or a pipe it reads.
struct Node {
	bool pipe_inbox = false;
	int32_t go = 0;
	int in[2] = {-1, -1};
	bool pipe_done = false;
	int32_t pending = 0;
	int done[2] = {-1, -1};
	Job job;
	pthread_t th{};
	int32_t state = kFree;
	pid_t tid = 0;
};

struct Command {
	enum Kind : int32_t { kSpawn, kJoin, kFinish } kind;
	int32_t node;
};

struct Game {
	Link *link = nullptr;
	Node nodes[kMaxWorkers + 1];
	// The main thread's commands, posted by the render thread.
	Command ring[64];
	int32_t posted = 0; // futex word
	int32_t alive = 0;  // game threads that have started and not yet returned
	pid_t tgid = 0;
};

Game g_game;

void kick(int i)
{
	Node &n = g_game.nodes[i];
	if (n.pipe_inbox) {
		__atomic_fetch_add(&g_game.link->pipe_kicks, 1, __ATOMIC_RELAXED);
		(void)!write(n.in[1], "k", 1);
	} else {
		__atomic_fetch_add(&g_game.link->futex_kicks, 1, __ATOMIC_RELAXED);
		__atomic_store_n(&n.go, 1, __ATOMIC_RELEASE);
		futex_wake(&n.go);
	}
}

void wait_kick(Node &n)
{
	if (n.pipe_inbox) {
		char b;
		while (read(n.in[0], &b, 1) != 1) {
		}
		return;
	}
	while (__atomic_load_n(&n.go, __ATOMIC_ACQUIRE) == 0)
		futex_wait(&n.go, 0, 0);
	__atomic_store_n(&n.go, 0, __ATOMIC_RELAXED);
}

void report(int parent)
{
	Node &p = g_game.nodes[parent];
	if (p.pipe_done) {
		__atomic_fetch_add(&g_game.link->pipe_reports, 1, __ATOMIC_RELAXED);
		(void)!write(p.done[1], "d", 1);
	} else {
		__atomic_fetch_add(&g_game.link->futex_reports, 1, __ATOMIC_RELAXED);
		__atomic_fetch_sub(&p.pending, 1, __ATOMIC_ACQ_REL);
		futex_wake(&p.pending);
	}
}

void wait_children(Node &self, int count);

// Wakes the children and waits for their reports: all at once, or one
// after the other (each then wakes its parent, which sleeps meanwhile).
void run_children(Node &self, const int *child, int count, bool pipe_done, bool serial)
{
	self.pipe_done = pipe_done;
	for (int c = 0; c < count; c += serial ? 1 : count) {
		const int n = serial ? 1 : count;
		__atomic_store_n(&self.pending, n, __ATOMIC_RELEASE);
		for (int k = 0; k < n; k++)
			kick(child[c + k]);
		wait_children(self, n);
	}
}

void wait_children(Node &self, int count)
{
	if (self.pipe_done) {
		char b;
		for (int got = 0; got < count;)
			if (read(self.done[0], &b, 1) == 1)
				got++;
		return;
	}
	int32_t v;
	while ((v = __atomic_load_n(&self.pending, __ATOMIC_ACQUIRE)) > 0)
		futex_wait(&self.pending, v, 0);
}

void *worker_body(void *p)
{
	const int i = static_cast<int>(reinterpret_cast<intptr_t>(p));
	Node &self = g_game.nodes[i];
	char name[16];
	std::snprintf(name, sizeof(name), "tvk-%c%02d", self.pipe_inbox ? 'p' : 'f', i);
	prctl(PR_SET_NAME, name);
	self.tid = gettid_();
	__atomic_fetch_add(&g_game.alive, 1, __ATOMIC_RELAXED);
	__atomic_store_n(&self.state, kReady, __ATOMIC_RELEASE);
	for (;;) {
		wait_kick(self);
		const Job j = self.job;
		if (j.quit)
			break;
		if (j.n)
			run_children(self, j.child, j.n, (i + j.burn_us / 200) % 2 == 0, j.serial);
		burn_cpu_ns(j.burn_us * 1000LL);
		report(j.parent);
		if (j.exit_after)
			break;
	}
	__atomic_fetch_sub(&g_game.alive, 1, __ATOMIC_RELAXED);
	return nullptr;
}

void post(Command::Kind kind, int node)
{
	const int32_t k = __atomic_load_n(&g_game.posted, __ATOMIC_RELAXED);
	g_game.ring[k % 64] = Command{kind, node};
	__atomic_store_n(&g_game.posted, k + 1, __ATOMIC_RELEASE);
	futex_wake(&g_game.posted);
}

void spawn_worker(int i)
{
	Node &n = g_game.nodes[i];
	if (pthread_create(&n.th, nullptr, worker_body, reinterpret_cast<void *>(static_cast<intptr_t>(i))) != 0) {
		std::perror("frames: pthread_create");
		_exit(1);
	}
}

// The frame's plan: a small random number generator, so that every run
// plays the same game.
struct Rng {
	uint64_t s;
	explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
	uint32_t next()
	{
		s ^= s >> 12;
		s ^= s << 25;
		s ^= s >> 27;
		return static_cast<uint32_t>((s * 0x2545F4914F6CDD1Dull) >> 32);
	}
	int below(int n) { return static_cast<int>(next() % static_cast<uint32_t>(n)); }
};

// Hands out the frame's jobs; returns the leaders.
std::vector<int> plan_frame(long f)
{
	Rng r(static_cast<uint64_t>(f));
	std::vector<int> ready;
	for (int i = 0; i < kMaxWorkers; i++)
		if (__atomic_load_n(&g_game.nodes[i].state, __ATOMIC_ACQUIRE) == kReady)
			ready.push_back(i);
	for (size_t k = ready.size(); k > 1; k--)
		std::swap(ready[k - 1], ready[r.below(static_cast<int>(k))]);
	int active = std::min<int>(static_cast<int>(ready.size()), 4 + r.below(kMaxActive - 3));
	const int leaders = std::min(active, 1 + r.below(3));
	active = std::min(active, leaders * (1 + kMaxChildren));
	std::vector<int> lead(ready.begin(), ready.begin() + leaders);
	// Every fourth frame the first leader gets as many helpers as it can
	// take, so that its wakers are ranked by utilisation.
	std::vector<int> helpers_of(leaders, 0);
	for (int h = leaders; h < active; h++) {
		int l = (f % 4 == 0) ? 0 : r.below(leaders);
		while (helpers_of[l] == kMaxChildren)
			l = (l + 1) % leaders;
		helpers_of[l]++;
	}
	// Burns: a permutation of 200 us steps over the frame's workers.
	std::vector<int> rank(active);
	for (int k = 0; k < active; k++)
		rank[k] = k;
	for (int k = active; k > 1; k--)
		std::swap(rank[k - 1], rank[r.below(k)]);
	int next = leaders;
	for (int l = 0; l < leaders; l++) {
		Job &lj = g_game.nodes[lead[l]].job;
		lj = Job{};
		lj.parent = kRender;
		lj.burn_us = 150 + 200 * rank[l];
		lj.serial = (f + l) % 3 != 0;
		for (int h = 0; h < helpers_of[l]; h++, next++) {
			Job &hj = g_game.nodes[ready[next]].job;
			hj = Job{};
			hj.parent = lead[l];
			hj.burn_us = 150 + 200 * rank[next];
			lj.child[lj.n++] = ready[next];
		}
	}
	// The first exit is a worker without a job, so that the module's exit
	// path has run once (under emulation code that runs for the first
	// time is translated first, which delays the exit probe's sample by
	// some 150 us).
	if (f == 1 && static_cast<int>(ready.size()) > active) {
		const int w = ready.back();
		g_game.nodes[w].job = Job{};
		g_game.nodes[w].job.quit = true;
		__atomic_store_n(&g_game.nodes[w].state, kRetiring, __ATOMIC_RELEASE);
		kick(w);
		post(Command::kJoin, w);
		__atomic_fetch_add(&g_game.link->exits, 1, __ATOMIC_RELAXED);
	}
	// A worker retires every ninth frame: it exits right after its job.
	if (f % 9 == 4 && active > leaders) {
		const int w = ready[active - 1];
		g_game.nodes[w].job.exit_after = true;
		__atomic_store_n(&g_game.nodes[w].state, kRetiring, __ATOMIC_RELEASE);
		post(Command::kJoin, w);
		__atomic_fetch_add(&g_game.link->exits, 1, __ATOMIC_RELAXED);
	}
	// And one is born every ninth frame, into a free node.
	if (f % 9 == 0) {
		for (int i = 0; i < kMaxWorkers; i++) {
			if (__atomic_load_n(&g_game.nodes[i].state, __ATOMIC_ACQUIRE) != kFree)
				continue;
			g_game.nodes[i].pipe_inbox = r.below(2) == 0;
			__atomic_store_n(&g_game.nodes[i].state, kStarting, __ATOMIC_RELEASE);
			post(Command::kSpawn, i);
			__atomic_fetch_add(&g_game.link->births, 1, __ATOMIC_RELAXED);
			break;
		}
	}
	return lead;
}

// The trace marker, and the instant the trace gives each of the render
// thread's markers (see the top of the file).
struct Marker {
	int fd = open((std::string(kTracefs) + "/trace_marker").c_str(), O_WRONLY);
	int hist = open((std::string(kTracefs) + "/events/ftrace/print/hist").c_str(), O_RDONLY);
	int dequeue = open(kDequeueCall, O_WRONLY);
	pid_t tid = 0;
	uint64_t hits = 0, sum = 0;

	// Writes `text`; returns the stamp of the marker in ns, rounded to the
	// microsecond, or 0 when the histogram did not count exactly it.
	uint64_t mark(const char *text)
	{
		(void)!write(fd, text, std::strlen(text));
		return count();
	}
	// A frame marker: nothing else, so that the daemon's questions follow
	// it closely (the histogram is read after them).
	void mark_only(const char *text) { (void)!write(fd, text, std::strlen(text)); }
	// The stamp of the marker written since the last count, as above (0
	// after more than one).
	uint64_t count()
	{
		std::string h;
		char buf[4096];
		ssize_t n;
		lseek(hist, 0, SEEK_SET);
		while ((n = read(hist, buf, sizeof(buf))) > 0)
			h.append(buf, static_cast<size_t>(n));
		char key[48];
		std::snprintf(key, sizeof(key), "{ common_pid: %10d }", tid);
		const size_t at = h.find(key);
		unsigned long long hc = 0, s = 0;
		if (at == std::string::npos ||
		    std::sscanf(h.c_str() + at + std::strlen(key), " hitcount: %llu common_timestamp: %llu", &hc, &s) != 2)
			return 0;
		const bool one = hc == hits + 1;
		const uint64_t stamp = s - sum;
		hits = hc;
		sum = s;
		return one ? (stamp + 500) / 1000 * 1000 : 0;
	}
	void slice(const char *begin, int begin_state, int end_state, int burn, pid_t tgid)
	{
		char text[64];
		std::snprintf(text, sizeof(text), "B|%d|%s", tgid, begin);
		report(mark(text), begin_state);
		burn_cpu_ns(burn * 1000LL);
		std::snprintf(text, sizeof(text), "E|%d", tgid);
		report(mark(text), end_state);
	}
	void report(uint64_t stamp, int state)
	{
		char line[96];
		const int n = std::snprintf(line, sizeof(line), "dqb %d %" PRIu64 " %d", tid, stamp, state);
		const bool ok = stamp && write(dequeue, line, static_cast<size_t>(n)) == n;
		__atomic_fetch_add(ok ? &g_game.link->dequeue_reports : &g_game.link->dequeue_failures, 1, __ATOMIC_RELAXED);
	}
};

void note_threads()
{
	const int32_t n = __atomic_load_n(&g_game.alive, __ATOMIC_RELAXED);
	Link *l = g_game.link;
	if (l->min_threads == 0 || n < l->min_threads)
		l->min_threads = n;
	l->max_threads = std::max(l->max_threads, n);
}

void *render_body(void *)
{
	prctl(PR_SET_NAME, "tvk-render");
	Node &self = g_game.nodes[kRender];
	self.tid = gettid_();
	__atomic_fetch_add(&g_game.alive, 1, __ATOMIC_RELAXED);
	Marker m;
	m.tid = self.tid;
	const pid_t tgid = g_game.tgid;
	char swap[48], end[32];
	std::snprintf(swap, sizeof(swap), "B|%d|eglSwapBuffers", tgid);
	std::snprintf(end, sizeof(end), "E|%d", tgid);
	__atomic_store_n(&g_game.link->render_tid, self.tid, __ATOMIC_RELEASE);
	int64_t deadline = mono_ns();
	for (long f = 0; !__atomic_load_n(&g_game.link->stop, __ATOMIC_ACQUIRE); f++) {
		const std::vector<int> lead = plan_frame(f);
		run_children(self, lead.data(), static_cast<int>(lead.size()), f % 3 == 0, f % 4 != 1);
		Rng r(static_cast<uint64_t>(f) + 1000003);
		m.slice("dequeueBuffer", DQB_START, DQB_END, 100 + r.below(400), tgid);
		burn_cpu_ns((500 + r.below(1500)) * 1000LL);
		m.slice("queueBuffer", QB_START, QB_END, 50 + r.below(200), tgid);
		note_threads();
		m.mark_only(swap);
		m.mark_only(end);
		__atomic_fetch_add(&g_game.link->markers, 1, __ATOMIC_RELEASE);
		futex_wake(&g_game.link->markers);
		m.count(); // past the two frame markers (no stamp wanted)
		deadline += kPeriodNs;
		const int64_t now = mono_ns();
		if (deadline < now + 1000000) { // behind: start the next frame now
			deadline = now;
			continue;
		}
		timespec ts{deadline / 1000000000LL, deadline % 1000000000LL};
		while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
		}
	}
	for (int i = 0; i < kMaxWorkers; i++) {
		Node &n = g_game.nodes[i];
		if (__atomic_load_n(&n.state, __ATOMIC_ACQUIRE) == kReady) {
			n.job = Job{};
			n.job.quit = true;
			kick(i);
			post(Command::kJoin, i);
		}
	}
	post(Command::kFinish, 0);
	__atomic_fetch_sub(&g_game.alive, 1, __ATOMIC_RELAXED);
	return nullptr;
}

[[noreturn]] void game_main(Link *link)
{
	prctl(PR_SET_NAME, "tvk-frames");
	prctl(PR_SET_PDEATHSIG, 9);
	// On the one CPU a woken thread must not preempt its waker, or the
	// waker would still be running (not waiting) when the woken thread
	// reports back, and the reports would wake nobody: a batch task's
	// wake-ups never preempt.  Its threads inherit the policy.
	sched_param sp{};
	if (sched_setscheduler(0, SCHED_BATCH, &sp) != 0) {
		std::perror("frames: SCHED_BATCH");
		_exit(1);
	}
	g_game.link = link;
	g_game.tgid = getpid();
	g_game.alive = 1;
	for (Node &n : g_game.nodes)
		if (pipe(n.in) != 0 || pipe(n.done) != 0) {
			std::perror("frames: pipe");
			_exit(1);
		}
	// One at a time: threads that start together fault on their stacks
	// together and wait for each other in the kernel, which the frames do
	// not need (and which a task's first sum, over its whole life, shows).
	for (int i = 0; i < kStartWorkers; i++) {
		g_game.nodes[i].pipe_inbox = i % 2 == 1;
		g_game.nodes[i].state = kStarting;
		spawn_worker(i);
		while (__atomic_load_n(&g_game.nodes[i].state, __ATOMIC_ACQUIRE) != kReady)
			sched_yield();
	}
	pthread_t render;
	if (pthread_create(&render, nullptr, render_body, nullptr) != 0)
		_exit(1);
	for (int32_t taken = 0;;) {
		int32_t k;
		while ((k = __atomic_load_n(&g_game.posted, __ATOMIC_ACQUIRE)) == taken)
			futex_wait(&g_game.posted, taken, 0);
		const Command c = g_game.ring[taken++ % 64];
		if (c.kind == Command::kSpawn) {
			spawn_worker(c.node);
		} else if (c.kind == Command::kJoin) {
			pthread_join(g_game.nodes[c.node].th, nullptr);
			__atomic_store_n(&g_game.nodes[c.node].state, kFree, __ATOMIC_RELEASE);
		} else {
			pthread_join(render, nullptr);
			_exit(0);
		}
	}
}

// ---- tracefs -------------------------------------------------------------------

const char *const kEvents[] = {
	"sched/sched_waking",      "sched/sched_wakeup_new", "sched/sched_switch", "sched/sched_process_exit",
	"sched/sched_process_free", "task/task_newtask",      "task/task_rename",  "syscalls/sys_enter_sched_yield",
};

std::string tracing(const char *file) { return std::string(kTracefs) + "/" + file; }

bool start_tracing(std::string &err)
{
	struct Setting {
		std::string file, value;
	};
	std::vector<Setting> settings = {
		{"tracing_on", "0"}, {"trace_clock", "mono"}, {"buffer_size_kb", "65536"}, {"options/record-tgid", "1"},
		// The markers' stamps, for the buffer-queue reports (the clock
		// must be named: a histogram sets the instance's clock).
		{"events/ftrace/print/trigger", "hist:keys=common_pid:vals=hitcount,common_timestamp:clock=mono"},
	};
	// The module's exit probe sits at do_exit's entry; a kprobe event
	// there shows the replay when it runs.
	if (read_file(tracing("kprobe_events")).find("tavrik/exit ") == std::string::npos)
		settings.push_back({"kprobe_events", "p:tavrik/exit do_exit"});
	settings.push_back({"events/tavrik/exit/enable", "1"});
	for (const char *e : kEvents)
		settings.push_back({std::string("events/") + e + "/enable", "1"});
	settings.push_back({"trace", ""});
	for (const Setting &s : settings) {
		if (!write_file(tracing(s.file.c_str()), s.value)) {
			err = s.file + ": " + std::strerror(errno);
			return false;
		}
	}
	if (read_file(tracing("trace_clock")).find("[mono]") == std::string::npos) {
		err = "the trace clock is not mono: " + read_file(tracing("trace_clock"));
		return false;
	}
	return write_file(tracing("tracing_on"), "1");
}

// The events the ring buffer overwrote or dropped.
long long trace_losses()
{
	const std::string s = read_file(tracing("per_cpu/cpu0/stats"));
	long long lost = 0;
	for (const char *field : {"overrun: ", "dropped events: "}) {
		const size_t at = s.find(field);
		if (at != std::string::npos)
			lost += std::atoll(s.c_str() + at + std::strlen(field));
	}
	return lost;
}

// ---- the daemon's answers, as the replay writes them -------------------------

void json_string(std::string &s, const std::string &v)
{
	s += '"';
	for (unsigned char c : v) {
		if (c == '"' || c == '\\') {
			s += '\\';
			s += static_cast<char>(c);
		} else if (c < 0x20 || c == '<') {
			char u[8];
			std::snprintf(u, sizeof(u), "\\u%04x", c);
			s += u;
		} else {
			s += static_cast<char>(c);
		}
	}
	s += '"';
}

void appendf(std::string &s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string &s, const char *fmt, ...)
{
	char buf[512];
	va_list ap;
	va_start(ap, fmt);
	const int n = std::vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	if (n > 0)
		s.append(buf, std::min(static_cast<size_t>(n), sizeof(buf) - 1));
}

// Thread names as the kernel has them (threads keep theirs once set).  A
// thread that is already gone has none.
struct Names {
	pid_t tgid;
	std::map<pid_t, std::string> known;
	const std::string &of(pid_t tid)
	{
		auto it = known.find(tid);
		if (it != known.end())
			return it->second;
		std::string n = read_file("/proc/" + std::to_string(tgid) + "/task/" + std::to_string(tid) + "/comm");
		if (!n.empty() && n.back() == '\n')
			n.pop_back();
		static const std::string none;
		if (n.empty())
			return none; // not kept: a thread that is not there yet may be named later
		return known.emplace(tid, n).first->second;
	}
};

void json_rows(std::string &s, Names &names, const tavrik::ThreadLoad *rows, size_t n, bool slots)
{
	s += '[';
	bool first = true;
	for (size_t i = 0; i < n; i++) {
		if (rows[i].pid == 0)
			continue;
		if (!first)
			s += ',';
		first = false;
		s += '{';
		if (slots)
			appendf(s, "\"slot\":%zu,", i);
		appendf(s, "\"pid\":%d,\"comm\":", rows[i].pid);
		json_string(s, names.of(rows[i].pid));
		appendf(s, ",\"util\":%" PRIu64 ",\"woken_count\":%u}", rows[i].util, rows[i].woken_count);
	}
	s += ']';
}

int count_threads(pid_t tgid)
{
	DIR *d = opendir(("/proc/" + std::to_string(tgid) + "/task").c_str());
	int n = 0;
	if (!d)
		return 0;
	while (const dirent *e = readdir(d))
		n += e->d_name[0] != '.';
	closedir(d);
	return n;
}

} // namespace

int frames_main(long frames, const char *dir)
{
	// Real-time, so that the questions come right after the marker; the
	// game's processes start as ordinary tasks.
	sched_param sp{};
	sp.sched_priority = 10;
	if (sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &sp) != 0) {
		std::perror("frames: sched_setscheduler");
		return 1;
	}
	auto t = tavrik::FdTransport::open();
	if (!t.ok()) {
		std::printf("frames: %s: %s\n", PERF_CTRL_DEVICE_PATH, tavrik::errno_name(t.error()).c_str());
		return 1;
	}
	auto dev = t.take();
	tavrik::Client c(*dev);
	void *mem = mmap(nullptr, sizeof(Link), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (mem == MAP_FAILED)
		return 1;
	Link *link = static_cast<Link *>(mem);
	std::memset(link, 0, sizeof(*link));
	// Under emulation code that runs for the first time is translated
	// first, which would delay the first INIT_RENDER_PID and queries by
	// a millisecond (and the window they open with them): the daemon
	// runs the calls once on itself before the game starts.
	{
		const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
		if (c.init_render_pid(self, true) == 0) {
			(void)c.get_render_rt(self);
			(void)c.get_frame_info();
			(void)c.get_render_ht(self);
			(void)c.destroy_render_rt(self);
		}
	}
	std::string err;
	if (!start_tracing(err)) {
		std::printf("frames: tracefs: %s\n", err.c_str());
		return 1;
	}
	const pid_t game = fork();
	if (game < 0)
		return 1;
	if (game == 0)
		game_main(link);

	std::string out;
	Names names{game, {}};
	pid_t render = 0;
	bool tracked = false;
	int init_ret = 0, init_attempts = 0, threads = 0;
	int64_t init_ts = 0, last_ts = 0;
	long frame = 0;
	int32_t seen = 0;
	int failures = 0;
	const int64_t give_up = mono_ns() + (frames + 100) * 4 * kPeriodNs + 60000000000LL;
	while (frame < frames) {
		const int32_t m = __atomic_load_n(&link->markers, __ATOMIC_ACQUIRE);
		if (m == seen) {
			futex_wait(&link->markers, seen, 1000000000L);
			// Nothing more between the marker and the questions.
			if (__atomic_load_n(&link->markers, __ATOMIC_ACQUIRE) != seen)
				continue;
			if (waitpid(game, nullptr, WNOHANG) == game || mono_ns() > give_up) {
				std::printf("frames: the game stopped before frame %ld\n", frame + 1);
				return 1;
			}
			continue;
		}
		if (m != seen + 1) {
			// The daemon runs at each marker before the game goes on:
			// a marker passed without it means the frames do not line up.
			std::printf("frames: markers %d to %d came without the daemon running\n", seen + 1, m);
			failures++;
		}
		seen = m;
		render = __atomic_load_n(&link->render_tid, __ATOMIC_ACQUIRE);
		const int64_t ts = mono_ns();
		if (!tracked) {
			init_attempts++;
			init_ret = c.init_render_pid(render, false);
			if (init_ret != 0)
				continue;
			tracked = true;
			init_ts = last_ts = ts;
			threads = count_threads(game);
			continue;
		}
		auto rt = c.get_render_rt(render);
		auto fi = c.get_frame_info();
		auto ht = c.get_render_ht(render);
		frame++;
		appendf(out, "{\"frame\":%ld,\"ts_ns\":%" PRId64 ",\"window_ns\":%" PRId64 ",\"lost\":false", frame, ts, ts - last_ts);
		last_ts = ts;
		appendf(out, ",\"render_rt\":{\"ret\":%d,\"related_thread_nr\":%d,\"rows\":", rt.error(),
			rt.ok() && !rt->paused ? rt->related_thread_nr : 0);
		if (rt.ok() && !rt->paused)
			json_rows(out, names, rt->slots.data(), rt->slots.size(), true);
		else
			out += "[]";
		appendf(out, "},\"frame_info\":{\"ret\":%d,\"dqb_dur\":%" PRIu64 ",\"cpu_util\":[", fi.error(),
			fi.ok() ? fi->dqb_dur : 0);
		for (int cpu = 0; cpu < FRAME_MSG_NR_CPUS; cpu++)
			appendf(out, "%s%" PRIu64, cpu ? "," : "", fi.ok() ? fi->cpu_util[cpu] : 0);
		appendf(out, "]},\"render_ht\":{\"ret\":%d,\"rows\":", ht.error());
		if (ht.ok())
			json_rows(out, names, ht->data(), ht->size(), false);
		else
			out += "[]";
		out += "}}\n";
	}
	__atomic_store_n(&link->stop, 1, __ATOMIC_RELEASE);
	int status = 0;
	waitpid(game, &status, 0);
	write_file(tracing("tracing_on"), "0");
	const long long lost = trace_losses();

	std::string head;
	appendf(head, "{\"type\":\"replay\",\"render_tid\":%d,\"tgid\":%d,\"init_ret\":%d,\"init_attempts\":%d,\"init_ts_ns\":",
		render, game, init_ret, init_attempts);
	if (tracked)
		appendf(head, "%" PRId64, init_ts);
	else
		head += "null";
	appendf(head, ",\"threads\":%d,\"cpus\":%ld,\"complete\":true,\"dropped_events\":0,\"lost_events\":%lld,\"losses\":[]}\n",
		threads, sysconf(_SC_NPROCESSORS_CONF), lost);
	const std::string path = std::string(dir) + "/answers.jsonl";
	const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	const bool saved = fd >= 0 && write_all(fd, head.data(), head.size()) && write_all(fd, out.data(), out.size());
	if (fd >= 0)
		close(fd);
	std::printf("frames: %ld frames after INIT_RENDER_PID (%d threads loaded); game threads %d to %d, %d born, %d exited; "
		    "wake-ups for jobs %d by futex, %d by pipe; reports %d by futex, %d by pipe; dequeue reports %d (%d failed); "
		    "trace lost %lld events; game exit status %d\n",
		    frame, threads, link->min_threads, link->max_threads, link->births, link->exits, link->futex_kicks,
		    link->pipe_kicks, link->futex_reports, link->pipe_reports, link->dequeue_reports, link->dequeue_failures,
		    lost, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
	const bool ok = saved && tracked && failures == 0 && lost == 0 && link->dequeue_failures == 0 && WIFEXITED(status) &&
			WEXITSTATUS(status) == 0;
	return ok ? 0 : 1;
}

} // namespace conformance
