// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/trace/perfetto/writer.h"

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

class Writer final : public Consumer {
public:
	Writer(bool compact, const std::function<void(std::string_view)> &write, ConvertStats &st)
	    : Consumer(Reads{true, true}), compact_(compact), write_(write), st_(st)
	{
		running_.fill(kUnknown);
	}
	void event(const Event &e) override { event_with_text(e, EventText{event_def(e.type).name, {}, false}); }
	void event_with_text(const Event &e, const EventText &t) override;
	void dump_thread(pid_t tid, pid_t tgid, const Comm &name) override;
	void dump_process(pid_t pid, std::string_view name) override;
	void finish(int cpus);

private:
	enum Cls { kEvent = 0, kWaking = 1, kSwitch = 2 }; // the reader's order at equal stamps
	struct Known {
		Comm name;
		pid_t tgid = kNoTgid;
		bool operator==(const Known &o) const { return name == o.name && tgid == o.tgid; }
	};
	static constexpr pid_t kUnknown = -1;
	static constexpr size_t kBundleEvents = 1024;

	void header_of(const Event &e);
	Cls form_of(const Event &e) const;
	void place(const Event &e, Cls cls);
	void full_event(const Event &e, const EventText &t);
	void track(const Event &e);
	void open_bundle(int cpu, bool lost);
	void flush_bundle();
	void flush_tree();
	void packet(const std::string &body);
	void drain(bool now);
	uint32_t intern(const Comm &c);

	const bool compact_;
	const std::function<void(std::string_view)> &write_;
	ConvertStats &st_;
	std::string out_, pkt_;

	// What the reader will know at each point: each id's tree row, each
	// CPU's running task, the name each id bears from a payload.
	IdTable<Known> threads_; // what the trees said of each id, as the reader keeps it
	std::array<pid_t, kMaxCpus> running_;
	std::unordered_map<pid_t, Comm> payload_name_;

	// The open bundle.
	int cpu_ = -1;
	bool lost_ = false;
	size_t count_ = 0;
	bool sorted_ = true;
	uint64_t last_ts_ = 0;
	int last_cls_ = 0;
	std::string events_; // its FtraceEvent fields
	std::vector<uint64_t> sw_ts_, sw_state_, sw_pid_, sw_prio_, sw_comm_;
	std::vector<uint64_t> wk_ts_, wk_pid_, wk_cpu_, wk_prio_, wk_comm_;
	uint64_t sw_prev_ts_ = 0, wk_prev_ts_ = 0;
	std::vector<Comm> intern_;
	int max_cpu_ = -1;

	// The process tree being gathered, and the stamp of its packet.
	std::string tree_;
	uint64_t tree_ts_ = 0;
};

void Writer::drain(bool now)
{
	if (!out_.empty() && (now || out_.size() >= (size_t(1) << 16))) {
		write_(out_);
		out_.clear();
	}
}

void Writer::packet(const std::string &body)
{
	pb::put_bytes(out_, pf::kTracePacket, body);
	st_.packets++;
	drain(false);
}

void Writer::flush_tree()
{
	if (tree_.empty())
		return;
	pkt_.clear();
	pb::put_uint(pkt_, pf::packet::kTimestamp, tree_ts_);
	pb::put_bytes(pkt_, pf::packet::kProcessTree, tree_);
	pb::put_uint(pkt_, pf::packet::kSequenceId, 1);
	packet(pkt_);
	tree_.clear();
}

void Writer::open_bundle(int cpu, bool lost)
{
	flush_bundle();
	flush_tree(); // rows written before this bundle's events apply to them
	cpu_ = cpu;
	lost_ = lost;
}

