// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <span>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace tavrik::trace {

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
bool is_ident(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

std::string_view trim(std::string_view s)
{
	while (!s.empty() && is_space(s.front()))
		s.remove_prefix(1);
	while (!s.empty() && is_space(s.back()))
		s.remove_suffix(1);
	return s;
}

std::string_view trim_right(std::string_view s)
{
	while (!s.empty() && is_space(s.back()))
		s.remove_suffix(1);
	return s;
}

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

bool parse_uint(std::string_view s, uint64_t &v)
{
	if (s.empty() || s.size() > 19)
		return false;
	uint64_t r = 0;
	for (char c : s) {
		if (!is_digit(c))
			return false;
		r = r * 10 + static_cast<uint64_t>(c - '0');
	}
	v = r;
	return true;
}

bool parse_int(std::string_view s, int64_t &v)
{
	bool neg = !s.empty() && s.front() == '-';
	if (neg)
		s.remove_prefix(1);
	uint64_t u;
	if (!parse_uint(s, u))
		return false;
	v = neg ? -static_cast<int64_t>(u) : static_cast<int64_t>(u);
	return true;
}

bool parse_hex(std::string_view s, uint64_t &v)
{
	if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
		s.remove_prefix(2);
	if (s.empty() || s.size() > 16)
		return false;
	uint64_t r = 0;
	for (char c : s) {
		int d;
		if (is_digit(c))
			d = c - '0';
		else if (c >= 'a' && c <= 'f')
			d = c - 'a' + 10;
		else if (c >= 'A' && c <= 'F')
			d = c - 'A' + 10;
		else
			return false;
		r = r << 4 | static_cast<uint64_t>(d);
	}
	v = r;
	return true;
}

// The header in front of the CPU field "[NNN]": "comm-pid" with an optional
// " (tgid)" after it.  [b, e) is everything before the '['.
bool parse_task_header(const char *b, const char *e, Line &out)
{
	e = skip_blanks_back(b, e);
	out.tgid = kNoTgid;
	if (e > b && e[-1] == ')') {
		const char *open = e - 1;
		while (open > b && open[-1] != '(')
			open--;
		if (open == b)
			return false;
		open--; // at the '('
		std::string_view inner = trim(std::string_view(open + 1, static_cast<size_t>(e - 1 - (open + 1))));
		uint64_t tgid;
		if (parse_uint(inner, tgid))
			out.tgid = static_cast<pid_t>(tgid);
		else if (inner.find_first_not_of('-') != std::string_view::npos)
			return false;
		e = skip_blanks_back(b, open);
	}
	// The pid: the digits in front of e, read from the back.
	const char *i = e;
	uint64_t pid = 0, scale = 1;
	while (i > b && is_digit(i[-1])) {
		if (e - i < 19) {
			pid += static_cast<uint64_t>(i[-1] - '0') * scale;
			scale *= 10;
		}
		i--;
	}
	if (i == e || i == b || i[-1] != '-' || e - i > 19 || pid > 0x7fffffff)
		return false;
	out.pid = static_cast<pid_t>(pid);
	out.comm = trim(std::string_view(b, static_cast<size_t>(i - 1 - b)));
	return true;
}

const char *find_blank(const char *p, const char *e)
{
	while (p < e && !is_space(*p))
		p++;
	return p;
}

// The usual timestamp field, read in one pass: "digits[.digits]:" up to a
// blank or the end.  On success `after` is past the ':'.  Anything else
// (false) is left to the general path.
bool timestamp_token(const char *p, const char *e, const char *&after, uint64_t &ns)
{
	const char *q = p;
	uint64_t sec = 0, frac = 0;
	while (q < e && is_digit(*q) && q - p < 19)
		sec = sec * 10 + static_cast<uint64_t>(*q++ - '0');
	if (q == p)
		return false;
	size_t frac_digits = 0;
	if (q < e && *q == '.') {
		const char *f = ++q;
		while (q < e && is_digit(*q) && q - f < 9)
			frac = frac * 10 + static_cast<uint64_t>(*q++ - '0');
		frac_digits = static_cast<size_t>(q - f);
		if (frac_digits == 0)
			return false;
	}
	if (q >= e || *q != ':' || (q + 1 < e && !is_space(q[1])))
		return false;
	if (frac_digits) {
		for (size_t k = frac_digits; k < 9; k++)
			frac *= 10;
		ns = sec * 1000000000ull + frac;
	} else {
		ns = sec;
	}
	after = q + 1;
	return true;
}

} // namespace

