// SPDX-License-Identifier: GPL-2.0
//
// Scheduler traces as the replay reads them: tracefs `trace` text (with or
// without the TGID column), Android systrace (the legacy HTML with embedded
// ftrace text, or that text with a PROCESS DUMP block), plain or gzip.
//
// Reading happens in two layers, both usable on their own:
//  - parse_line() splits one text line into its header fields and its event
//    name and payload, without allocating;
//  - TraceBuilder decodes the events the replay uses into compact Event
//    records with interned names, and keeps the header facts (#P:N), the
//    process dump and the malformed-line report.
#ifndef TAVRIK_TOOLS_TRACE_H
#define TAVRIK_TOOLS_TRACE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavrik::trace {

// ---- one line -------------------------------------------------------------

constexpr pid_t kNoTgid = -1;

struct Line {
	std::string_view comm; // "<...>" when the tracer did not know the name
	pid_t pid = 0;
	pid_t tgid = kNoTgid; // the TGID column; kNoTgid when absent or "-----"
	int cpu = 0;
	uint64_t ts_ns = 0;
	std::string_view event;
	std::string_view payload;
};

enum class LineKind {
	Event,     // `out` holds the line
	Ignored,   // empty, a comment, or a known non-event line
	Malformed, // looked like an event line but did not parse
};

LineKind parse_line(std::string_view text, Line &out);

// "12345.678901" (µs), "12345.678901234" (ns) or "12345678901" (an integer
// count of ns) into ns.  False when it is none of these.
bool parse_timestamp(std::string_view s, uint64_t &ns);

// The value of `key=` in a payload of space-separated key=value fields.  A
// value runs up to the space before the next key=, so names with spaces
// ("Thread Pool") come out whole; the sched_switch arrow "==>" is not part of
// any value.  Empty and false when the key is absent.
bool payload_field(std::string_view payload, std::string_view key, std::string_view &value);
bool payload_int(std::string_view payload, std::string_view key, int64_t &value);

// ---- decoded events -------------------------------------------------------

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
	SliceBegin,  // atrace "B|tgid|name": a = tgid (0 when none), name_a = slice name
	SliceEnd,    // atrace "E"
	Named,       // any other event: name_a = the event name
};

constexpr uint32_t kNoName = 0xffffffffu;

struct Event {
	uint64_t ts_ns = 0;
	uint64_t arg = 0;
	uint32_t line = 0; // 1-based line number in the text
	int32_t cpu = 0;
	pid_t pid = 0;            // the line's task
	pid_t tgid = kNoTgid;     // the line's TGID column
	pid_t a = 0, b = 0;
	uint32_t comm = kNoName;  // the header's name; kNoName for "<...>"
	uint32_t name_a = kNoName, name_b = kNoName;
	EventType type = EventType::Named;
};

// Interned names: equal text, equal id.
class Names {
public:
	Names() = default;
	// The views and the map point into names_: a copy points into its own.
	Names(const Names &o) : names_(o.names_), cache_(o.cache_) { index(); }
	Names &operator=(const Names &o)
	{
		if (this != &o) {
			names_ = o.names_;
			cache_ = o.cache_;
			index();
		}
		return *this;
	}
	Names(Names &&) = default; // a moved deque keeps its elements in place
	Names &operator=(Names &&) = default;

	uint32_t intern(std::string_view s);
	std::string_view operator[](uint32_t id) const { return id == kNoName ? std::string_view("<...>") : views_[id]; }
	size_t size() const { return views_.size(); }

private:
	std::deque<std::string> names_; // stable storage for the views below
	std::vector<std::string_view> views_; // by id
	std::unordered_map<std::string_view, uint32_t> ids_;
	// Most lookups repeat a recent name: a direct-mapped cache of ids by a
	// cheap hash, checked against the stored text, spares the map.
	static constexpr size_t kCache = 4096;
	std::vector<uint32_t> cache_ = std::vector<uint32_t>(kCache, kNoName);

	void index();
};

