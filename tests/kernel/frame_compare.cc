// SPDX-License-Identifier: GPL-2.0
#include "tests/kernel/frame_compare.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <memory>
#include <optional>

#include "tools/tavrik/io/input.h"
#include "tools/tavrik/trace/event.h"
#include "tools/tavrik/trace/read.h"
#include "tools/tavrik/trace/time_order.h"

namespace tavrik::kcompare {

namespace {

using nlohmann::json;

// Compares a module's answers with a replay's, frame by frame, and derives from the trace how far
// two loads may differ. read_spans feeds the trace through a time-ordering stage into SpanCutter,
// which cuts it at the render thread's frame markers. compare parses both JSON Lines files in step
// and hands each pair of frames to Judge, which finds the matching span, compares most fields
// exactly and loads within a tolerance, and records the results in a Report. Judge::headers must
// run before the first Judge::frame, because it sets the marker offset and the CPU count. summary
// turns the Report into text.
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...)
{
	// Text beyond 511 characters is cut off, so strings of unbounded length, such as paths and
	// thread names, are joined with + by the callers instead of being passed through here.
	char buf[512];
	va_list ap;
	va_start(ap, f);
	std::vsnprintf(buf, sizeof(buf), f, ap);
	va_end(ap);
	return buf;
}

// ---- the trace's spans -----------------------------------------------------------

class SpanCutter : public trace::Consumer {
public:
	SpanCutter(pid_t render, std::vector<Span> &out, size_t max) : render_(render), out_(out), max_(max)
	{
		// Span 0 holds what comes before the first marker. A span's marker_ns is the marker that
		// ends it, so span i runs from the marker of span i - 1 to its own, and the last span
		// stays open.
		out_.assign(1, Span{});
	}
	void event(const trace::Event &e) override
	{
		if (full_)
			return;
		// Recorded before the switch is handled, so that the tail check below can already use what
		// this line says about its task.
		if (e.tgid != trace::kNoTgid)
			tgid_of_[e.pid] = e.tgid;
		Span &cur = out_.back();
		switch (e.type) {
		case trace::EventType::Switch:
			// e.b is the task switched in and e.a the one switched out. A run is counted at its
			// start, in the span where it begins.
			cur.runs[e.b]++;
			if (e.a == 0 || e.b == 0)
				cur.idle_switches++;
			if (tail_open_) {
				// The run of e.a since the marker or its switch-in after it.
				Span &marked = out_[out_.size() - 2];
				// The tail belongs to the span just closed, one before the open one. With a marker
				// at 1000, a switch at 1400 to a thread of the same process and one at 1700 to
				// another process, the first task gets 400 ns, the second 300 ns, and the tail
				// ends.
				marked.tail_ns[e.a] += e.ts_ns - std::max(marked.marker_ns, tail_from_);
				tail_from_ = e.ts_ns;
				const auto it = tgid_of_.find(e.b);
				if (e.b == 0 || (it != tgid_of_.end() && it->second != render_tgid_))
					tail_open_ = false;
			}
			break;
		case trace::EventType::ProcessExit:
			// emplace keeps the first exit if a pid is reused and exits again within the same
			// span.
			cur.exits.emplace(e.a, e.ts_ns);
			break;
		case trace::EventType::SliceBegin:
			// Only a frame marker begun by the render thread itself cuts the trace. It also tells
			// the render thread's process, which the tail check compares against.
			if (e.mark == trace::Mark::Frame && e.pid == render_) {
				render_tgid_ = e.tgid;
				close(e.ts_ns);
			}
			break;
		default:
			break;
		}
	}
	void dump_thread(pid_t, pid_t, const trace::Comm &) override {}
	void dump_process(pid_t, std::string_view) override {}
	bool full() const { return full_; }

private:
	void close(uint64_t ts)
	{
		// out_ holds one span more than the markers seen, so exactly max_ markers fit. With max_ =
		// 2 the third marker finds three spans and sets full_, after which event ignores
		// everything.
		if (out_.size() > max_) {
			full_ = true;
			return;
		}
		out_.back().marker_ns = ts;
		// This may move the spans in memory, so event must not use its reference cur after calling
		// close.
		out_.emplace_back();
		// The render thread is running at the marker: that run counts in
		// the new span too.
		out_.back().runs[render_] = 1;
		tail_open_ = true;
		tail_from_ = ts;
	}

