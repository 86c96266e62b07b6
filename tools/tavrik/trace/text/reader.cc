// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/trace/text/reader.h"

#include <algorithm>
#include <span>
#include <utility>

#include "tools/tavrik/io/escape.h"
#include "tools/tavrik/io/parse.h"
#include "tools/tavrik/trace/atrace.h"
#include "tools/tavrik/trace/event_table.h"
#include "tools/tavrik/trace/text/format.h"

namespace tavrik::trace {

using io::trim;
using io::trim_right;

struct TextReader::Decoded {
	enum class Kind : uint8_t {
		Whole,     // read whole in the second step (TextReader::line())
		Ignored,   // no event, nothing to count
		Malformed, // not an event line that parses
		Event,     // e and the fields below hold it
		Bad,       // an event line whose event cannot be trusted
	};
	Kind kind = Kind::Whole;
	bool comm_cut = false;  // the line's task name was cut (counted unless the line is refused before)
	uint8_t names_cut = 0;  // the payload's names that were cut
	bool is_print = false;
	std::string_view name, print; // EventText's
	Event e;                      // but for its line and losses
};

namespace {

enum : unsigned char { kIdentChar, kBlank, kEquals, kOther };
struct CharClass {
	unsigned char c[256];
	constexpr CharClass() : c()
	{
		for (int i = 0; i < 256; i++) {
			bool id = (i >= '0' && i <= '9') || (i >= 'a' && i <= 'z') || (i >= 'A' && i <= 'Z') || i == '_';
			c[i] = id ? kIdentChar : i == ' ' ? kBlank : i == '=' ? kEquals : kOther;
		}
	}
};
constexpr CharClass kCharClass;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t'; }

const char *skip_blanks(const char *p, const char *e)
{
	// Lines start with the name right-aligned in a run of blanks.
	constexpr uint64_t kBlanks = 0x2020202020202020ull;
	uint64_t w;
	while (e - p >= 8 && (std::memcpy(&w, p, 8), w == kBlanks))
		p += 8;
	while (p < e && is_space(*p))
		p++;
	return p;
}

const char *skip_blanks_back(const char *b, const char *e)
{
	while (e > b && is_space(e[-1]))
		e--;
	return e;
}

// The first `c` in [p, e), or e.  Eight bytes at a time: a byte of
// w ^ pattern is zero where c is; the lowest flagged byte is always a true
// match (false flags only sit above a true one).
inline const char *find_byte(const char *p, const char *e, char c)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
	const uint64_t pattern = kOnes * static_cast<unsigned char>(c);
	while (e - p >= 8) {
		uint64_t w;
		std::memcpy(&w, p, 8);
		w ^= pattern;
		uint64_t hit = (w - kOnes) & ~w & kHighs;
		if (hit)
			return p + (__builtin_ctzll(hit) >> 3);
		p += 8;
	}
#endif
	while (p < e && *p != c)
		p++;
	return p;
}

// memcmp() == 0 for the short keys and names of a payload, without a call:
// eight bytes at a time (the last word overlapping the one before), bytes
// below eight.
inline bool same_bytes(const char *a, const char *b, size_t n)
{
	if (n < 8) {
		for (size_t i = 0; i < n; i++)
			if (a[i] != b[i])
				return false;
		return true;
	}
	uint64_t x, y;
	for (size_t i = 0; i + 8 < n; i += 8) {
		std::memcpy(&x, a + i, 8);
		std::memcpy(&y, b + i, 8);
		if (x != y)
			return false;
	}
	std::memcpy(&x, a + n - 8, 8);
	std::memcpy(&y, b + n - 8, 8);
	return x == y;
}

// The header in front of the CPU field "[NNN]": "comm-pid" with an optional
// " (tgid)" or " (-----)" after it.  b is the line's first non-blank byte
// and `open` the '['.  The work is bounded whatever the line holds: the
// TGID group is short, the pid at most 7 digits, and the blank runs walked
// over belong to this candidate (a run before a '(' to at most the few
// candidates whose ')' is within reach of that '('), so a line of many
// candidates still parses in time linear in its length.
bool parse_task_header(const char *b, const char *open, Line &out)
{
	const char *end = skip_blanks_back(b, open); // one past the header
	if (end == b)
		return false;
	out.tgid = kNoTgid;
	if (end[-1] == ')') {
		const char *close = end - 1;
		const char *limit = close - b > 17 ? close - 17 : b;
		const char *op = close;
		while (op > limit && op[-1] != '(')
			op--;
		if (op == limit) // no '(' close enough: not a TGID column
			return false;
		op--; // at the '('
		std::string_view inner = trim(std::string_view(op + 1, static_cast<size_t>(close - op - 1)));
		if (!parse_pid(inner, out.tgid)) {
			if (inner.empty() || inner.find_first_not_of('-') != std::string_view::npos)
				return false;
			out.tgid = kNoTgid;
		}
		end = skip_blanks_back(b, op);
	}
	// The pid: at most 7 digits (kMaxPid) in front of `end`, after a '-'.
	const char *i = end;
	while (i > b && is_digit(i[-1]) && end - i < 8)
		i--;
	if (end - i >= 8 || i == b || i[-1] != '-' || !parse_pid(std::string_view(i, static_cast<size_t>(end - i)), out.pid))
		return false;
	out.comm = trim(std::string_view(b, static_cast<size_t>(i - 1 - b)));
	return true;
}

const char *find_blank(const char *p, const char *e)
{
	while (p < e && !is_space(*p))
		p++;
	return p;
}

// The timestamp field: "digits[.digits]:" up to a blank or the end
// ("12345.678901" in us, "12345.678901234" in ns: seconds with at most nine
// decimals; or an integer count of ns), below kMaxStampNs.  On success
// `after` is past the ':'.
bool timestamp_token(const char *p, const char *e, const char *&after, uint64_t &ns)
{
	io::Decimal d;
	if (!io::scan_decimal(p, e, d) || p >= e || *p != ':' || (p + 1 < e && !is_space(p[1])) || d.decimals > 9)
		return false;
	if (!io::decimal_to_ns(d, d.point ? 9 : 0, kMaxStampNs, ns))
		return false;
	after = p + 1;
	return true;
}

} // namespace

