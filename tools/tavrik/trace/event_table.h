// SPDX-License-Identifier: GPL-2.0
//
// The event table: one row for each kind of Event, saying what the event is
// in every format the tool reads or writes and what the replay makes of it.
// A row gives the event's tracefs system and name, its Perfetto FtraceEvent
// field, whether a live run enables it, the roles of its ids in the task
// model, and its fields in the kernel's order: each field's name (the key
// of tracefs text and the field of the kernel's own format, which are the
// same), where its value goes on an Event, its kind, and its field number
// in the event's Perfetto message.
//
// Every format goes through the rows and nothing else knows the events:
//  - the text reader finds a line's row by its event name and decodes each
//    key=value by its field's kind (text/reader.cc); a live recording
//    writes each back so (text/writer.cc);
//  - a live run enables the rows it follows and finds each field in the
//    kernel's format by its name (live/decode.cc);
//  - the Perfetto reader finds a row by the event's message field and each
//    value by its number (perfetto/reader.cc); the converter writes them so
//    (perfetto/writer.cc);
//  - both passes of the replay work out the tasks an event refers to from
//    its roles (replay/model.h), and the names it gives from its flags.
// A new field is one line in its event's list below (and a Slot on Event
// for a new kind of value); the formats' decoders change only for a new
// Kind.
#ifndef TAVRIK_TOOLS_TRACE_EVENT_TABLE_H
#define TAVRIK_TOOLS_TRACE_EVENT_TABLE_H

#include <cstdint>
#include <span>
#include <string_view>

#include "tools/tavrik/trace/event.h"