	pid_t render_;
	pid_t render_tgid_ = trace::kNoTgid;
	std::vector<Span> &out_;
	size_t max_;
	bool full_ = false;
	// From a marker until a task of another process is switched in; the
	// current run since tail_from_.
	bool tail_open_ = false;
	uint64_t tail_from_ = 0;
	// Each task's process, from its lines' TGID column (a task not yet
	// seen is taken for one of the game's, as a new thread is).
	std::unordered_map<pid_t, pid_t> tgid_of_;
};

// ---- JSON Lines, as the replay writes them -----------------------------------------

// One line of at most kMaxLine bytes; false at the end of the file.
constexpr size_t kMaxLine = size_t(1) << 20;

// An overlong line keeps its first kMaxLine bytes, but is read through to its newline, so the next
// call starts on the next line.
bool next_line(std::FILE *f, std::string &line, bool &too_long)
{
	line.clear();
	too_long = false;
	int c;
	while ((c = std::fgetc(f)) != EOF && c != '\n') {
		if (line.size() == kMaxLine) {
			too_long = true;
			continue;
		}
		line += static_cast<char>(c);
	}
	// An empty line that ends in a newline still counts as a line, and so does a last line without
	// a newline if it holds any bytes.
	return c != EOF || !line.empty();
}

// One thread in an answer. slot is read for the related threads only, where it gives the thread's
// place in the waker tree; for heavy threads it stays 0.
struct Row {
	int slot = 0;
	pid_t pid = 0;
	std::string comm;
	int64_t util = 0;
	int64_t woken = 0;
};

struct Header {
	int64_t render_tid = 0, tgid = 0, init_ret = 0, init_attempts = 0, threads = 0, cpus = 0;
	int64_t init_ts = 0, lost = 0, dropped = 0;
	bool complete = false;
};

struct Frame {
	int64_t n = 0, ts = 0, window = 0;
	bool lost = false;
	int64_t rt_ret = 0, related = 0, fi_ret = 0, dqb = 0, ht_ret = 0;
	std::vector<Row> rt, ht;
	std::vector<int64_t> cpu;
};

// Field readers that say what is missing or of the wrong type.
class Fields {
public:
	Fields(const std::string &where) : where_(where) {}
	bool ok() const { return err_.empty(); }
	const std::string &error() const { return err_; }
	// A failed read leaves v as it was and records the error, so a parser can read all its fields
	// in a row and ask ok() once at the end. A number with a fraction is refused.
	void num(const json &j, const char *key, int64_t &v)
	{
		auto it = j.find(key);
		if (it == j.end() || !it->is_number_integer())
			return fail(key);
		v = it->get<int64_t>();
	}
	void flag(const json &j, const char *key, bool &v)
	{
		auto it = j.find(key);
		if (it == j.end() || !it->is_boolean())
			return fail(key);
		v = it->get<bool>();
	}
	const json *object(const json &j, const char *key) { return member(j, key, json::value_t::object); }
	const json *array(const json &j, const char *key) { return member(j, key, json::value_t::array); }
	// Stops at the first row that is no object or has no comm. Rows already added stay in out, but
	// the recorded error makes the caller refuse the whole line.
	void rows(const json &j, bool slots, std::vector<Row> &out)
	{
		const json *a = array(j, "rows");
		if (!a)
			return;
		for (const json &r : *a) {
			if (!r.is_object())
				return fail("rows");
			Row row;
			int64_t v = 0;
			if (slots) {
				num(r, "slot", v);
				row.slot = static_cast<int>(v);
			}
			num(r, "pid", v);
			row.pid = static_cast<pid_t>(v);
			num(r, "util", row.util);
			num(r, "woken_count", row.woken);
			auto c = r.find("comm");
			if (c == r.end() || !c->is_string())
				return fail("comm");
			row.comm = c->get<std::string>();
			out.push_back(row);
		}
	}

private:
	const json *member(const json &j, const char *key, json::value_t type)
	{
		auto it = j.find(key);
		if (it == j.end() || it->type() != type) {
			fail(key);
			return nullptr;
		}
		return &*it;
	}
	void fail(const char *key)
	{
		// Keeps the first error, which names the earliest field that failed.
		if (err_.empty())
			err_ = where_ + ": no \"" + key + "\" of the expected type";
	}
	std::string where_;
	std::string err_;
};

bool parse_header(const std::string &line, const std::string &where, Header &h, std::string &err)
{
	// With exceptions turned off, broken JSON gives a discarded value, which is tested next.
	json j = json::parse(line, nullptr, false);
	if (j.is_discarded() || !j.is_object() || j.value("type", "") != "replay") {
		err = where + ": not a replay's JSON Lines header";
		return false;
	}
	Fields f(where);
	f.num(j, "render_tid", h.render_tid);
	f.num(j, "tgid", h.tgid);
	f.num(j, "init_ret", h.init_ret);
	f.num(j, "init_attempts", h.init_attempts);
	f.num(j, "threads", h.threads);
	f.num(j, "cpus", h.cpus);
	f.num(j, "dropped_events", h.dropped);
	f.num(j, "lost_events", h.lost);
	f.flag(j, "complete", h.complete);
	// The one optional header field: without it init_ts stays 0 and the header is still accepted.
	auto it = j.find("init_ts_ns");
	if (it != j.end() && it->is_number_integer())
		h.init_ts = it->get<int64_t>();
	err = f.error();
	return f.ok();
}

bool parse_frame(const std::string &line, const std::string &where, Frame &fr, std::string &err)
{
	json j = json::parse(line, nullptr, false);
	if (j.is_discarded() || !j.is_object()) {
		err = where + ": not JSON";
		return false;
	}
	Fields f(where);
	f.num(j, "frame", fr.n);
	f.num(j, "ts_ns", fr.ts);
	f.num(j, "window_ns", fr.window);
	f.flag(j, "lost", fr.lost);
	if (const json *rt = f.object(j, "render_rt")) {
		f.num(*rt, "ret", fr.rt_ret);
		f.num(*rt, "related_thread_nr", fr.related);
		f.rows(*rt, true, fr.rt);
	}
	if (const json *fi = f.object(j, "frame_info")) {
		f.num(*fi, "ret", fr.fi_ret);
		f.num(*fi, "dqb_dur", fr.dqb);
		// An entry that is no integer becomes -1 instead of being dropped, so the later entries
		// keep their CPU numbers and the count checked below is the array's own.
		if (const json *c = f.array(*fi, "cpu_util"))
			for (const json &v : *c)
				fr.cpu.push_back(v.is_number_integer() ? v.get<int64_t>() : -1);
	}
	if (const json *ht = f.object(j, "render_ht")) {
		f.num(*ht, "ret", fr.ht_ret);
		f.rows(*ht, false, fr.ht);
	}
	// The count is judged only when every field was read, so a missing cpu_util is reported as
	// missing and not as a wrong count.
	if (f.ok() && fr.cpu.size() != 8)
		err = where + ": cpu_util does not hold 8 loads";
	else
		err = f.error();
	return err.empty();
}

// ---- the comparison -------------------------------------------------------------

class Judge {
public:
	Judge(const std::vector<Span> &spans, const Bounds &b, Report &r) : spans_(spans), b_(b), r_(r) {}

