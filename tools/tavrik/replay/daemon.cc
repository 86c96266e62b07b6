// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/replay/daemon.h"

#include <algorithm>

#include "host/host.h"
#include "tools/tavrik/io/err_name.h"

namespace tavrik::replay {

// The tasks, the info and the sink list are held by reference, so they have to outlive the daemon.
Daemon::Daemon(const HostTasks &tasks, Info &info, const std::vector<FrameSink *> &sinks, uint64_t max_frames)
    : tasks_(tasks), info_(info), sinks_(sinks), max_frames_(max_frames)
{
}

// Frees the client and the transport but does not end the host process; that takes close() and
// then exit().
Daemon::~Daemon() = default;

void Daemon::open(pid_t id)
{
	info_.next_pid_base = id + 1;
	task_ = host::create_process(id, "tavrikd");
	auto t = HostTransport::open(task_);
	if (!t.ok()) {
		info_.warnings.add("cannot open the control device: " + io::err_name(t.error()));
		// client_ stays null, which turns marker() into a no-op for the rest of the replay.
		return;
	}
	transport_ = t.take();
	client_ = std::make_unique<Client>(*transport_);
}

void Daemon::begin_sinks()
{
	if (begun_)
		return;
	begun_ = true;
	for (FrameSink *s : sinks_)
		s->begin(info_);
}

void Daemon::end_sinks()
{
	// Gives each sink a begin() before its end() even if no marker succeeded; begun_ makes this
	// harmless otherwise.
	begin_sinks(); // when tracking never started
	for (FrameSink *s : sinks_)
		s->end(info_);
}

void Daemon::marker(uint32_t render, uint64_t clock)
{
	if (!client_)
		return;
	if (info_.tracked) {
		query(render, clock);
		return;
	}
	// A failed attempt leaves tracked false, so the next marker tries again. The marker that
	// succeeds yields no frame; it only opens the first window.
	info_.init_attempts++;
	info_.init_ret = client_->init_render_pid(tasks_.host_id(render), false);
	if (info_.init_ret != 0)
		return;
	info_.tracked = true;
	info_.init_ts_ns = clock;
	info_.render_name = tasks_.name(render);
	// What INIT_RENDER_PID loads: the process's threads that are not
	// exiting, at most the table's 512.
	info_.threads = std::min(tasks_.live_threads(tasks_.process(render)), 512);
	last_marker_clock_ = clock;
	if (explainer_)
		explainer_->open(clock);
	// Called last, so the sinks' begin() sees the render name, thread count and start time already
	// filled in.
	begin_sinks();
}

void Daemon::query(uint32_t render, uint64_t clock)
{
	Frame f;
	f.n = static_cast<uint32_t>(++info_.frames);
	f.ts_ns = clock;
	f.window_ns = clock - last_marker_clock_;
	// Needs the previous marker's time as the start of the window, so it has to run before
	// last_marker_clock_ is moved on.
	f.lost = window_has_loss(info_.losses, loss_from_, last_marker_clock_, clock);
	last_marker_clock_ = clock;
	pid_t rpid = tasks_.host_id(render);
	auto rt = client_->get_render_rt(rpid);
	f.rt_ret = rt.error();
	if (rt.ok() && !rt->paused) {
		f.related_thread_nr = rt->related_thread_nr;
		f.rt = rows_of(rt->slots.data(), rt->slots.size(), true);
	}
	auto fi = client_->get_frame_info();
	f.fi_ret = fi.error();
	if (fi.ok()) {
		f.dqb_dur = fi->dqb_dur;
		std::copy(fi->cpu_util.begin(), fi->cpu_util.end(), f.cpu_util.begin());
	}
	auto ht = client_->get_render_ht(rpid);
	f.ht_ret = ht.error();
	if (ht.ok())
		f.ht = rows_of(ht->data(), ht->size(), false);
	if (explainer_) {
		// Works on the rows just read into f.rt, so it follows GET_RENDER_RT. The line below adds
		// 1 when the explanation is not complete.
		explainer_->explain(render, f.rt, clock, f.explained);
		info_.explain_incomplete += !f.explained.complete;
	}
	for (FrameSink *s : sinks_)
		s->frame(info_, f);
	// Checked after the sinks have the frame: with max_frames 100, the 100th is still delivered
	// and then stopped is set. Zero means no limit.
	if (max_frames_ && info_.frames >= max_frames_)
		info_.stopped = true;
}

std::vector<Row> Daemon::rows_of(const ThreadLoad *rows, size_t n, bool with_slots) const
{
	std::vector<Row> v;
	for (size_t i = 0; i < n; i++) {
		if (rows[i].pid == 0)
			continue;
		Row r;
		r.slot = with_slots ? static_cast<int>(i) : 0;
		r.pid = rows[i].pid - tasks_.pid_base();
		// A thread that exited in this frame is still named.
		if (const trace::Comm *name = tasks_.name_of_host_id(rows[i].pid))
			r.name = *name;
		r.util = rows[i].util;
		r.woken_count = rows[i].woken_count;
		v.push_back(r);
	}
	return v;
}

void Daemon::close(uint32_t render)
{
	// Has to precede the resets, as the request goes through the client; the client in turn goes
	// before the transport it was built on.
	if (client_ && render != kNoTask)
		(void)client_->destroy_render_rt(tasks_.host_id(render));
	client_.reset();
	transport_.reset();
}

void Daemon::exit()
{
	if (task_)
		host::exit_task(task_);
	// Cleared so that a second call does nothing.
	task_ = nullptr;
}

} // namespace tavrik::replay