bool parse_timestamp(std::string_view s, uint64_t &ns)
{
	// Digits, then optionally '.' and 1 to 9 digits of fraction.
	const char *p = s.data(), *e = p + s.size(), *q = p;
	uint64_t sec = 0;
	while (q < e && is_digit(*q)) {
		sec = sec * 10 + static_cast<uint64_t>(*q - '0');
		q++;
	}
	size_t int_digits = static_cast<size_t>(q - p);
	if (int_digits == 0 || int_digits > 19)
		return false;
	if (q == e) {
		ns = sec;
		return true;
	}
	if (*q != '.')
		return false;
	const char *f = ++q;
	uint64_t frac = 0;
	while (q < e && is_digit(*q)) {
		frac = frac * 10 + static_cast<uint64_t>(*q - '0');
		q++;
	}
	size_t frac_digits = static_cast<size_t>(q - f);
	if (q != e || frac_digits == 0 || frac_digits > 9)
		return false;
	for (size_t k = frac_digits; k < 9; k++)
		frac *= 10;
	ns = sec * 1000000000ull + frac;
	return true;
}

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
	const char *pos = b;
	for (;;) {
		const char *open = static_cast<const char *>(std::memchr(pos, '[', static_cast<size_t>(e - pos)));
		if (!open)
			return LineKind::Malformed;
		pos = open + 1;
		const char *close = open + 1;
		while (close < e && is_digit(*close))
			close++;
		if (close == open + 1 || close >= e || *close != ']' || open == b || !is_space(open[-1]))
			continue;
		if (!parse_task_header(b, open, out))
			continue;
		uint64_t cpu;
		if (!parse_uint(std::string_view(open + 1, static_cast<size_t>(close - open - 1)), cpu) || cpu > 4096)
			continue;
		out.cpu = static_cast<int>(cpu);
		pos = close + 1;
		break;
	}

	// [flags] timestamp: event: payload
	const char *r = skip_blanks(pos, e);
	for (int field = 0; field < 2; field++) {
		const char *sp;
		if (timestamp_token(r, e, sp, out.ts_ns) ||
		    (sp = find_blank(r, e), sp - r > 1 && sp[-1] == ':' &&
		     parse_timestamp(std::string_view(r, static_cast<size_t>(sp - 1 - r)), out.ts_ns))) {
			r = skip_blanks(sp, e);
			const char *colon = static_cast<const char *>(std::memchr(r, ':', static_cast<size_t>(e - r)));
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
		r = skip_blanks(sp, e); // that was the flags field
	}
	return LineKind::Malformed;
}

bool payload_field(std::string_view p, std::string_view key, std::string_view &value)
{
	size_t pos = 0;
	for (;;) {
		size_t at = p.find(key, pos);
		if (at == std::string_view::npos)
			return false;
		size_t eq = at + key.size();
		pos = at + 1;
		if (eq >= p.size() || p[eq] != '=' || (at > 0 && p[at - 1] != ' '))
			continue;
		size_t start = eq + 1;
		size_t end = p.size();
		// The value ends at the blank in front of the next "ident=".
		size_t q = start;
		while ((q = p.find('=', q)) != std::string_view::npos) {
			size_t w = q;
			while (w > start && is_ident(p[w - 1]))
				w--;
			if (w < q && w > start && p[w - 1] == ' ') {
				end = w - 1;
				break;
			}
			q++;
		}
		std::string_view v = trim_right(p.substr(start, end - start));
		if (v.ends_with("==>"))
			v = trim_right(v.substr(0, v.size() - 3));
		value = v;
		return true;
	}
}

bool payload_int(std::string_view payload, std::string_view key, int64_t &value)
{
	std::string_view v;
	return payload_field(payload, key, v) && parse_int(v, value);
}