	void headers(const Header &m, const Header &p)
	{
		same("render_tid", m.render_tid, p.render_tid);
		same("tgid", m.tgid, p.tgid);
		same("init_ret", m.init_ret, p.init_ret);
		same("init_attempts", m.init_attempts, p.init_attempts);
		same("threads", m.threads, p.threads);
		same("cpus", m.cpus, p.cpus);
		render_ = static_cast<pid_t>(m.render_tid);
		cpus_ = m.cpus;
		// Each init attempt after the first moves the frames one marker on. With one attempt frame
		// 1 belongs to span 1, with three attempts to span 3.
		first_marker_ = static_cast<size_t>(std::max<int64_t>(m.init_attempts, 1) - 1);
		prev_delay_ = m.init_ts - p.init_ts;
	}

	void frame(const Frame &m, const Frame &p)
	{
		r_.frames++;
		where_ = fmt("frame %" PRId64, p.n);
		same("frame", m.n, p.n);
		// The result is at least 1 even for a frame number of 0 or less, so the span before it,
		// used below, exists.
		const size_t at = first_marker_ + static_cast<size_t>(std::max<int64_t>(p.n, 1));
		// The last span is the open one after the trace's last marker.
		if (at + 1 >= spans_.size()) {
			r_.mismatch(where_ + ": the trace has no marker for it");
			return;
		}
		span_ = &spans_[at];
		prev_span_ = &spans_[at - 1];
		frame1_ = p.n == 1;
		// The replay's clock is the trace's, shifted when the trace began
		// before the replay's host clock does (1 s); the module's is the
		// trace's own.
		const int64_t marker = static_cast<int64_t>(span_->marker_ns);
		if (frame1_) {
			base_ = p.ts - marker;
			prev_delay_ -= base_;
		}
		// For frame 1 this holds by the way base_ was just set. From frame 2 on it checks that the
		// replay's frames lie as far apart as the trace's markers.
		same("replay's time of the marker", p.ts - base_, marker);
		// The question comes after its marker (the trace's stamps are
		// rounded to the microsecond) and before the next one.
		const int64_t delay = m.ts - marker;
		const int64_t next = static_cast<int64_t>(spans_[at + 1].marker_ns); // 0: no later marker
		if (delay < -1000 || (next && m.ts >= next))
			r_.mismatch(where_ + fmt(": the module was asked %" PRId64 " ns after the marker, outside the frame", delay));
		r_.max_delay_ns = std::max(r_.max_delay_ns, static_cast<uint64_t>(std::max<int64_t>(delay, 0)));
		wm_ = m.window;
		dw_ = m.window - p.window;
		same("lost", m.lost, p.lost);
		same("GET_RENDER_RT result", m.rt_ret, p.rt_ret);
		same("related_thread_nr", m.related, p.related);
		related_rows(m.rt, p.rt);
		same("GET_FRAME_INFO result", m.fi_ret, p.fi_ret);
		same("dqb_dur", m.dqb, p.dqb);
		cpu_loads(m.cpu, p.cpu);
		same("GET_RENDER_HT result", m.ht_ret, p.ht_ret);
		heavy_rows(m.ht, p.ht);
		// Set last, because the tolerances used in the row checks above still need the delay of
		// the frame before.
		prev_delay_ = delay;
	}

private:
	// Both values must have the same type, one that text can print, hence the casts to int64_t at
	// the callers.
	template <class T> void same(const char *what, const T &m, const T &p)
	{
		r_.exact++;
		if (!(m == p))
			r_.mismatch(where_ + ": " + what + " " + text(m) + " (module) against " + text(p) + " (replay)");
	}
	static std::string text(int64_t v) { return std::to_string(v); }
	static std::string text(bool v) { return v ? "true" : "false"; }
	static std::string text(const std::string &v) { return "\"" + v + "\""; }

