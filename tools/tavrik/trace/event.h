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
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstddef>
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
	// The same from a name with 16 bytes readable from its start (the
	// rest of the line it is in), none of them past `readable_end`: made in
	// a register and stored whole, so that a consumer copying the event at
	// once does not wait on a byte-wise copy.  *cut as above.
	static Comm of_readable(std::string_view s, const char *readable_end, bool *cut)
	{
		*cut = s.size() > kMax;
#if defined(__SSE2__)
		if (readable_end - s.data() >= 16) {
			static_assert(sizeof(Comm) == 16 && offsetof(Comm, s_) == 1, "len_, then s_, fill 16 bytes");
			const int n = static_cast<int>(s.size() < kMax ? s.size() : kMax);
			const __m128i index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
			__m128i v = _mm_slli_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s.data())), 1);
			v = _mm_and_si128(v, _mm_cmplt_epi8(index, _mm_set1_epi8(static_cast<char>(n + 1))));
			v = _mm_or_si128(v, _mm_cvtsi32_si128(n)); // byte 0, the length
			Comm c;
			std::memcpy(static_cast<void *>(&c), &v, sizeof(c));
			return c;
		}
#else
		(void)readable_end;
#endif
		return Comm(s);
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

// The kinds of event a reader hands on.  What each is in every format
// (its name, fields, how the task model reads its ids) is its row of the
// event table (event_table.h), in this order.
enum class EventType : uint8_t {
	Switch,      // sched_switch: a = prev_pid, b = next_pid
	Waking,      // sched_waking: a = woken pid
	Wakeup,      // sched_wakeup: a = woken pid (the replay does not use it)
	WakeupNew,   // sched_wakeup_new: a = new task
	ProcessExit, // sched_process_exit: a = pid
	ProcessFree, // sched_process_free: a = pid
	ProcessFork, // sched_process_fork: a = parent, b = child
	NewTask,     // task_newtask: a = child, arg = clone_flags
	Rename,      // task_rename: a = pid, name_a = newcomm, name_b = oldcomm
	Yield,       // the line's task entered sched_yield
	SliceBegin,  // atrace "B|tgid|name": a = tgid (0 when none); the name's meaning in `mark`
	SliceEnd,    // atrace "E"
	Named,       // any other event; its name's meaning in `mark`
};

// What an event's name means to the daemon, decided by the reader (see
// Markers): names are not carried further.
enum class Mark : uint8_t {
	None,
	Frame,   // a frame marker (a Named event, a SliceBegin, or a sched_wakeup by its name)
	Dequeue, // SliceBegin "dequeueBuffer"
	Queue,   // SliceBegin "queueBuffer"
	Vsync,   // a tick of a display's vsync counter (an atrace "C|tgid|NAME|value"; which one in `arg`: VsyncCounter)
};

// The vsync counters a trace may tick (atrace counters that toggle at every
// refresh while they are on), in the order a frame budget prefers them:
// the display's own, then the software vsyncs that follow it (the apps',
// then the compositor's, which ticks only when it has work).
enum class VsyncCounter : uint8_t {
	None,
	Hardware,   // "HW_VSYNC_<display>"
	App,        // "VSYNC-app"
	Compositor, // "VSYNC-sf"
};
// Which vsync counter an atrace counter's name is.
VsyncCounter vsync_counter(std::string_view name);

// Where an Event keeps each value an event carries (the event table says
// which field of which event goes where), and its bit in Event::given.
enum class Slot : uint8_t {
	None, // a field no Event keeps
	A,
	B,
	NameA,
	NameB,
	Arg,
	Prio,
	NextPrio,
	PrevState,
	TargetCpu,
	OomScoreAdj,
	Context, // the interrupt context: the event's, not its payload's
};
constexpr uint16_t bit(Slot s) { return static_cast<uint16_t>(1u << static_cast<unsigned>(s)); }

// A switch's prev_state as the kernel keeps it (6.1): a bit for each
// letter of kStateLetters from bit 0, and kStatePreempted for the '+' of a
// task preempted while runnable.  0 is "R", runnable.
constexpr std::string_view kStateLetters = "SDTtXZPI";
constexpr uint16_t kStatePreempted = 0x100;

// The interrupt context bits of the kernel's common_flags (TRACE_FLAG_*):
// where an event was emitted.  0 is a task's own context.
constexpr uint8_t kInHardirq = 0x08, kInSoftirq = 0x10, kInNmi = 0x40;
constexpr uint8_t kContextBits = kInHardirq | kInSoftirq | kInNmi;

