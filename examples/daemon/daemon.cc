// SPDX-License-Identifier: MIT
#include "daemon.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace tavrikd {

namespace {

// The depth-1 threads of the frame: the render thread (slot 0) and the
// threads that woke it (slots 1-4).
std::vector<pid_t> depth_one(const tavrik::RelatedThreads &rt)
{
	std::vector<pid_t> out;
	for (size_t slot = 0; slot <= 4; slot++)
		if (rt.slots[slot].pid)
			out.push_back(rt.slots[slot].pid);
	return out;
}

// The elements of a that are not in b, in a's order.
std::vector<pid_t> without(const std::vector<pid_t> &a, const std::vector<pid_t> &b)
{
	std::vector<pid_t> out;
	for (pid_t x : a) {
		bool in_b = false;
		for (pid_t y : b)
			in_b = in_b || x == y;
		if (!in_b)
			out.push_back(x);
	}
	return out;
}

std::string listed(const std::vector<pid_t> &v)
{
	std::string s;
	for (pid_t x : v)
		s += " " + std::to_string(x);
	return s;
}

// The first process of a cgroup: the first line of its cgroup.procs, read
// no further than that line's first 31 bytes.
pid_t first_process_of(const std::string &dir)
{
	std::ifstream f(dir + "/cgroup.procs");
	char line[32] = {};
	if (!f.getline(line, sizeof(line)) && f.gcount() == 0)
		return 0;
	char *end = nullptr;
	const long pid = std::strtol(line, &end, 10);
	return end != line && *end == '\0' && pid > 0 && pid <= 0x3fffffff ? static_cast<pid_t>(pid) : 0;
}

// The request that releases every pipeline CPU: the only kind of request
// that passes the change test yet places nobody is one whose heavy row
// names no thread.
tavrik::PipelineRequest release_all()
{
	tavrik::PipelineRequest req;
	req.heavy_nr = 1;
	req.tasks.push_back({-1, 0});
	return req;
}

} // namespace

long clamp_of_percent(int percent)
{
	return static_cast<long>(percent) * 1024 / 100;
}

Daemon::Daemon(tavrik::Client &client, System &system, const Options &options, std::ostream &out)
	: client_(client), system_(system), opt_(options), out_(out)
{
}

// The game's render thread, or 0 while there is none to track yet (the
// game not started, or its render thread not busy yet: GET_TID_BY_NAME
// lists only threads that have done work).
pid_t Daemon::find_render_thread()
{
	pid_t member = 0;
	if (!opt_.cgroup.empty()) {
		member = first_process_of(opt_.cgroup);
	} else {
		tavrik::Result<std::vector<tavrik::TaskLoad>> found = client_.get_tid_by_name(-1, opt_.game);
		if (found.ok() && !found->empty())
			member = found->front().tid;
	}
	if (member <= 0)
		return 0;
	tavrik::Result<std::vector<tavrik::TaskLoad>> threads = client_.get_tid_by_name(member, opt_.render);
	if (!threads.ok())
		return 0;
	pid_t busiest = 0;
	uint64_t most = 0;
	for (const tavrik::TaskLoad &t : *threads) {
		if (!busiest || t.util_avg > most) {
			busiest = t.tid;
			most = t.util_avg;
		}
	}
	return busiest;
}

// 0: not found in time; -1: asked to stop meanwhile.
pid_t Daemon::wait_for_render_thread()
{
	long waited = 0;
	for (;;) {
		const pid_t r = find_render_thread();
		if (r)
			return r;
		if (opt_.wait_ms && waited >= opt_.wait_ms)
			return 0;
		if (!system_.wait(opt_.period_ms))
			return -1;
		waited += opt_.period_ms;
	}
}

Status Daemon::run()
{
	const std::string game = opt_.cgroup.empty() ? "a thread named " + opt_.game : "cgroup " + opt_.cgroup;
	out_ << "tavrikd: looking for the game (" << game << ", render thread " << opt_.render << ")" << std::endl;
	const pid_t r = wait_for_render_thread();
	if (r < 0) {
		out_ << "tavrikd: stopped before the game was found" << std::endl;
		return kStopped;
	}
	if (r == 0) {
		out_ << "tavrikd: no game found within " << opt_.wait_ms << " ms" << std::endl;
		return kFailed;
	}
	const int err = client_.init_render_pid(r, /*force_init=*/true);
	if (err) {
		out_ << "tavrikd: INIT_RENDER_PID " << r << ": " << tavrik::errno_name(err) << std::endl;
		return kFailed;
	}
	render_ = r;
	out_ << "tavrikd: tracking render thread " << r << std::endl;

	long n = 0;
	for (;;) {
		if (!system_.wait(opt_.period_ms)) {
			stop_reason_ = "asked to stop";
			break;
		}
		if (!frame(n + 1))
			break;
		n++;
		if (opt_.frames && n >= opt_.frames) {
			stop_reason_ = "frames done";
			break;
		}
	}
	out_ << "tavrikd: stopping: " << stop_reason_ << std::endl;
	undo();
	out_ << "tavrikd: stopped after " << n << " frames" << std::endl;
	if (failed_)
		return kFailed;
	return clamp_mismatch_ ? kClampMismatch : kStopped;
}