LineKind parse_line(std::string_view text, Line &out)
{
	const char *b = skip_blanks(text.data(), text.data() + text.size());
	const char *e = skip_blanks_back(b, text.data() + text.size());
	if (b == e || *b == '#')
		return LineKind::Ignored;
	// Lines the tracer writes between events ("##### CPU n buffer
	// started ####" is a comment already).
	std::string_view t(b, static_cast<size_t>(e - b));
	if (t.starts_with("CPU:") || t == "TRACE:")
		return LineKind::Ignored;

	// The CPU field is the first "[digits]" preceded by a blank whose left
	// side is a task header; names may hold blanks, dashes and brackets.
	const char *pos = nullptr;
	for (const char *p = b; (p = static_cast<const char *>(std::memchr(p, '[', static_cast<size_t>(e - p)))); p++) {
		if (p == b || !is_space(p[-1]))
			continue;
		const char *q = p + 1;
		while (q < e && is_digit(*q) && q - p <= 4)
			q++;
		const std::string_view digits(p + 1, static_cast<size_t>(q - p - 1));
		uint64_t cpu;
		if (q < e && *q == ']' && io::parse_uint(digits, cpu, kMaxCpus - 1) && parse_task_header(b, p, out)) {
			out.cpu = static_cast<int>(cpu);
			pos = q + 1;
			break;
		}
	}
	if (!pos)
		return LineKind::Malformed;

	// [flags] timestamp: event: payload
	const char *r = skip_blanks(pos, e);
	out.flags = {};
	for (int field = 0; field < 2; field++) {
		const char *sp;
		if (timestamp_token(r, e, sp, out.ts_ns)) {
			r = skip_blanks(sp, e);
			const char *colon = static_cast<const char *>(std::memchr(r, ':', static_cast<size_t>(e - r)));
			// A system call's entry prints as "sys_NAME(ARGS)", with no
			// colon after its name (its exit as "sys_NAME -> VALUE").
			// Looked for only there: before the colon, if any.
			const char *paren = e - r > 4 && std::memcmp(r, "sys_", 4) == 0
						    ? static_cast<const char *>(std::memchr(r, '(', static_cast<size_t>((colon ? colon : e) - r)))
						    : nullptr;
			if (paren && e[-1] == ')' && !std::memchr(r, ' ', static_cast<size_t>(paren - r))) {
				out.event = std::string_view(r, static_cast<size_t>(paren - r));
				out.payload = std::string_view(paren + 1, static_cast<size_t>(e - 1 - (paren + 1)));
				return LineKind::Event;
			}
			if (!colon || colon == r)
				return LineKind::Malformed;
			if (std::memchr(r, ' ', static_cast<size_t>(colon - r)))
				return LineKind::Malformed;
			out.event = std::string_view(r, static_cast<size_t>(colon - r));
			const char *pb = skip_blanks(colon + 1, e);
			out.payload = std::string_view(pb, static_cast<size_t>(e - pb));
			return LineKind::Event;
		}
		sp = find_blank(r, e);
		if (field == 1 || sp == e)
			break;
		out.flags = std::string_view(r, static_cast<size_t>(sp - r));
		r = skip_blanks(sp, e); // that was the flags field
	}
	return LineKind::Malformed;
}