void Writer::flush_bundle()
{
	if (cpu_ < 0)
		return;
	std::string b;
	pb::put_uint(b, pf::bundle::kCpu, static_cast<uint64_t>(cpu_));
	if (lost_)
		pb::put_uint(b, pf::bundle::kLostEvents, 1);
	b += events_;
	if (!intern_.empty() || !sw_ts_.empty() || !wk_ts_.empty()) {
		std::string cs, packed;
		auto array = [&](uint32_t field, const std::vector<uint64_t> &v) {
			if (v.empty())
				return;
			packed.clear();
			for (uint64_t x : v)
				pb::put_varint(packed, x);
			pb::put_bytes(cs, field, packed);
		};
		for (const Comm &c : intern_)
			pb::put_bytes(cs, pf::compact::kInternTable, c.view());
		array(pf::compact::kSwitchTimestamp, sw_ts_);
		array(pf::compact::kSwitchPrevState, sw_state_);
		array(pf::compact::kSwitchNextPid, sw_pid_);
		array(pf::compact::kSwitchNextPrio, sw_prio_);
		array(pf::compact::kSwitchNextCommIndex, sw_comm_);
		array(pf::compact::kWakingTimestamp, wk_ts_);
		array(pf::compact::kWakingPid, wk_pid_);
		array(pf::compact::kWakingTargetCpu, wk_cpu_);
		array(pf::compact::kWakingPrio, wk_prio_);
		array(pf::compact::kWakingCommIndex, wk_comm_);
		pb::put_bytes(b, pf::bundle::kCompactSched, cs);
	}
	pkt_.clear();
	pb::put_bytes(pkt_, pf::packet::kFtraceEvents, b);
	pb::put_uint(pkt_, pf::packet::kSequenceId, 1);
	packet(pkt_);
	max_cpu_ = std::max(max_cpu_, cpu_);
	cpu_ = -1;
	lost_ = false;
	count_ = 0;
	sorted_ = true;
	events_.clear();
	for (auto *v : {&sw_ts_, &sw_state_, &sw_pid_, &sw_prio_, &sw_comm_, &wk_ts_, &wk_pid_, &wk_cpu_, &wk_prio_, &wk_comm_})
		v->clear();
	sw_prev_ts_ = wk_prev_ts_ = 0;
	intern_.clear();
}

uint32_t Writer::intern(const Comm &c)
{
	for (size_t i = 0; i < intern_.size(); i++)
		if (intern_[i] == c)
			return static_cast<uint32_t>(i);
	intern_.push_back(c);
	return static_cast<uint32_t>(intern_.size() - 1);
}

