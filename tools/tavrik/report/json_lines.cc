// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/replay/stats.h"
#include "tools/tavrik/report/report.h"

namespace tavrik::report {

namespace {

void json_row(io::Json &j, const replay::Row &row, bool slot)
{
	j.object();
	if (slot)
		j.member("slot", row.slot);
	j.member("pid", row.pid).member("comm", row.name.view()).member("util", row.util).member("woken_count", row.woken_count);
	j.end();
}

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
	for (uint64_t u : f.cpu_util)
		j.num(u);
	j.end().end();
	j.key("render_ht").object().member("ret", f.ht_ret).key("rows").array();
	for (const replay::Row &row : f.ht)
		json_row(j, row, false);
	j.end().end().end();
	buf_ += '\n';
	j.reset_top();
	out_.drain(buf_);
}

void JsonLines::end(const replay::Info &, const Digest &) { out_.drain(buf_, true); }

} // namespace tavrik::report