// One frame; false when the daemon must stop (stop_reason_ says why).
bool Daemon::frame(long n)
{
	tavrik::Result<tavrik::RelatedThreads> rt = client_.get_render_rt(render_);
	if (!rt.ok()) {
		if (rt.error() == -ENOENT) {
			stop_reason_ = "the game has exited";
		} else if (rt.error() == -ENODEV) {
			stop_reason_ = "another daemon tracks another render thread";
		} else {
			stop_reason_ = "GET_RENDER_RT: " + tavrik::errno_name(rt.error());
			failed_ = true;
		}
		return false;
	}
	if (rt->paused)
		return true; // paused by someone else: no tree to act on
	tavrik::Result<tavrik::FrameInfo> fi = client_.get_frame_info();
	if (!fi.ok()) {
		stop_reason_ = "GET_FRAME_INFO: " + tavrik::errno_name(fi.error());
		failed_ = true;
		return false;
	}
	const std::vector<pid_t> threads = depth_one(*rt);
	if (opt_.verbose) {
		out_ << "frame " << n << ": render util " << rt->slots[0].util << ", wakers";
		for (size_t slot = 1; slot <= 4; slot++)
			if (rt->slots[slot].pid)
				out_ << " " << rt->slots[slot].pid << " (util " << rt->slots[slot].util << ")";
		out_ << "; cpu";
		for (uint64_t u : fi->cpu_util)
			out_ << " " << u;
		out_ << "; dequeue " << fi->dqb_dur << std::endl;
	}
	boost(threads);
	place(threads);
	return !failed_;
}

// PIPELINE_TASK_BOOST with the frame's threads: the module boosts them and
// unboosts those of the last list that are not in this one.
void Daemon::boost(const std::vector<pid_t> &threads)
{
	tavrik::PipelineRequest req;
	req.uclamp_value = opt_.boost_percent;
	for (pid_t t : threads)
		req.tasks.push_back({t, 0});
	const int err = client_.pipeline_task_boost(req);
	if (err) {
		stop_reason_ = "PIPELINE_TASK_BOOST: " + tavrik::errno_name(err);
		failed_ = true;
		return;
	}
	const std::vector<pid_t> dropped = without(boosted_, threads);
	if (!dropped.empty())
		out_ << "unboost" << listed(dropped) << std::endl;
	if (!without(threads, boosted_).empty() || !dropped.empty())
		out_ << "boost " << clamp_of_percent(opt_.boost_percent) << ":" << listed(threads) << std::endl;
	boosted_ = threads;
	if (opt_.check_clamps)
		check_clamps(threads, clamp_of_percent(opt_.boost_percent));
}

// SELECT_PIPELINE_CPU with the same threads, all of them heavy rows.  The
// module acts only on a list whose heavy rows differ from the last one's,
// so a list that merely lost rows at its end would leave the dropped
// threads their CPUs: then every CPU is released first.
void Daemon::place(const std::vector<pid_t> &threads)
{
	tavrik::PipelineRequest req;
	req.heavy_nr = static_cast<int32_t>(threads.size());
	for (pid_t t : threads)
		req.tasks.push_back({t, opt_.cluster_id});
	int err = 0;
	if (!without(placed_, threads).empty())
		err = client_.select_pipeline_cpu(release_all());
	if (!err)
		err = client_.select_pipeline_cpu(req);
	if (err) {
		stop_reason_ = "SELECT_PIPELINE_CPU: " + tavrik::errno_name(err);
		failed_ = true;
		return;
	}
	placed_ = threads;
}

// Each thread's clamp as the kernel now has it; threads that have exited
// meanwhile are passed over.
void Daemon::check_clamps(const std::vector<pid_t> &threads, long expected)
{
	for (pid_t t : threads) {
		const long got = system_.util_min(t);
		if (got == -ESRCH)
			continue;
		clamps_checked_++;
		if (got != expected) {
			out_ << "clamp " << t << " util_min " << got << ", expected " << expected << std::endl;
			clamp_mismatch_ = true;
		}
	}
}

// Every boost and placement undone, then tracking ended.  Runs whatever
// made the daemon stop, so it goes on past a failure.
void Daemon::undo()
{
	if (!boosted_.empty()) {
		const int err = client_.pipeline_task_boost(tavrik::PipelineRequest{});
		if (err) {
			out_ << "tavrikd: PIPELINE_TASK_BOOST (unboost): " << tavrik::errno_name(err) << std::endl;
			failed_ = true;
		} else {
			out_ << "unboost" << listed(boosted_) << std::endl;
			if (opt_.check_clamps)
				check_clamps(boosted_, 0);
		}
	}
	if (!placed_.empty()) {
		const int err = client_.select_pipeline_cpu(release_all());
		if (err) {
			out_ << "tavrikd: SELECT_PIPELINE_CPU (release): " << tavrik::errno_name(err) << std::endl;
			failed_ = true;
		}
	}
	// 0 also when tracking has already ended; -ENODEV when another daemon
	// tracks another thread now, which is not ours to end.
	const int err = client_.destroy_render_rt(render_);
	if (err && err != -ENODEV) {
		out_ << "tavrikd: DESTROY_RENDER_RT: " << tavrik::errno_name(err) << std::endl;
		failed_ = true;
	}
	if (opt_.check_clamps)
		out_ << "tavrikd: " << clamps_checked_ << " clamps read back, "
		     << (clamp_mismatch_ ? "some differed" : "all as set") << std::endl;
}

} // namespace tavrikd
