// SPDX-License-Identifier: GPL-2.0
//
// The scheduler events the replay consumes, whatever file they came from.
//
// A reader (tracefs or systrace text, ...) turns its input into a stream of
// Event records in file order and tells its consumer the facts around them
// (lost data, a process dump, the trace's header).  Everything an event holds
// is by value and bounded: a name is at most what a kernel keeps (15 bytes),
// so a stage that buffers events (the time-order merge) buffers a fixed size
// per event, and nothing keeps a table of every name a file contains.
#ifndef TAVRIK_TOOLS_TRACE_EVENT_H
#define TAVRIK_TOOLS_TRACE_EVENT_H

#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "tools/tavrik/io/parse.h"

namespace tavrik::trace {

constexpr pid_t kNoTgid = -1;
// The largest id a kernel can give: ids are below pid_max, which is at most
// 4194304 (PID_MAX_LIMIT).  A larger id on a line makes the line malformed,
// so that id arithmetic downstream can never overflow.
constexpr int64_t kMaxPid = 4194303;
// An id as a trace or a user writes it: decimal digits, at most kMaxPid.
inline bool parse_pid(std::string_view s, pid_t &v)
{
	uint64_t u;
	if (!io::parse_uint(s, u, static_cast<uint64_t>(kMaxPid)))
		return false;
	v = static_cast<pid_t>(u);
	return true;
}
// The CPUs the host kernel models (PLAT_NR_CPUS): a line on a higher CPU is
// malformed.
constexpr int kMaxCpus = 256;
// Stamps at or beyond 2^62 ns (146 years) are malformed: the replay adds
// offsets and periods to them and must not wrap.
constexpr uint64_t kMaxStampNs = uint64_t(1) << 62;
// CLONE_THREAD in task_newtask's clone_flags: the new task is a thread of
// its creator's process.
constexpr uint64_t kCloneThread = 0x10000;

// A task name as a kernel keeps it: at most 15 bytes (TASK_COMM_LEN less its
// NUL).  A longer name in a file is cut there; empty means unknown ("<...>").
class Comm {
public:
	static constexpr size_t kMax = 15;
	Comm() = default;
	// Cut to kMax bytes; *cut tells whether anything was cut.
	explicit Comm(std::string_view s, bool *cut = nullptr)
	{
		size_t n = s.size() < kMax ? s.size() : kMax;
		if (cut)
			*cut = s.size() > kMax;
		if (n) // an empty view may have no data at all
			std::memcpy(s_, s.data(), n);
		len_ = static_cast<uint8_t>(n);
	}
	std::string_view view() const { return {s_, len_}; }
	bool empty() const { return len_ == 0; }
	// A NUL-terminated copy for the host kernel's set_comm().
	void c_str(char (&out)[kMax + 1]) const
	{
		std::memcpy(out, s_, len_);
		out[len_] = '\0';
	}
	friend bool operator==(const Comm &a, const Comm &b)
	{
		return a.len_ == b.len_ && std::memcmp(a.s_, b.s_, a.len_) == 0;
	}

private:
	uint8_t len_ = 0;
	char s_[kMax];
};

enum class EventType : uint8_t {
	Switch,      // a = prev_pid, b = next_pid, name_a = prev_comm, name_b = next_comm
	Waking,      // a = woken pid, name_a = comm
	WakeupNew,   // a = new task, name_a = comm
	ProcessExit, // a = pid, name_a = comm
	ProcessFree, // a = pid, name_a = comm
	ProcessFork, // a = parent, b = child, name_a = comm, name_b = child_comm
	NewTask,     // a = child, name_a = child comm, arg = clone_flags
	Rename,      // a = pid, name_a = newcomm
	Yield,       // the line's task entered sched_yield
	SliceBegin,  // atrace "B|tgid|name": a = tgid (0 when none); the name's meaning in `mark`
	SliceEnd,    // atrace "E"
	Named,       // any other event; its name's meaning in `mark`
};

// What an event's name means to the daemon, decided by the reader (see
// Markers): names are not carried further.
enum class Mark : uint8_t {
	None,
	Frame,   // a frame marker (a Named event or a SliceBegin)
	Dequeue, // SliceBegin "dequeueBuffer"
	Queue,   // SliceBegin "queueBuffer"
};

struct Event {
	uint64_t ts_ns = 0;
	uint64_t arg = 0;
	uint64_t line = 0;    // where it came from: a 1-based line number
	int32_t cpu = 0;
	pid_t pid = 0;        // the line's task
	pid_t tgid = kNoTgid; // the line's TGID column
	pid_t a = 0, b = 0;
	Comm comm;            // the line's task's name (empty for "<...>")
	Comm name_a, name_b;
	EventType type = EventType::Named;
	Mark mark = Mark::None;
	// Data was lost on this CPU since its previous event: `lost` events
	// ("CPU:N [LOST M EVENTS]"), or every earlier event of the CPU was
	// overwritten ("##### CPU N buffer started ####").
	bool buffer_started = false;
	uint64_t lost = 0;
	// Data was lost on this CPU since its previous event, how much is not
	// known ("CPU:N [LOST EVENTS]": the kernel had no room to store the
	// count; a Perfetto bundle's lost_events flag; a bundle that could not
	// be trusted).
	bool lost_unknown = false;
};

// Calls fn(a, name_a) and fn(b, name_b) for the names an event's payload
// gives the tasks it refers to (a switch and a fork name both tasks, the
// other named events one), `a` and `b` being what the caller holds for
// Event::a and Event::b (the ids, or the tasks they mean).  The header's
// comm, the current task's name, is not among them.
template <class T, class Fn> void for_each_payload_name(const Event &e, T a, T b, Fn &&fn)
{
	switch (e.type) {
	case EventType::Switch:
	case EventType::ProcessFork:
		fn(a, e.name_a);
		fn(b, e.name_b);
		break;
	case EventType::Waking:
	case EventType::WakeupNew:
	case EventType::ProcessExit:
	case EventType::ProcessFree:
	case EventType::NewTask:
	case EventType::Rename:
		fn(a, e.name_a);
		break;
	default:
		break;
	}
}

// Which names are frame markers and buffer-queue slices.
class Markers {
public:
	// An empty frame_event means the defaults: an event named "swap" (what
	// the recorder's uprobe is called) or a slice starting "eglSwapBuffers".
	explicit Markers(std::string frame_event = {})
	    : event_(frame_event.empty() ? "swap" : frame_event), slice_(frame_event.empty() ? "eglSwapBuffers" : frame_event)
	{
	}
	Mark of_event(std::string_view name) const { return name == event_ ? Mark::Frame : Mark::None; }
	Mark of_slice(std::string_view name) const
	{
		if (name.starts_with(slice_))
			return Mark::Frame;
		if (name == "dequeueBuffer")
			return Mark::Dequeue;
		if (name == "queueBuffer")
			return Mark::Queue;
		return Mark::None;
	}

private:
	std::string event_, slice_;
};

// What a recording of a live run (`tavrik live --record`) says about the
// run in its header, so that a replay of it makes the live run's decisions
// (see OnePass in replay.h): the followed process, and how the render
// thread and the frame markers were chosen.
struct LiveFacts {
	pid_t tgid = 0;               // the followed process
	pid_t render_tid = 0;         // 0: the first of its threads to mark a frame
	Comm render_comm;             // empty: any name
	uint64_t frame_period_ns = 0; // non-zero: a marker every period (render_tid set)
};

// What a reader hands on besides events.  Every call comes in file order.
class Consumer {
public:
	virtual ~Consumer() = default;
	virtual void event(const Event &e) = 0;
	// A row of a process dump: thread `tid` belongs to process `tgid`.
	virtual void dump_thread(pid_t tid, pid_t tgid, const Comm &name) = 0;
	// A row of a process table: `pid` leads a process named `name` (a
	// process name, up to kMaxProcessName bytes).
	virtual void dump_process(pid_t pid, std::string_view name) = 0;
	// A live recording's header (before its first event): the run's
	// facts, and each task the run knew at its start, in the order it
	// created them.
	virtual void live_facts(const LiveFacts &) {}
	virtual void live_task(pid_t /*tid*/, pid_t /*tgid*/, const Comm & /*name*/) {}
};

// Process names (a dump's NAME column, a command line) are cut here.
constexpr size_t kMaxProcessName = 255;

} // namespace tavrik::trace

#endif // TAVRIK_TOOLS_TRACE_EVENT_H