Fields::Fields(std::string_view p, const std::string_view *expect, int n_expect) : p_(p), expect_(expect)
{
	// Each "ident=" that starts the payload or follows a blank opens a
	// field; the previous value ends at that blank.  Only the '='s are
	// visited: a '=' after a non-identifier byte opens nothing; otherwise
	// the key is the identifier run in front of it, which is checked
	// against the key the event's format has in this place before it is
	// walked back byte by byte (each byte is walked at most once: the runs
	// between '='s do not overlap).
	const char *d = p.data();
	const uint32_t n = static_cast<uint32_t>(p.size() < 0xffffffffu ? p.size() : 0);
	const char *end = d + n;
	auto ident = [](char c) { return kCharClass.c[static_cast<unsigned char>(c)] == kIdentChar; };
	for (const char *q = d; (q = find_byte(q, end, '=')) < end; q++) {
		if (q == d || !ident(q[-1]))
			continue;
		const char *k = nullptr;
		bool expected = false;
		if (n_ < n_expect) {
			std::string_view want = expect[n_];
			size_t len = want.size();
			if (static_cast<size_t>(q - d) >= len && same_bytes(q - len, want.data(), len) &&
			    (q - len == d || !ident(q[-static_cast<ptrdiff_t>(len) - 1]))) {
				k = q - len;
				expected = true;
			}
		}
		if (!k) {
			k = q - 1;
			while (k > d && ident(k[-1]))
				k--;
		}
		if (k > d && k[-1] != ' ')
			continue;
		uint32_t key = static_cast<uint32_t>(k - d), eq = static_cast<uint32_t>(q - d);
		if (n_ > 0)
			f_[n_ - 1].value_len = key - 1 - f_[n_ - 1].value;
		if (n_ == kMax)
			break;
		if (expected && matched_ == n_)
			matched_++;
		f_[n_++] = Span{key, eq - key, eq + 1, n - eq - 1};
	}
}

std::string_view Fields::value_of(const Span &f) const
{
	std::string_view v = trim_right(p_.substr(f.value, f.value_len));
	if (v.size() >= 3 && v.substr(v.size() - 3) == "==>")
		v = trim_right(v.substr(0, v.size() - 3));
	return v;
}

bool Fields::get_expected(int i, std::string_view &value) const
{
	if (i < matched_) {
		value = value_of(f_[i]);
		return true;
	}
	return get(expect_[i], value);
}

bool Fields::get(std::string_view key, std::string_view &value) const
{
	for (int i = 0; i < n_; i++) {
		if (f_[i].key_len == key.size() && same_bytes(p_.data() + f_[i].key, key.data(), key.size())) {
			value = value_of(f_[i]);
			return true;
		}
	}
	return false;
}

bool Fields::get_int(std::string_view key, int64_t &value) const
{
	std::string_view v;
	return get(key, v) && io::parse_int(v, value);
}

bool payload_field(std::string_view payload, std::string_view key, std::string_view &value)
{
	return Fields(payload).get(key, value);
}

bool payload_int(std::string_view payload, std::string_view key, int64_t &value)
{
	return Fields(payload).get_int(key, value);
}

// ---- TextReader ---------------------------------------------------------------

bool TextReader::feed(std::string_view chunk)
{
	if (refused_)
		return false;
	// Not text: a NUL byte in a line before any event (binary()), found
	// here before the line ends (a line of zeros may never end), or a line
	// that runs on for megabytes.
	if (s_.event_lines == 0) {
		size_t end = chunk.size();
		if (const void *nl = std::memchr(chunk.data(), '\n', end))
			end = static_cast<size_t>(static_cast<const char *>(nl) - chunk.data());
		if (const void *cr = std::memchr(chunk.data(), '\r', end))
			end = static_cast<size_t>(static_cast<const char *>(cr) - chunk.data());
		if (std::memchr(chunk.data(), '\0', end)) {
			refuse("binary data (a NUL byte) at line " + std::to_string(split_.lines() + 1) +
			       ": not a trace (tracefs or systrace text, or a Perfetto protobuf trace; plain or gzip)");
			return false;
		}
	}
	if (systrace_.decided() && !systrace_.page())
		feed_batched(chunk);
	else
		split_.feed(chunk, [this](std::string_view t, uint64_t no, bool too_long) {
			if (!refused_)
				line(t, no, too_long);
		});
	if (!refused_ && split_.runaway() > kMaxRunaway)
		refuse("line " + std::to_string(split_.lines() + 1) + " runs on for more than " +
		       std::to_string(kMaxRunaway >> 20) + " MiB without a line end: not trace text");
	return !refused_;
}

void TextReader::refuse(std::string why)
{
	refused_ = true;
	s_.refused = std::move(why);
}

