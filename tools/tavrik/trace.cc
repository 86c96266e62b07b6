// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/trace.h"

#include <zlib.h>

#include <cctype>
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
// " (tgid)" after it.  `left` is everything before the '['.
bool parse_task_header(std::string_view left, Line &out)
{
	left = trim_right(left);
	out.tgid = kNoTgid;
	if (!left.empty() && left.back() == ')') {
		size_t open = left.rfind('(');
		if (open == std::string_view::npos)
			return false;
		std::string_view inner = trim(left.substr(open + 1, left.size() - open - 2));
		uint64_t tgid;
		if (parse_uint(inner, tgid))
			out.tgid = static_cast<pid_t>(tgid);
		else if (inner.find_first_not_of('-') != std::string_view::npos)
			return false;
		left = trim_right(left.substr(0, open));
	}
	size_t i = left.size();
	while (i > 0 && is_digit(left[i - 1]))
		i--;
	if (i == left.size() || i == 0 || left[i - 1] != '-')
		return false;
	uint64_t pid;
	if (!parse_uint(left.substr(i), pid) || pid > 0x7fffffff)
		return false;
	out.pid = static_cast<pid_t>(pid);
	out.comm = trim(left.substr(0, i - 1));
	return true;
}

} // namespace

bool parse_timestamp(std::string_view s, uint64_t &ns)
{
	size_t dot = s.find('.');
	if (dot == std::string_view::npos)
		return parse_uint(s, ns);
	uint64_t sec, frac;
	std::string_view f = s.substr(dot + 1);
	if (!parse_uint(s.substr(0, dot), sec) || f.empty() || f.size() > 9 || !parse_uint(f, frac))
		return false;
	for (size_t k = f.size(); k < 9; k++)
		frac *= 10;
	ns = sec * 1000000000ull + frac;
	return true;
}

