// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/trace/perfetto/writer.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <vector>

#include "tools/tavrik/trace/event_table.h"
#include "tools/tavrik/trace/id_table.h"
#include "tools/tavrik/trace/perfetto/format.h"
#include "tools/tavrik/trace/perfetto/reader.h"
#include "tools/tavrik/trace/perfetto/wire.h"
#include "tools/tavrik/trace/text/reader.h"

namespace tavrik::trace {

namespace pf = perfetto;

namespace {

// One bundle being gathered: a CPU's events, whole and compact.
struct Bundle {
	int cpu = -1; // -1: none open
	bool lost = false;
	uint64_t starts = 0; // its previous_bundle_end_timestamp, when not 0
	size_t count = 0;
	bool sorted = true;
	uint64_t first_ts = 0, last_ts = 0;
	int last_cls = 0;
	std::string events; // its FtraceEvent fields
	std::vector<uint64_t> sw_ts, sw_state, sw_pid, sw_prio, sw_comm;
	std::vector<uint64_t> wk_ts, wk_pid, wk_cpu, wk_prio, wk_comm;
	uint64_t sw_prev_ts = 0, wk_prev_ts = 0;
	std::vector<Comm> intern;

	bool open() const { return cpu >= 0; }
	bool has_compact() const { return !sw_ts.empty() || !wk_ts.empty(); }
	void clear()
	{
		cpu = -1;
		lost = false;
		starts = 0;
		count = 0;
		sorted = true;
		events.clear();
		for (auto *v : {&sw_ts, &sw_state, &sw_pid, &sw_prio, &sw_comm, &wk_ts, &wk_pid, &wk_cpu, &wk_prio, &wk_comm})
			v->clear();
		sw_prev_ts = wk_prev_ts = 0;
		intern.clear();
	}
	uint32_t intern_of(const Comm &c)
	{
		for (size_t i = 0; i < intern.size(); i++)
			if (intern[i] == c)
				return static_cast<uint32_t>(i);
		intern.push_back(c);
		return static_cast<uint32_t>(intern.size() - 1);
	}
};

} // namespace

class SchedWriter::Impl {
public:
	Impl(bool compact, Order order, const Markers &markers, std::function<void(std::string_view)> write, ConvertStats &st)
	    : compact_(compact), order_(order), markers_(markers), write_(std::move(write)), st_(st),
	      bundles_(order == Order::Time ? kMaxCpus : 1)
	{
		running_.fill(kUnknown);
	}
	void event(const Event &e);
	void event_with_text(const Event &e, const EventText &t) { put(e, t, as_of(e, t)); }
	void dump_thread(pid_t tid, pid_t tgid, const Comm &name);
	void dump_process(pid_t pid, std::string_view name);
	void packet(std::string_view body);
	void finish(int cpus);

private:
	enum Cls { kEvent = 0, kWaking = 1, kSwitch = 2 }; // the reader's order at equal stamps
	// How a whole FtraceEvent holds an event: its row's message, a print of
	// its text, an atrace instant of its name, or no payload (no name).
	enum class As { Message, Print, Instant, Bare };
	struct Known {
		Comm name;
		pid_t tgid = kNoTgid;
		bool operator==(const Known &o) const { return name == o.name && tgid == o.tgid; }
	};
	static constexpr pid_t kUnknown = -1;
	static constexpr size_t kBundleEvents = 1024;

	void header_of(const Event &e);
	Cls form_of(const Event &e) const;
	Bundle &place(const Event &e, Cls cls);
	static As as_of(const Event &e, const EventText &t);
	void put(const Event &e, const EventText &t, As as);
	void full_event(Bundle &b, const Event &e, const EventText &t, As as);
	void track(const Event &e);
	Bundle &bundle_of(int cpu) { return bundles_[order_ == Order::Time ? static_cast<size_t>(cpu) : 0]; }
	void open_bundle(Bundle &b, int cpu, bool lost, uint64_t ts, uint64_t starts = 0);
	void flush_bundle(Bundle &b);
	void flush_bundles();
	void lost_counts();
	void flush_tree();
	void drain(bool now);

	const bool compact_;
	const Order order_;
	const Markers &markers_;
	const std::function<void(std::string_view)> write_;
	ConvertStats &st_;
	std::string out_, pkt_;

