// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/live/run.h"

#include <signal.h>
#include <sys/resource.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "tools/tavrik/io/escape.h"
#include "tools/tavrik/live/decode.h"
#include "tools/tavrik/live/proc.h"
#include "tools/tavrik/live/session.h"
#include "tools/tavrik/live/view.h"
#include "tools/tavrik/replay/replay.h"
#include "tools/tavrik/report/deferred.h"
#include "tools/tavrik/trace/text/writer.h"

namespace tavrik::live {

namespace {

using trace::Comm;
using trace::Event;

volatile sig_atomic_t g_stop = 0;
void on_signal(int sig) { g_stop = sig; }

void catch_signals()
{
	struct sigaction sa {};
	sa.sa_handler = on_signal;
	sigemptyset(&sa.sa_mask);
	for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
		sigaction(s, &sa, nullptr);
	signal(SIGPIPE, SIG_IGN);
}

uint64_t mono_ns()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
}

double cpu_s()
{
	rusage u;
	getrusage(RUSAGE_SELF, &u);
	return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Events are read from the CPUs' buffers up to the time of the read, less
// a margin for events still being written.
constexpr uint64_t kMarginNs = 5000000; // 5 ms

// The keyboard, while the run goes on, when standard input is the terminal
// the run is in the foreground of: keys are read as they are typed (no line
// editing, no echo; Ctrl-C still interrupts).  q ends the run as Ctrl-C
// does.
class Keys {
public:
	Keys()
	{
		if (!isatty(STDIN_FILENO) || tcgetpgrp(STDIN_FILENO) != getpgrp() || tcgetattr(STDIN_FILENO, &saved_) != 0)
			return;
		termios raw = saved_;
		raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
		raw.c_cc[VMIN] = 0; // a read returns at once, with what was typed
		raw.c_cc[VTIME] = 0;
		on_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
	}
	~Keys() { leave(); }
	Keys(const Keys &) = delete;
	Keys &operator=(const Keys &) = delete;
	// Whether q was typed since the last call.
	bool quit()
	{
		char buf[64];
		ssize_t n;
		bool q = false;
		while (on_ && (n = read(STDIN_FILENO, buf, sizeof(buf))) > 0)
			q |= std::memchr(buf, 'q', static_cast<size_t>(n)) != nullptr;
		return q;
	}
	// The terminal as it was.
	void leave()
	{
		if (on_)
			tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
		on_ = false;
	}

private:
	termios saved_{};
	bool on_ = false;
};

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::fputs("tavrik live: ", stderr);
	std::vfprintf(stderr, fmt, ap);
	std::fputc('\n', stderr);
	va_end(ap);
}

} // namespace

