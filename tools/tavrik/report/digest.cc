// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/report/report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tavrik::replay {

// ---- Output -------------------------------------------------------------------

Output::~Output()
{
	if (f_ && f_ != stdout) {
		std::fclose(f_);
		if (!tmp_.empty())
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
	struct stat st;
	if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
		if (S_ISDIR(st.st_mode)) {
			err = path + ": is a directory";
			return false;
		}
		f_ = std::fopen(path.c_str(), "wb");
		if (!f_) {
			err = path + ": " + std::strerror(errno);
			return false;
		}
		return true;
	}
	// Through a symbolic link to a file: that file is the one replaced.
	char real[PATH_MAX];
	std::string target = path;
	struct stat lst;
	if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode) && ::realpath(path.c_str(), real))
		target = real;
	path_ = target;
	tmp_ = target + ".tmp-" + std::to_string(getpid());
	f_ = std::fopen(tmp_.c_str(), "wb");
	if (!f_) {
		err = path + ": " + std::strerror(errno);
		return false;
	}
	return true;
}

void Output::drain(std::string &buf, bool now)
{
	if (!now && buf.size() < (size_t(1) << 16))
		return;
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
	bool ok = ok_ && std::fflush(f_) == 0;
	if (f_ == stdout) {
		if (!ok)
			err = "standard output: write failed";
		return ok;
	}
	ok = std::fclose(f_) == 0 && ok;
	f_ = nullptr;
	if (tmp_.empty()) {
		if (!ok)
			err = path_ + ": write failed";
		return ok;
	}
	if (ok && std::rename(tmp_.c_str(), path_.c_str()) != 0) {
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
	const char *name = err < 0 ? strerrorname_np(-err) : nullptr;
	if (!name)
		return std::to_string(err);
	std::string s = "-";
	s += name; // (not "-" + std::string: GCC 12 warns falsely at -O3)
	return s;
}

std::string result_name(int err) { return err == 0 ? "ok" : err_name(err); }

int depth_of_slot(int slot) { return slot == 0 ? 0 : slot <= 4 ? 1 : 2; }

int parent_of_slot(int slot) { return slot <= 0 ? -1 : (slot - 1) / 4; }

// ---- summaries ------------------------------------------------------------------

namespace {

ThreadSummary &add_row(std::map<pid_t, ThreadSummary> &by_pid, const Row &row)
{
	ThreadSummary &t = by_pid[row.pid];
	t.pid = row.pid;
	t.name = row.name;
	t.util_sum += row.util;
	t.woken_sum += row.woken_count;
	t.util_max = std::max(t.util_max, row.util);
	t.present++;
	return t;
}

std::vector<ThreadSummary> values(const std::map<pid_t, ThreadSummary> &by_pid)
{
	std::vector<ThreadSummary> v;
	v.reserve(by_pid.size());
	for (const auto &[pid, t] : by_pid)
		v.push_back(t);
	return v;
}

} // namespace

void Summary::frame(const Info &, const Frame &f)
{
	frames_++;
	for (const Row &row : f.rt) {
		ThreadSummary &t = add_row(by_pid_, row);
		int d = depth_of_slot(row.slot);
		(d == 0 ? t.depth0 : d == 1 ? t.depth1 : t.depth2)++;
	}
}

std::vector<ThreadSummary> Summary::ranked() const
{
	std::vector<ThreadSummary> v = values(by_pid_);
	std::stable_sort(v.begin(), v.end(), [](const ThreadSummary &a, const ThreadSummary &b) {
		if (a.depth0 != b.depth0)
			return a.depth0 > b.depth0;
		if (a.depth1 != b.depth1)
			return a.depth1 > b.depth1;
		return a.depth2 > b.depth2;
	});
	return v;
}

void HeavySummary::frame(const Info &, const Frame &f)
{
	for (const Row &row : f.ht)
		add_row(by_pid_, row);
}

std::vector<ThreadSummary> HeavySummary::ranked() const
{
	std::vector<ThreadSummary> v = values(by_pid_);
	std::stable_sort(v.begin(), v.end(),
			 [](const ThreadSummary &a, const ThreadSummary &b) { return a.util_sum > b.util_sum; });
	return v;
}

void FrameTimes::frame(const Info &, const Frame &f)
{
	if (f.n == 1) {
		first_window_ = f.window_ns;
		has_first_ = true;
		return;
	}
	windows_.push_back(f.window_ns);
}

FrameTimes::Stats FrameTimes::stats()
{
	Stats s;
	std::vector<uint64_t> &v = windows_;
	s.frames = v.size();
	if (v.empty())
		return s;
	std::sort(v.begin(), v.end());
	// Nearest rank: the smallest value with at least p% of them at or
	// below it.
	auto rank = [&v](unsigned p) { return v[std::max<size_t>(1, (v.size() * p + 99) / 100) - 1]; };
	s.p50 = rank(50);
	s.p95 = rank(95);
	s.p99 = rank(99);
	s.max = v.back();
	s.slow_over = s.p50 + s.p50 / 2;
	s.slow = static_cast<uint64_t>(v.end() - std::upper_bound(v.begin(), v.end(), s.slow_over));
	return s;
}

void Digest::frame(const Info &info, const Frame &f)
{
	frames++;
	lost_frames += f.lost;
	related.frame(info, f);
	heavy.frame(info, f);
	times.frame(info, f);
	size_t n = static_cast<size_t>(shown_cpus(info));
	cpu_util_sum.resize(n);
	for (size_t c = 0; c < n; c++)
		cpu_util_sum[c] += f.cpu_util[c];
	dqb_max = std::max(dqb_max, f.dqb_dur);
}

int shown_cpus(const Info &info) { return std::clamp(info.cpus, 0, static_cast<int>(Frame{}.cpu_util.size())); }

bool FrameChoice::parse(const std::string &s)
{
	if (s == "all" || s == "none" || s == "slow") {
		kind = s == "all" ? All : s == "none" ? None : Slow;
		return true;
	}
	// N or N-M, frames counted from 1.
	auto number = [](const std::string &t, uint32_t &v) {
		if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos)
			return false;
		v = static_cast<uint32_t>(std::stoul(t));
		return v > 0;
	};
	size_t dash = s.find('-');
	std::string a = s.substr(0, dash), b = dash == std::string::npos ? a : s.substr(dash + 1);
	if (!number(a, from) || !number(b, to) || to < from)
		return false;
	kind = Range;
	return true;
}

size_t ThreadIndex::of(pid_t pid, const trace::Comm &name)
{
	auto key = std::make_pair(pid, std::string(name.view()));
	auto it = index_.find(key);
	if (it != index_.end())
		return it->second;
	threads_.emplace_back(pid, name);
	return index_[key] = threads_.size() - 1;
}

// ---- JSON Lines -------------------------------------------------------------------

namespace {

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

void JsonLines::frame(const Info &, const Frame &f)
{
	text::Json &j = json_;
	j.object().member("frame", f.n).member("ts_ns", f.ts_ns).member("window_ns", f.window_ns).member("lost", f.lost);
	j.key("render_rt").object().member("ret", f.rt_ret).member("related_thread_nr", f.related_thread_nr).key("rows").array();
	for (const Row &row : f.rt)
		json_row(j, row, true);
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
