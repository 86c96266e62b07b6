// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/trace/perfetto/writer.h"

#include <array>
#include <unordered_map>
#include <vector>

#include "tools/tavrik/trace/perfetto/format.h"
#include "tools/tavrik/trace/perfetto/reader.h"
#include "tools/tavrik/trace/perfetto/wire.h"
#include "tools/tavrik/trace/text/reader.h"

namespace tavrik::trace {

namespace pf = perfetto;

namespace {

// A text sched_switch prev_state ("S", "R+", "D|W") as the kernel's bits
// (6.1: the letters S D T t X Z P I are bits 0-7, '+' is preemption).
int64_t prev_state_bits(std::string_view s)
{
	static constexpr std::string_view kLetters = "SDTtXZPI";
	int64_t v = 0;
	for (char c : s) {
		if (c == '+')
			v |= 0x100;
		else if (size_t i = kLetters.find(c); i != std::string_view::npos)
			v |= int64_t(1) << i;
	}
	return v;
}

class Writer final : public Consumer {
public:
	Writer(bool compact, const std::function<void(std::string_view)> &write, ConvertStats &st)
	    : compact_(compact), write_(write), st_(st)
	{
		running_.fill(kUnknown);
	}
	void set_reader(const TextReader *r) { reader_ = r; }
	void event(const Event &e) override;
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
	void full_event(const Event &e, const Line &l, const Fields &f);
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
	const TextReader *reader_ = nullptr;
	std::string out_, pkt_;