	static uint64_t tail(const Span &s, pid_t pid)
	{
		const auto it = s.tail_ns.find(pid);
		return it == s.tail_ns.end() ? 0 : it->second;
	}

	// The tolerance of a thread's load u (the larger of the two answers),
	// as the file's top derives it.
	int64_t thread_tolerance(pid_t pid, int64_t u) const
	{
		// A load is 1024 times a run time over the window, so an error of ds in the time and dw in
		// the window shifts it by about (1024 ds + u dw) / w. With ds and dw of 100000 ns, u = 511
		// and a window of 16000000 ns that gives 9.6, cut to 9, and 1 is added for a tolerance of
		// 10.
		uint32_t runs = 0;
		const size_t last = static_cast<size_t>(span_ - spans_.data());
		// Frame 1 counts the runs of all spans so far, as its sums reach back to each thread's
		// start; a later frame counts its own span only.
		for (size_t i = frame1_ ? 0 : last; i <= last; i++)
			if (auto it = spans_[i].runs.find(pid); it != spans_[i].runs.end())
				runs += it->second;
		// Each run may be off by run_ns. In a later frame the module's window both starts and ends
		// late, so only the difference of the two tails counts: 300 ns now and 200 ns before add
		// 100 ns.
		double ds = static_cast<double>(runs) * static_cast<double>(b_.run_ns);
		// Frame 1's sums are whole lives: the module's holds both tails.
		ds += frame1_ ? static_cast<double>(tail(*span_, pid))
			      : std::abs(static_cast<double>(tail(*span_, pid)) - static_cast<double>(tail(*prev_span_, pid)));
		double dw = std::abs(static_cast<double>(dw_));
		double w = static_cast<double>(wm_);
		if (auto it = span_->exits.find(pid); it != span_->exits.end()) {
			// Sampled at its exit, over the window up to then.
			ds += static_cast<double>(b_.exit_ns);
			dw = static_cast<double>(b_.exit_ns) + std::abs(static_cast<double>(prev_delay_));
			w = static_cast<double>(it->second) - static_cast<double>(prev_span_->marker_ns) - std::abs(static_cast<double>(prev_delay_));
		}
		// Nothing is left to divide by, so the whole load scale of 1024 is allowed.
		if (w <= 0)
			return 1024;
		return static_cast<int64_t>((1024.0 * ds + static_cast<double>(u + 1) * dw) / w) + 1;
	}