bool run_live(const LiveArgs &a, const std::vector<report::Report *> &reports, replay::Info &info_out, LiveEnd &end)
{
	auto failed = [&end](std::string why) {
		end.error = std::move(why);
		return false;
	};
	catch_signals();
	Keys keys;
	std::string err, why;
	const bool uprobe = a.frame_period_ns == 0;
	if (!TraceSession::available(uprobe, why))
		return failed(why);
	std::vector<std::string> removed;
	TraceSession::clean_stale(removed);
	for (const std::string &r : removed)
		say("removed %s, left by a run that did not end", r.c_str());

	trace::LiveRecorder recorder;
	if (!a.record.empty() && !recorder.open(a.record, err))
		return failed("--record " + err);

	// The game: named by its pid, or waited for by its name.
	pid_t game = a.pid;
	if (game) {
		pid_t tgid;
		Comm name;
		if (!proc_task(game, tgid, name))
			return failed("no process " + std::to_string(game));
		if (tgid != game)
			return failed(std::to_string(game) + " is a thread of process " + std::to_string(tgid) +
				      ": give the process");
	} else {
		size_t matches = 0;
		bool said = false;
		while (!g_stop && !keys.quit() && !(game = find_process(a.comm, matches))) {
			if (!said)
				say("waiting for a process named \"%s\"", io::for_terminal(a.comm).c_str());
			said = true;
			usleep(100000);
		}
		if (!game)
			return failed("interrupted while waiting for the game");
		if (matches > 1)
			say("%zu processes are named \"%s\": following the one with the highest id, %d", matches,
			    io::for_terminal(a.comm).c_str(), game);
	}
	std::string game_name; // "name/pid"
	{
		pid_t tg;
		Comm n;
		proc_task(game, tg, n);
		game_name = (n.empty() ? std::string("?") : std::string(n.view())) + "/" + std::to_string(game);
	}

	Marker marker;
	if (uprobe && !resolve_marker(a.frame_event.empty() ? "libGLX.so.0:glXSwapBuffers" : a.frame_event, game, marker, err))
		return failed(err);

	TraceSession ts;
	Decoder dec;
	dec.tasks.lookup = proc_task;
	if (!ts.open(a.buffer_kb, uprobe ? &marker : nullptr, err) || !dec.init(ts.tep(), ts.marker_system(), err))
		return failed(err);
	ts.start();
	// The tasks the run knows at its start: the game's threads, read
	// after tracing began.  Events stamped before the list was complete
	// are not used: the list stands for the start.
	std::vector<Thread> threads = threads_of(game);
	const uint64_t t0 = mono_ns();
	if (threads.empty())
		return failed("process " + std::to_string(game) + " is gone");

	trace::LiveFacts facts;
	facts.tgid = game;
	facts.frame_period_ns = a.frame_period_ns;
	facts.render_tid = a.render_tid;
	if (!a.render_comm.empty())
		facts.render_comm = trace::text_safe(Comm(a.render_comm));
	if (a.frame_period_ns && !facts.render_tid) {
		// With a period the render thread is fixed at the start: the
		// thread so named, else the main thread.
		facts.render_tid = game;
		for (const Thread &t : threads)
			if (!facts.render_comm.empty() && t.name == facts.render_comm) {
				facts.render_tid = t.tid;
				break;
			}
		facts.render_comm = Comm();
	}
	if (facts.render_tid &&
	    std::none_of(threads.begin(), threads.end(), [&](const Thread &t) { return t.tid == facts.render_tid; }))
		return failed("thread " + std::to_string(facts.render_tid) + " is not a thread of process " +
			      std::to_string(game));

	const bool screen = isatty(STDOUT_FILENO) && !a.report_on_stdout;
	std::FILE *view_out = a.report_on_stdout ? stderr : stdout;
	LiveView view(view_out, screen);
	report::Reports all_reports(reports);
	report::DeferredSinks deferred({&all_reports});
	replay::Options options;
	options.target_mhz = a.target_mhz;
	replay::OnePass onepass(options, facts, {&view, &deferred});
	if (!a.record.empty())
		recorder.begin(facts, ts.cpus());
	for (const Thread &t : threads) {
		dec.tasks.set(t.tid, game, t.name);
		onepass.live_task(t.tid, game, t.name);
		if (!a.record.empty())
			recorder.live_task(t.tid, game, t.name);
	}
	if (!onepass.start(ts.cpus(), err))
		return failed(err);

	// The loop: read every CPU, hand on what is under the watermark (in
	// time order, recorded as it goes on), and once a second show where
	// the run is.
	std::vector<std::vector<Event>> per_cpu;
	std::vector<bool> drained;
	uint64_t before_start = 0;
	auto tap = [&](const Event &e) {
		if (e.ts_ns < t0) {
			before_start++;
			return false;
		}
		if (!a.record.empty())
			recorder.event(e);
		return true;
	};
	auto hand_on = [&](uint64_t watermark) {
		for (std::vector<Event> &cpu : per_cpu) {
			for (const Event &e : cpu)
				onepass.push(e);
			cpu.clear();
		}
		onepass.watermark(watermark, drained, tap);
	};
	const uint64_t started = mono_ns();
	uint64_t next_tick = started + 1000000000, last_events = 0;
	double last_cpu = cpu_s(), first_cpu = last_cpu;
	const double game_cpu0 = game_cpu_s(game);
	double last_game = game_cpu0;
	std::string end_reason;
	for (;;) {
		uint64_t now = mono_ns();
		size_t pages = ts.read(dec, per_cpu, drained, 256);
		hand_on(now > kMarginNs ? now - kMarginNs : 0);
		if (onepass.failed()) {
			end_reason = onepass.error();
			break;
		}
		if (g_stop) {
			end_reason = g_stop == SIGINT ? "interrupted" : "stopped by a signal";
			break;
		}
		if (keys.quit()) {
			end_reason = "ended (q)";
			break;
		}
		if (a.duration_ns && now - started >= a.duration_ns) {
			end_reason = "the duration is over";
			break;
		}
		if (now >= next_tick) {
			next_tick += 1000000000;
			if (!alive(game)) {
				end_reason = "the game exited";
				break;
			}
			Status s;
			s.elapsed_s = (now - started) / 1e9;
			s.events = onepass.events_in();
			s.events_per_s = static_cast<double>(s.events - last_events);
			last_events = s.events;
			double c = cpu_s(), g = game_cpu_s(game);
			s.cpu_per_s = c - last_cpu;
			s.game_cpu_per_s = g - last_game;
			last_cpu = c;
			last_game = g;
			s.lost = dec.stats.missed;
			s.game = io::for_terminal(game_name);
			view.tick(s);

		}
		// Asleep only while the buffers are quiet: a busy machine is
		// read without pause.
		if (pages < 4 * per_cpu.size())
			usleep(10000);
	}
	// The rest of what the kernel holds, then the end.
	keys.leave();
	ts.stop();
	while (ts.read(dec, per_cpu, drained, 1024) > 0) {
	}
	drained.assign(per_cpu.size(), true);
	hand_on(UINT64_MAX);
	const double wall = (mono_ns() - started) / 1e9;
	const double run_cpu = cpu_s() - first_cpu, game_cpu = game_cpu_s(game) - game_cpu0;
	Overruns over = ts.overruns();
	ts.close();
	view.leave();

	// Events the kernel counted as overwritten beyond what the pages told
	// go into the recording's header count, and so into the answer.
	uint64_t told = dec.stats.missed;
	uint64_t extra = over.total() > told ? over.total() - told : 0;
	replay::Info &info = onepass.info();
	info.input = a.record.empty() ? "live" : a.record;
	info.game = game_name;
	info.recorded = !a.record.empty();
	if (extra) {
		info.read.header_counts = true;
		info.read.header_in_buffer = onepass.events_in();
		info.read.header_written = onepass.events_in() + extra;
	}
	bool ok = onepass.finish(err);
	say("%s after %.1f s: %" PRIu64 " events (%" PRIu64 " before the start unused), %" PRIu64
	    " lost (%" PRIu64 " in pages, %" PRIu64 " by the buffers' counters)",
	    end_reason.c_str(), wall, onepass.events_in(), before_start, info.lost_events, told, over.total());
	say("cost: %.0f events/s handled, %.3f CPU s per s (the game: %.3f CPU s per s, ratio %.2f)",
	    wall > 0 ? onepass.events_in() / wall : 0.0, wall > 0 ? run_cpu / wall : 0.0, wall > 0 ? game_cpu / wall : 0.0,
	    game_cpu > 0 ? run_cpu / game_cpu : 0.0);
	std::string werr;
	bool recorded = true;
	if (!a.record.empty()) {
		recorded = recorder.finish(extra, werr);
		if (recorded)
			say("recorded %" PRIu64 " events in %s", recorder.events(), io::for_terminal(a.record).c_str());
	}
	info_out = info;
	end.decoded = dec.stats;
	if (!ok) {
		if (!recorded)
			say("--record %s", io::for_terminal(werr, 400).c_str());
		return failed(err);
	}
	if (!recorded)
		return failed("--record " + werr);
	if (!deferred.error().empty())
		return failed("the frames could not be kept for the reports: " + deferred.error());
	if (onepass.failed())
		end.cut_short = end_reason;
	return true;
}

} // namespace tavrik::live