void TextReader::finish()
{
	if (!refused_)
		split_.finish([this](std::string_view t, uint64_t no, bool too_long) { line(t, no, too_long); });
	s_.cr_only = split_.cr_only();
}

void TextReader::line(std::string_view text, uint64_t no, bool too_long)
{
	s_.lines = no;
	if (!systrace_.decided()) {
		if (!systrace_.decide(text))
			return;
		s_.systrace_html = systrace_.page();
	}
	if (!systrace_.page()) {
		if (too_long && !binary(text, no))
			malformed(no, text);
		else if (!too_long)
			trace_line(text, no);
		return;
	}
	if (too_long && systrace_.in_trace()) {
		malformed(no, text);
		return;
	}
	// Long lines outside trace data are the viewer's.  A process dump
	// ends with its block.
	systrace_.line(text, [&](std::string_view part) { trace_line(part, no); }, [this] { dump_ = Dump::Off; });
}

// No trace text holds a NUL byte.  Before the first event that means the
// file is not text at all (a binary trace, /dev/zero): the reader refuses
// it rather than read on through what may be endless.  Later it is a
// malformed line.
bool TextReader::binary(std::string_view text, uint64_t no)
{
	if (!std::memchr(text.data(), '\0', text.size()))
		return false;
	if (s_.event_lines == 0) {
		refuse("binary data (a NUL byte) at line " + std::to_string(no) +
		       ": not a trace (tracefs or systrace text, or a Perfetto protobuf trace; plain or gzip)");
		return true;
	}
	malformed(no, text);
	return true;
}

void TextReader::trace_line(std::string_view text, uint64_t no)
{
	if (binary(text, no))
		return;
	if (dump_ != Dump::Off) {
		dump_line(text, no);
		if (dump_ != Dump::Off)
			return;
	}
	// Trimmed as parse_line() skips blanks: lines start with the task's
	// name right-aligned in a run of them.
	const char *b = skip_blanks(text.data(), text.data() + text.size());
	const char *e = skip_blanks_back(b, text.data() + text.size());
	if (special_line(std::string_view(b, static_cast<size_t>(e - b)), no))
		return;
	Decoded d;
	decode_line(text, d);
	finish_line(text, no, d);
}

// Lines of the tracer's own: the header, lost data, the dump's start.
bool TextReader::special_line(std::string_view t, uint64_t no)
{
	if (t.starts_with("#")) {
		header_line(t, no);
		return true;
	}
	if (t.starts_with("CPU:")) {
		// "CPU:3 [LOST 123 EVENTS]": data lost on CPU 3 since its previous
		// event; the count is handed on with its next event.
		std::string_view r = t.substr(4);
		size_t sp = r.find(' ');
		uint64_t cpu, n;
		if (sp != std::string_view::npos && io::parse_uint(r.substr(0, sp), cpu) && cpu < kMaxCpus) {
			std::string_view rest = trim(r.substr(sp + 1));
			if (rest.starts_with("[LOST ") && rest.ends_with(" EVENTS]") &&
			    io::parse_uint(rest.substr(6, rest.size() - 6 - 8), n)) {
				s_.lost_lines++;
				s_.lost_events += n;
				lost_[cpu] += n;
			} else if (rest == "[LOST EVENTS]") { // the kernel did not know how many
				s_.lost_lines++;
				lost_unknown_[cpu] = true;
			}
		}
		return true;
	}
	if (t == "TRACE:")
		return true;
	if (t == "PROCESS DUMP") {
		dump_ = Dump::Heading;
		return true;
	}
	return false;
}

void TextReader::header_line(std::string_view t, uint64_t no)
{
	// A live recording's facts count only ahead of the first event, so
	// that no line can change a decision halfway through a replay.
	if (t.starts_with("# tavrik-live")) {
		if (s_.event_lines == 0 && !live_line(t))
			malformed(no, t);
		return;
	}
	// "##### CPU 3 buffer started ####": the CPU's older events were
	// overwritten; its data starts at its next event.
	if (t.starts_with("##### CPU ")) {
		std::string_view r = t.substr(10);
		size_t sp = r.find(' ');
		uint64_t cpu;
		if (sp != std::string_view::npos && r.substr(sp).starts_with(" buffer started") &&
		    io::parse_uint(r.substr(0, sp), cpu) && cpu < kMaxCpus) {
			s_.buffer_started++;
			started_[cpu] = true;
		}
		return;
	}
	// "# entries-in-buffer/entries-written: 43033/43033   #P:15"
	if (size_t p = t.find("entries-in-buffer/entries-written:"); p != std::string_view::npos) {
		std::string_view r = trim(t.substr(p + 34));
		size_t slash = r.find('/'), sp = r.find(' ');
		uint64_t a, b;
		if (slash != std::string_view::npos && io::parse_uint(r.substr(0, slash), a) &&
		    io::parse_uint(r.substr(slash + 1, sp == std::string_view::npos ? sp : sp - slash - 1), b) && !s_.header_counts) {
			s_.header_counts = true;
			s_.header_in_buffer = a;
			s_.header_written = b;
		}
	}
	if (size_t p = t.find("#P:"); p != std::string_view::npos && s_.header_cpus == 0) {
		std::string_view d = t.substr(p + 3);
		size_t e = 0;
		while (e < d.size() && e < 8 && is_digit(d[e]))
			e++;
		uint64_t n;
		if (io::parse_uint(d.substr(0, e), n) && n > 0)
			s_.header_cpus = n <= static_cast<uint64_t>(kMaxCpus) ? static_cast<int>(n) : kMaxCpus + 1;
	}
}

