// SPDX-License-Identifier: GPL-2.0
//
// The HTML report: one file with its data and its drawing code inline, so it
// opens anywhere without a network.  The page itself is page.html,
// page.css and page.js (page.h); this file writes its title and its data.
//
// The data is a JSON value inside a <script type="application/json">
// element, written as the frames come (the writer escapes '<', so no text
// from the trace can end the element); the page's script reads it and
// draws on canvases, so that a replay of 10,000 frames is as quick to look
// at as one of 100.  Every text that comes from the trace reaches the page
// through textContent or a canvas, never as markup.
//
// The data, as page.js reads it (times in ns from the replay's first
// event; a thread is its number in `threads`):
//   frames   [{n, t: the query, w: the window, dqb, lost, ret: the queries'
//            results when one failed, cpu: [util per CPU shown],
//            rt: [[slot, thread, util, woken_count]],
//            ht: [[thread, util, woken_count]]}]
//   info     the trace and the start: input, events, cpus, shown_cpus,
//            span_ns, markers, period_ns, complete, problem, stopped,
//            dequeue_marks, render {pid, tgid, comm, process}, tracked,
//            init_ret, init_attempts, init_t, threads, lost_events,
//            losses [{cpu, from, to, events}]
//   stats    frame times: frames, p50, p95, p99, max, slow_over, slow,
//            has_first, first (frame 1's window)
//   lost_frames
//   related  ranked: [{t: thread, present, d0, d1, d2, u: mean util,
//            w: mean woken_count}]
//   heavy    ranked: [{t, present, u: mean util over all frames, max}]
//   threads  [{pid, comm}]
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "tools/tavrik/io/err_name.h"
#include "tools/tavrik/io/escape.h"
#include "tools/tavrik/report/page.h"
#include "tools/tavrik/replay/stats.h"
#include "tools/tavrik/report/report.h"

namespace tavrik::report {

namespace {

std::string replace_all(std::string s, std::string_view from, const std::string &to)
{
	for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size())
		s.replace(p, from.size(), to);
	return s;
}

void summary_rows(io::Json &j, ThreadIndex &threads, const std::vector<ThreadSummary> &v, uint64_t frames, bool related)
{
	for (const ThreadSummary &s : v) {
		j.object().member("t", threads.of(s.pid, s.name)).member("present", s.present);
		if (related) {
			j.member("d0", s.depth0).member("d1", s.depth1).member("d2", s.depth2);
			j.key("u").fixed(s.present ? double(s.util_sum) / s.present : 0.0, 2);
			j.key("w").fixed(s.present ? double(s.woken_sum) / s.present : 0.0, 3);
		} else {
			// Heavy threads: the mean over all frames, as they are ranked.
			j.key("u").fixed(frames ? double(s.util_sum) / double(frames) : 0.0, 2).member("max", s.util_max);
		}
		j.end();
	}
}

} // namespace

size_t ThreadIndex::of(pid_t pid, const trace::Comm &name)
{
	auto key = std::make_pair(pid, std::string(name.view()));
	auto it = index_.find(key);
	if (it != index_.end())
		return it->second;
	threads_.emplace_back(pid, name);
	return index_[key] = threads_.size() - 1;
}

HtmlReport::HtmlReport(io::Output &out) : out_(out), json_(buf_) {}

void HtmlReport::begin(const replay::Info &info)
{
	origin_ = info.first_ns;
	// The title is the page's own text: escaped for HTML, and made valid
	// UTF-8 first (a file name may hold any bytes).
	buf_ = replace_all(std::string(page::kHead), "@TITLE@", io::for_html(io::for_terminal(title(info), 1000)));
	json_.object().key("frames").array();
	out_.drain(buf_);
}

void HtmlReport::frame(const replay::Info &info, const replay::Frame &f)
{
	io::Json &j = json_;
	// Times from the replay's first event, in ns.
	j.object().member("n", f.n).member("t", f.ts_ns - std::min(f.ts_ns, origin_)).member("w", f.window_ns);
	j.member("dqb", f.dqb_dur).member("lost", f.lost);
	if (f.rt_ret || f.fi_ret || f.ht_ret)
		j.member("ret", "GET_RENDER_RT " + io::result_name(f.rt_ret) + ", GET_FRAME_INFO " + io::result_name(f.fi_ret) +
					", GET_RENDER_HT " + io::result_name(f.ht_ret));
	j.key("cpu").array();
	for (int c = 0; c < shown_cpus(info); c++)
		j.num(f.cpu_util[c]);
	j.end().key("rt").array();
	for (const replay::Row &row : f.rt)
		j.array().num(row.slot).num(threads_.of(row.pid, row.name)).num(row.util).num(row.woken_count).end();
	j.end().key("ht").array();
	for (const replay::Row &row : f.ht)
		j.array().num(threads_.of(row.pid, row.name)).num(row.util).num(row.woken_count).end();
	j.end().end();
	out_.drain(buf_);
}

void HtmlReport::end(const replay::Info &info, const Digest &d)
{
	const FrameTimes::Stats &t = d.time_stats();
	io::Json &j = json_;
	j.end(); // frames
	j.key("info").object().member("input", info.input).member("events", info.events).member("cpus", info.cpus);
	j.member("shown_cpus", shown_cpus(info)).member("span_ns", info.last_ns - info.first_ns).member("markers", info.markers);
	j.member("period_ns", info.frame_period_ns).member("complete", info.complete).member("problem", info.input_problem);
	j.member("stopped", info.stopped).member("dequeue_marks", info.dequeue_marks);
	j.key("render").object().member("pid", info.render_tid).member("tgid", info.tgid).member("comm", info.render_name.view());
	j.member("process", info.process_name).end();
	j.member("tracked", info.tracked).member("init_ret", io::result_name(info.init_ret)).member("init_attempts", info.init_attempts);
	j.member("init_t", info.tracked ? info.init_ts_ns - std::min(info.init_ts_ns, origin_) : 0).member("threads", info.threads);
	j.member("lost_events", info.lost_events).key("losses").array();
	for (const trace::Loss &l : info.losses) {
		j.object().member("cpu", l.cpu).member("from", l.from_ns - std::min(l.from_ns, origin_));
		j.member("to", l.to_ns - std::min(l.to_ns, origin_)).member("events", l.events).end();
	}
	j.end().end();
	j.key("stats").object().member("frames", t.frames).member("p50", t.p50).member("p95", t.p95).member("p99", t.p99);
	j.member("max", t.max).member("slow_over", t.slow_over).member("slow", t.slow);
	j.member("has_first", d.times.has_first()).member("first", d.times.first_window()).end();
	j.member("lost_frames", d.lost_frames);
	// What else the input's figures say (replay/stats.h), as the text
	// report says it.
	j.key("notes").array();
	for (const replay::Said &n : replay::said(replay::Figures::of(info), replay::kNotes))
		j.object().member("severity", replay::severity_name(n.stat->severity)).member("name", n.stat->name).member("text", n.text).end();
	j.end();
	j.key("related").array();
	summary_rows(j, threads_, d.related.ranked(), d.frames, true);
	j.end().key("heavy").array();
	summary_rows(j, threads_, d.heavy.ranked(), d.frames, false);
	j.end().key("threads").array();
	for (const auto &[pid, name] : threads_.all())
		j.object().member("pid", pid).member("comm", name.view()).end();
	j.end().end();
	buf_ += page::kTail;
	out_.drain(buf_, true);
}

} // namespace tavrik::report