	// The error sits in the idle time, whose share is 1024 - u. With u = 256, dw = 100000 ns, 20
	// idle switches of 500 ns each and a window of 16000000 ns, the result is 5.44, cut to 5, plus
	// 1, so 6.
	int64_t cpu_tolerance(int64_t u) const
	{
		const double dw = std::abs(static_cast<double>(dw_));
		const double idle = static_cast<double>(span_->idle_switches) * static_cast<double>(b_.run_ns);
		if (frame1_ || wm_ <= 0)
			return 1024; // sums since each side began: both full, but nothing bounds them
		return static_cast<int64_t>((static_cast<double>(1024 - u) * dw + 1024.0 * idle) / static_cast<double>(wm_)) + 1;
	}

	// Rows i and i + 1 of both answers hold two sibling wakers in the other
	// order, neither with wakers of its own listed, whose loads lie within
	// their tolerances of each other: the module sorts a thread's wakers by
	// their load, so near-equal ones may trade slots.
	bool near_equal_siblings(const std::vector<Row> &m, const std::vector<Row> &p, size_t i) const
	{
		if (i + 1 >= m.size() || i + 1 >= p.size())
			return false;
		const Row &a = m[i], &b = m[i + 1];
		// Slot 0 is the root and has no sibling. Slots 1 to 4 give 0 here and slots 5 to 8 give 1,
		// so equal quotients mean the same parent. The slots must agree on both sides while the
		// two pids are crossed.
		if (a.slot < 1 || (a.slot - 1) / 4 != (b.slot - 1) / 4 || p[i].slot != a.slot || p[i + 1].slot != b.slot ||
		    p[i].pid != b.pid || p[i + 1].pid != a.pid)
			return false;
		// A waker's own wakers are in slots 4 s + 1 to 4 s + 4.
		for (const std::vector<Row> *rows : {&m, &p})
			for (const Row &r : *rows)
				if (r.slot > 0 && ((r.slot - 1) / 4 == a.slot || (r.slot - 1) / 4 == b.slot))
					return false;
		// Each thread's larger load is taken across the swap: a stands at row i in the module's
		// answer and at i + 1 in the replay's.
		const int64_t ua = std::max(a.util, p[i + 1].util), ub = std::max(b.util, p[i].util);
		return std::abs(a.util - b.util) <= thread_tolerance(a.pid, ua) + thread_tolerance(b.pid, ub);
	}