uint32_t Names::intern(std::string_view s)
{
	// A cheap hash for the cache (the map has its own): the first and
	// the last eight bytes (or fewer) and the length.
	uint64_t lo = 0, hi = 0;
	size_t n = s.size();
	if (n >= 8) {
		std::memcpy(&lo, s.data(), 8);
		std::memcpy(&hi, s.data() + n - 8, 8);
	} else {
		for (size_t i = 0; i < n; i++)
			lo = lo << 8 | static_cast<unsigned char>(s[i]);
	}
	uint64_t x = lo ^ (hi * 0x9e3779b97f4a7c15ull) ^ n;
	x ^= x >> 33; // the final mix of MurmurHash3: every bit reaches the low ones
	x *= 0xff51afd7ed558ccdull;
	x ^= x >> 33;
	x *= 0xc4ceb9fe1a85ec53ull;
	x ^= x >> 33;
	uint32_t h = static_cast<uint32_t>(x);
	uint32_t &slot = cache_[h & (kCache - 1)];
	if (slot != kNoName && views_[slot].size() == n && same_bytes(views_[slot].data(), s.data(), n))
		return slot;
	auto it = ids_.find(s);
	if (it != ids_.end())
		return slot = it->second;
	uint32_t id = static_cast<uint32_t>(views_.size());
	names_.emplace_back(s);
	views_.push_back(names_.back());
	ids_.emplace(views_.back(), id);
	return slot = id;
}

void Names::index()
{
	views_.assign(names_.begin(), names_.end());
	ids_.clear();
	for (uint32_t i = 0; i < views_.size(); i++)
		ids_.emplace(views_[i], i);
}