// The line's header, when the trees have not said it of this id yet.
void Writer::header_of(const Event &e)
{
	if (e.pid == 0)
		return;
	const Known want{e.comm, e.tgid};
	const Known *known = threads_.find(e.pid);
	const Known have = known ? *known : Known{};
	if (have == want)
		return;
	flush_bundle();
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

void Writer::dump_thread(pid_t tid, pid_t tgid, const Comm &name)
{
	flush_bundle();
	std::string row;
	pb::put_uint(row, pf::tree::thread::kTid, static_cast<uint64_t>(tid));
	pb::put_bytes(row, pf::tree::thread::kName, name.view());
	pb::put_uint(row, pf::tree::thread::kTgid, static_cast<uint64_t>(tgid));
	pb::put_bytes(tree_, pf::tree::kThreads, row);
	if (Known *k = threads_.get(tid))
		*k = Known{name, tgid > 0 ? tgid : kNoTgid};
}

void Writer::dump_process(pid_t pid, std::string_view name)
{
	flush_bundle();
	std::string row;
	pb::put_uint(row, pf::tree::process::kPid, static_cast<uint64_t>(pid));
	pb::put_bytes(row, pf::tree::process::kCmdline, name);
	pb::put_bytes(tree_, pf::tree::kProcesses, row);
}

// The compact form where the reader gets the same event back from it.
Writer::Cls Writer::form_of(const Event &e) const
{
	if (!compact_)
		return kEvent;
	const pid_t running = running_[static_cast<size_t>(e.cpu)];
	if (running == kUnknown || e.pid != running)
		return kEvent;
	if (e.type == EventType::Waking)
		return kWaking;
	if (e.type != EventType::Switch || e.a != running)
		return kEvent;
	// A compact switch names no prev_comm: the same only when the task
	// already bears that name from a payload (the idle task bears none).
	if (e.a == 0 || e.name_a.empty())
		return kSwitch;
	auto it = payload_name_.find(e.a);
	return it != payload_name_.end() && it->second == e.name_a ? kSwitch : kEvent;
}

// Opens a bundle for the event unless the open one can take it: the same
// CPU, room left, and, where compact arrays are involved, the reader's
// merge order kept (the bundle's events sorted by stamp and form).
void Writer::place(const Event &e, Cls cls)
{
	const bool lost = e.lost || e.buffer_started;
	const bool later = e.ts_ns > last_ts_ || (e.ts_ns == last_ts_ && cls >= last_cls_);
	const bool has_compact = !sw_ts_.empty() || !wk_ts_.empty();
	const bool fits = cpu_ == e.cpu && !lost && count_ < kBundleEvents &&
			  (count_ == 0 || (!has_compact && cls == kEvent) || (sorted_ && later));
	if (!fits)
		open_bundle(e.cpu, lost);
	if (count_ > 0 && !later)
		sorted_ = false;
	last_ts_ = e.ts_ns;
	last_cls_ = cls;
	count_++;
}

void Writer::event_with_text(const Event &e, const EventText &t)
{
	st_.events++;
	st_.lost_counted += e.lost;
	header_of(e);
	// At a loss the reader forgets the CPU's task: before the form is
	// chosen.
	if (e.lost || e.buffer_started)
		running_[static_cast<size_t>(e.cpu)] = kUnknown;
	const Cls cls = form_of(e);
	place(e, cls);
	auto num = [&](Slot s) { return e.has(s) ? static_cast<uint64_t>(e.value(s)) : 0; };
	if (cls == kSwitch) {
		sw_ts_.push_back(e.ts_ns - sw_prev_ts_);
		sw_prev_ts_ = e.ts_ns;
		sw_state_.push_back(num(Slot::PrevState));
		sw_pid_.push_back(static_cast<uint64_t>(e.b));
		sw_prio_.push_back(num(Slot::NextPrio));
		sw_comm_.push_back(intern(e.name_b));
		st_.compact_switches++;
	} else if (cls == kWaking) {
		wk_ts_.push_back(e.ts_ns - wk_prev_ts_);
		wk_prev_ts_ = e.ts_ns;
		wk_pid_.push_back(static_cast<uint64_t>(e.a));
		wk_cpu_.push_back(num(Slot::TargetCpu));
		wk_prio_.push_back(num(Slot::Prio));
		wk_comm_.push_back(intern(e.name_a));
		st_.compact_wakings++;
	} else {
		full_event(e, t);
	}
	track(e);
	drain(false);
}

// One FtraceEvent: a scheduler event as its row's message, with the fields
// the replay keeps and the others the event has; any other event as a
// print of its text, or as an atrace instant of its name.  An event marked
// by its name (sched_wakeup) is such an instant too, so that a
// --frame-event of its name finds it in either form.
void Writer::full_event(const Event &e, const EventText &t)
{
	const EventDef &d = event_def(e.type);
	std::string p;
	uint32_t kind = pf::event::kPrint;
	if (d.form == Form::Fields && d.perfetto && !d.by_name) {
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
	} else {
		std::string text;
		if (t.is_print) {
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
	pb::put_bytes(fe, kind, p);
	pb::put_bytes(events_, pf::bundle::kEvent, fe);
}

// What the reader will know after the event: the CPU's task, the names
// tasks bear from payloads (a new task starts without one).
void Writer::track(const Event &e)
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

void Writer::finish(int cpus)
{
	flush_bundle();
	flush_tree();
	if (cpus - 1 > max_cpu_) { // the CPUs the header says the machine has
		open_bundle(cpus - 1, false);
		flush_bundle();
	}
	drain(true);
}

} // namespace

bool convert_to_perfetto(io::Input &in, const ConvertOptions &o, const std::function<void(std::string_view)> &write,
			 ConvertStats &st, std::string &err)
{
	st = ConvertStats{};
	Writer w(o.compact, write, st);
	const Markers markers;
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
