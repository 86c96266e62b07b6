// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/live/run.h"

#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <vector>

#include "tools/tavrik/io/escape.h"
#include "tools/tavrik/io/output.h"
#include "tools/tavrik/live/decode.h"
#include "tools/tavrik/live/proc.h"
#include "tools/tavrik/live/session.h"
#include "tools/tavrik/live/view.h"
#include "tools/tavrik/replay/replay.h"
#include "tools/tavrik/report/deferred.h"
#include "tools/tavrik/report/report.h"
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

int run_live(const LiveArgs &a)
{
	constexpr int kOk = 0, kFailed = 1, kIncomplete = 3;
	catch_signals();
	std::string err, why;
	const bool uprobe = a.frame_period_ns == 0;
	if (!TraceSession::available(uprobe, why)) {
		say("%s", why.c_str());
		return kFailed;
	}
	std::vector<std::string> removed;
	TraceSession::clean_stale(removed);
	for (const std::string &r : removed)
		say("removed %s, left by a run that did not end", r.c_str());

	// Outputs first, so that a path that cannot be written fails at once.
	io::Output json_out, html_out, trace_json_out, text_out;
	std::vector<std::unique_ptr<replay::FrameSink>> owned;
	std::vector<replay::FrameSink *> reports;
	if (!a.json.empty()) {
		if (!json_out.open(a.json, err))
			return say("%s", err.c_str()), kFailed;
		owned.push_back(std::make_unique<report::JsonLines>(json_out));
		reports.push_back(owned.back().get());
	}
	if (!a.html.empty()) {
		if (!html_out.open(a.html, err))
			return say("%s", err.c_str()), kFailed;
		owned.push_back(std::make_unique<report::HtmlReport>(html_out, "tavrik live"));
		reports.push_back(owned.back().get());
	}
	if (!a.trace_json.empty()) {
		if (!trace_json_out.open(a.trace_json, err))
			return say("%s", err.c_str()), kFailed;
		owned.push_back(std::make_unique<report::TraceJson>(trace_json_out));
		reports.push_back(owned.back().get());
	}
	const bool text = !a.quiet && a.json != "-" && a.trace_json != "-";
	if (text) {
		text_out.open("-", err);
		owned.push_back(std::make_unique<report::TextReport>(text_out));
		reports.push_back(owned.back().get());
	}
	trace::LiveRecorder recorder;
	if (!a.record.empty() && !recorder.open(a.record, err))
		return say("%s", err.c_str()), kFailed;

	// The game: named by its pid, or waited for by its name.
	pid_t game = a.pid;
	if (game) {
		pid_t tgid;
		Comm name;
		if (!proc_task(game, tgid, name))
			return say("no process %d", game), kFailed;
		if (tgid != game)
			return say("%d is a thread of process %d: give the process", game, tgid), kFailed;
	} else {
		size_t matches = 0;
		bool said = false;
		while (!g_stop && !(game = find_process(a.comm, matches))) {
			if (!said)
				say("waiting for a process named \"%s\"", io::for_terminal(a.comm).c_str());
			said = true;
			usleep(100000);
		}
		if (!game)
			return kFailed;
		if (matches > 1)
			say("%zu processes are named \"%s\": following the one with the highest id, %d", matches,
			    io::for_terminal(a.comm).c_str(), game);
	}
	std::string game_name;
	{
		pid_t tg;
		Comm n;
		proc_task(game, tg, n);
		game_name = (n.empty() ? std::string("?") : io::for_terminal(n.view())) + "/" + std::to_string(game);
	}

	Marker marker;
	if (uprobe && !resolve_marker(a.frame_event.empty() ? "libGLX.so.0:glXSwapBuffers" : a.frame_event, game, marker, err))
		return say("%s", err.c_str()), kFailed;

	TraceSession ts;
	Decoder dec;
	dec.tasks.lookup = proc_task;
	if (!ts.open(a.buffer_kb, uprobe ? &marker : nullptr, err) || !dec.init(ts.tep(), ts.marker_system(), err))
		return say("%s", err.c_str()), kFailed;
	ts.start();
	// The tasks the run knows at its start: the game's threads, read
	// after tracing began.  Events stamped before the list was complete
	// are not used: the list stands for the start.
	std::vector<Thread> threads = threads_of(game);
	const uint64_t t0 = mono_ns();
	if (threads.empty())
		return say("process %d is gone", game), kFailed;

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
		return say("thread %d is not a thread of process %d", facts.render_tid, game), kFailed;

	const bool to_stdout = a.json == "-" || a.trace_json == "-"; // a report takes standard output
	const bool screen = isatty(STDOUT_FILENO) && !to_stdout;
	std::FILE *view_out = to_stdout ? stderr : stdout;
	LiveView view(view_out, screen);
	report::DeferredSinks deferred(reports);
	replay::OnePass onepass({}, facts, {&view, &deferred});
	if (!a.record.empty())
		recorder.begin(facts, ts.cpus());
	for (const Thread &t : threads) {
		dec.tasks.set(t.tid, game, t.name);
		onepass.live_task(t.tid, game, t.name);
		if (!a.record.empty())
			recorder.live_task(t.tid, game, t.name);
	}
	if (!onepass.start(ts.cpus(), err))
		return say("%s", err.c_str()), kFailed;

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
			s.game = game_name;
			view.tick(s);

		}
		// Asleep only while the buffers are quiet: a busy machine is
		// read without pause.
		if (pages < 4 * per_cpu.size())
			usleep(10000);
	}
	// The rest of what the kernel holds, then the end.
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
	if (extra) {
		info.read.header_counts = true;
		info.read.header_in_buffer = onepass.events_in();
		info.read.header_written = onepass.events_in() + extra;
	}
	bool ok = onepass.finish(err);
	say("%s after %.1f s: %" PRIu64 " events (%" PRIu64 " before the start unused), %" PRIu64
	    " lost (%" PRIu64 " in pages, %" PRIu64 " by the buffers' counters)",
	    end_reason.c_str(), wall, onepass.events_in(), before_start, info.lost_events, told, over.total());
	if (dec.stats.bad_pages || dec.stats.bad_records)
		say("%" PRIu64 " pages and %" PRIu64 " records from the kernel could not be read and were skipped",
		    dec.stats.bad_pages, dec.stats.bad_records);
	say("cost: %.0f events/s handled, %.3f CPU s per s (the game: %.3f CPU s per s, ratio %.2f)",
	    wall > 0 ? onepass.events_in() / wall : 0.0, wall > 0 ? run_cpu / wall : 0.0, wall > 0 ? game_cpu / wall : 0.0,
	    game_cpu > 0 ? run_cpu / game_cpu : 0.0);
	if (!deferred.error().empty())
		say("the frames could not be kept for the reports: %s", deferred.error().c_str());
	std::string werr;
	if (!a.record.empty()) {
		if (!recorder.finish(extra, werr))
			say("%s", werr.c_str()), ok = false;
		else
			say("recorded %" PRIu64 " events in %s", recorder.events(), io::for_terminal(a.record).c_str());
	}
	if (!ok) {
		say("%s", err.c_str());
		return kFailed;
	}
	bool written = deferred.error().empty();
	if (!a.json.empty() && !json_out.commit(werr))
		say("%s", werr.c_str()), written = false;
	if (!a.html.empty() && !html_out.commit(werr))
		say("%s", werr.c_str()), written = false;
	if (!a.trace_json.empty() && !trace_json_out.commit(werr))
		say("%s", werr.c_str()), written = false;
	if (text && !text_out.commit(werr))
		say("%s", werr.c_str()), written = false;
	if (!written)
		return kFailed;
	std::string inc = info.incomplete();
	if (!inc.empty() || onepass.failed()) {
		say("the answer is incomplete: %s", (inc.empty() ? end_reason : inc).c_str());
		return kIncomplete;
	}
	return kOk;
}

} // namespace tavrik::live