Fields::Fields(std::string_view p, const std::string_view *expect, int n_expect) : p_(p), expect_(expect)
{
	// Each "ident=" that starts the payload or follows a blank opens a
	// field; the previous value ends at that blank.  Only the '='s are
	// visited: a '=' after a non-identifier byte opens nothing; otherwise
	// the key is the identifier run in front of it, which is checked
	// against the key the event's format has in this place before it is
	// walked back byte by byte.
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

bool Fields::get_expected_int(int i, int64_t &value) const
{
	std::string_view v;
	return get_expected(i, v) && parse_int(v, value);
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
	return get(key, v) && parse_int(v, value);
}

void TraceBuilder::add_line(std::string_view text)
{
	uint32_t no = ++line_no_;
	t_.lines++;
	if (dump_ != Dump::Off) {
		add_dump_line(text);
		if (dump_ != Dump::Off)
			return;
	}
	Line l;
	switch (parse_line(text, l)) {
	case LineKind::Event:
		t_.event_lines++;
		add_event(l, no);
		return;
	case LineKind::Ignored: {
		std::string_view s = trim(text);
		if (s.starts_with("#")) {
			size_t p = s.find("#P:");
			uint64_t n;
			if (p != std::string_view::npos) {
				std::string_view d = s.substr(p + 3);
				size_t e = 0;
				while (e < d.size() && is_digit(d[e]))
					e++;
				if (parse_uint(d.substr(0, e), n) && n > 0 && n <= 4096)
					t_.header_cpus = static_cast<int>(n);
			}
		}
		return;
	}
	case LineKind::Malformed:
		if (trim(text) == "PROCESS DUMP") {
			dump_ = Dump::Header;
			return;
		}
		t_.malformed++;
		if (t_.malformed_first.size() < 10)
			t_.malformed_first.push_back({no, std::string(text.substr(0, 120))});
		return;
	}
}

// PROCESS DUMP: a header row naming the columns, then one row per thread
// (a TID and a PID column) or per process (a PID column only); the name is
// the last column.  The block ends at an empty line or an event line.
void TraceBuilder::add_dump_line(std::string_view text)
{
	std::string_view s = trim(text);
	std::vector<std::string_view> cols;
	for (size_t i = 0; i < s.size();) {
		while (i < s.size() && is_space(s[i]))
			i++;
		size_t j = i;
		while (j < s.size() && !is_space(s[j]))
			j++;
		if (j > i)
			cols.push_back(s.substr(i, j - i));
		i = j;
	}
	if (dump_ == Dump::Header) {
		if (cols.empty())
			return;
		dump_pid_col_ = dump_tid_col_ = -1;
		for (size_t i = 0; i < cols.size(); i++) {
			if (cols[i] == "PID" || cols[i] == "TGID")
				dump_pid_col_ = static_cast<int>(i);
			else if (cols[i] == "TID")
				dump_tid_col_ = static_cast<int>(i);
		}
		dump_ = dump_pid_col_ < 0 ? Dump::Off : Dump::Rows;
		return;
	}
	Line l;
	if (cols.empty() || s.front() == '#' || parse_line(text, l) == LineKind::Event) {
		dump_ = Dump::Off;
		return;
	}
	uint64_t pid, tid;
	int need = dump_pid_col_ > dump_tid_col_ ? dump_pid_col_ : dump_tid_col_;
	if (static_cast<int>(cols.size()) <= need || !parse_uint(cols[dump_pid_col_], pid))
		return;
	tid = pid;
	if (dump_tid_col_ >= 0 && !parse_uint(cols[dump_tid_col_], tid))
		return;
	t_.dump_tgid[static_cast<pid_t>(tid)] = static_cast<pid_t>(pid);
	if (static_cast<int>(cols.size()) > need + 1)
		t_.dump_name[static_cast<pid_t>(tid)] = t_.names.intern(cols.back());
}

namespace {

// The event types whose payload is key=value fields, by name.
bool field_event(std::string_view ev, EventType &type)
{
	struct Kind {
		std::string_view name;
		EventType type;
	};
	static constexpr Kind kKinds[] = {
		{"sched_switch", EventType::Switch},           {"sched_waking", EventType::Waking},
		{"sched_wakeup_new", EventType::WakeupNew},    {"sched_process_exit", EventType::ProcessExit},
		{"sched_process_free", EventType::ProcessFree}, {"sched_process_fork", EventType::ProcessFork},
		{"task_newtask", EventType::NewTask},          {"task_rename", EventType::Rename},
	};
	for (const Kind &k : kKinds) {
		if (ev.size() == k.name.size() && same_bytes(ev.data(), k.name.data(), ev.size())) {
			type = k.type;
			return true;
		}
	}
	return false;
}

// The keys of each decoded event in the kernel's order: what the field
// splitter expects to meet (anything else is split all the same).  No key
// appears twice in a list.
using Keys = std::span<const std::string_view>;
constexpr std::string_view kSwitchKeys[] = {"prev_comm", "prev_pid",  "prev_prio", "prev_state",
					    "next_comm", "next_pid", "next_prio"};
constexpr std::string_view kWakeKeys[] = {"comm", "pid", "prio", "target_cpu"};
constexpr std::string_view kTaskKeys[] = {"comm", "pid", "prio"};
constexpr std::string_view kForkKeys[] = {"comm", "pid", "child_comm", "child_pid"};
constexpr std::string_view kNewTaskKeys[] = {"pid", "comm", "clone_flags", "oom_score_adj"};
constexpr std::string_view kRenameKeys[] = {"pid", "oldcomm", "newcomm", "oom_score_adj"};
constexpr Keys kFormat[] = {
	kSwitchKeys, // Switch
	kWakeKeys,   // Waking
	kWakeKeys,   // WakeupNew
	kTaskKeys,   // ProcessExit
	kTaskKeys,   // ProcessFree
	kForkKeys,   // ProcessFork
	kNewTaskKeys, // NewTask
	kRenameKeys, // Rename
};
static_assert(static_cast<int>(EventType::Switch) == 0 && static_cast<int>(EventType::Rename) == 7);

} // namespace

void TraceBuilder::add_event(const Line &l, uint32_t line_no)
{
	Event e;
	e.ts_ns = l.ts_ns;
	e.line = line_no;
	e.cpu = l.cpu;
	e.pid = l.pid;
	e.tgid = l.tgid;
	e.comm = l.pid == 0 ? kNoName : name_of(l.comm);
	std::string_view ev = l.event, p = l.payload;
	int64_t a = 0, b = 0;
	std::string_view na, nb;
	bool ok = true;
	EventType type;
	if (field_event(ev, type)) {
		// Only the payloads decoded here are split into fields.
		Fields f(p, kFormat[static_cast<int>(type)].data(), static_cast<int>(kFormat[static_cast<int>(type)].size()));
		// Keys by their place in the event's format (kFormat).
		auto pids = [&](int ka, int kb) {
			ok = f.get_expected_int(ka, a) && (kb < 0 || f.get_expected_int(kb, b)) && a >= 0 && b >= 0 &&
			     a <= 0x7fffffff && b <= 0x7fffffff;
		};
		e.type = type;
		switch (type) {
		case EventType::Switch:
			pids(1, 5); // prev_pid, next_pid
			f.get_expected(0, na); // prev_comm
			f.get_expected(4, nb); // next_comm
			break;
		case EventType::Waking:
		case EventType::WakeupNew:
		case EventType::ProcessExit:
		case EventType::ProcessFree:
			pids(1, -1); // pid
			f.get_expected(0, na); // comm
			break;
		case EventType::ProcessFork:
			pids(1, 3); // pid, child_pid
			f.get_expected(0, na); // comm
			f.get_expected(2, nb); // child_comm
			break;
		case EventType::NewTask: {
			pids(0, -1); // pid
			f.get_expected(1, na); // comm
			std::string_view flags;
			ok = ok && f.get_expected(2, flags) && parse_hex(flags, e.arg); // clone_flags
			break;
		}
		case EventType::Rename:
			pids(0, -1); // pid
			ok = ok && f.get_expected(2, na); // newcomm
			break;
		default:
			break;
		}
	} else if (ev == "sys_enter_sched_yield") {
		e.type = EventType::Yield;
	} else if (ev == "tracing_mark_write" || ev == "print") {
		if (p.starts_with("tracing_mark_write:"))
			p = trim(p.substr(19));
		if (p.starts_with("B|")) {
			// B|tgid|name
			std::string_view r = p.substr(2);
			size_t bar = r.find('|');
			uint64_t tgid = 0;
			if (bar == std::string_view::npos || !parse_uint(r.substr(0, bar), tgid) || tgid > 0x7fffffff)
				ok = false;
			e.type = EventType::SliceBegin;
			a = static_cast<int64_t>(tgid);
			if (ok)
				na = r.substr(bar + 1);
		} else if (p == "E" || p.starts_with("E|")) {
			e.type = EventType::SliceEnd;
		} else {
			e.type = EventType::Named;
			na = ev;
		}
	} else {
		e.type = EventType::Named;
		na = ev;
	}
	if (!ok) {
		t_.malformed++;
		if (t_.malformed_first.size() < 10)
			t_.malformed_first.push_back({line_no, std::string(l.event) + ": " + std::string(l.payload.substr(0, 100))});
		return;
	}
	e.a = static_cast<pid_t>(a);
	e.b = static_cast<pid_t>(b);
	// A switch's prev_comm is mostly the header's name, interned already.
	if (e.comm != kNoName && na.size() == l.comm.size() && same_bytes(na.data(), l.comm.data(), na.size()))
		e.name_a = e.comm;
	else
		e.name_a = na.empty() ? kNoName : t_.names.intern(na);
	e.name_b = nb.empty() ? kNoName : t_.names.intern(nb);
	if (l.cpu > t_.max_cpu)
		t_.max_cpu = l.cpu;
	t_.events.push_back(e);
}

namespace {

bool ieq_prefix(std::string_view s, std::string_view prefix)
{
	if (s.size() < prefix.size())
		return false;
	for (size_t i = 0; i < prefix.size(); i++)
		if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i])
			return false;
	return true;
}