// "# tavrik-live: tgid=G render_tid=T frame_period_ns=P render_comm=NAME"
// (the name runs to the end of the line) and "# tavrik-live-task: TID TGID
// NAME", as LiveRecorder writes them.  False when a line does not parse.
bool TextReader::live_line(std::string_view t)
{
	if (t.starts_with("# tavrik-live-task: ")) {
		std::string_view r = t.substr(20);
		size_t a = r.find(' ');
		size_t b = a == std::string_view::npos ? a : r.find(' ', a + 1);
		pid_t tid, tgid;
		if (b == std::string_view::npos || !parse_pid(r.substr(0, a), tid) || !parse_pid(r.substr(a + 1, b - a - 1), tgid) ||
		    tid == 0 || tgid == 0)
			return false;
		c_.live_task(tid, tgid, comm_of(r.substr(b + 1)));
		return true;
	}
	static constexpr std::string_view kFacts = "# tavrik-live: tgid=", kTid = " render_tid=",
					  kPeriod = " frame_period_ns=", kComm = " render_comm=";
	if (!t.starts_with(kFacts))
		return false;
	std::string_view r = t.substr(kFacts.size());
	size_t p1 = r.find(kTid), p2 = r.find(kPeriod), p3 = r.find(kComm);
	if (p1 == std::string_view::npos || p2 == std::string_view::npos || p3 == std::string_view::npos || !(p1 < p2 && p2 < p3))
		return false;
	LiveFacts f;
	uint64_t period;
	if (!parse_pid(r.substr(0, p1), f.tgid) || f.tgid == 0 ||
	    !parse_pid(r.substr(p1 + kTid.size(), p2 - p1 - kTid.size()), f.render_tid) ||
	    !io::parse_uint(r.substr(p2 + kPeriod.size(), p3 - p2 - kPeriod.size()), period) || period >= kMaxStampNs ||
	    (period && !f.render_tid))
		return false;
	f.frame_period_ns = period;
	f.render_comm = comm_of(r.substr(p3 + kComm.size()));
	s_.live_recording = true;
	c_.live_facts(f);
	return true;
}

// PROCESS DUMP: tables one after another, each a heading row naming the
// columns and then its rows: a process table (USER PID PPID ... NAME) or a
// thread table (USER PID TID CMD).  The columns are read again at every
// heading; only a table with a TID column names threads (a PPID is never a
// thread id).  The name is the last column and may hold blanks, but for a
// process table with a NAME column before others (phones add COMM after
// it: the binary, app_process32 for every app): the process is named by
// its NAME, the app's package, one word.  The block ends at an empty line,
// a comment or an event line.
void TextReader::dump_line(std::string_view text, uint64_t)
{
	std::string_view s = trim(text);
	Line l;
	if (s.empty() || s.front() == '#' || parse_line(text, l) == LineKind::Event) {
		dump_ = Dump::Off;
		return;
	}
	constexpr int kMaxCols = 24;
	std::string_view cols[kMaxCols];
	int n = 0;
	size_t name_at = s.size();
	for (size_t i = 0; i < s.size() && n < kMaxCols;) {
		while (i < s.size() && is_space(s[i]))
			i++;
		size_t j = i;
		while (j < s.size() && !is_space(s[j]))
			j++;
		if (j > i) {
			if (n == dump_name_col_)
				name_at = i;
			cols[n++] = s.substr(i, j - i);
		}
		i = j;
	}
	int pid_col = -1, tid_col = -1, name_col = -1;
	for (int i = 0; i < n; i++) {
		if (cols[i] == "PID" || cols[i] == "TGID")
			pid_col = i;
		else if (cols[i] == "TID")
			tid_col = i;
		else if (cols[i] == "NAME")
			name_col = i;
	}
	if (pid_col >= 0) { // a heading
		dump_pid_col_ = pid_col;
		dump_tid_col_ = tid_col;
		dump_name_col_ = tid_col < 0 && name_col >= 0 ? name_col : n - 1;
		dump_name_word_ = dump_name_col_ < n - 1;
		dump_ = Dump::Rows;
		return;
	}
	if (dump_ == Dump::Heading) { // no table: not a dump after all
		dump_ = Dump::Off;
		return;
	}
	s_.dump_rows++;
	pid_t pid, tid = 0;
	int need = std::max(dump_pid_col_, dump_tid_col_);
	if (n <= need || !parse_pid(cols[dump_pid_col_], pid) || (dump_tid_col_ >= 0 && !parse_pid(cols[dump_tid_col_], tid))) {
		s_.dump_bad_rows++;
		return;
	}
	std::string_view name;
	if (n > dump_name_col_ && dump_name_col_ > need)
		name = dump_name_word_ ? cols[dump_name_col_] : trim(s.substr(name_at));
	if (dump_tid_col_ >= 0) {
		c_.dump_thread(tid, pid, comm_of(name));
	} else {
		s_.process_names_cut += name.size() > kMaxProcessName;
		c_.dump_process(pid, name.substr(0, std::min(name.size(), kMaxProcessName)));
	}
}