LineKind parse_line(std::string_view text, Line &out)
{
	std::string_view t = trim(text);
	if (t.empty() || t.front() == '#')
		return LineKind::Ignored;
	// Lines the tracer writes between events.
	if (t.starts_with("CPU:") || t == "TRACE:" || t.starts_with("##### CPU"))
		return LineKind::Ignored;

	// The CPU field is the first "[digits]" preceded by a blank whose left
	// side is a task header; names may hold blanks, dashes and brackets.
	size_t pos = 0;
	for (;;) {
		size_t open = t.find('[', pos);
		if (open == std::string_view::npos)
			return LineKind::Malformed;
		pos = open + 1;
		size_t close = open + 1;
		while (close < t.size() && is_digit(t[close]))
			close++;
		if (close == open + 1 || close >= t.size() || t[close] != ']' || open == 0 || !is_space(t[open - 1]))
			continue;
		if (!parse_task_header(t.substr(0, open), out))
			continue;
		uint64_t cpu;
		if (!parse_uint(t.substr(open + 1, close - open - 1), cpu) || cpu > 4096)
			continue;
		out.cpu = static_cast<int>(cpu);
		pos = close + 1;
		break;
	}

	// [flags] timestamp: event: payload
	std::string_view rest = trim(t.substr(pos));
	for (int field = 0; field < 2; field++) {
		size_t sp = 0;
		while (sp < rest.size() && !is_space(rest[sp]))
			sp++;
		std::string_view tok = rest.substr(0, sp);
		if (tok.size() > 1 && tok.back() == ':' && parse_timestamp(tok.substr(0, tok.size() - 1), out.ts_ns)) {
			rest = trim(rest.substr(sp));
			size_t colon = rest.find(':');
			if (colon == std::string_view::npos || colon == 0)
				return LineKind::Malformed;
			out.event = rest.substr(0, colon);
			if (out.event.find(' ') != std::string_view::npos)
				return LineKind::Malformed;
			out.payload = trim(rest.substr(colon + 1));
			return LineKind::Event;
		}
		if (field == 1 || sp == rest.size())
			break;
		rest = trim(rest.substr(sp)); // that was the flags field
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
	uint32_t h = 2166136261u; // FNV-1a over the first 24 bytes
	for (size_t i = 0; i < s.size() && i < 24; i++)
		h = (h ^ static_cast<unsigned char>(s[i])) * 16777619u;
	h ^= static_cast<uint32_t>(s.size());
	uint32_t &slot = cache_[h & (kCache - 1)];
	if (slot != kNoName && names_[slot] == s)
		return slot;
	auto it = ids_.find(s);
	if (it != ids_.end())
		return slot = it->second;
	uint32_t id = static_cast<uint32_t>(names_.size());
	names_.emplace_back(s);
	ids_.emplace(names_.back(), id);
	return slot = id;
}

Fields::Fields(std::string_view p) : p_(p)
{
	// One pass: each "ident=" that starts the payload or follows a blank
	// opens a field; the previous value ends at that blank.
	const unsigned char *d = reinterpret_cast<const unsigned char *>(p.data());
	const uint32_t n = static_cast<uint32_t>(p.size() < 0xffffffffu ? p.size() : 0);
	uint32_t tok = 0;   // start of the current blank-separated token
	bool ident = true;  // the token so far is an identifier
	for (uint32_t i = 0; i < n; i++) {
		switch (kCharClass.c[d[i]]) {
		case kIdentChar:
			break;
		case kBlank:
			tok = i + 1;
			ident = true;
			break;
		case kEquals:
			if (ident && i > tok) {
				if (n_ > 0)
					f_[n_ - 1].value_len = tok - 1 - f_[n_ - 1].value;
				if (n_ == kMax)
					goto done;
				f_[n_++] = Span{tok, i - tok, i + 1, n - i - 1};
			}
			ident = false;
			break;
		default:
			ident = false;
		}
	}
done:
	for (int i = 0; i < n_; i++) {
		std::string_view v = trim_right(p.substr(f_[i].value, f_[i].value_len));
		if (v.size() >= 3 && v.substr(v.size() - 3) == "==>")
			v = trim_right(v.substr(0, v.size() - 3));
		f_[i].value_len = static_cast<uint32_t>(v.size());
	}
}

bool Fields::get(std::string_view key, std::string_view &value) const
{
	for (int i = 0; i < n_; i++) {
		if (f_[i].key_len == key.size() && std::memcmp(p_.data() + f_[i].key, key.data(), key.size()) == 0) {
			value = p_.substr(f_[i].value, f_[i].value_len);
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
	Fields f(ev.starts_with("sched_") || ev.starts_with("task_") ? p : std::string_view());
	int64_t a = 0, b = 0;
	std::string_view na, nb;
	bool ok = true;
	auto pids = [&](std::string_view ka, std::string_view kb) {
		ok = f.get_int(ka, a) && (kb.empty() || f.get_int(kb, b)) && a >= 0 && b >= 0 &&
		     a <= 0x7fffffff && b <= 0x7fffffff;
	};
	if (ev == "sched_switch") {
		e.type = EventType::Switch;
		pids("prev_pid", "next_pid");
		f.get("prev_comm", na);
		f.get("next_comm", nb);
	} else if (ev == "sched_waking") {
		e.type = EventType::Waking;
		pids("pid", {});
		f.get("comm", na);
	} else if (ev == "sched_wakeup_new") {
		e.type = EventType::WakeupNew;
		pids("pid", {});
		f.get("comm", na);
	} else if (ev == "sched_process_exit") {
		e.type = EventType::ProcessExit;
		pids("pid", {});
		f.get("comm", na);
	} else if (ev == "sched_process_free") {
		e.type = EventType::ProcessFree;
		pids("pid", {});
		f.get("comm", na);
	} else if (ev == "sched_process_fork") {
		e.type = EventType::ProcessFork;
		pids("pid", "child_pid");
		f.get("comm", na);
		f.get("child_comm", nb);
	} else if (ev == "task_newtask") {
		e.type = EventType::NewTask;
		pids("pid", {});
		f.get("comm", na);
		std::string_view flags;
		ok = ok && f.get("clone_flags", flags) && parse_hex(flags, e.arg);
	} else if (ev == "task_rename") {
		e.type = EventType::Rename;
		pids("pid", {});
		ok = ok && f.get("newcomm", na);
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

bool read_file(const std::string &path, std::string &out, std::string &err)
{
	gzFile f = gzopen(path.c_str(), "rb"); // reads plain files as they are
	if (!f) {
		err = path + ": " + std::strerror(errno);
		return false;
	}
	gzbuffer(f, 1 << 18);
	out.clear();
	size_t chunk = 1 << 20;
	for (;;) {
		size_t old = out.size();
		out.resize(old + chunk);
		int n = gzread(f, out.data() + old, static_cast<unsigned>(chunk));
		if (n < 0) {
			int code;
			err = path + ": " + gzerror(f, &code);
			gzclose(f);
			return false;
		}
		out.resize(old + static_cast<size_t>(n));
		if (n == 0)
			break;
	}
	gzclose(f);
	return true;
}

bool load_trace(const std::string &path, Trace &t, std::string &err)
{
	std::string text;
	if (!read_file(path, text, err))
		return false;
	t.events.reserve(t.events.size() + text.size() / 110);
	TraceBuilder b(t);
	b.add_text(text);
	return true;
}

} // namespace tavrik::trace