uint32_t count_lines(std::string_view s)
{
	uint32_t n = 0;
	for (char c : s)
		n += c == '\n';
	return n;
}

} // namespace

void TraceBuilder::add_text(std::string_view text)
{
	std::string_view head = trim(text.substr(0, 256));
	while (!head.empty() && (head.front() == '\n' || head.front() == '\r' || is_space(head.front())))
		head.remove_prefix(1);
	if (!ieq_prefix(head, "<!doctype") && !ieq_prefix(head, "<html")) {
		for_each_line(text, [this](std::string_view line) { add_line(line); });
		return;
	}
	// Legacy systrace: the trace is in <script class="trace-data"> blocks;
	// blocks holding JSON belong to other tools.
	t_.systrace_html = true;
	size_t pos = 0;
	for (;;) {
		size_t tag = text.find("<script class=\"trace-data\"", pos);
		if (tag == std::string_view::npos)
			break;
		size_t body = text.find('>', tag);
		if (body == std::string_view::npos)
			break;
		body++;
		size_t end = text.find("</script>", body);
		if (end == std::string_view::npos)
			end = text.size();
		std::string_view block = text.substr(body, end - body);
		pos = end;
		std::string_view first = trim(block.substr(0, 64));
		while (!first.empty() && (first.front() == '\n' || first.front() == '\r'))
			first = trim(first.substr(1));
		if (!first.empty() && (first.front() == '{' || first.front() == '['))
			continue;
		set_line_number(count_lines(text.substr(0, body)) + 1);
		for_each_line(block, [this](std::string_view line) { add_line(line); });
	}
}

