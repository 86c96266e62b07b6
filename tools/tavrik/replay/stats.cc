// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/replay/stats.h"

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

// The figures of a run's input.  A replay that refused its file or a
// command without these counts says nothing of them.
#define READ(expr) [](const Figures &f) { return f.read ? (expr) : none(); }
#define SAY_READ(expr) [](const Figures &f) -> std::string { return f.read ? (expr) : std::string(); }
#define RUN(expr) [](const Figures &f) { return f.replay ? (expr) : none(); }
#define SAY_RUN(expr) [](const Figures &f) -> std::string { return f.replay ? (expr) : std::string(); }
#define DECODE(field, one, many)                                                                                            \
	[](const Figures &f) { return f.decode ? of_uint(f.decode->field) : none(); },                                 \
		[](const Figures &f) -> std::string { return f.decode ? count(f.decode->field, one, many) : ""; }

const Stat kStats[] = {
	// How the input was read.
	{"cr_only", Severity::Note, kSaid | kNotes, READ(of_bool(f.read->cr_only)),
	 SAY_READ(f.read->cr_only ? "the line ends are CR alone (an old Mac form); read as line ends" : ""), nullptr},
	{"malformed", Severity::Warning, kSaid | kNotes, READ(of_uint(f.read->malformed)),
	 SAY_READ(count(f.read->malformed, std::string("malformed ") + f.read->unit + " skipped",
			std::string("malformed ") + f.read->unit + "s skipped")),
	 [](const Figures &f, std::vector<std::string> &lines) {
		 if (!f.read)
			 return;
		 for (const auto &m : f.read->malformed_first)
			 lines.push_back(std::string(f.read->at) + " " + std::to_string(m.line) + ": " + m.text);
		 if (f.read->malformed > f.read->malformed_first.size())
			 lines.push_back("and " + std::to_string(f.read->malformed - f.read->malformed_first.size()) + " more");
	 }},
	{"thread_names_cut", Severity::Note, kSaid | kNotes, READ(of_uint(f.read->names_cut)),
	 SAY_READ(count(f.read->names_cut, "thread name longer than 15 bytes was cut",
			"thread names longer than 15 bytes were cut")),
	 nullptr},
	{"process_names_cut", Severity::Note, kSaid | kNotes, READ(of_uint(f.read->process_names_cut)),
	 SAY_READ(count(f.read->process_names_cut,
			"process name longer than " + std::to_string(trace::kMaxProcessName) + " bytes was cut",
			"process names longer than " + std::to_string(trace::kMaxProcessName) + " bytes were cut")),
	 nullptr},
	{"dump_bad_rows", Severity::Note, kSaid | kNotes, READ(of_uint(f.read->dump_bad_rows)),
	 SAY_READ(count(f.read->dump_bad_rows, "process dump row could not be read",
			"process dump rows could not be read")),
	 nullptr},
	{"wakers_unknown", Severity::Warning, kSaid | kNotes, READ(of_uint(f.read->wakers_unknown)),
	 SAY_READ(count(f.read->wakers_unknown,
			"compact waking skipped: its CPU's running task (the waker) was not known yet",
			"compact wakings skipped: their CPU's running task (the waker) was not known yet")),
	 nullptr},
	// A live run's pages.
	{"bad_pages", Severity::Warning, kSaid | kNotes,
	 DECODE(bad_pages, "page from the kernel could not be read and was skipped",
		"pages from the kernel could not be read and were skipped"),
	 nullptr},
	{"bad_records", Severity::Warning, kSaid | kNotes,
	 DECODE(bad_records, "record from the kernel could not be read and was skipped",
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
	 SAY_RUN(f.replay->input_problem.empty() ? std::string()
		 : f.replay->complete		 ? "note: " + f.replay->input_problem
						 : f.replay->input_problem),
	 nullptr},
	{"dropped_events", Severity::Warning, kHeader | kSaid | kNotes,
	 RUN(of_uint(f.replay->outliers + f.replay->too_old)),
	 SAY_RUN(count(f.replay->outliers + f.replay->too_old, "event", "events") +
		 (f.replay->outliers + f.replay->too_old
			  ? " dropped for their stamps (" + std::to_string(f.replay->outliers) +
				    " far from their neighbours, " + std::to_string(f.replay->too_old) +
				    " older than events already replayed)"
			  : "")),
	 [](const Figures &f, std::vector<std::string> &lines) {
		 if (!f.replay || !f.read)
			 return;
		 for (const auto &d : f.replay->dropped_first)
			 lines.push_back(std::string(f.read->at) + " " + std::to_string(d.line) + ": " + d.why);
	 }},
	{"lost_events", Severity::Warning, kHeader | kSaid, RUN(of_uint(f.replay->lost_events)),
	 SAY_RUN(f.replay->lost_events ? count(f.replay->lost_events, "event was", "events were") +
						 " lost while tracing (" + places(f.replay->losses.size()) + ")"
		 : f.replay->losses.empty() // a Perfetto bundle says that data was lost, not how much
			 ? std::string()
			 : "events were lost while tracing (" + places(f.replay->losses.size()) +
				   "; how many is not known)"),
	 nullptr},
	{"skipped_events", Severity::Warning, kSaid | kNotes, RUN(of_uint(f.replay->skipped)),
	 SAY_RUN(count(f.replay->skipped, "event named a task that no longer existed and was skipped",
		       "events named a task that no longer existed and were skipped")),
	 nullptr},
	// A conversion's.
	{"yields_as_instants", Severity::Note, kSaid,
	 [](const Figures &f) { return f.convert ? of_uint(f.convert->yields) : none(); },
	 [](const Figures &f) -> std::string {
		 return f.convert ? count(f.convert->yields,
					  "sched_yield entry has no event of its own in a Perfetto trace: written as an "
					  "atrace instant, it does not replay as a yield",
					  "sched_yield entries have no event of their own in a Perfetto trace: written as "
					  "atrace instants, they do not replay as yields")
				  : "";
	 },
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
#undef DECODE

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
