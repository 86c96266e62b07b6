// SPDX-License-Identifier: GPL-2.0
//
// The comparison as one JSON object (--json), and the data of the HTML
// page, which is the same object with each run's frame times and its
// slowest frames' trees besides:
//   type      "compare"; verdict, moved: the answer in two lines; method:
//             how the noise is told, in words
//   a, b      {input, json_lines, frames (in the figures), all_frames (the shares'),
//             render {pid, comm}, tgid, incomplete}
//   budget    {ns, hz, over_ns, from, note, over_frames_a, over_frames_b: "2-5, 9"}
//   stutter_rule (in words)
//   frame_times [{figure, a, b, diff, interval: [lo, hi] | null, verdict, needs_frames}]
//             (ns; the lows in fps; over budget and stutters as shares,
//             with their counts in a_count, b_count)
//   render_states, causes  [{state | cause, a, b, change: -1, 0, 1}] (null
//             without the explanation in both runs)
//   related, heavy [{name, render, a, b: {rank, pid, ...} | null, moved: [..]}]
//   cpus      [{a, b, change}]
//   slowest   {a: [...], b: [...]}: {n, window_ns, lost, cause, rows: [[slot, pid, comm, util, woken_count]]}
// and on the page only: windows {a: [...], b: [...]}, each run's frame
// times, sorted, in ns.
#include <algorithm>

#include "tools/tavrik/compare/compare.h"
#include "tools/tavrik/io/json.h"

namespace tavrik::compare {

namespace {

void run(io::Json &j, const Run &r)
{
	j.object().member("input", r.info.input).member("json_lines", r.json_lines).member("frames", r.times.frames);
	j.member("all_frames", r.digest.frames);
	j.key("render").object().member("pid", r.info.render_tid).member("comm", r.info.render_name.view()).end();
	j.member("tgid", r.info.tgid).member("incomplete", r.info.incomplete()).end();
}

void thread(io::Json &j, const std::optional<report::ThreadSummary> &t, size_t rank, uint64_t frames, bool related)
{
	if (!t) {
		j.null();
		return;
	}
	j.object().member("rank", rank).member("pid", t->pid).member("present", t->present);
	if (related) {
		j.member("depth1", t->depth1).member("depth2", t->depth2);
		j.key("mean_util").fixed(t->present ? double(t->util_sum) / t->present : 0.0, 2);
		j.key("mean_woken").fixed(t->present ? double(t->woken_sum) / t->present : 0.0, 3);
	} else {
		j.key("mean_util").fixed(frames ? double(t->util_sum) / double(frames) : 0.0, 2).member("max_util", t->util_max);
	}
	j.end();
}

void threads(io::Json &j, const std::vector<ThreadRow> &rows, const Comparison &c, bool related)
{
	j.array();
	for (const ThreadRow &r : rows) {
		j.object().member("name", r.name).member("render", r.render);
		j.key("a");
		thread(j, r.a, r.rank_a, c.a->digest.frames, related);
		j.key("b");
		thread(j, r.b, r.rank_b, c.b->digest.frames, related);
		j.key("moved").array();
		for (const std::string &m : r.marks)
			j.str(m);
		j.end().end();
	}
	j.end();
}

void pair(io::Json &j, const Pair &p, int decimals)
{
	j.key("a").fixed(p.a, decimals).key("b").fixed(p.b, decimals).member("change", p.change);
}

void slow(io::Json &j, const Run &r)
{
	j.array();
	for (const SlowFrame &f : r.slowest) {
		j.object().member("n", f.n).member("window_ns", f.window_ns).member("lost", f.lost).member("cause", f.cause);
		j.key("rows").array();
		for (const replay::Row &row : f.rt)
			j.array().num(row.slot).num(row.pid).str(row.name.view()).num(row.util).num(row.woken_count).end();
		j.end().end();
	}
	j.end();
}

} // namespace

void write_data(const Comparison &c, io::Json &j, bool page)
{
	j.object().member("type", "compare").member("verdict", verdict_summary(c)).member("moved", moved_summary(c));
	j.member("method", method());
	j.key("a");
	run(j, *c.a);
	j.key("b");
	run(j, *c.b);
	j.key("budget").object().member("ns", c.budget.ns).key("hz").fixed(c.budget.hz, 3).member("over_ns", c.budget.over_ns);
	j.member("from", c.budget_from).member("note", c.budget_note);
	j.member("over_frames_a", c.where_a).member("over_frames_b", c.where_b).end();
	j.member("stutter_rule", report::stutter_rule());
	j.key("frame_times").array();
	for (const FigureRow &r : c.figures) {
		const bool share = r.figure == Figure::OverBudget || r.figure == Figure::Stutters;
		const int dec = share ? 5 : 3;
		j.object().member("figure", figure_key(r.figure)).member("name", figure_name(r.figure));
		j.key("a").fixed(r.a, dec).key("b").fixed(r.b, dec).key("diff").fixed(r.b - r.a, dec);
		if (share)
			j.member("a_count", r.figure == Figure::OverBudget ? c.over_a : c.stutters_a)
				.member("b_count", r.figure == Figure::OverBudget ? c.over_b : c.stutters_b);
		j.key("interval");
		if (r.interval.made)
			j.array().fixed(r.interval.lo, dec).fixed(r.interval.hi, dec).end();
		else
			j.null();
		j.member("verdict", verdict_key(r.verdict));
		j.key("needs_frames");
		if (r.figure == Figure::Max)
			j.null();
		else
			j.num(r.needs);
		j.end();
	}
	j.end();
	j.key("render_states");
	if (c.explained) {
		j.array();
		for (size_t k = 0; k < replay::kThreadStates; k++) {
			j.object().member("state", replay::state_name(static_cast<replay::ThreadState>(k)));
			pair(j, c.states[k], 4);
			j.end();
		}
		j.end();
	} else {
		j.null();
	}
	j.key("causes");
	if (c.explained) {
		j.array();
		for (size_t k = 0; k < report::kCauses; k++) {
			const auto cause = static_cast<report::Cause>(k);
			j.object().member("cause", report::cause_key(cause)).member("words", report::cause_words(cause));
			j.member("a_frames", c.a->digest.causes[k]).member("b_frames", c.b->digest.causes[k]);
			pair(j, c.causes[k], 4);
			j.end();
		}
		j.end();
	} else {
		j.null();
	}
	j.key("related");
	threads(j, c.related, c, true);
	j.key("heavy");
	threads(j, c.heavy, c, false);
	j.key("cpus").array();
	for (const Pair &p : c.cpus) {
		j.object();
		pair(j, p, 1);
		j.end();
	}
	j.end();
	j.key("slowest").object().key("a");
	slow(j, *c.a);
	j.key("b");
	slow(j, *c.b);
	j.end();
	if (page) {
		j.key("windows").object();
		for (const Run *r : {c.a, c.b}) {
			std::vector<uint64_t> v = r->windows;
			std::sort(v.begin(), v.end());
			j.key(r == c.a ? "a" : "b").array();
			for (uint64_t w : v)
				j.num(w);
			j.end();
		}
		j.end();
	}
	j.end();
}

void write_json(const Comparison &c, std::string &out)
{
	io::Json j(out);
	write_data(c, j, false);
	out += '\n';
}

} // namespace tavrik::compare