namespace {

// What the file's text will take: a gzip file's trailer holds its length
// mod 2^32 (the last member's, when there are several), a plain file is its
// own size.  Only room reserved ahead: the reader grows past it, and a
// trailer that lies costs no more than deflate's best ratio.
size_t size_hint(int fd)
{
	struct stat st;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
		return 0;
	size_t size = static_cast<size_t>(st.st_size);
	unsigned char magic[2], tail[4];
	if (size < 18 || pread(fd, magic, 2, 0) != 2 || magic[0] != 0x1f || magic[1] != 0x8b)
		return size;
	if (pread(fd, tail, 4, st.st_size - 4) != 4)
		return size;
	size_t isize = static_cast<size_t>(tail[0]) | static_cast<size_t>(tail[1]) << 8 |
		       static_cast<size_t>(tail[2]) << 16 | static_cast<size_t>(tail[3]) << 24;
	return std::min(isize, size * 1032);
}

} // namespace

void Text::grow(size_t cap)
{
	auto bigger = std::make_unique_for_overwrite<char[]>(cap);
	if (size_)
		std::memcpy(bigger.get(), buf_.get(), size_);
	buf_ = std::move(bigger);
	cap_ = cap;
}

bool read_file(const std::string &path, Text &out, std::string &err)
{
	int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
	gzFile f = fd < 0 ? nullptr : gzdopen(fd, "rb"); // reads plain files as they are
	if (!f) {
		err = path + ": " + std::strerror(errno);
		if (fd >= 0)
			::close(fd);
		return false;
	}
	// One buffer of the right size, filled in place (gzread inflates
	// straight into it when the request is large) and never zeroed first.
	out.size_ = 0;
	out.grow(size_hint(fd) + 1);
	gzbuffer(f, 1 << 18);
	for (;;) {
		if (out.size_ == out.cap_)
			out.grow(out.cap_ + std::max(out.cap_ / 2, size_t(1) << 20));
		size_t room = std::min(out.cap_ - out.size_, size_t(1) << 30);
		int n = gzread(f, out.buf_.get() + out.size_, static_cast<unsigned>(room));
		if (n < 0) {
			int code;
			err = path + ": " + gzerror(f, &code);
			gzclose(f);
			return false;
		}
		if (n == 0)
			break;
		out.size_ += static_cast<size_t>(n);
	}
	gzclose(f);
	return true;
}

bool read_file(const std::string &path, std::string &out, std::string &err)
{
	Text text;
	if (!read_file(path, text, err))
		return false;
	out.assign(text.view());
	return true;
}

bool load_trace(const std::string &path, Trace &t, std::string &err)
{
	Text text;
	if (!read_file(path, text, err))
		return false;
	t.events.reserve(t.events.size() + text.view().size() / 110);
	TraceBuilder b(t);
	b.add_text(text.view());
	return true;
}

} // namespace tavrik::trace