	// What the reader will know at each point: each id's tree row, each
	// CPU's running task, the name each id bears from a payload.
	std::unordered_map<pid_t, Known> threads_;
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
	auto it = threads_.find(e.pid);
	const Known have = it == threads_.end() ? Known{} : it->second;
	if (have == want || (it == threads_.end() && threads_.size() >= PerfettoReader::kMaxThreads))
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
	threads_[e.pid] = want;
}

void Writer::dump_thread(pid_t tid, pid_t tgid, const Comm &name)
{
	flush_bundle();
	std::string row;
	pb::put_uint(row, pf::tree::thread::kTid, static_cast<uint64_t>(tid));
	pb::put_bytes(row, pf::tree::thread::kName, name.view());
	pb::put_uint(row, pf::tree::thread::kTgid, static_cast<uint64_t>(tgid));
	pb::put_bytes(tree_, pf::tree::kThreads, row);
	if (threads_.count(tid) || threads_.size() < PerfettoReader::kMaxThreads)
		threads_[tid] = Known{name, tgid > 0 ? tgid : kNoTgid};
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

void Writer::event(const Event &e)
{
	const Line *l = reader_ ? reader_->current_line() : nullptr;
	if (!l)
		return;
	st_.events++;
	st_.lost_counted += e.lost;
	header_of(e);
	// At a loss the reader forgets the CPU's task: before the form is
	// chosen.
	if (e.lost || e.buffer_started)
		running_[static_cast<size_t>(e.cpu)] = kUnknown;
	const Cls cls = form_of(e);
	place(e, cls);
	Fields f(l->payload);
	int64_t v = 0;
	auto num = [&](std::string_view key) { return f.get_int(key, v) ? static_cast<uint64_t>(v) : 0; };
	if (cls == kSwitch) {
		sw_ts_.push_back(e.ts_ns - sw_prev_ts_);
		sw_prev_ts_ = e.ts_ns;
		std::string_view state;
		sw_state_.push_back(static_cast<uint64_t>(f.get("prev_state", state) ? prev_state_bits(state) : 0));
		sw_pid_.push_back(static_cast<uint64_t>(e.b));
		sw_prio_.push_back(num("next_prio"));
		sw_comm_.push_back(intern(e.name_b));
		st_.compact_switches++;
	} else if (cls == kWaking) {
		wk_ts_.push_back(e.ts_ns - wk_prev_ts_);
		wk_prev_ts_ = e.ts_ns;
		wk_pid_.push_back(static_cast<uint64_t>(e.a));
		wk_cpu_.push_back(num("target_cpu"));
		wk_prio_.push_back(num("prio"));
		wk_comm_.push_back(intern(e.name_a));
		st_.compact_wakings++;
	} else {
		full_event(e, *l, f);
	}
	track(e);
	drain(false);
}

// One FtraceEvent, with the fields of the line's payload (f, split) the
// format has.
void Writer::full_event(const Event &e, const Line &l, const Fields &f)
{
	namespace ev = pf::event;
	int64_t v = 0;
	std::string p;
	auto num = [&](uint32_t field, std::string_view key) {
		if (f.get_int(key, v))
			pb::put_int(p, field, v);
	};
	auto id = [&](uint32_t field, pid_t pid) { pb::put_uint(p, field, static_cast<uint64_t>(pid)); };
	auto name = [&](uint32_t field, const Comm &c) { pb::put_bytes(p, field, c.view()); };
	uint32_t kind = ev::kPrint;
	std::string text;
	switch (e.type) {
	case EventType::Switch: {
		kind = ev::kSchedSwitch;
		namespace s = pf::sched_switch;
		name(s::kPrevComm, e.name_a);
		id(s::kPrevPid, e.a);
		num(s::kPrevPrio, "prev_prio");
		std::string_view state;
		if (f.get("prev_state", state))
			pb::put_int(p, s::kPrevState, prev_state_bits(state));
		name(s::kNextComm, e.name_b);
		id(s::kNextPid, e.b);
		num(s::kNextPrio, "next_prio");
		break;
	}
	case EventType::Waking:
	case EventType::WakeupNew:
		kind = e.type == EventType::Waking ? ev::kSchedWaking : ev::kSchedWakeupNew;
		name(pf::waking::kComm, e.name_a);
		id(pf::waking::kPid, e.a);
		num(pf::waking::kPrio, "prio");
		num(pf::waking::kTargetCpu, "target_cpu");
		break;
	case EventType::NewTask:
		kind = ev::kTaskNewtask;
		id(pf::newtask::kPid, e.a);
		name(pf::newtask::kComm, e.name_a);
		pb::put_uint(p, pf::newtask::kCloneFlags, e.arg);
		num(pf::newtask::kOomScoreAdj, "oom_score_adj");
		break;
	case EventType::Rename: {
		kind = ev::kTaskRename;
		id(pf::rename::kPid, e.a);
		std::string_view old;
		if (f.get("oldcomm", old))
			name(pf::rename::kOldComm, Comm(old));
		name(pf::rename::kNewComm, e.name_a);
		break;
	}
	case EventType::ProcessExit:
	case EventType::ProcessFree:
		kind = e.type == EventType::ProcessExit ? ev::kSchedProcessExit : ev::kSchedProcessFree;
		name(pf::exit::kComm, e.name_a);
		id(pf::exit::kPid, e.a);
		num(pf::exit::kPrio, "prio");
		break;
	case EventType::ProcessFork:
		kind = ev::kSchedProcessFork;
		name(pf::fork::kParentComm, e.name_a);
		id(pf::fork::kParentPid, e.a);
		name(pf::fork::kChildComm, e.name_b);
		id(pf::fork::kChildPid, e.b);
		break;
	case EventType::SliceBegin:
	case EventType::SliceEnd:
	case EventType::Named:
	case EventType::Yield:
		if (l.event == "print" || l.event == "tracing_mark_write") {
			text = l.payload; // atrace text, or any text: as it was
		} else {
			// An event with no form of its own here: an instant of its name.
			st_.yields += e.type == EventType::Yield;
			text = "I|" + std::to_string(e.tgid > 0 ? e.tgid : 0) + "|" + std::string(l.event);
		}
		text += '\n';
		pb::put_bytes(p, pf::print::kBuf, text);
		break;
	}
	std::string fe;
	pb::put_uint(fe, ev::kTimestamp, e.ts_ns);
	pb::put_uint(fe, ev::kPid, static_cast<uint64_t>(e.pid));
	pb::put_bytes(fe, kind, p);
	pb::put_bytes(events_, pf::bundle::kEvent, fe);
}

// What the reader will know after the event: the CPU's task, the names
// tasks bear from payloads (a new task starts without one).
void Writer::track(const Event &e)
{
	if (e.type == EventType::Switch)
		running_[static_cast<size_t>(e.cpu)] = e.b;
	else if (e.type == EventType::NewTask)
		payload_name_.erase(e.a);
	else if (e.type == EventType::ProcessFork)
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
	TextReader reader(w, markers);
	w.set_reader(&reader);
	std::string_view chunk;
	bool first = true, refused = false;
	while (in.next(chunk)) {
		if (first && is_perfetto(chunk)) {
			err = "it is a Perfetto trace already";
			return false;
		}
		first = false;
		if (!reader.feed(chunk)) {
			refused = true;
			break;
		}
	}
	if (!refused)
		reader.finish();
	st.read = reader.stats();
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