	// p is a copy because crossed siblings are swapped back in it. The slots are not swapped, as
	// they belong to the position and not to the thread.
	void related_rows(const std::vector<Row> &m, std::vector<Row> p)
	{
		same("related rows", static_cast<int64_t>(m.size()), static_cast<int64_t>(p.size()));
		for (size_t i = 0; i < std::min(m.size(), p.size()); i++) {
			if (near_equal_siblings(m, p, i)) {
				// Compared as the same threads, in the module's order.
				std::swap(p[i].pid, p[i + 1].pid);
				std::swap(p[i].comm, p[i + 1].comm);
				std::swap(p[i].woken, p[i + 1].woken);
				std::swap(p[i].util, p[i + 1].util);
				r_.near_ties++;
			}
			const Row &a = m[i], &b = p[i];
			const std::string at = fmt(" (row %zu)", i);
			same(("slot" + at).c_str(), static_cast<int64_t>(a.slot), static_cast<int64_t>(b.slot));
			same(("pid" + at).c_str(), static_cast<int64_t>(a.pid), static_cast<int64_t>(b.pid));
			same(("woken_count" + at).c_str(), a.woken, b.woken);
			// A module row without a name is not held against the replay's name.
			if (!a.comm.empty())
				same(("comm" + at).c_str(), a.comm, b.comm);
			// Loads of different threads say nothing about each other, and the differing pid has
			// already been recorded above.
			if (a.pid == b.pid)
				load("util", r_.rt_util, a.pid, a.util, b.util, thread_tolerance(a.pid, std::max(a.util, b.util)));
		}
	}

	void cpu_loads(const std::vector<int64_t> &m, const std::vector<int64_t> &p)
	{
		for (size_t c = 0; c < m.size() && c < p.size(); c++) {
			// CPUs the machine does not have get no tolerance, so both sides must give the same
			// value.
			if (static_cast<int64_t>(c) >= cpus_) {
				same(fmt("load of CPU %zu (not in the machine)", c).c_str(), m[c], p[c]);
				continue;
			}
			// The smaller load leaves the larger idle share and so gives the wider tolerance.
			const int64_t tol = cpu_tolerance(std::min(m[c], p[c]));
			const int64_t diff = m[c] - p[c];
			r_.cpu_util.add(diff, tol);
			if (std::abs(diff) > tol)
				r_.mismatch(where_ + fmt(": load of CPU %zu %" PRId64 " (module) against %" PRId64
							 " (replay), beyond the tolerance %" PRId64,
							 c, m[c], p[c], tol));
		}
	}

	void load(const char *what, Tally &t, pid_t pid, int64_t m, int64_t p, int64_t tol)
	{
		t.add(m - p, tol);
		if (std::abs(m - p) > tol)
			r_.mismatch(where_ + fmt(": %s of %d: %" PRId64 " (module) against %" PRId64 " (replay), beyond the tolerance %" PRId64,
						 what, pid, m, p, tol));
	}