Comm TextReader::comm_of(std::string_view s)
{
	if (s.empty() || s == "<...>")
		return Comm();
	bool cut;
	Comm c(s, &cut);
	s_.names_cut += cut;
	return c;
}

void TextReader::malformed(uint64_t no, std::string_view text)
{
	s_.malformed++;
	if (s_.malformed_first.size() < ReadStats::kSamples)
		s_.malformed_first.push_back({no, io::for_terminal(text)});
}

namespace {

// A row's keys in the kernel's order: what the field splitter expects to
// meet (anything else is split all the same).
template <size_t R> constexpr auto kKeys = [] {
	std::array<std::string_view, kMaxFields> keys{};
	for (size_t i = 0; i < kEvents[R].fields.size(); i++)
		keys[i] = kEvents[R].fields[i].key;
	return keys;
}();

// One field of row R by its place I: the value into its slot, a name as
// the line spells it (for comm_of() once the event is known good).  False
// when a required field is absent or does not fit.  Made for each field
// from the table, so that each is decoded by its kind without a branch on
// it.
template <size_t R, bool Carried, size_t I>
[[gnu::always_inline]] inline bool decode_field(const Fields &f, Event &e, std::string_view (&names)[2])
{
	constexpr const FieldDef &fd = kEvents[R].fields[I];
	constexpr bool required = fd.use == Use::Required;
	if constexpr (fd.slot == Slot::None || (!Carried && fd.use == Use::Given)) {
		return true;
	} else {
		std::string_view s;
		if (!f.get_expected(static_cast<int>(I), s))
			return !required;
		int64_t v = 0;
		uint64_t u = 0;
		bool ok = true;
		if constexpr (fd.kind == Kind::Name) {
			names[fd.slot == Slot::NameB] = s;
			e.given |= bit(fd.slot);
			return true;
		} else if constexpr (fd.kind == Kind::Id) {
			ok = io::parse_uint(s, u, static_cast<uint64_t>(kMaxPid));
			v = static_cast<int64_t>(u);
		} else if constexpr (fd.kind == Kind::Int) {
			ok = io::parse_int(s, v) && fits(Kind::Int, v);
		} else if constexpr (fd.kind == Kind::Hex) {
			ok = io::parse_hex(s, u);
			v = static_cast<int64_t>(u);
		} else {
			v = state_of_text(s);
		}
		if (ok)
			e.set_value(fd.slot, v);
		return ok || !required;
	}
}

// Row R's payload, field by field (with its carried values, or without).
template <size_t R, bool Carried, size_t... I>
bool decode_fields(std::string_view payload, Event &e, std::string_view (&names)[2], std::index_sequence<I...>)
{
	if constexpr (sizeof...(I) == 0) {
		return true; // only the payloads decoded here are split
	} else {
		const Fields f(payload, kKeys<R>.data(), static_cast<int>(sizeof...(I)));
		return (decode_field<R, Carried, I>(f, e, names) && ...);
	}
}
template <size_t R, bool Carried> bool decode_payload(std::string_view payload, Event &e, std::string_view (&names)[2])
{
	return decode_fields<R, Carried>(payload, e, names, std::make_index_sequence<kEvents[R].fields.size()>());
}

// The rows a line is decoded by, found by the event's name (or the row's
// alias), each with its decoders: [1] carries the values the replay does
// not read, [0] does not.
using Decode = bool (*)(std::string_view payload, Event &e, std::string_view (&names)[2]);
struct TextRow {
	std::string_view name;
	const EventDef *def = nullptr;
	Decode decode[2] = {};
};

constexpr size_t text_names()
{
	size_t n = 0;
	for (const EventDef &d : kEvents)
		if (d.form == Form::Fields)
			n += d.alias.empty() ? 1 : 2;
	return n;
}

template <size_t... R> constexpr std::array<TextRow, text_names()> text_rows(std::index_sequence<R...>)
{
	std::array<TextRow, text_names()> rows{};
	size_t n = 0;
	auto add = [&](const EventDef &d, Decode plain, Decode carried) {
		if (d.form != Form::Fields)
			return;
		rows[n++] = TextRow{d.name, &d, {plain, carried}};
		if (!d.alias.empty())
			rows[n++] = TextRow{d.alias, &d, {plain, carried}};
	};
	(add(kEvents[R], &decode_payload<R, false>, &decode_payload<R, true>), ...);
	return rows;
}
constexpr auto kTextRows = text_rows(std::make_index_sequence<kEvents.size()>());

const TextRow *text_row(std::string_view ev)
{
	for (const TextRow &r : kTextRows)
		if (ev.size() == r.name.size() && same_bytes(ev.data(), r.name.data(), ev.size()))
			return &r;
	return nullptr;
}

} // namespace

