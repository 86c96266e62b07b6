// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/report.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstring>

#include "tools/tavrik/escape.h"

namespace tavrik::replay {

// ---- Output -------------------------------------------------------------------

Output::~Output()
{
	// A file still open here was never committed, so its temporary is closed and removed. commit()
	// clears f_ to keep this from closing the file twice. Standard output is left open.
	if (f_ && f_ != stdout) {
		std::fclose(f_);
		std::remove(tmp_.c_str());
	}
}

bool Output::open(const std::string &path, std::string &err)
{
	path_ = path;
	if (path == "-") {
		f_ = stdout;
		return true;
	}
	// The process id keeps two runs that write the same path from sharing a temporary, and staying
	// beside the target keeps the rename within one directory.
	tmp_ = path + ".tmp-" + std::to_string(getpid());
	f_ = std::fopen(tmp_.c_str(), "wb");
	if (!f_) {
		err = path + ": " + std::strerror(errno);
		return false;
	}
	return true;
}

void Output::drain(std::string &buf, bool now)
{
	// Below 64 KiB the text stays in the caller's buffer, which saves a write per small frame. The
	// last call must therefore pass `now`, or the tail is lost.
	if (!now && buf.size() < (size_t(1) << 16))
		return;
	// A short write is only remembered in ok_: the caller carries on and commit() reports it. The
	// buffer is emptied even then, so it cannot grow without end.
	if (mem_)
		mem_->append(buf);
	else if (f_ && !buf.empty() && std::fwrite(buf.data(), 1, buf.size(), f_) != buf.size())
		ok_ = false;
	buf.clear();
}

bool Output::commit(std::string &err)
{
	if (mem_)
		return true;
	if (!f_)
		return false;
	// stdio buffers too, so an error may show only at this flush; standard output is not closed
	// here, which makes this its last check.
	bool ok = ok_ && std::fflush(f_) == 0;
	if (f_ == stdout) {
		if (!ok)
			err = "standard output: write failed";
		return ok;
	}
	// fclose() comes first in the expression so that the file is closed even when an earlier write
	// failed; closing can itself report a failed write.
	ok = std::fclose(f_) == 0 && ok;
	f_ = nullptr;
	if (ok && std::rename(tmp_.c_str(), path_.c_str()) != 0) {
		// The message is made before remove(), which may change errno.
		err = path_ + ": " + std::strerror(errno);
		std::remove(tmp_.c_str());
		return false;
	}
	if (!ok) {
		err = path_ + ": write failed";
		std::remove(tmp_.c_str());
	}
	return ok;
}

// ---- helpers ------------------------------------------------------------------

std::string err_name(int err)
{
	if (err == 0)
		return "0";
	// Only negative values are looked up, and a number without a name gives null; both cases fall
	// back to digits. So -3 gives "-ESRCH" and 5 gives "5".
	const char *name = err < 0 ? strerrorname_np(-err) : nullptr;
	if (!name)
		return std::to_string(err);
	std::string s = "-";
	s += name; // (not "-" + std::string: GCC 12 warns falsely at -O3)
	return s;
}

int depth_of_slot(int slot) { return slot == 0 ? 0 : slot <= 4 ? 1 : 2; }

namespace {

void appendf(std::string &s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string &s, const char *fmt, ...)
{
	char buf[512];
	va_list ap;
	va_start(ap, fmt);
	int n = std::vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	// vsnprintf() returns the length the whole text would have had, not what fitted, so the count
	// is capped at 511 bytes; longer text is cut there. An error, below zero, appends nothing.
	if (n > 0)
		s.append(buf, std::min(static_cast<size_t>(n), sizeof(buf) - 1));
}

// "name/pid", safe for a terminal.
std::string who(const trace::Comm &name, pid_t pid)
{
	std::string n = name.empty() ? "<...>" : text::for_terminal(name.view());
	return n + "/" + std::to_string(pid);
}

} // namespace

// ---- Summary --------------------------------------------------------------------

void Summary::frame(const Info &, const Frame &f)
{
	frames_++;
	for (const Row &row : f.rt) {
		// The first sight of a pid makes a zeroed entry. Threads are told apart by pid alone, so a
		// renamed thread keeps its sums.
		ThreadSummary &t = by_pid_[row.pid];
		t.pid = row.pid;
		t.name = row.name;
		int d = depth_of_slot(row.slot);
		(d == 0 ? t.depth0 : d == 1 ? t.depth1 : t.depth2)++;
		t.util_sum += row.util;
		t.woken_sum += row.woken_count;
		t.present++;
	}
}

std::vector<ThreadSummary> Summary::ranked() const
{
	std::vector<ThreadSummary> v;
	for (const auto &[pid, t] : by_pid_)
		v.push_back(t);
	// The map gives the threads in pid order and the stable sort keeps it among equals, so the
	// same frames give the same list.
	std::stable_sort(v.begin(), v.end(), [](const ThreadSummary &a, const ThreadSummary &b) {
		if (a.depth0 != b.depth0)
			return a.depth0 > b.depth0;
		if (a.depth1 != b.depth1)
			return a.depth1 > b.depth1;
		return a.depth2 > b.depth2;
	});
	return v;
}

// ---- text ---------------------------------------------------------------------

void TextReport::begin(const Info &info)
{
	std::string &s = buf_;
	std::string proc = std::to_string(info.tgid);
	if (!info.process_name.empty())
		proc += " " + text::for_terminal(info.process_name);
	appendf(s, "render thread %s (process %s)", who(info.render_name, info.render_tid).c_str(), proc.c_str());
	if (info.tracked) {
		appendf(s, ": tracking from t=%.6f s, INIT_RENDER_PID ok", info.init_ts_ns / 1e9);
		// The attempts include the one that worked: 3 means that marker 3 succeeded after 2
		// failures.
		if (info.init_attempts > 1)
			appendf(s, " at marker %" PRIu64 " (failed %" PRIu64 " times before)", info.init_attempts,
				info.init_attempts - 1);
		appendf(s, ", %d threads", info.threads);
	} else if (info.init_attempts) {
		appendf(s, ": never tracked: INIT_RENDER_PID failed at all %" PRIu64 " markers (last %s)", info.init_attempts,
			err_name(info.init_ret).c_str());
	} else {
		s += ": never tracked: no frame marker of the render thread";
	}
	appendf(s, ", %d CPUs, %" PRIu64 " markers\n", info.cpus, info.markers);
	if (!info.complete)
		appendf(s, "input incomplete: %s\n", text::for_terminal(info.input_problem, 400).c_str());
	if (info.lost_events || !info.losses.empty()) {
		appendf(s, "lost events: %" PRIu64, info.lost_events);
		// The counts are unsigned, so the difference is taken only when it is above zero.
		if (info.read.header_counts && info.read.header_written > info.read.header_in_buffer)
			appendf(s, " (%" PRIu64 " overwritten, says the header)", info.read.header_written - info.read.header_in_buffer);
		s += "; frames whose window holds a loss are marked \"lost data\"\n";
		size_t shown = 0;
		for (const trace::Loss &l : info.losses) {
			// Five losses are listed and the sixth turn prints the rest as a count: of 8 losses,
			// "3 more".
			if (shown++ == 5) {
				appendf(s, "  ... %zu more\n", info.losses.size() - 5);
				break;
			}
			std::string cpu = l.cpu < 0 ? std::string("several CPUs") : "CPU " + std::to_string(l.cpu);
			std::string n = l.events ? std::to_string(l.events) + " events" : std::string("events (overwritten)");
			appendf(s, "  %s: %s between t=%.6f and %.6f s\n", cpu.c_str(), n.c_str(), l.from_ns / 1e9, l.to_ns / 1e9);
		}
	}
	if (info.outliers + info.too_old)
		appendf(s, "events dropped for their stamps: %" PRIu64 "\n", info.outliers + info.too_old);
	out_.drain(buf_);
}

void TextReport::frame(const Info &info, const Frame &f)
{
	summary_.frame(info, f);
	std::string &s = buf_;
	appendf(s, "\nframe %u  t=%.6f s  window %.3f ms  dqb_dur %" PRIu64, f.n, f.ts_ns / 1e9, f.window_ns / 1e6, f.dqb_dur);
	if (f.lost)
		s += "  [lost data]";
	// One failed call is enough to print all three results, so that the reader sees which of them
	// worked.
	if (f.rt_ret || f.fi_ret || f.ht_ret)
		appendf(s, "  (GET_RENDER_RT %s, GET_FRAME_INFO %s, GET_RENDER_HT %s)", err_name(f.rt_ret).c_str(),
			err_name(f.fi_ret).c_str(), err_name(f.ht_ret).c_str());
	s += "\n  cpu util";
	for (uint64_t u : f.cpu_util)
		appendf(s, " %4" PRIu64, u);
	s += '\n';
	for (const Row &row : f.rt) {
		int d = depth_of_slot(row.slot);
		// The indent is taken off the name's width to keep the util column in line: depth 0 has 28
		// columns for the name, depth 2 has 4 blanks and 24 columns.
		appendf(s, "  [%2d] %*s%-*s util %4" PRIu64 "  woken %u\n", row.slot, 2 * d, "", 28 - 2 * d,
			who(row.name, row.pid).c_str(), row.util, row.woken_count);
	}
	out_.drain(buf_);
}

void TextReport::end(const Info &info)
{
	std::string &s = buf_;
	if (info.stopped)
		appendf(s, "\nstopped after %" PRIu64 " frames, as asked (--max-frames)\n", info.frames);
	std::vector<ThreadSummary> sum = summary_.ranked();
	uint64_t nf = summary_.frames();
	appendf(s,
		"\nsummary over %" PRIu64
		" frames (share of frames at depth 1 = woke the render thread, depth 2 = woke one of those)\n",
		nf);
	appendf(s, "  %-28s %8s %8s %10s %11s\n", "thread", "depth 1", "depth 2", "mean util", "mean woken");
	for (const ThreadSummary &t : sum) {
		// Means are over the frames a thread appears in, shares over all frames. A thread at depth
		// 1 in 10 of 100 frames, with util 50 in each, shows 10.0% and a mean of 50.0.
		double p = t.present ? t.present : 1;
		appendf(s, "  %-28s %7.1f%% %7.1f%% %10.1f %11.2f%s\n", who(t.name, t.pid).c_str(), nf ? 100.0 * t.depth1 / nf : 0.0,
			nf ? 100.0 * t.depth2 / nf : 0.0, t.util_sum / p, t.woken_sum / p, t.depth0 ? "  (render thread)" : "");
	}
	// Forced out whatever its size, since no later call would drain the rest.
	out_.drain(buf_, true);
}

// ---- JSON Lines -------------------------------------------------------------------

namespace {

// Rows of render_rt carry their slot, which gives the place in the wake tree; those of render_ht
// are written without one.
void json_row(text::Json &j, const Row &row, bool slot)
{
	j.object();
	if (slot)
		j.member("slot", row.slot);
	j.member("pid", row.pid).member("comm", row.name.view()).member("util", row.util).member("woken_count", row.woken_count);
	j.end();
}

} // namespace

void JsonLines::begin(const Info &info)
{
	text::Json &j = json_;
	j.object().member("type", "replay").member("render_tid", info.render_tid).member("tgid", info.tgid);
	j.member("init_ret", info.init_ret).member("init_attempts", info.init_attempts).key("init_ts_ns");
	// The key above still waits for its value. Null tells a run that never tracked from one that
	// started at time 0.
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
	// One writer serves all lines, so its top level is reset before the next line's object.
	j.reset_top();
	out_.drain(buf_);
}

void JsonLines::frame(const Info &, const Frame &f)
{
	text::Json &j = json_;
	j.object().member("frame", f.n).member("ts_ns", f.ts_ns).member("window_ns", f.window_ns).member("lost", f.lost);
	j.key("render_rt").object().member("ret", f.rt_ret).member("related_thread_nr", f.related_thread_nr).key("rows").array();
	for (const Row &row : f.rt)
		json_row(j, row, true);
	// Closes the rows and render_rt but leaves the frame's object open for the next key; the last
	// group below has a third end() for the frame itself.
	j.end().end();
	j.key("frame_info").object().member("ret", f.fi_ret).member("dqb_dur", f.dqb_dur).key("cpu_util").array();
	for (uint64_t u : f.cpu_util)
		j.num(u);
	j.end().end();
	j.key("render_ht").object().member("ret", f.ht_ret).key("rows").array();
	for (const Row &row : f.ht)
		json_row(j, row, false);
	j.end().end().end();
	buf_ += '\n';
	j.reset_top();
	out_.drain(buf_);
}

void JsonLines::end(const Info &) { out_.drain(buf_, true); }

} // namespace tavrik::replay