	// Heavy rows: the same pids with the same woken_counts and loads
	// within tolerance, in the same order but among near-equal loads.
	void heavy_rows(const std::vector<Row> &m, const std::vector<Row> &p)
	{
		std::unordered_map<pid_t, size_t> in_m, in_p;
		for (size_t i = 0; i < m.size(); i++)
			in_m.emplace(m[i].pid, i);
		for (size_t i = 0; i < p.size(); i++)
			in_p.emplace(p[i].pid, i);
		// Uses the larger load of the two answers, or 0 for a side that does not list the thread.
		auto tol_of = [&](pid_t pid) {
			int64_t u = 0;
			if (auto it = in_m.find(pid); it != in_m.end())
				u = std::max(u, m[it->second].util);
			if (auto it = in_p.find(pid); it != in_p.end())
				u = std::max(u, p[it->second].util);
			return thread_tolerance(pid, u);
		};
		// A row on one side only: the other side's list is full and the
		// row's load is within reach of that list's last, or the list is
		// not full, so the thread's load there is 0 (no row), and the
		// row's is within its tolerance of that.
		auto at_cut = [&](const Row &row, const std::vector<Row> &other) {
			if (other.size() < 21)
				return row.util <= tol_of(row.pid);
			const Row &last = other.back();
			// If the last row has a load of 40 and the tolerances are 3 and 2, a row missing from
			// this list may have a load of up to 45.
			return row.util <= last.util + tol_of(row.pid) + tol_of(last.pid);
		};
		for (const Row &a : m) {
			auto it = in_p.find(a.pid);
			if (it == in_p.end()) {
				if (at_cut(a, p))
					r_.near_ties++;
				else
					r_.mismatch(where_ + fmt(": heavy thread %d (load %" PRId64 ") only in the module's answer", a.pid, a.util));
				continue;
			}
			const Row &b = p[it->second];
			same(fmt("woken_count of heavy thread %d", a.pid).c_str(), a.woken, b.woken);
			load("heavy util", r_.ht_util, a.pid, a.util, b.util, tol_of(a.pid));
		}
		// Threads on both sides were compared in the loop above, so this pass handles only those
		// the module does not list.
		for (const Row &b : p)
			if (!in_m.count(b.pid)) {
				if (at_cut(b, m))
					r_.near_ties++;
				else
					r_.mismatch(where_ + fmt(": heavy thread %d (load %" PRId64 ") only in the replay's answer", b.pid, b.util));
			}
		// The order: a pair in other orders must be of near-equal loads.
		for (size_t i = 0; i < m.size(); i++) {
			for (size_t j = i + 1; j < m.size(); j++) {
				auto pi = in_p.find(m[i].pid), pj = in_p.find(m[j].pid);
				if (pi == in_p.end() || pj == in_p.end() || pi->second < pj->second)
					continue;
				const int64_t reach = tol_of(m[i].pid) + tol_of(m[j].pid);
				// If the module lists A 100, B 98 and the replay B 99, A 97, both gaps are 2, and
				// a reach of 4 makes this a near tie. Each crossed pair counts by itself, so one
				// row moved past three others counts three times.
				if (m[i].util - m[j].util <= reach && p[pj->second].util - p[pi->second].util <= reach)
					r_.near_ties++;
				else
					r_.mismatch(where_ + fmt(": heavy threads %d and %d in the other order (loads %" PRId64 ", %" PRId64
								 " in the module's answer, %" PRId64 ", %" PRId64 " in the replay's)",
								 m[i].pid, m[j].pid, m[i].util, m[j].util, p[pi->second].util,
								 p[pj->second].util));
			}
		}
	}

	const std::vector<Span> &spans_;
	const Bounds &b_;
	Report &r_;
	// Prefixes the messages; it stays "header" until the first frame replaces it.
	std::string where_ = "header";
	pid_t render_ = 0;
	int64_t cpus_ = 0;
	size_t first_marker_ = 0;
	// Point into spans_, which must not change while the Judge is in use. They are null until
	// frame has found a span, so the tolerance functions may only be called after that.
	const Span *span_ = nullptr, *prev_span_ = nullptr;
	bool frame1_ = false;
	int64_t wm_ = 0, dw_ = 0, prev_delay_ = 0, base_ = 0;
};

} // namespace

void Tally::add(int64_t diff, int64_t tol)
{
	values++;
	if (diff == 0)
		identical++;
	max_diff = std::max(max_diff, std::abs(diff));
	// A share of 1 means the whole tolerance was used and more than 1 that it was exceeded: a
	// difference of -3 with a tolerance of 4 gives 0.75. A tolerance of 0 is left out to avoid
	// dividing by it.
	if (tol > 0)
		max_share = std::max(max_share, static_cast<double>(std::abs(diff)) / static_cast<double>(tol));
}

void Report::mismatch(std::string what)
{
	// Only the first kFirst texts are kept, while every mismatch is counted.
	if (first.size() < kFirst)
		first.push_back(std::move(what));
	mismatches++;
}

bool read_spans(const std::string &path, pid_t render_tid, std::vector<Span> &out, std::string &err, size_t max_spans)
{
	io::Input in;
	if (!in.open(path, err))
		return false;
	// The cutter resets out, so a file that cannot be opened leaves the caller's spans alone,
	// whereas a later failure may leave some of this trace's spans in them.
	SpanCutter cutter(render_tid, out, max_spans);
	trace::TimeOrder order(cutter);
	const trace::ReadStats read = trace::read_through(in, order, trace::Markers());
	if (in.text_bytes() == 0) {
		err = path + ": empty";
		return false;
	}
	if (!read.refused.empty()) {
		err = path + ": " + read.refused;
		return false;
	}
	order.finish();
	if (!in.complete()) {
		err = path + ": " + in.problem();
		return false;
	}
	if (cutter.full()) {
		err = path + ": more than " + std::to_string(max_spans) + " frame markers";
		return false;
	}
	return true;
}