	// What the reader will know at each point: each id's tree row, each
	// CPU's running task, the name each id bears from a payload.
	IdTable<Known> threads_; // what the trees said of each id, as the reader keeps it
	std::array<pid_t, kMaxCpus> running_;
	std::unordered_map<pid_t, Comm> payload_name_;

	// What each CPU's losses are written as: whether it has had a bundle
	// (its first says where its data starts), the events its LOST lines
	// count, and how many such lines.
	std::array<bool, kMaxCpus> bundled_{};
	std::array<uint64_t, kMaxCpus> lost_count_{};
	std::array<uint32_t, kMaxCpus> counted_losses_{};
	uint64_t first_ts_ = UINT64_MAX, last_ts_seen_ = 0;

	// The open bundles: the one of file order, or one a CPU (those open
	// listed in open_, by CPU).
	std::vector<Bundle> bundles_;
	std::vector<int> open_;
	int max_cpu_ = -1;

	// The process tree being gathered, and the stamp of its packet.
	std::string tree_;
	uint64_t tree_ts_ = 0;
};

void SchedWriter::Impl::drain(bool now)
{
	if (!out_.empty() && (now || out_.size() >= (size_t(1) << 16))) {
		write_(out_);
		out_.clear();
	}
}

void SchedWriter::Impl::packet(std::string_view body)
{
	pb::put_bytes(out_, pf::kTracePacket, body);
	st_.packets++;
	drain(false);
}

void SchedWriter::Impl::flush_tree()
{
	if (tree_.empty())
		return;
	pkt_.clear();
	pb::put_uint(pkt_, pf::packet::kTimestamp, tree_ts_);
	pb::put_bytes(pkt_, pf::packet::kProcessTree, tree_);
	pb::put_uint(pkt_, pf::packet::kSequenceId, pf::kSchedSequence);
	packet(pkt_);
	tree_.clear();
}

void SchedWriter::Impl::open_bundle(Bundle &b, int cpu, bool lost, uint64_t ts, uint64_t starts)
{
	flush_bundle(b);
	flush_tree(); // rows written before this bundle's events apply to them
	b.cpu = cpu;
	b.lost = lost;
	b.starts = starts;
	b.first_ts = ts;
	bundled_[static_cast<size_t>(cpu)] = true;
	if (order_ == Order::Time)
		open_.push_back(cpu);
}

void SchedWriter::Impl::flush_bundle(Bundle &b)
{
	if (!b.open())
		return;
	std::string m;
	pb::put_uint(m, pf::bundle::kCpu, static_cast<uint64_t>(b.cpu));
	if (b.lost)
		pb::put_uint(m, pf::bundle::kLostEvents, 1);
	if (b.starts)
		pb::put_uint(m, pf::bundle::kPreviousBundleEndTimestamp, b.starts);
	m += b.events;
	if (!b.intern.empty() || b.has_compact()) {
		std::string cs, packed;
		auto array = [&](uint32_t field, const std::vector<uint64_t> &v) {
			if (v.empty())
				return;
			packed.clear();
			for (uint64_t x : v)
				pb::put_varint(packed, x);
			pb::put_bytes(cs, field, packed);
		};
		for (const Comm &c : b.intern)
			pb::put_bytes(cs, pf::compact::kInternTable, c.view());
		array(pf::compact::kSwitchTimestamp, b.sw_ts);
		array(pf::compact::kSwitchPrevState, b.sw_state);
		array(pf::compact::kSwitchNextPid, b.sw_pid);
		array(pf::compact::kSwitchNextPrio, b.sw_prio);
		array(pf::compact::kSwitchNextCommIndex, b.sw_comm);
		array(pf::compact::kWakingTimestamp, b.wk_ts);
		array(pf::compact::kWakingPid, b.wk_pid);
		array(pf::compact::kWakingTargetCpu, b.wk_cpu);
		array(pf::compact::kWakingPrio, b.wk_prio);
		array(pf::compact::kWakingCommIndex, b.wk_comm);
		pb::put_bytes(m, pf::bundle::kCompactSched, cs);
	}
	pkt_.clear();
	pb::put_bytes(pkt_, pf::packet::kFtraceEvents, m);
	pb::put_uint(pkt_, pf::packet::kSequenceId, pf::kSchedSequence);
	packet(pkt_);
	max_cpu_ = std::max(max_cpu_, b.cpu);
	if (order_ == Order::Time)
		open_.erase(std::find(open_.begin(), open_.end(), b.cpu));
	b.clear();
}

// Every open bundle, the oldest first.
void SchedWriter::Impl::flush_bundles()
{
	if (order_ == Order::File) {
		flush_bundle(bundles_[0]);
		return;
	}
	while (!open_.empty()) {
		int oldest = open_[0];
		for (int c : open_)
			if (bundles_[static_cast<size_t>(c)].first_ts < bundles_[static_cast<size_t>(oldest)].first_ts)
				oldest = c;
		flush_bundle(bundles_[static_cast<size_t>(oldest)]);
	}
}

// The line's header, when the trees have not said it of this id yet.
void SchedWriter::Impl::header_of(const Event &e)
{
	if (e.pid == 0)
		return;
	const Known want{e.comm, e.tgid};
	const Known *known = threads_.find(e.pid);
	const Known have = known ? *known : Known{};
	if (have == want)
		return;
	// The events gathered so far are read with the header they had.
	flush_bundles();
	std::string row;
	pb::put_uint(row, pf::tree::thread::kTid, static_cast<uint64_t>(e.pid));
	pb::put_bytes(row, pf::tree::thread::kName, e.comm.view());
	if (want.tgid != kNoTgid)
		pb::put_uint(row, pf::tree::thread::kTgid, static_cast<uint64_t>(want.tgid));
	else if (have.tgid != kNoTgid)
		pb::put_uint(row, pf::tree::thread::kTgid, 0); // no longer known
	if (tree_.empty())
		tree_ts_ = e.ts_ns;
	pb::put_bytes(tree_, pf::tree::kThreads, row);
	if (Known *k = threads_.get(e.pid)) // an id a kernel gives: the readers take no other
		*k = want;
}

void SchedWriter::Impl::dump_thread(pid_t tid, pid_t tgid, const Comm &name)
{
	flush_bundles();
	std::string row;
	pb::put_uint(row, pf::tree::thread::kTid, static_cast<uint64_t>(tid));
	pb::put_bytes(row, pf::tree::thread::kName, name.view());
	pb::put_uint(row, pf::tree::thread::kTgid, static_cast<uint64_t>(tgid));
	pb::put_bytes(tree_, pf::tree::kThreads, row);
	if (Known *k = threads_.get(tid))
		*k = Known{name, tgid > 0 ? tgid : kNoTgid};
}

void SchedWriter::Impl::dump_process(pid_t pid, std::string_view name)
{
	flush_bundles();
	std::string row;
	pb::put_uint(row, pf::tree::process::kPid, static_cast<uint64_t>(pid));
	pb::put_bytes(row, pf::tree::process::kCmdline, name);
	pb::put_bytes(tree_, pf::tree::kProcesses, row);
}

// The compact form where the reader gets the same event back from it.
SchedWriter::Impl::Cls SchedWriter::Impl::form_of(const Event &e) const
{
	if (!compact_)
		return kEvent;
	const pid_t running = running_[static_cast<size_t>(e.cpu)];
	if (running == kUnknown || e.pid != running)
		return kEvent;
	if (e.type == EventType::Waking) // the compact form says no interrupt context
		return e.context ? kEvent : kWaking;
	if (e.type != EventType::Switch || e.a != running)
		return kEvent;
	// A compact switch names no prev_comm: the same only when the task
	// already bears that name from a payload (the idle task bears none).
	if (e.a == 0 || e.name_a.empty())
		return kSwitch;
	auto it = payload_name_.find(e.a);
	return it != payload_name_.end() && it->second == e.name_a ? kSwitch : kEvent;
}

// The bundle the event goes to.  A new one unless the open one of its CPU
// can take it: the same CPU, room left, and, where compact arrays are
// involved, the reader's merge order kept (the bundle's events sorted by
// stamp and form).  In time order, first the other CPUs' bundles that must
// be read before it: those that have held their first event for kDrainNs,
// and one whose last event has the same stamp (it came first).  A loss
// opens a bundle of its own: one that says lost_events, or, where a CPU's
// data starts late at its first event, and nothing else was lost there,
// the CPU's first bundle saying the recorder had read up to this event.
Bundle &SchedWriter::Impl::place(const Event &e, Cls cls)
{
	if (order_ == Order::Time) {
		for (size_t i = 0; i < open_.size();) {
			Bundle &x = bundles_[static_cast<size_t>(open_[i])];
			if (e.ts_ns - std::min(e.ts_ns, x.first_ts) > kDrainNs || (x.cpu != e.cpu && x.last_ts == e.ts_ns))
				flush_bundle(x); // leaves open_
			else
				i++;
		}
	}
	Bundle &b = bundle_of(e.cpu);
	const bool marked = e.lost || e.lost_unknown;
	const bool lost = marked || e.buffer_started;
	const bool later = e.ts_ns > b.last_ts || (e.ts_ns == b.last_ts && cls >= b.last_cls);
	const bool fits = b.cpu == e.cpu && !lost && b.count < kBundleEvents &&
			  (b.count == 0 || (!b.has_compact() && cls == kEvent) || (b.sorted && later));
	if (!fits) {
		const bool starts = e.buffer_started && !marked && e.ts_ns > 0 && !bundled_[static_cast<size_t>(e.cpu)];
		open_bundle(b, e.cpu, lost && !starts, e.ts_ns, starts ? e.ts_ns : 0);
	}
	if (b.count > 0 && !later)
		b.sorted = false;
	b.last_ts = e.ts_ns;
	b.last_cls = cls;
	b.count++;
	return b;
}

// With its text (a reader's): a scheduler event as its row's message but
// sched_wakeup (marked by its name), a print as it was, any other event as
// an instant of its name.
SchedWriter::Impl::As SchedWriter::Impl::as_of(const Event &e, const EventText &t)
{
	const EventDef &d = event_def(e.type);
	if (d.form == Form::Fields && d.perfetto && !d.by_name)
		return As::Message;
	if (t.is_print)
		return As::Print;
	return t.name.empty() ? As::Bare : As::Instant;
}

// Without its text (the replay's): what the reader reads back as the same
// event.  Slices by their marks' names; a frame marker by an event's name
// as an instant of it; sched_wakeup, when it marks no frame, as its
// message; a named event the replay knows by no name, without a payload.
void SchedWriter::Impl::event(const Event &e)
{
	const EventDef &d = event_def(e.type);
	auto tgid = [](pid_t id) { return std::to_string(id > 0 ? id : 0); };
	std::string print;
	switch (e.type) {
	case EventType::SliceBegin: {
		std::string_view name; // empty: a slice no --frame-event starts
		if (e.mark == Mark::Frame)
			name = markers_.slice_name();
		else if (e.mark == Mark::Dequeue)
			name = "dequeueBuffer";
		else if (e.mark == Mark::Queue)
			name = "queueBuffer";
		print = "B|" + tgid(e.a) + "|" + std::string(name);
		return put(e, EventText{"print", print, true}, As::Print);
	}
	case EventType::SliceEnd:
		print = e.tgid > 0 ? "E|" + tgid(e.tgid) : "E";
		return put(e, EventText{"print", print, true}, As::Print);
	default:
		break;
	}
	if (d.by_name && e.mark == Mark::Frame)
		return put(e, EventText{markers_.event_name(), {}, false}, As::Instant);
	if (d.form == Form::Fields && d.perfetto)
		return put(e, EventText{d.name, {}, false}, As::Message);
	return put(e, EventText{d.name, {}, false}, d.name.empty() ? As::Bare : As::Instant);
}

void SchedWriter::Impl::put(const Event &e, const EventText &t, As as)
{
	st_.events++;
	st_.lost_counted += e.lost;
	if (e.lost) {
		const size_t c = static_cast<size_t>(e.cpu);
		lost_count_[c] = lost_count_[c] > UINT64_MAX - e.lost ? UINT64_MAX : lost_count_[c] + e.lost;
		st_.counts_merged += ++counted_losses_[c] == 2;
	}
	first_ts_ = std::min(first_ts_, e.ts_ns);
	last_ts_seen_ = std::max(last_ts_seen_, e.ts_ns);
	header_of(e);
	// At a loss the reader forgets the CPU's task: before the form is
	// chosen.
	if (e.lost || e.lost_unknown || e.buffer_started)
		running_[static_cast<size_t>(e.cpu)] = kUnknown;
	const Cls cls = form_of(e);
	Bundle &b = place(e, cls);
	auto num = [&](Slot s) { return e.has(s) ? static_cast<uint64_t>(e.value(s)) : 0; };
	if (cls == kSwitch) {
		b.sw_ts.push_back(e.ts_ns - b.sw_prev_ts);
		b.sw_prev_ts = e.ts_ns;
		b.sw_state.push_back(num(Slot::PrevState));
		b.sw_pid.push_back(static_cast<uint64_t>(e.b));
		b.sw_prio.push_back(num(Slot::NextPrio));
		b.sw_comm.push_back(b.intern_of(e.name_b));
		st_.compact_switches++;
	} else if (cls == kWaking) {
		b.wk_ts.push_back(e.ts_ns - b.wk_prev_ts);
		b.wk_prev_ts = e.ts_ns;
		b.wk_pid.push_back(static_cast<uint64_t>(e.a));
		b.wk_cpu.push_back(num(Slot::TargetCpu));
		b.wk_prio.push_back(num(Slot::Prio));
		b.wk_comm.push_back(b.intern_of(e.name_a));
		st_.compact_wakings++;
	} else {
		full_event(b, e, t, as);
	}
	track(e);
	drain(false);
}

// One FtraceEvent, its payload as `as` says: a scheduler event's message
// holds the fields the replay keeps and the others the event has.
void SchedWriter::Impl::full_event(Bundle &b, const Event &e, const EventText &t, As as)
{
	const EventDef &d = event_def(e.type);
	std::string p;
	uint32_t kind = pf::event::kPrint;
	if (as == As::Message) {
		kind = d.perfetto;
		for (const FieldDef &f : d.fields) {
			if (!f.perfetto || f.slot == Slot::None || (f.use == Use::Given && !e.has(f.slot)))
				continue;
			const int64_t v = e.value(f.slot);
			switch (f.kind) {
			case Kind::Name: pb::put_bytes(p, f.perfetto, e.name(f.slot).view()); break;
			case Kind::Id:
			case Kind::Hex: pb::put_uint(p, f.perfetto, static_cast<uint64_t>(v)); break;
			case Kind::Int:
			case Kind::State: pb::put_int(p, f.perfetto, v); break;
			}
		}
	} else if (as != As::Bare) {
		std::string text;
		if (as == As::Print) {
			text = t.print; // atrace text, or any text: as it was
		} else {
			// An event with no message of its own here: an instant of its name.
			st_.yields += e.type == EventType::Yield;
			text = "I|" + std::to_string(e.tgid > 0 ? e.tgid : 0) + "|" + std::string(t.name);
		}
		text += '\n';
		pb::put_bytes(p, pf::print::kBuf, text);
	}
	std::string fe;
	pb::put_uint(fe, pf::event::kTimestamp, e.ts_ns);
	pb::put_uint(fe, pf::event::kPid, static_cast<uint64_t>(e.pid));
	// An interrupt's context, which the explanation reads (a task's own,
	// the usual, is left unsaid: the reader takes none as that).
	if (e.context)
		pb::put_uint(fe, pf::event::kCommonFlags, e.context);
	if (as != As::Bare)
		pb::put_bytes(fe, kind, p);
	pb::put_bytes(b.events, pf::bundle::kEvent, fe);
}

// What the reader will know after the event: the CPU's task, the names
// tasks bear from payloads (a new task starts without one).
void SchedWriter::Impl::track(const Event &e)
{
	const EventDef &d = event_def(e.type);
	if (e.type == EventType::Switch)
		running_[static_cast<size_t>(e.cpu)] = e.b;
	else if (d.a == Role::Creates)
		payload_name_.erase(e.a);
	else if (d.b == Role::Forks)
		payload_name_.erase(e.b); // it may be a new task
	for_each_payload_name(e, e.a, e.b, [&](pid_t id, const Comm &c) {
		if (id != 0 && !c.empty())
			payload_name_[id] = c;
	});
}

// The LOST lines' counts, each CPU's, as ftrace_stats at the trace's start
// (none lost yet) and end (its overrun): the reader's count of each CPU's
// losses during the trace.  Written only for a trace that counts losses.
void SchedWriter::Impl::lost_counts()
{
	if (first_ts_ == UINT64_MAX)
		return;
	for (uint64_t phase : {pf::ftrace_stats::kStartOfTrace, pf::ftrace_stats::kEndOfTrace}) {
		std::string fs;
		pb::put_uint(fs, pf::ftrace_stats::kPhase, phase);
		for (int c = 0; c < kMaxCpus; c++) {
			const uint64_t n = lost_count_[static_cast<size_t>(c)];
			if (!n)
				continue;
			std::string row;
			pb::put_uint(row, pf::ftrace_stats::cpu::kCpu, static_cast<uint64_t>(c));
			pb::put_uint(row, pf::ftrace_stats::cpu::kOverrun, phase == pf::ftrace_stats::kEndOfTrace ? n : 0);
			pb::put_bytes(fs, pf::ftrace_stats::kCpuStats, row);
		}
		pkt_.clear();
		pb::put_uint(pkt_, pf::packet::kTimestamp, phase == pf::ftrace_stats::kEndOfTrace ? last_ts_seen_ : first_ts_);
		pb::put_bytes(pkt_, pf::packet::kFtraceStats, fs);
		pb::put_uint(pkt_, pf::packet::kSequenceId, pf::kSchedSequence);
		packet(pkt_);
	}
}

void SchedWriter::Impl::finish(int cpus)
{
	flush_bundles();
	flush_tree();
	if (cpus - 1 > max_cpu_) { // the CPUs the header says the machine has
		Bundle &b = bundle_of(cpus - 1);
		open_bundle(b, cpus - 1, false, 0);
		flush_bundle(b);
	}
	if (st_.lost_counted)
		lost_counts();
	drain(true);
}

SchedWriter::SchedWriter(bool compact, Order order, const Markers &markers, std::function<void(std::string_view)> write,
			 ConvertStats &stats)
    : Consumer(Reads{true, true}), impl_(std::make_unique<Impl>(compact, order, markers, std::move(write), stats))
{
}
SchedWriter::~SchedWriter() = default;
void SchedWriter::event(const Event &e) { impl_->event(e); }
void SchedWriter::event_with_text(const Event &e, const EventText &t) { impl_->event_with_text(e, t); }
void SchedWriter::dump_thread(pid_t tid, pid_t tgid, const Comm &name) { impl_->dump_thread(tid, tgid, name); }
void SchedWriter::dump_process(pid_t pid, std::string_view name) { impl_->dump_process(pid, name); }
void SchedWriter::packet(std::string_view body) { impl_->packet(body); }
void SchedWriter::finish(int cpus) { impl_->finish(cpus); }

bool convert_to_perfetto(io::Input &in, const ConvertOptions &o, const std::function<void(std::string_view)> &write,
			 ConvertStats &st, std::string &err)
{
	st = ConvertStats{};
	const Markers markers;
	SchedWriter w(o.compact, SchedWriter::Order::File, markers, write, st);
	bool perfetto = false;
	st.read = read_input(in, [&](std::string_view head) -> std::unique_ptr<Reader> {
		if ((perfetto = is_perfetto(head)))
			return nullptr;
		return std::make_unique<TextReader>(w, markers);
	});
	if (perfetto) {
		err = "it is a Perfetto trace already";
		return false;
	}
	st.complete = in.complete();
	st.problem = in.problem();
	if (!st.read.refused.empty()) {
		err = st.read.refused;
		return false;
	}
	if (st.events == 0) {
		err = no_event(st.read, in.text_bytes());
		if (!st.complete)
			err += "; " + st.problem;
		return false;
	}
	if (st.read.header_cpus > kMaxCpus) {
		err = "the trace is of a machine with more CPUs than the replay models (" + std::to_string(kMaxCpus) + ")";
		return false;
	}
	if (st.read.header_counts && st.read.header_written > st.read.header_in_buffer)
		st.overwritten = st.read.header_written - st.read.header_in_buffer;
	w.finish(std::max(st.read.header_cpus, st.read.max_cpu + 1));
	return true;
}

} // namespace tavrik::trace