void TextReader::decode_line(std::string_view text, Decoded &d) const
{
	Line l;
	switch (parse_line(text, l)) {
	case LineKind::Event:
		break;
	case LineKind::Ignored:
		d.kind = Decoded::Kind::Ignored;
		return;
	case LineKind::Malformed:
		d.kind = Decoded::Kind::Malformed;
		return;
	}
	// Names are read 16 bytes at a time where the line goes on that far.
	const char *const end = text.data() + text.size();
	auto name_of = [end](std::string_view s, bool &cut) {
		cut = false;
		if (s.empty() || (s.size() == 5 && same_bytes(s.data(), "<...>", 5)))
			return Comm();
		return Comm::of_readable(s, end, &cut);
	};
	Event &e = d.e;
	e = Event();
	e.ts_ns = l.ts_ns;
	e.cpu = l.cpu;
	e.pid = l.pid;
	e.tgid = l.tgid;
	d.comm_cut = false;
	if (l.pid != 0)
		e.comm = name_of(l.comm, d.comm_cut);
	const bool carried = c_.reads_carried();
	if (uint8_t context; carried && context_of_flags(l.flags, context))
		e.set_context(context);
	const std::string_view ev = l.event, p = l.payload;
	const bool print = ev == "tracing_mark_write" || ev == "print";
	std::string_view names[2];
	bool ok = true;
	if (const TextRow *row = text_row(ev)) {
		const EventDef &def = *row->def;
		e.type = def.type;
		const Decode decode = row->decode[carried];
		if (!decodes_leniently(def)) {
			ok = decode(p, e, names);
		} else if (Event as_row = e; decode(p, as_row, names)) {
			e = as_row;
		} else { // the named event it also is
			e.type = EventType::Named;
			names[0] = names[1] = {};
		}
		if (def.by_name)
			e.mark = markers_.of_event(ev);
	} else if (p.starts_with("(do_exit+0x0/")) {
		// A kprobe event at the entry of do_exit, where the module's exit
		// probe sits (the kernel lane's frames run adds one): the line's task exits.
		e.type = EventType::ProcessExit;
		e.a = l.pid;
	} else if (print) {
		ok = read_print(p, ev, markers_, e);
	} else {
		e.type = EventType::Named;
		e.mark = markers_.of_event(ev);
	}
	if (!ok) {
		d.kind = Decoded::Kind::Bad;
		return;
	}
	bool cut_a, cut_b;
	e.name_a = name_of(names[0], cut_a);
	e.name_b = name_of(names[1], cut_b);
	d.names_cut = static_cast<uint8_t>(cut_a + cut_b);
	d.name = ev;
	d.print = print ? p : std::string_view();
	d.is_print = print;
	d.kind = Decoded::Kind::Event;
}

// The second step for a line the first decoded: what depends on the lines
// before it.
void TextReader::finish_line(std::string_view text, uint64_t no, Decoded &d)
{
	switch (d.kind) {
	case Decoded::Kind::Ignored:
		return;
	case Decoded::Kind::Malformed:
		malformed(no, text);
		return;
	default:
		break;
	}
	s_.event_lines++;
	Event &e = d.e;
	// A CPU the header says the machine does not have.
	if (s_.header_cpus > 0 && e.cpu >= s_.header_cpus) {
		malformed(no, text);
		return;
	}
	s_.names_cut += d.comm_cut;
	if (d.kind == Decoded::Kind::Bad) {
		malformed(no, text);
		return;
	}
	s_.names_cut += d.names_cut;
	e.line = no;
	const size_t cpu = static_cast<size_t>(e.cpu);
	if (e.cpu > s_.max_cpu)
		s_.max_cpu = e.cpu;
	e.lost = lost_[cpu];
	e.buffer_started = started_[cpu];
	e.lost_unknown = lost_unknown_[cpu];
	lost_[cpu] = 0;
	started_[cpu] = false;
	lost_unknown_[cpu] = false;
	if (c_.reads_text())
		c_.event_with_text(e, EventText{d.name, d.print, d.is_print});
	else
		c_.event(e);
}