// Returns false, with err set, only when the answers could not be compared to the end; report may
// then hold the frames done so far. Differences do not make it fail: they are in report, and the
// result is still true.
bool compare(std::FILE *module, std::FILE *replay, const std::string &trace, const Bounds &b, Report &report,
	     std::string &err)
{
	std::string lm, lp;
	bool long_m = false, long_p = false;
	Header hm, hp;
	if (!next_line(module, lm, long_m) || !next_line(replay, lp, long_p)) {
		err = "an answer file is empty";
		return false;
	}
	if (!parse_header(lm, "the module's header", hm, err) || !parse_header(lp, "the replay's header", hp, err))
		return false;
	// Answers that cannot be trusted whole are not compared.
	for (const auto &[h, who] : {std::pair{&hm, "module"}, std::pair{&hp, "replay"}}) {
		if (!h->complete || h->lost || h->dropped) {
			err = std::string("the ") + who + "'s answer is incomplete (lost or dropped events)";
			return false;
		}
	}
	std::vector<Span> spans;
	if (!read_spans(trace, static_cast<pid_t>(hm.render_tid), spans, err))
		return false;
	Judge judge(spans, b, report);
	judge.headers(hm, hp);
	for (uint64_t line = 2;; line++) {
		// Both files are read before either result is tested, which keeps them on the same line
		// number.
		const bool more_m = next_line(module, lm, long_m), more_p = next_line(replay, lp, long_p);
		if (!more_m && !more_p)
			break;
		if (more_m != more_p) {
			report.mismatch(fmt("the %s's answer has more frames (from line %" PRIu64 ")", more_m ? "module" : "replay", line));
			break;
		}
		if (long_m || long_p) {
			err = fmt("line %" PRIu64 ": longer than %zu bytes", line, kMaxLine);
			return false;
		}
		Frame fm, fp;
		if (!parse_frame(lm, fmt("the module's line %" PRIu64, line), fm, err) ||
		    !parse_frame(lp, fmt("the replay's line %" PRIu64, line), fp, err))
			return false;
		judge.frame(fm, fp);
	}
	return true;
}

std::string summary(const Report &r, const Bounds &b)
{
	std::string s = fmt("%" PRIu64 " frames compared; %" PRIu64 " values compared exactly",
			    r.frames, r.exact);
	s += fmt(" (tolerances from the trace, with %" PRIu64 " ns a run and %" PRIu64 " ns for an exit probe)\n", b.run_ns,
		 b.exit_ns);
	for (const auto &[name, t] : {std::pair{"related-thread util", &r.rt_util}, std::pair{"heavy-thread util", &r.ht_util},
				      std::pair{"CPU load", &r.cpu_util}}) {
		// A tally without values prints 0.0% instead of dividing by zero.
		s += fmt("  %-20s %6" PRIu64 " values, %5.1f%% identical, largest difference %" PRId64
			 ", at most %.0f%% of its tolerance\n",
			 name, t->values, t->values ? 100.0 * static_cast<double>(t->identical) / static_cast<double>(t->values) : 0.0,
			 t->max_diff, 100.0 * t->max_share);
	}
	s += fmt("  rows in another order, or heavy rows at the cut, among near-equal loads: %" PRIu64 "\n", r.near_ties);
	s += fmt("  longest delay from a marker to the module's question: %" PRIu64 " us\n", r.max_delay_ns / 1000);
	if (r.mismatches) {
		s += fmt("%" PRIu64 " differences; the first:\n", r.mismatches);
		for (const std::string &m : r.first)
			s += "  " + m + "\n";
	} else {
		s += "no difference\n";
	}
	return s;
}

} // namespace tavrik::kcompare