// The key=value fields of a payload, split once (see payload_field() for
// where a value ends).
class Fields {
public:
	explicit Fields(std::string_view payload) : Fields(payload, nullptr, 0) {}
	// The same split, faster when the payload's keys are expect[0..n) in
	// this order (the event's usual format); any payload splits alike.
	Fields(std::string_view payload, const std::string_view *expect, int n_expect);
	bool get(std::string_view key, std::string_view &value) const;
	bool get_int(std::string_view key, int64_t &value) const;
	// get(expect[i]), straight from field i when the payload's first
	// fields were the expected ones (no earlier field can have that key).
	bool get_expected(int i, std::string_view &value) const;
	bool get_expected_int(int i, int64_t &value) const;

private:
	static constexpr int kMax = 12;
	struct Span {
		uint32_t key, key_len, value, value_len; // offsets into the payload
	};
	std::string_view value_of(const Span &f) const; // trimmed, without a trailing "==>"

	std::string_view p_;
	const std::string_view *expect_;
	Span f_[kMax]; // not zeroed: only the first n_ are set
	int n_ = 0;
	int matched_ = 0; // fields [0, matched_) have the keys expect_[0, matched_)
};

struct Malformed {
	uint32_t line;
	std::string text; // the line, cut to 120 bytes
};

struct Trace {
	std::vector<Event> events;
	Names names;
	int header_cpus = 0;   // "#P:N"; 0 when absent
	int max_cpu = -1;      // highest CPU id seen on an event line
	// The process dump: thread id -> process id.
	std::unordered_map<pid_t, pid_t> dump_tgid;
	std::unordered_map<pid_t, uint32_t> dump_name;
	uint64_t lines = 0;          // text lines read
	uint64_t event_lines = 0;    // lines that parsed as events (used or not)
	uint64_t malformed = 0;
	std::vector<Malformed> malformed_first; // the first few, for the report
	bool systrace_html = false;

	int nr_cpu_ids() const { return header_cpus > 0 ? header_cpus : max_cpu + 1; }
};

// Feeds text lines in file order.
class TraceBuilder {
public:
	explicit TraceBuilder(Trace &t) : t_(t) {}
	void add_line(std::string_view text);
	// The next line's number (1-based); add_text() of an HTML file sets it
	// so that reported lines count from the top of the file.
	void set_line_number(uint32_t next) { line_no_ = next - 1; }
	// Adds a whole text (systrace HTML is recognised and unpacked).
	void add_text(std::string_view text);

private:
	void add_event(const Line &l, uint32_t line_no);
	void add_dump_line(std::string_view text);
	uint32_t name_of(std::string_view s) { return s.empty() || s == "<...>" ? kNoName : t_.names.intern(s); }

	Trace &t_;
	uint32_t line_no_ = 0;
	enum class Dump { Off, Header, Rows } dump_ = Dump::Off;
	int dump_pid_col_ = -1, dump_tid_col_ = -1;
};

// ---- files ------------------------------------------------------------------

// A file's text in one buffer that is not zeroed before it is filled.
class Text {
public:
	std::string_view view() const { return {buf_.get(), size_}; }

private:
	friend bool read_file(const std::string &path, Text &out, std::string &err);
	void grow(size_t cap);
	std::unique_ptr<char[]> buf_;
	size_t size_ = 0, cap_ = 0;
};

// Reads a file whole, gunzipping it when it is gzip (by content, not name).
// False with a message in `err` on failure.
bool read_file(const std::string &path, Text &out, std::string &err);
bool read_file(const std::string &path, std::string &out, std::string &err);

// Calls fn(line) for every line of text (without its "\n" or "\r\n").
template <class Fn> void for_each_line(std::string_view text, Fn &&fn)
{
	size_t pos = 0;
	while (pos < text.size()) {
		size_t nl = text.find('\n', pos);
		size_t end = nl == std::string_view::npos ? text.size() : nl;
		size_t e = end;
		if (e > pos && text[e - 1] == '\r')
			e--;
		fn(text.substr(pos, e - pos));
		pos = end + 1;
	}
}

// Loads a trace file: read_file + TraceBuilder::add_text.
bool load_trace(const std::string &path, Trace &t, std::string &err);

} // namespace tavrik::trace

#endif // TAVRIK_TOOLS_TRACE_H