struct Event {
	uint64_t ts_ns = 0;
	uint64_t arg = 0;     // task_newtask's clone_flags; a Vsync mark's VsyncCounter
	uint64_t line = 0;    // where it came from: a 1-based line number
	// Data was lost on this CPU since its previous event: `lost` events
	// ("CPU:N [LOST M EVENTS]"), or every earlier event of the CPU was
	// overwritten ("##### CPU N buffer started ####", buffer_started).
	uint64_t lost = 0;
	int32_t cpu = 0;
	pid_t pid = 0;        // the line's task
	pid_t tgid = kNoTgid; // the line's TGID column
	pid_t a = 0, b = 0;
	Comm comm;            // the line's task's name (empty for "<...>")
	Comm name_a, name_b;
	// What the scheduler says beyond ids and names, for the events whose
	// row has them, where the source gave them (has()) to a consumer that
	// reads them (Consumer::Reads); the replay does not read them.
	int16_t prio = 0;          // a switch's prev_prio; a waking's, an exit's or a free's prio
	int16_t next_prio = 0;     // a switch's next_prio
	int16_t target_cpu = 0;    // the CPU a waking puts its task on
	int16_t oom_score_adj = 0; // task_newtask's
	uint16_t prev_state = 0;   // a switch's prev_state (kStateLetters)
	uint16_t given = 0;        // bit(slot) for each value the source gave
	uint8_t context = 0;       // where it was emitted: kInHardirq, kInSoftirq, kInNmi
	EventType type = EventType::Named;
	Mark mark = Mark::None;
	bool buffer_started = false;
	// Data was lost on this CPU since its previous event, how much is not
	// known ("CPU:N [LOST EVENTS]": the kernel had no room to store the
	// count; a Perfetto bundle's lost_events flag; a bundle that could not
	// be trusted).
	bool lost_unknown = false;

	bool has(Slot s) const { return given & bit(s); }
	// The number kept in a slot of numbers (ids, clone flags, prios,
	// state, target CPU): what the formats' decoders and writers move.
	int64_t value(Slot s) const
	{
		switch (s) {
		case Slot::A: return a;
		case Slot::B: return b;
		case Slot::Arg: return static_cast<int64_t>(arg);
		case Slot::Prio: return prio;
		case Slot::NextPrio: return next_prio;
		case Slot::PrevState: return prev_state;
		case Slot::TargetCpu: return target_cpu;
		case Slot::OomScoreAdj: return oom_score_adj;
		default: return 0;
		}
	}
	// Sets a slot of numbers to v, which its field's kind has checked to
	// fit (fits() in event_table.h), and marks it given.
	void set_value(Slot s, int64_t v)
	{
		switch (s) {
		case Slot::A: a = static_cast<pid_t>(v); break;
		case Slot::B: b = static_cast<pid_t>(v); break;
		case Slot::Arg: arg = static_cast<uint64_t>(v); break;
		case Slot::Prio: prio = static_cast<int16_t>(v); break;
		case Slot::NextPrio: next_prio = static_cast<int16_t>(v); break;
		case Slot::PrevState: prev_state = static_cast<uint16_t>(v); break;
		case Slot::TargetCpu: target_cpu = static_cast<int16_t>(v); break;
		case Slot::OomScoreAdj: oom_score_adj = static_cast<int16_t>(v); break;
		default: return;
		}
		given |= bit(s);
	}
	Comm &name(Slot s) { return s == Slot::NameB ? name_b : name_a; }
	const Comm &name(Slot s) const { return s == Slot::NameB ? name_b : name_a; }
	void set_context(unsigned flags)
	{
		context = static_cast<uint8_t>(flags & kContextBits);
		given |= bit(Slot::Context);
	}
};
// Buffered by the time order: a fixed size of a few cache lines.
static_assert(sizeof(Event) <= 120);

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
	// The names that mark frames: an event's, and the start of a slice's.
	std::string_view event_name() const { return event_; }
	std::string_view slice_name() const { return slice_; }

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

// The words of an event's file that no fixed-size Event holds, for a
// consumer that writes events back out (the converter).  Valid during the
// call only: a stage that keeps events (the time order) keeps the Event.
struct EventText {
	std::string_view name;  // the event's own name ("sched_switch", "swap"); empty when the file names none
	std::string_view print; // a print event's text (atrace's or any other)
	bool is_print = false;
};

// What a reader hands on besides events.  Every call comes in file order.
class Consumer {
public:
	Consumer() = default;
	virtual ~Consumer() = default;
	virtual void event(const Event &e) = 0;
	// Instead of event(), for a consumer that reads its events' text.
	virtual void event_with_text(const Event &e, const EventText &) { event(e); }
	bool reads_text() const { return reads_.text; }
	bool reads_carried() const { return reads_.carried; }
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

protected:
	// What a consumer reads beyond what the replay reads, so that readers
	// spend nothing on it for the others: each event's text (handed to
	// event_with_text()), and the values an Event carries that the replay
	// does not read (a row's fields of Use::Given, and the interrupt
	// context).  The readers decode those only for a consumer that reads
	// them: they cost a tenth of the text reader's decoding.  (The live
	// decoder, which hands on no Consumer, always gives them.)
	struct Reads {
		bool text = false, carried = false;
	};
	explicit Consumer(Reads r) : reads_(r) {}

private:
	Reads reads_;
};

// Process names (a dump's NAME column, a command line) are cut here.
constexpr size_t kMaxProcessName = 255;

} // namespace tavrik::trace

#endif // TAVRIK_TOOLS_TRACE_EVENT_H
