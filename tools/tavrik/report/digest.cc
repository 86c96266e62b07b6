// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/report/digest.h"

#include <algorithm>

namespace tavrik::report {

int depth_of_slot(int slot) { return slot == 0 ? 0 : slot <= 4 ? 1 : 2; }

int parent_of_slot(int slot) { return slot <= 0 ? -1 : (slot - 1) / 4; }

// ---- summaries ------------------------------------------------------------------

namespace {

ThreadSummary &add_row(std::map<pid_t, ThreadSummary> &by_pid, const replay::Row &row)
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

void Summary::frame(const replay::Info &, const replay::Frame &f)
{
	frames_++;
	for (const replay::Row &row : f.rt) {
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

void HeavySummary::frame(const replay::Info &, const replay::Frame &f)
{
	for (const replay::Row &row : f.ht)
		add_row(by_pid_, row);
}

std::vector<ThreadSummary> HeavySummary::ranked() const
{
	std::vector<ThreadSummary> v = values(by_pid_);
	std::stable_sort(v.begin(), v.end(),
			 [](const ThreadSummary &a, const ThreadSummary &b) { return a.util_sum > b.util_sum; });
	return v;
}

void FrameTimes::frame(const replay::Info &, const replay::Frame &f)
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

void Digest::frame(const replay::Info &info, const replay::Frame &f)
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

int shown_cpus(const replay::Info &info)
{
	return std::clamp(info.cpus, 0, static_cast<int>(replay::Frame{}.cpu_util.size()));
}

std::string title(const replay::Info &info)
{
	if (info.game.empty())
		return "tavrik replay of " + info.input;
	return "tavrik live run of " + info.game + (info.recorded ? ", recorded in " + info.input : std::string());
}

} // namespace tavrik::report
