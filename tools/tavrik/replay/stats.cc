// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/replay/stats.h"

#include "tools/tavrik/replay/model.h"
#include "tools/tavrik/trace/perfetto/writer.h"

namespace tavrik::replay {

namespace {

Value none() { return {}; }
Value of_bool(bool b) { return Value{Value::Bool, 0, 0, b}; }
Value of_int(int64_t i) { return Value{Value::Int, i, 0, false}; }
Value of_uint(uint64_t u) { return Value{Value::Uint, 0, u, false}; }

Value null_value() { return Value{Value::Null, 0, 0, false}; }

// "N ONE" or "N MANY"; empty for 0.
std::string count(uint64_t n, std::string_view one, std::string_view many)
{
	if (!n)
		return {};
	return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::string places(size_t n) { return std::to_string(n) + (n == 1 ? " place" : " places"); }

// What went wrong with the input (or a note on it).
std::string problem(const Info &r)
{
	if (r.input_problem.empty())
		return {};
	return r.complete ? "note: " + r.input_problem : r.input_problem;
}

std::string dropped(const Info &r)
{
	if (!(r.outliers + r.too_old))
		return {};
	std::string room;
	if (r.too_old_for_room)
		room = ", " + std::to_string(r.too_old_for_room) + " of them only for want of room in the time order";
	return count(r.outliers + r.too_old, "event", "events") + " dropped for their stamps (" +
	       std::to_string(r.outliers) + " far from their neighbours, " + std::to_string(r.too_old) +
	       " older than events already replayed" + room + ")";
}

std::string lost(const Info &r)
{
	if (r.lost_events)
		return count(r.lost_events, "event was", "events were") + " lost while tracing (" + places(r.losses.size()) +
		       ")";
	if (r.losses.empty())
		return {};
	// A Perfetto bundle says that data was lost, not how much.
	return "events were lost while tracing (" + places(r.losses.size()) + "; how many is not known)";
}

// The figures of a run's input.  A replay that refused its file or a
// command without these counts says nothing of them.
#define READ(expr) [](const Figures &f) { return f.read ? (expr) : none(); }
#define SAY_READ(expr) [](const Figures &f) -> std::string { return f.read ? (expr) : std::string(); }
#define RUN(expr) [](const Figures &f) { return f.replay ? (expr) : none(); }
#define SAY_RUN(expr) [](const Figures &f) -> std::string { return f.replay ? (expr) : std::string(); }
// A count of f.src->field, said "N ONE" or "N MANY".
#define COUNTED(src, field, one, many)                                                                             \
	[](const Figures &f) { return f.src ? of_uint(f.src->field) : none(); },                                       \
		[](const Figures &f) -> std::string { return f.src ? count(f.src->field, one, many) : std::string(); }

const Stat kStats[] = {
	// How the input was read.
	{"cr_only", Severity::Note, kSaid | kNotes, READ(of_bool(f.read->cr_only)),
	 SAY_READ(f.read->cr_only ? "the line ends are CR alone (an old Mac form); read as line ends" : ""), nullptr},
	{"malformed", Severity::Warning, kSaid | kNotes,
	 COUNTED(read, malformed, std::string("malformed ") + f.read->unit + " skipped",
		 std::string("malformed ") + f.read->unit + "s skipped"),
	 [](const Figures &f, std::vector<std::string> &lines) {
		 if (!f.read)
			 return;
		 for (const auto &m : f.read->malformed_first)
			 lines.push_back(std::string(f.read->at) + " " + std::to_string(m.line) + ": " + m.text);
		 if (f.read->malformed > f.read->malformed_first.size())
			 lines.push_back("and " + std::to_string(f.read->malformed - f.read->malformed_first.size()) + " more");
	 }},
	{"thread_names_cut", Severity::Note, kSaid | kNotes,
	 COUNTED(read, names_cut, "thread name longer than 15 bytes was cut", "thread names longer than 15 bytes were cut"),
	 nullptr},
	{"process_names_cut", Severity::Note, kSaid | kNotes,
	 COUNTED(read, process_names_cut,
		 "process name longer than " + std::to_string(trace::kMaxProcessName) + " bytes was cut",
		 "process names longer than " + std::to_string(trace::kMaxProcessName) + " bytes were cut"),
	 nullptr},
	{"dump_bad_rows", Severity::Note, kSaid | kNotes,
	 COUNTED(read, dump_bad_rows, "process dump row could not be read", "process dump rows could not be read"),
	 nullptr},
	{"wakers_unknown", Severity::Warning, kSaid | kNotes,
	 COUNTED(read, wakers_unknown, "compact waking skipped: its CPU's running task (the waker) was not known yet",
		 "compact wakings skipped: their CPU's running task (the waker) was not known yet"),
	 nullptr},
	// A live run's pages.
	{"bad_pages", Severity::Warning, kSaid | kNotes,
	 COUNTED(decode, bad_pages, "page from the kernel could not be read and was skipped",
		 "pages from the kernel could not be read and were skipped"),
	 nullptr},
	{"bad_records", Severity::Warning, kSaid | kNotes,
	 COUNTED(decode, bad_records, "record from the kernel could not be read and was skipped",
		 "records from the kernel could not be read and were skipped"),
	 nullptr},
	// The replay: the JSON header's keys, in its order.
	{"render_tid", Severity::Fact, kHeader, RUN(of_int(f.replay->render_tid)), nullptr, nullptr},
	{"tgid", Severity::Fact, kHeader, RUN(of_int(f.replay->tgid)), nullptr, nullptr},
	{"init_ret", Severity::Fact, kHeader, RUN(of_int(f.replay->init_ret)), nullptr, nullptr},
	{"init_attempts", Severity::Fact, kHeader, RUN(of_uint(f.replay->init_attempts)), nullptr, nullptr},
	{"init_ts_ns", Severity::Fact, kHeader,
	 RUN(f.replay->tracked ? of_uint(f.replay->init_ts_ns) : null_value()), nullptr, nullptr},
	{"threads", Severity::Fact, kHeader, RUN(of_int(f.replay->threads)), nullptr, nullptr},
	{"cpus", Severity::Fact, kHeader, RUN(of_int(f.replay->cpus)), nullptr, nullptr},
	// The text report and the page say these on lines of their own.
	{"complete", Severity::Warning, kHeader | kSaid, RUN(of_bool(f.replay->complete)),
	 SAY_RUN(problem(*f.replay)), nullptr},
	{"dropped_events", Severity::Warning, kHeader | kSaid | kNotes,
	 RUN(of_uint(f.replay->outliers + f.replay->too_old)),
	 SAY_RUN(dropped(*f.replay)),
	 [](const Figures &f, std::vector<std::string> &lines) {
		 if (!f.replay || !f.read)
			 return;
		 for (const auto &d : f.replay->dropped_first)
			 lines.push_back(std::string(f.read->at) + " " + std::to_string(d.line) + ": " + d.why);
	 }},
	{"lost_events", Severity::Warning, kHeader | kSaid, RUN(of_uint(f.replay->lost_events)),
	 SAY_RUN(lost(*f.replay)), nullptr},
	{"skipped_events", Severity::Warning, kSaid | kNotes,
	 COUNTED(replay, skipped, "event named a task that no longer existed and was skipped",
		 "events named a task that no longer existed and were skipped"),
	 nullptr},
	// The caps of the replay's own tables.
	{"process_names_dropped", Severity::Note, kSaid | kNotes,
	 COUNTED(replay, process_names_dropped,
		 "process name of the dump was not kept: it names more than " + std::to_string(kMaxTasks) + " processes",
		 "process names of the dump were not kept: it names more than " + std::to_string(kMaxTasks) + " processes"),
	 nullptr},
	{"slices_too_deep", Severity::Warning, kSaid | kNotes, RUN(of_uint(f.replay->slices_too_deep)),
	 SAY_RUN(f.replay->slices_too_deep
			 ? count(f.replay->slices_too_deep, "slice", "slices") +
				   " of the render thread began nested deeper than 256 and were not followed (" +
				   std::to_string(f.replay->slice_marks_too_deep) + " of them dequeueBuffer or queueBuffer)"
			 : std::string()),
	 nullptr},
	// A conversion's.
	{"yields_as_instants", Severity::Note, kSaid,
	 COUNTED(convert, yields,
		 "sched_yield entry has no event of its own in a Perfetto trace: written as an atrace instant, it does "
		 "not replay as a yield",
		 "sched_yield entries have no event of their own in a Perfetto trace: written as atrace instants, they "
		 "do not replay as yields"),
	 nullptr},
	{"lost_uncounted", Severity::Note, kSaid,
	 [](const Figures &f) { return f.convert ? of_uint(f.convert->lost_counted + f.convert->overwritten) : none(); },
	 [](const Figures &f) -> std::string {
		 if (!f.convert || !(f.convert->lost_counted + f.convert->overwritten))
			 return {};
		 return "the trace counts " + std::to_string(f.convert->lost_counted) + " lost and " +
			std::to_string(f.convert->overwritten) +
			" overwritten events; a Perfetto bundle says only that data was lost";
	 },
	 nullptr},
};

#undef READ
#undef SAY_READ
#undef RUN
#undef SAY_RUN
#undef COUNTED

} // namespace

const char *severity_name(Severity s)
{
	switch (s) {
	case Severity::Fact:
		return "fact";
	case Severity::Note:
		return "note";
	case Severity::Warning:
		return "warning";
	}
	return "?";
}

std::span<const Stat> stats() { return kStats; }

std::vector<Said> said(const Figures &f, unsigned shown)
{
	std::vector<Said> v;
	for (const Stat &s : kStats) {
		if (!(s.shown & shown) || !s.say)
			continue;
		std::string text = s.say(f);
		if (!text.empty())
			v.push_back({&s, std::move(text)});
	}
	return v;
}

} // namespace tavrik::replay
