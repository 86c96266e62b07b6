// SPDX-License-Identifier: GPL-2.0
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

} // namespace

void JsonLines::begin(const replay::Info &info)
{
	io::Json &j = json_;
	j.object().member("type", "replay").member("render_tid", info.render_tid).member("tgid", info.tgid);
	j.member("init_ret", info.init_ret).member("init_attempts", info.init_attempts).key("init_ts_ns");
	if (info.tracked)
		j.num(info.init_ts_ns);
	else
		j.null();
	j.member("threads", info.threads).member("cpus", info.cpus);
	j.member("complete", info.complete).member("dropped_events", info.outliers + info.too_old);
	j.member("lost_events", info.lost_events).key("losses").array();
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
