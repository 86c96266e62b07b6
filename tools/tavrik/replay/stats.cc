// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/replay/stats.h"

#include <algorithm>
#include <cstdio>

#include "tools/tavrik/replay/explain.h"
#include "tools/tavrik/replay/model.h"
#include "tools/tavrik/trace/perfetto/writer.h"

namespace tavrik::replay {

namespace {

// Holds one table of the figures a run can report and the functions that put them into words. Each
// row of kStats pairs a typed value with an optional sentence and optional further lines, all
// taken from the same Figures, whose read, decode, replay and convert pointers may be null when a
// command has no such counts. A null source gives none() and an empty sentence. said() walks the
// table in order, takes the rows whose flags match what the caller asks for and drops empty
// sentences, so a count of zero stays silent.
Value none() { return {}; }
Value of_bool(bool b) { return Value{Value::Bool, 0, 0, b}; }
Value of_int(int64_t i) { return Value{Value::Int, i, 0, false}; }
Value of_uint(uint64_t u) { return Value{Value::Uint, 0, u, false}; }

// Differs from none(), which a row gives when the run does not have the figure: here the figure
// belongs to the run but has no value, as init_ts_ns when the replay never got to track.
Value null_value() { return Value{Value::Null, 0, 0, false}; }

// "N ONE" or "N MANY"; empty for 0.
std::string count(uint64_t n, std::string_view one, std::string_view many)
{
	// The empty string for 0 is what keeps a plain counted row silent. A caller that puts more
	// text around the result has to test the count itself, or that text would be left standing
	// without its number.
	if (!n)
		return {};
	return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// Unlike count(), this words zero as well: 0 gives "0 places", 1 gives "1 place".
std::string places(size_t n) { return std::to_string(n) + (n == 1 ? " place" : " places"); }

// What went wrong with the input (or a note on it).
std::string problem(const Info &r)
{
	if (r.input_problem.empty())
		return {};
	// The same text serves both cases: with `complete` set it is marked as a note, otherwise it
	// stands bare. The row's severity is Warning either way.
	return r.complete ? "note: " + r.input_problem : r.input_problem;
}

std::string dropped(const Info &r)
{
	if (!(r.outliers + r.too_old))
		return {};
	std::string room;
	// This number is a share of too_old, so it is not added to the total. With 2 outliers and 3
	// too old, 1 of those for want of room, the sentence opens with 5 events and names 2, 3 and 1
	// inside the brackets.
	if (r.too_old_for_room)
		room = ", " + std::to_string(r.too_old_for_room) + " of them only for want of room in the time order";
	return count(r.outliers + r.too_old, "event", "events") + " dropped for their stamps (" +
	       std::to_string(r.outliers) + " far from their neighbours, " + std::to_string(r.too_old) +
	       " older than events already replayed" + room + ")";
}

std::string lost(const Info &r)
{
	// The total and the list of places come from different sources and need not agree:
	// take_time_order() adds to the total the events a header says were written but not kept,
	// without adding a place.
	if (r.lost_events)
		return count(r.lost_events, "event was", "events were") + " lost while tracing (" + places(r.losses.size()) +
		       ")";
	if (r.losses.empty())
		return {};
	// Losses the trace marks but does not count.
	return "events were lost while tracing (" + places(r.losses.size()) + "; how many is not known)";
}

// A place in the trace, on the time base the reports use.
std::string seconds(const Info &r, uint64_t ns)
{
	char b[40];
	// The smaller of the two is subtracted because the difference is unsigned: a stamp before the
	// origin would wrap to a huge number, and instead reads t=0.000000. A stamp 2500000 ns after
	// the origin reads t=0.002500.
	snprintf(b, sizeof(b), "t=%.6f s", static_cast<double>(ns - std::min(ns, r.origin_ns())) / 1e9);
	return b;
}

// "CPU 3", "CPUs 1 and 3", "CPUs 1, 2 and 3".
std::string cpus(const std::vector<int> &v)
{
	// An empty list would leave a bare "CPUs ", so callers pass only lists they have found to be
	// non-empty.
	std::string s = v.size() == 1 ? "CPU " : "CPUs ";
	for (size_t i = 0; i < v.size(); i++)
		s += (i == 0 ? "" : i + 1 == v.size() ? " and " : ", ") + std::to_string(v[i]);
	return s;
}

std::string complete_from(const Info &r)
{
	// Zero means there is no such moment to report. The complete_from row makes the same test for
	// its value, so the value and the sentence are present or absent together.
	const uint64_t t = r.complete_from_ns();
	if (!t)
		return {};
	// Each CPU whose data starts late, where (the earliest, when a CPU
	// has several), by CPU.
	std::vector<std::pair<int, uint64_t>> late;
	for (const trace::Loss &l : r.losses) {
		// Only losses flagged as a start matter here; to_ns, where such a loss ends, is taken as
		// the point from which that CPU has data.
		if (!l.start)
			continue;
		// Keeps one entry per CPU. If CPU 2 has start losses ending at 300 and at 200, the second
		// finds the first's entry and lowers it to 200.
		auto it = std::find_if(late.begin(), late.end(), [&](const auto &x) { return x.first == l.cpu; });
		if (it == late.end())
			late.push_back({l.cpu, l.to_ns});
		else
			it->second = std::min(it->second, l.to_ns);
	}
	// Pairs sort by CPU first, and since each CPU has one entry, the time never decides the order.
	std::sort(late.begin(), late.end());
	constexpr size_t kNamed = 8;
	std::string s = "the trace is whole from " + seconds(r, t) + " on: ";
	// The first CPU gets the full wording and the later ones a short form that leans on it: "CPU
	// 1's data starts late, at ...; CPU 3's at ...".
	for (size_t i = 0; i < late.size() && i < kNamed; i++)
		s += (i ? "; CPU " : "CPU ") + std::to_string(late[i].first) + (i ? "'s at " : "'s data starts late, at ") +
		     seconds(r, late[i].second);
	// Keeps the sentence bounded on machines with many CPUs: with 10 late ones, 8 are named and
	// the text closes with "; and 2 more CPUs'".
	if (late.size() > kNamed)
		s += "; and " + std::to_string(late.size() - kNamed) + " more CPUs'";
	return s;
}

std::string unplaced(const Info &r)
{
	if (r.lost_unplaced.empty())
		return {};
	std::string s = "ftrace_stats counts ";
	for (size_t i = 0; i < r.lost_unplaced.size(); i++) {
		const auto &c = r.lost_unplaced[i];
		// The word "event" or "events" follows the first number only and agrees with it. Counts of
		// 5 on CPU 1 and 2 on CPU 3 give "5 events lost on CPU 1 and 2 lost on CPU 3".
		s += (i == 0 ? "" : i + 1 == r.lost_unplaced.size() ? " and " : ", ") + std::to_string(c.events) +
		     (i == 0 ? (c.events == 1 ? " event" : " events") : std::string()) + " lost on CPU " + std::to_string(c.cpu);
	}
	return s + " during the trace, which no one place above holds";
}

std::string one_phase(const trace::ReadStats &s)
{
	// What was lost during the trace is the difference between a CPU's counter at the end and at
	// the start, so one reading alone cannot give it. Either list may be empty; when both have
	// CPUs, the second clause is joined with "; of " and shares the first one's opening.
	std::string out;
	if (!s.stats_end_only.empty())
		out = "ftrace_stats gives the counters of " + cpus(s.stats_end_only) + " at the trace's end only";
	if (!s.stats_start_only.empty())
		out += (out.empty() ? "ftrace_stats gives the counters of " : "; of ") + cpus(s.stats_start_only) +
		       " at its start only";
	if (out.empty())
		return {};
	// The pronoun goes by both lists together: one CPU in each makes two, hence "they".
	return out + ": how many events " + (s.stats_end_only.size() + s.stats_start_only.size() == 1 ? "it" : "they") +
	       " lost during the trace is not known";
}

std::string chunks(const trace::ReadStats &s)
{
	if (!(s.chunks_overwritten + s.chunks_discarded))
		return {};
	std::string out = "the tracing service's buffer lost " +
			  count(s.chunks_overwritten + s.chunks_discarded, "chunk", "chunks") + ":";
	// Either part may be missing, so the comma is written by the second part and only after a
	// first. With 3 overwritten and 2 discarded the text reads "lost 5 chunks: 3 overwritten (its
	// oldest data), 2 discarded (it was full)".
	if (s.chunks_overwritten)
		out += " " + std::to_string(s.chunks_overwritten) + " overwritten (its oldest data)";
	if (s.chunks_discarded)
		out += std::string(s.chunks_overwritten ? "," : "") + " " + std::to_string(s.chunks_discarded) +
		       " discarded (it was full)";
	return out;
}

std::string dropped_packets(const trace::ReadStats &s)
{
	std::string out;
	// The number counts the packets that came after a gap, not the packets lost in it, which is
	// why the verb agrees with them: "1 packet ... follows", "2 packets ... follow".
	if (s.dropped_before_bundles)
		out = count(s.dropped_before_bundles, "packet", "packets") + " of the scheduler's data follow" +
		      (s.dropped_before_bundles == 1 ? "s" : "") + " packets lost (previous_packet_dropped): lost data on every CPU there";
	if (s.dropped_before_other)
		out += (out.empty() ? "" : "; ") + count(s.dropped_before_other, "packet", "packets") + " of other data follow" +
		       (s.dropped_before_other == 1 ? "s" : "") + " packets lost (previous_packet_dropped)";
	return out;
}

// The figures of a run's input.  A replay that refused its file or a
// command without these counts says nothing of them.
#define READ(expr) [](const Figures &f) { return f.read ? (expr) : none(); }
// The expression stands in the arm taken when f.read is set, so it may dereference f.read without
// a test of its own.
#define SAY_READ(expr) [](const Figures &f) -> std::string { return f.read ? (expr) : std::string(); }
// Only f.replay is tested here. An expression that also uses f.read has to test that itself, as
// the lost_chunks and lost_packets values do.
#define RUN(expr) [](const Figures &f) { return f.replay ? (expr) : none(); }
#define SAY_RUN(expr) [](const Figures &f) -> std::string { return f.replay ? (expr) : std::string(); }
// A count of f.src->field, said "N ONE" or "N MANY".
#define COUNTED(src, field, one, many)                                                                             \
	[](const Figures &f) { return f.src ? of_uint(f.src->field) : none(); },                                       \
		[](const Figures &f) -> std::string { return f.src ? count(f.src->field, one, many) : std::string(); }

// Row order is output order for said(), so moving a row moves its sentence. A row holds the key,
// severity, flags for where it is shown, value, sentence and further lines; a null sentence keeps
// it out of said() whatever its flags. Value and sentence may rest on different sources:
// lost_chunks needs a replay and the service's counts for its value, but only f.read for its
// sentence. A function written without the macros must make its own null tests.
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
		 // malformed_first may hold fewer entries than were counted. With 12 malformed and 5 kept,
		 // the last line says "and 7 more"; the comparison also keeps the unsigned subtraction
		 // from wrapping.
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
		 // Both sources are needed: the dropped events come from the replay, while the word for a
		 // position in the input comes from the reader. Without the reader the sentence still
		 // appears, but no lines follow it.
		 if (!f.replay || !f.read)
			 return;
		 for (const auto &d : f.replay->dropped_first)
			 lines.push_back(std::string(f.read->at) + " " + std::to_string(d.line) + ": " + d.why);
	 }},
	{"lost_events", Severity::Warning, kHeader | kSaid, RUN(of_uint(f.replay->lost_events)),
	 SAY_RUN(lost(*f.replay)), nullptr},
	// What else a trace says of its losses (the text report and the page
	// say these under the lost data); in the JSON header only for a trace
	// that has the tracing service's counts.
	{"complete_from", Severity::Warning, kSaid | kLost,
	 RUN(f.replay->complete_from_ns() ? of_uint(f.replay->complete_from_ns()) : none()),
	 SAY_RUN(complete_from(*f.replay)), nullptr},
	{"lost_chunks", Severity::Warning, kHeader | kSaid | kLost,
	 RUN(f.read && f.read->service_stats ? of_uint(f.read->chunks_overwritten + f.read->chunks_discarded) : none()),
	 SAY_READ(chunks(*f.read)), nullptr},
	{"lost_packets", Severity::Warning, kHeader | kSaid | kLost,
	 RUN(f.read && f.read->service_stats ? of_uint(f.read->writer_packets_lost) : none()),
	 SAY_READ(count(f.read->writer_packets_lost, "packet was", "packets were") +
		  (f.read->writer_packets_lost ? " lost by the tracing service's writers" : "")),
	 nullptr},
	{"dropped_packets", Severity::Warning, kSaid | kLost,
	 READ(of_uint(f.read->dropped_before_bundles + f.read->dropped_before_other)), SAY_READ(dropped_packets(*f.read)),
	 nullptr},
	{"lost_unplaced", Severity::Warning, kSaid | kLost, RUN(of_uint(f.replay->lost_unplaced.size())),
	 SAY_RUN(unplaced(*f.replay)), nullptr},
	{"stats_one_phase", Severity::Note, kSaid | kLost,
	 READ(of_uint(f.read->stats_end_only.size() + f.read->stats_start_only.size())), SAY_READ(one_phase(*f.read)),
	 nullptr},
	{"skipped_events", Severity::Warning, kSaid | kNotes,
	 COUNTED(replay, skipped, "event named a task that no longer existed and was skipped",
		 "events named a task that no longer existed and were skipped"),
	 nullptr},
	{"explained_in_part", Severity::Warning, kSaid | kNotes,
	 COUNTED(replay, explain_incomplete,
		 "frame's window held more scheduler changes than its explanation keeps (" +
			 std::to_string(kMaxWindowHistory) + "): the earliest part of it is unknown",
		 "frames' windows held more scheduler changes than their explanations keep (" +
			 std::to_string(kMaxWindowHistory) + "): the earliest part of each is unknown"),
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
	{"header_overwritten", Severity::Note, kSaid, [](const Figures &f) { return f.convert ? of_uint(f.convert->overwritten) : none(); },
	 [](const Figures &f) -> std::string {
		 // Zero has to be caught here as well as null: count() would give an empty string for it,
		 // and the words around it would still make a non-empty sentence that said() keeps.
		 if (!f.convert || !f.convert->overwritten)
			 return {};
		 return "the header counts " + count(f.convert->overwritten, "event", "events") +
			" overwritten on the whole machine: not written, as a Perfetto trace counts each CPU's lost events";
	 },
	 nullptr},
	{"lost_counts_merged", Severity::Note, kSaid,
	 [](const Figures &f) { return f.convert ? of_uint(f.convert->counts_merged) : none(); },
	 [](const Figures &f) -> std::string {
		 // The value above is still given as 0 when no counts were merged; only the sentence is
		 // withheld.
		 if (!f.convert || !f.convert->counts_merged)
			 return {};
		 return "on " + count(f.convert->counts_merged, "CPU", "CPUs") +
			" several counted losses are written as one count: a Perfetto trace counts each CPU's lost events, "
			"not each loss's";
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
	// Reached only by a value that none of the cases names, so a caller gets a printable string
	// even then.
	return "?";
}

// The span refers to the table itself, which lives as long as the program, so callers may keep it
// or pointers to its rows.
std::span<const Stat> stats() { return kStats; }

// `shown` is a set of flags, and one flag in common is enough. Asking for kNotes leaves out
// yields_as_instants, which carries kSaid alone, while asking for kSaid includes it.
std::vector<Said> said(const Figures &f, unsigned shown)
{
	std::vector<Said> v;
	for (const Stat &s : kStats) {
		if (!(s.shown & shown) || !s.say)
			continue;
		std::string text = s.say(f);
		// Each result points at its row in kStats, so the severity and the further lines can be
		// reached from it without a second lookup.
		if (!text.empty())
			v.push_back({&s, std::move(text)});
	}
	return v;
}

} // namespace tavrik::replay
