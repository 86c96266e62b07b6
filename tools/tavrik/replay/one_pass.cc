// SPDX-License-Identifier: GPL-2.0
//
// The one-pass replay of a live source (replay.h: OnePass).
#include <algorithm>
#include <memory>
#include <string>

#include "tools/tavrik/replay/model.h"
#include "tools/tavrik/replay/replay.h"
#include "tools/tavrik/replay/replayer.h"
#include "tools/tavrik/trace/time_order.h"

namespace tavrik::replay {

using trace::Comm;
using trace::Event;

// Time order's output, indexed and replayed event by event (with every
// value the events carry, for the explanation: a live run's decoder gives
// them all, and a reader fed to it decodes them).
struct OnePass::Impl : trace::Consumer {
	Impl() : Consumer(Reads{false, true}) {}
	Options o;
	trace::LiveFacts facts;
	std::vector<FrameSink *> sinks;
	Info info;
	Model m{RenderPick{}};
	trace::TimeOrder order{*this};
	std::unique_ptr<Replayer> r;
	uint64_t in = 0, lost_in = 0;
	std::string err;

	void event(const Event &e) override
	{
		if (!m.ok() || r->failed() || r->stopped())
			return;
		m.add(e);
		if (!m.ok()) {
			err = m.error();
			return;
		}
		sync_losses();
		r->event(e);
	}
	void dump_thread(pid_t, pid_t, const Comm &) override {}
	void dump_process(pid_t, std::string_view) override {}
	// The losses known so far, on the host clock, for the frames'
	// marks while the run goes on (DeferredSinks marks them again from
	// all of them).
	void sync_losses()
	{
		const auto &l = order.losses();
		if (!r->based() || l.size() == info.losses.size())
			return;
		for (size_t i = info.losses.size(); i < l.size(); i++) {
			trace::Loss x = l[i];
			x.from_ns += info.time_base_ns;
			x.to_ns += info.time_base_ns;
			info.losses.push_back(x);
		}
	}
};

OnePass::OnePass(const Options &o, const trace::LiveFacts &facts, const std::vector<FrameSink *> &sinks)
    : impl_(std::make_unique<Impl>())
{
	impl_->o = o;
	impl_->o.frame_period_ns = facts.frame_period_ns;
	impl_->facts = facts;
	impl_->sinks = sinks;
	impl_->m.set_one_pass();
}

OnePass::~OnePass() = default;

void OnePass::live_task(pid_t tid, pid_t tgid, const Comm &name)
{
	if (!impl_->r)
		impl_->m.list_task(tid, tgid, name);
}

bool OnePass::start(int cpus, std::string &err)
{
	Impl &p = *impl_;
	if (!p.m.ok()) {
		err = p.m.error();
		return false;
	}
	p.info.cpus = std::clamp(cpus, 1, trace::kMaxCpus);
	p.info.read.header_cpus = p.info.cpus;
	p.info.read.live_recording = true;
	p.r = std::make_unique<Replayer>(p.m, p.o, p.info, p.sinks);
	p.r->set_rule(p.facts);
	return p.r->start(kNoTask, Replayer::kUnknownTs, err);
}

void OnePass::event(const Event &e)
{
	Impl &p = *impl_;
	if (!p.r)
		return; // not started
	p.in++;
	p.lost_in += e.lost;
	p.order.event(e);
}

void OnePass::push(const Event &e)
{
	if (impl_->r)
		impl_->order.push(e);
}

void OnePass::watermark(uint64_t ts, const std::vector<bool> &drained, const trace::TimeOrder::Tap &tap)
{
	Impl &p = *impl_;
	if (!p.r)
		return;
	p.order.watermark(ts, drained, [&](const Event &e) {
		if (tap && !tap(e))
			return false;
		p.in++;
		p.lost_in += e.lost;
		return true;
	});
}

bool OnePass::failed() const { return !impl_->err.empty(); }
const std::string &OnePass::error() const { return impl_->err; }
Info &OnePass::info() { return impl_->info; }
uint64_t OnePass::events_in() const { return impl_->in; }

bool OnePass::finish(std::string &err)
{
	Impl &p = *impl_;
	p.order.finish();
	Info &info = p.info;
	// What the replay of the recording knows after its first pass.
	take_time_order(info, p.order, p.lost_in);
	info.first_ns = p.order.first_ns() + info.time_base_ns;
	info.last_ns = p.order.last_ns() + info.time_base_ns;
	info.losses.clear();
	p.sync_losses();
	if (p.r->render_known() && !p.o.frame_period_ns)
		info.markers = p.m.tasks[p.r->render()].markers;
	trace::Notes warnings = p.m.warnings;
	for (const std::string &w : info.warnings.kept())
		warnings.add(w);
	info.warnings = warnings;
	if (!p.order.any()) {
		err = "no event came in";
		return false;
	}
	p.r->finish();
	if (!p.r->render_known()) {
		err = no_render_thread(p.facts);
		return false;
	}
	return true;
}

} // namespace tavrik::replay
