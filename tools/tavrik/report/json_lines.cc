// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/replay/stats.h"
#include "tools/tavrik/report/report.h"

namespace tavrik::report {

namespace {

// The object opened here is complete when the function returns, so a caller can put rows one after
// another into an open array. Related rows carry their slot; heavy rows are written without the
// key.
void json_row(io::Json &j, const replay::Row &row, bool slot)
{
	j.object();
	if (slot)
		j.member("slot", row.slot);
	j.member("pid", row.pid).member("comm", row.name.view()).member("util", row.util).member("woken_count", row.woken_count);
	j.end();
}

// Writes exactly one value, so the caller must have written its key just before. Absent shares the
// null case so that even then a key would not be left without a value; begin() filters it out
// earlier.
void value(io::Json &j, const replay::Value &v)
{
	switch (v.kind) {
	case replay::Value::Bool:
		j.boolean(v.b);
		break;
	case replay::Value::Int:
		j.num(v.i);
		break;
	case replay::Value::Uint:
		j.num(v.u);
		break;
	case replay::Value::Null:
	case replay::Value::Absent: // not written
		j.null();
		break;
	}
}

// The empty string for No does not reach the output: explanation() writes null for that case and
// calls this only for a real wake-up.
const char *woken_name(replay::Woken w)
{
	switch (w) {
	case replay::Woken::ByThread: return "thread";
	case replay::Woken::ByInterrupt: return "interrupt";
	case replay::Woken::ByIdle: return "idle";
	case replay::Woken::No: break;
	}
	return "";
}

// A negative CPU means none is known or applies, and null keeps a reader from taking -1 for a CPU
// number.
void cpu_or_null(io::Json &j, std::string_view key, int cpu)
{
	j.key(key);
	if (cpu < 0)
		j.null();
	else
		j.num(cpu);
}

// The frame's explanation (replay::Explanation), after the module's answers.
void explanation(io::Json &j, const replay::Explanation &x)
{
	// Indexed by the same k as ThreadStates::ns, so the order here must stay that of
	// replay::ThreadState.
	static constexpr std::string_view kStateKeys[replay::kThreadStates] = {"running_ns", "runnable_ns", "blocked_ns",
									  "sleeping_ns", "unknown_ns"};
	j.key("states").array();
	for (const replay::ThreadStates &t : x.states) {
		j.object().member("pid", t.who.pid).member("comm", t.who.comm.view());
		for (size_t k = 0; k < replay::kThreadStates; k++)
			j.member(kStateKeys[k], t.ns[k]);
		j.key("runnable_behind").array();
		for (size_t i = 0; i < t.behind_n; i++)
			j.object().member("pid", t.behind[i].who.pid).member("comm", t.behind[i].who.comm.view()).member("ns", t.behind[i].ns).end();
		j.end().end();
	}
	j.end();
	j.key("critical_path").array();
	for (const replay::PathSegment &p : x.path) {
		j.object().member("pid", p.who.pid).member("comm", p.who.comm.view()).member("tgid", p.who.tgid);
		j.member("state", replay::state_name(p.state)).member("start_ns", p.start_ns).member("dur_ns", p.dur_ns);
		cpu_or_null(j, "cpu", p.cpu);
		// The key is out before the branch, so each branch must write exactly one value: null, or
		// an object it also closes.
		j.key("woken");
		if (p.woken == replay::Woken::No) {
			j.null();
		} else {
			j.object().member("by", woken_name(p.woken));
			cpu_or_null(j, "cpu", p.wake_cpu);
			j.member("from", replay::state_name(p.woken_from)).end();
		}
		j.end();
	}
	j.end();
	// These go straight into the frame's object, which frame() opened and closes after this
	// returns.
	j.member("cause", x.cause).member("explanation_complete", x.complete);
}

} // namespace

// The header: the table's header figures (replay/stats.h), in its order,
// but for those the trace has nothing for (a count of a format it is not
// in), and where data was lost.
void JsonLines::begin(const replay::Info &info)
{
	io::Json &j = json_;
	j.object().member("type", "replay");
	const replay::Figures figures = replay::Figures::of(info);
	for (const replay::Stat &s : replay::stats()) {
		if (!(s.shown & replay::kHeader))
			continue;
		const replay::Value v = s.value(figures);
		// The value is tested before its key is written. A Null figure still appears, as null,
		// while an Absent one leaves no key at all.
		if (v.kind != replay::Value::Absent)
			value(j.key(s.name), v);
	}
	j.key("losses").array();
	for (const trace::Loss &l : info.losses)
		j.object().member("cpu", l.cpu).member("from_ns", l.from_ns).member("to_ns", l.to_ns).member("events", l.events).end();
	j.end().end();
	buf_ += '\n';
	j.reset_top();
	out_.drain(buf_);
}

void JsonLines::frame(const replay::Info &, const replay::Frame &f)
{
	io::Json &j = json_;
	j.object().member("frame", f.n).member("ts_ns", f.ts_ns).member("window_ns", f.window_ns).member("lost", f.lost);
	j.key("render_rt").object().member("ret", f.rt_ret).member("related_thread_nr", f.related_thread_nr).key("rows").array();
	for (const replay::Row &row : f.rt)
		json_row(j, row, true);
	j.end().end();
	j.key("frame_info").object().member("ret", f.fi_ret).member("dqb_dur", f.dqb_dur).key("cpu_util").array();
	// Writes every entry of the record, where the page stops at shown_cpus().
	for (uint64_t u : f.cpu_util)
		j.num(u);
	j.end().end();
	j.key("render_ht").object().member("ret", f.ht_ret).key("rows").array();
	for (const replay::Row &row : f.ht)
		json_row(j, row, false);
	j.end().end();
	// Without an explanation the line has none of its keys, rather than nulls.
	if (f.explained.made)
		explanation(j, f.explained);
	j.end();
	buf_ += '\n';
	j.reset_top();
	out_.drain(buf_);
}

// Each line was finished and drained as it was made, so no JSON is left to close.
void JsonLines::end(const replay::Info &, const Digest &) { out_.drain(buf_, true); }

} // namespace tavrik::report