// ---- lines in batches ---------------------------------------------------------------

TextReader::TextReader(Consumer &c, const Markers &markers, int helpers) : c_(c), markers_(markers), helpers_(helpers)
{
	// The calling thread decodes too; the replay's own thread and a
	// decompressing one want a core each.
	if (helpers_ == kAuto)
		helpers_ = static_cast<int>(io::Crew::spare(3, kMaxHelpers));
}

TextReader::~TextReader() = default;

// The first step for a line of a batch, on any thread: the lines it cannot
// judge alone are left whole for the second.
void TextReader::predecode(std::string_view text, bool too_long, Decoded &d) const
{
	d.kind = Decoded::Kind::Whole;
	if (too_long || std::memchr(text.data(), '\0', text.size()))
		return;
	const char *b = skip_blanks(text.data(), text.data() + text.size());
	const char *e = skip_blanks_back(b, text.data() + text.size());
	const std::string_view t(b, static_cast<size_t>(e - b));
	if (t.starts_with("#") || t.starts_with("CPU:") || t == "TRACE:" || t == "PROCESS DUMP")
		return;
	decode_line(text, d);
}

// The second step, in file order.
void TextReader::commit(std::string_view text, uint64_t no, bool too_long, Decoded &d)
{
	if (refused_)
		return;
	if (d.kind == Decoded::Kind::Whole || dump_ != Dump::Off) {
		line(text, no, too_long);
		return;
	}
	s_.lines = no;
	finish_line(text, no, d);
}

// A chunk of a text file (not a systrace page) once its kind is known:
// its lines in batches, a batch decoding while the one before is handed on
// and the lines after it are found.  All of them are handed on before the
// chunk goes.
void TextReader::feed_batched(std::string_view chunk)
{
	const char *const begin = chunk.data(), *const end = begin + chunk.size();
	split_.feed(chunk, [&](std::string_view t, uint64_t no, bool too_long) {
		if (t.data() < begin || t.data() > end) { // completed from the chunk before: kept until this one is done
			carried_.assign(t);
			t = carried_;
		}
		batch_[filling_].push_back({t, no, too_long});
		if (batch_[filling_].size() == kBatch)
			next_batch();
	});
	next_batch();
	hand_on_decoding();
}

// The batch being filled starts its first step; the one before, decoded
// meanwhile, takes its second.  A short batch is decoded here and now.
void TextReader::next_batch()
{
	std::vector<Pending> &lines = batch_[filling_];
	if (lines.empty())
		return;
	if (!decoded_[filling_])
		decoded_[filling_] = std::make_unique<Decoded[]>(kBatch);
	Decoded *const out = decoded_[filling_].get();
	const size_t n = lines.size();
	auto job = [this, &lines, out, n](size_t j) {
		for (size_t i = j * kJob; i < n && i < (j + 1) * kJob; i++)
			predecode(lines[i].text, lines[i].too_long, out[i]);
	};
	const size_t jobs = (n + kJob - 1) / kJob;
	if (helpers_ == 0 || n < 2 * kJob) {
		hand_on_decoding();
		for (size_t j = 0; j < jobs; j++)
			job(j);
		commit_batch(filling_);
		return;
	}
	if (!crew_)
		crew_ = std::make_unique<io::Crew>(static_cast<unsigned>(helpers_));
	if (decoding_)
		crew_->finish();
	crew_->start(jobs, job);
	if (decoding_)
		commit_batch(filling_ ^ 1);
	decoding_ = true;
	filling_ ^= 1;
}

// The batch in its first step, if any, finished and handed on.
void TextReader::hand_on_decoding()
{
	if (!decoding_)
		return;
	crew_->finish();
	decoding_ = false;
	commit_batch(filling_ ^ 1);
}

void TextReader::commit_batch(int b)
{
	std::vector<Pending> &lines = batch_[b];
	Decoded *const d = decoded_[b].get();
	// Decoded in other threads: their caches hold the results, which
	// are asked for a few lines ahead.
	constexpr size_t kAhead = 6;
	for (size_t i = 0; i < lines.size(); i++) {
		if (i + kAhead < lines.size())
			for (size_t at = 0; at < sizeof(Decoded); at += 64)
				__builtin_prefetch(reinterpret_cast<const char *>(&d[i + kAhead]) + at);
		commit(lines[i].text, lines[i].no, lines[i].too_long, d[i]);
	}
	lines.clear();
}

} // namespace tavrik::trace