namespace tavrik::trace {

// What a field holds, which says how each format spells it.
enum class Kind : uint8_t {
	Id,    // a task id (text: decimal), at most kMaxPid
	Name,  // a task name (text: up to the next key), cut to Comm::kMax bytes
	Int,   // a small signed number: prio, target_cpu, oom_score_adj (int16)
	Hex,   // clone_flags (text: hexadecimal), 64 bits
	State, // prev_state (text: kStateLetters and '+'), 16 bits
};

// Whether v fits a field of kind k; a value that does not is not the
// kernel's (an Id: a malformed event; a number the replay does not read:
// not given).
constexpr bool fits(Kind k, int64_t v)
{
	switch (k) {
	case Kind::Id: return v >= 0 && v <= kMaxPid;
	case Kind::Int: return v >= INT16_MIN && v <= INT16_MAX;
	case Kind::State: return v >= 0 && v <= UINT16_MAX;
	default: return true;
	}
}

// What a format does without a field.
enum class Use : uint8_t {
	Given,    // carried where the source gives it (Event::has), written back only then
	Kept,     // always written back (empty or 0 when absent); a live run needs it in the kernel's format
	Required, // kept, and an event without it (or with a value that does not fit) cannot be trusted
};

struct FieldDef {
	std::string_view key; // the kernel's name: the text key, the field of the kernel's format
	Slot slot;            // where the value goes (None: a known key no Event keeps)
	Kind kind;
	Use use;
	uint32_t perfetto = 0;    // its number in the event's Perfetto message; 0: not there
	bool after_arrow = false; // text: " ==> " before it (sched_switch's next task)
};

// How a format meets the event.
enum class Form : uint8_t {
	Fields, // a tracefs event read by its fields
	Atrace, // the text of a print event (atrace.h)
	Other,  // any other event, known by its name alone
};

// What the task model makes of an id of the event.
enum class Role : uint8_t {
	None,     // not an id the replay reads
	Mentions, // a task that exists (or comes into being at its first mention)
	Creates,  // task_newtask's new task (its clone flags in Event::arg)
	Forks,    // sched_process_fork's child: created here unless task_newtask created it
};

// Whether a live run follows the event.
enum class Live : uint8_t {
	Off,
	Optional, // when the kernel has it
	Required, // a kernel without it cannot be followed
};

struct EventDef {
	EventType type;
	Form form;
	std::string_view system, name; // tracefs's ("sched", "sched_switch")
	std::string_view alias;        // another name text gives it ("sys_sched_yield()": a system call as tracefs prints it)
	uint32_t perfetto;             // its message's field in a Perfetto FtraceEvent; 0: none
	Live live;
	Role a, b;             // the roles of Event::a and Event::b
	bool names_a, names_b; // name_a (name_b) is the name task a (b) bears from the event on
	// The event is a frame marker when its name is (Markers::of_event), as
	// any other named event is.  With no role either, a row that fails to
	// decode is that named event: a field the replay does not read makes
	// no line malformed.
	bool by_name;
	std::span<const FieldDef> fields;
};

namespace rows {

inline constexpr FieldDef kSwitch[] = {
	{"prev_comm", Slot::NameA, Kind::Name, Use::Kept, 1},
	{"prev_pid", Slot::A, Kind::Id, Use::Required, 2},
	{"prev_prio", Slot::Prio, Kind::Int, Use::Given, 3},
	{"prev_state", Slot::PrevState, Kind::State, Use::Given, 4},
	{"next_comm", Slot::NameB, Kind::Name, Use::Kept, 5, true},
	{"next_pid", Slot::B, Kind::Id, Use::Required, 6},
	{"next_prio", Slot::NextPrio, Kind::Int, Use::Given, 7},
};
// sched_waking, sched_wakeup and sched_wakeup_new.
inline constexpr FieldDef kWake[] = {
	{"comm", Slot::NameA, Kind::Name, Use::Kept, 1},
	{"pid", Slot::A, Kind::Id, Use::Required, 2},
	{"prio", Slot::Prio, Kind::Int, Use::Given, 3},
	{"target_cpu", Slot::TargetCpu, Kind::Int, Use::Given, 5},
};
// sched_process_exit: Perfetto's message has the tgid at 3 (no tracefs
// field of 6.1), its prio at 4.
inline constexpr FieldDef kExit[] = {
	{"comm", Slot::NameA, Kind::Name, Use::Kept, 1},
	{"pid", Slot::A, Kind::Id, Use::Required, 2},
	{"prio", Slot::Prio, Kind::Int, Use::Given, 4},
};
// sched_process_free: the same fields, its prio at 3 in Perfetto's
// message.  (tavrik convert 0.1 wrote it at 4, as an exit's: such a field
// is one this row does not know, skipped, so the free's prio is not given;
// the replay does not read it.)
inline constexpr FieldDef kFree[] = {
	{"comm", Slot::NameA, Kind::Name, Use::Kept, 1},
	{"pid", Slot::A, Kind::Id, Use::Required, 2},
	{"prio", Slot::Prio, Kind::Int, Use::Given, 3},
};
inline constexpr FieldDef kFork[] = {
	{"comm", Slot::NameA, Kind::Name, Use::Kept, 1},
	{"pid", Slot::A, Kind::Id, Use::Required, 2},
	{"child_comm", Slot::NameB, Kind::Name, Use::Kept, 3},
	{"child_pid", Slot::B, Kind::Id, Use::Required, 4},
};
inline constexpr FieldDef kNewTask[] = {
	{"pid", Slot::A, Kind::Id, Use::Required, 1},
	{"comm", Slot::NameA, Kind::Name, Use::Kept, 2},
	{"clone_flags", Slot::Arg, Kind::Hex, Use::Required, 3},
	{"oom_score_adj", Slot::OomScoreAdj, Kind::Int, Use::Given, 4},
};
inline constexpr FieldDef kRename[] = {
	{"pid", Slot::A, Kind::Id, Use::Required, 1},
	{"oldcomm", Slot::NameB, Kind::Name, Use::Given, 2},
	{"newcomm", Slot::NameA, Kind::Name, Use::Required, 3},
	{"oom_score_adj", Slot::None, Kind::Int, Use::Given},
};

using enum EventType;
using enum Form;
using enum Live;
using enum Role;

// In EventType's order.
inline constexpr EventDef kAll[] = {
	// type, form, system, name, alias, perfetto, live, a, b, names_a, names_b, by_name, fields
	{Switch, Fields, "sched", "sched_switch", {}, 4, Required, Mentions, Mentions, true, true, false, kSwitch},
	{Waking, Fields, "sched", "sched_waking", {}, 20, Required, Mentions, None, true, false, false, kWake},
	// The replay takes a wake-up from sched_waking, on the waker's CPU: a
	// sched_wakeup may be emitted on the target CPU, where the running
	// task is not the waker.  It is carried, not used.
	{Wakeup, Fields, "sched", "sched_wakeup", {}, 17, Off, None, None, false, false, true, kWake},
	{WakeupNew, Fields, "sched", "sched_wakeup_new", {}, 114, Required, Mentions, None, true, false, false, kWake},
	{ProcessExit, Fields, "sched", "sched_process_exit", {}, 238, Required, Mentions, None, true, false, false, kExit},
	{ProcessFree, Fields, "sched", "sched_process_free", {}, 240, Required, Mentions, None, true, false, false, kFree},
	{ProcessFork, Fields, "sched", "sched_process_fork", {}, 239, Off, Mentions, Forks, true, true, false, kFork},
	{NewTask, Fields, "task", "task_newtask", {}, 235, Required, Creates, None, true, false, false, kNewTask},
	{Rename, Fields, "task", "task_rename", {}, 236, Required, Mentions, None, true, false, false, kRename},
	// No Perfetto message: the converter writes an instant of its name.
	{Yield, Fields, "syscalls", "sys_enter_sched_yield", "sys_sched_yield", 0, Optional, None, None, false, false, false, {}},
	{SliceBegin, Atrace, "ftrace", "print", {}, 0, Off, None, None, false, false, false, {}},
	{SliceEnd, Atrace, "ftrace", "print", {}, 0, Off, None, None, false, false, false, {}},
	{Named, Other, {}, {}, {}, 0, Off, None, None, false, false, true, {}},
};

} // namespace rows

inline constexpr std::span<const EventDef> kEvents = rows::kAll;

// The most fields a row has.
constexpr int kMaxFields = 7;

// One row for each EventType, in its order, and no key twice in a row (the
// text reader's field splitter relies on it).
constexpr bool table_in_order()
{
	for (size_t i = 0; i < std::size(kEvents); i++) {
		const std::span<const FieldDef> f = kEvents[i].fields;
		if (static_cast<size_t>(kEvents[i].type) != i || f.size() > kMaxFields)
			return false;
		for (size_t j = 0; j < f.size(); j++)
			for (size_t k = 0; k < j; k++)
				if (f[j].key == f[k].key)
					return false;
	}
	return static_cast<size_t>(EventType::Named) + 1 == std::size(kEvents);
}
static_assert(table_in_order(), "kEvents has one row for each EventType, in its order, each key once");

constexpr const EventDef &event_def(EventType t) { return kEvents[static_cast<size_t>(t)]; }

// Whether a failed decode of the row leaves the named event it also is
// (EventDef::by_name).
constexpr bool decodes_leniently(const EventDef &d) { return d.by_name && d.a == Role::None && d.b == Role::None; }

// Calls fn(a, name_a) and fn(b, name_b) for the names an event gives the
// tasks it refers to (a switch and a fork name both tasks, the other
// scheduler events one), `a` and `b` being what the caller holds for
// Event::a and Event::b (the ids, or the tasks they mean).  The header's
// comm, the current task's name, is not among them.
template <class T, class Fn> void for_each_payload_name(const Event &e, T a, T b, Fn &&fn)
{
	const EventDef &d = event_def(e.type);
	if (d.names_a)
		fn(a, e.name_a);
	if (d.names_b)
		fn(b, e.name_b);
}

// Whether the event marks a frame: a reader marked it (by its name, or an
// atrace slice's) and its kind is one that marks frames.
inline bool frame_marker(const Event &e)
{
	return e.mark == Mark::Frame && (event_def(e.type).by_name || e.type == EventType::SliceBegin);
}

} // namespace tavrik::trace

#endif // TAVRIK_TOOLS_TRACE_EVENT_TABLE_H
