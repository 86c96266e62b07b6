// SPDX-License-Identifier: GPL-2.0
//
// The two-pass replay of a file (replay.h: run()).  The first pass reads
// and decodes the file once, puts its events in time order, builds the
// task model from them and keeps them, compact, in an EventSpool; the
// second replays the kept events, so no event is decoded twice and the
// input is read once (a pipe as well as a file).
#include <algorithm>
#include <memory>
#include <string>

#include "tools/tavrik/replay/model.h"
#include "tools/tavrik/replay/replay.h"
#include "tools/tavrik/replay/replayer.h"
#include "tools/tavrik/trace/event_spool.h"
#include "tools/tavrik/trace/read.h"
#include "tools/tavrik/trace/time_order.h"

namespace tavrik::replay {

namespace {

using trace::Comm;
using trace::Event;

// The first pass's end of the pipeline: each event into the model and the
// spool, the dump's rows into the model and to the sinks' event consumers
// (which get the events from the second pass), and the values the replay
// does not read decoded for them when they read them.  A live recording's
// header switches the model to the one-pass rules, unless the command line
// chose the render thread or the markers itself (`honour_live` false).
class Indexer : public trace::Consumer {
public:
	// The values the module does not read are decoded for the
	// explanation (`explain`) and for the sinks' consumers that read them.
	Indexer(Model &m, trace::EventSpool &kept, bool honour_live, const std::vector<trace::Consumer *> &out, bool explain)
	    : Consumer(Reads{false, explain || std::any_of(out.begin(), out.end(),
							   [](const trace::Consumer *c) { return c->reads_carried(); })}),
	      m_(m), kept_(kept), honour_live_(honour_live), out_(out)
	{
	}
	void event(const Event &e) override
	{
		m_.add(e);
		kept_.put(e);
	}
	void dump_thread(pid_t tid, pid_t tgid, const Comm &name) override
	{
		m_.dump_thread(tid, tgid, name);
		for (trace::Consumer *c : out_)
			c->dump_thread(tid, tgid, name);
	}
	void dump_process(pid_t pid, std::string_view name) override
	{
		m_.dump_process(pid, name);
		for (trace::Consumer *c : out_)
			c->dump_process(pid, name);
	}
	void live_facts(const trace::LiveFacts &f) override
	{
		// A period below the shortest is refused as on the command
		// line: the file is then replayed as an ordinary trace.
		if (f.frame_period_ns && f.frame_period_ns < kMinFramePeriodNs)
			return;
		if (honour_live_ && !m_.one_pass() && m_.events == 0) {
			m_.set_one_pass();
			facts = f;
		}
	}
	void live_task(pid_t tid, pid_t tgid, const Comm &name) override
	{
		if (m_.one_pass() && m_.events == 0)
			m_.list_task(tid, tgid, name);
	}
	trace::LiveFacts facts;

private:
	Model &m_;
	trace::EventSpool &kept_;
	bool honour_live_;
	const std::vector<trace::Consumer *> &out_;
};

// The first pass: reader (in a thread of its own), time order, then
// `sink`.  `stop` is asked after every chunk.  False when the reader
// refused the file.
template <class Stop>
bool read_pass(io::Input &in, trace::TimeOrder &order, const trace::Markers &markers, const Options &o,
	       trace::ReadStats &stats, Stop &&stop)
{
	uint64_t next_report = 0;
	stats = trace::read_beside(in, order, markers, [&](uint64_t text_bytes) {
		if (stop())
			return true;
		if (o.progress && text_bytes >= next_report) {
			o.progress(1, text_bytes, 0);
			next_report = text_bytes + (uint64_t(8) << 20);
		}
		return false;
	});
	const bool refused = !stats.refused.empty();
	if (!refused)
		order.finish();
	if (o.progress && !refused)
		o.progress(1, in.text_bytes(), in.text_bytes());
	return !refused;
}

// The second pass: the kept events through the replayer.
void replay_pass(trace::EventSpool &kept, Replayer &r, const Options &o)
{
	uint64_t next_report = 0;
	trace::Event e;
	while (!r.failed() && !r.stopped() && kept.next(e)) {
		r.event(e);
		if (o.progress && kept.bytes_read() >= next_report) {
			o.progress(2, kept.bytes_read(), kept.bytes());
			next_report = kept.bytes_read() + (uint64_t(1) << 20);
		}
	}
	if (o.progress)
		o.progress(2, kept.bytes(), kept.bytes());
}

RenderPick pick_of(const Options &o)
{
	RenderPick p;
	p.tid = o.render_tid;
	p.by_comm = !o.render_comm.empty();
	p.comm = Comm(o.render_comm);
	p.every_event = o.frame_period_ns != 0;
	return p;
}

} // namespace

bool run(io::Input &in, const Options &o, const std::vector<FrameSink *> &sinks, Info &info, std::string &err)
{
	info = Info{};
	info.input = in.name();
	if (o.render_comm.size() > Comm::kMax) {
		err = "--render-comm: \"" + o.render_comm + "\" is longer than a thread name can be (15 bytes)";
		return false;
	}
	if (o.frame_period_ns && o.frame_period_ns < kMinFramePeriodNs) {
		err = "--frame-period: below the shortest period (100 us)";
		return false;
	}
	if (o.pid_base < 0 || o.pid_base > 0x7fffffff - trace::kMaxPid - 2) {
		err = "pid base out of range";
		return false;
	}
	const trace::Markers markers(o.frame_event);

	// Pass 1: the task model and the render thread.  A live run's
	// recording is indexed with the run's own (one-pass) rules, unless
	// the command line chose the render thread or the markers.
	Model m(pick_of(o));
	trace::EventSpool kept;
	const std::vector<trace::Consumer *> consumers = event_consumers(sinks);
	Indexer indexer(m, kept, !o.render_tid && o.render_comm.empty() && o.frame_event.empty() && !o.frame_period_ns,
			consumers, o.explain);
	trace::TimeOrder order(indexer);
	bool read_ok = read_pass(in, order, markers, o, info.read, [&] { return !m.ok() || kept.failed(); });
	info.gzip = in.gzip();
	info.complete = in.complete();
	info.input_problem = in.problem();
	if (!info.read.damaged.empty()) { // a binary trace that ends early or breaks
		info.input_problem += (info.input_problem.empty() ? "" : "; ") + info.read.damaged;
		info.complete = false;
	}
	if (!read_ok) {
		err = info.read.refused;
		return false;
	}
	info.lost_unplaced = order.add_reader_losses(info.read);
	if (!m.ok()) {
		err = m.error();
		return false;
	}
	m.finish();
	if (!m.ok()) {
		err = m.error();
		return false;
	}
	if (!kept.end_writing()) {
		err = "cannot keep the decoded events for the replay: " + kept.error();
		return false;
	}
	if (!order.any()) {
		err = "no event in the trace parsed";
		if (info.read.cr_only)
			err += " (its line ends are CR alone)";
		if (info.read.malformed)
			err += " (" + std::to_string(info.read.malformed) + " malformed " + info.read.unit + "s)";
		if (!info.complete)
			err += "; " + info.input_problem;
		return false;
	}
	if (info.read.header_cpus > trace::kMaxCpus) {
		err = "the trace is of a machine with more CPUs than the replay models (" + std::to_string(trace::kMaxCpus) + ")";
		return false;
	}
	// The header's #P, else the highest CPU seen plus one (a line before a
	// header can name a higher CPU: the reader checks lines against #P only
	// once it has seen it).
	info.cpus = std::clamp(std::max(info.read.header_cpus, info.read.max_cpu + 1), 1, trace::kMaxCpus);
	// With one-pass rules the replay's pass chooses the render thread as
	// the live run did; its frame period is the run's.
	Options one_pass_options = o;
	one_pass_options.frame_period_ns = indexer.facts.frame_period_ns;
	const Options &ro = m.one_pass() ? one_pass_options : o;
	uint32_t render = kNoTask;
	if (!m.one_pass()) {
		render = m.choose_render(err);
		if (render == kNoTask)
			return false;
		info.render_tid = m.tasks[render].id;
		info.tgid = m.tasks[m.tasks[render].leader].id;
		info.render_name = m.tasks[render].first_name;
		if (auto it = m.process_names.find(info.tgid); it != m.process_names.end())
			info.process_name = it->second;
		info.markers = o.frame_period_ns ? 0 : m.tasks[render].markers;
	}
	info.frame_period_ns = ro.frame_period_ns;
	info.warnings = m.warnings;
	info.process_names_dropped = m.process_names_dropped;
	take_time_order(info, order, info.read.lost_events);
	const uint64_t first_ts = order.first_ns(), last_ts = order.last_ns();
	std::vector<trace::Loss> losses = order.losses();

	// Pass 2: the replay of the kept events.
	Replayer r(m, ro, info, sinks);
	r.set_rule(indexer.facts);
	if (!r.start(render, first_ts, err))
		return false;
	info.first_ns = first_ts + info.time_base_ns;
	info.last_ns = last_ts + info.time_base_ns;
	for (trace::Loss &l : losses) {
		l.from_ns += info.time_base_ns;
		l.to_ns += info.time_base_ns;
	}
	info.losses = std::move(losses);
	replay_pass(kept, r, o);
	if (kept.failed()) {
		err = "cannot read back the decoded events for the replay: " + kept.error();
		return false;
	}
	if (r.failed() || (!r.stopped() && r.index() != m.events)) {
		err = "the decoded events read back do not match those kept";
		return false;
	}
	r.finish();
	if (!r.render_known()) {
		err = no_render_thread(indexer.facts);
		return false;
	}
	return true;
}

} // namespace tavrik::replay
