// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/compare/lines.h"

#include <istream>
#include <nlohmann/json.hpp>
#include <streambuf>
#include <vector>

#include "tavrik/perf_ctrl.h"
#include "tools/tavrik/io/escape.h"
#include "tools/tavrik/trace/event.h"

namespace tavrik::compare {

namespace {

// One line of the input at a time, as a stream: its end (the newline, or
// the data's) is the stream's end, and a line longer than kMaxLine ends
// there too (too_long()).
class LineBuf : public std::streambuf {
public:
	// Reads nothing yet: next_line() has to be called before each line, the first included, and
	// the line before it read to its end, since whatever is left of a line would be taken as the
	// start of the next.
	explicit LineBuf(io::Input &in) : in_(in) {}
	// Moves on to the next line; false at the end of the data.
	bool next_line()
	{
		if (ended_)
			return false;
		at_newline_ = false;
		bytes_ = 0;
		// Without an empty get area underflow() would hand back a byte of the old line instead of
		// looking for the new one.
		setg(nullptr, nullptr, nullptr);
		// A line has begun unless the data ended here.
		return !(traits_type::eq_int_type(underflow(), traits_type::eof()) && ended_);
	}
	// The newline is not counted, so a line of exactly kMaxLine bytes still passes.
	bool too_long() const { return bytes_ > kMaxLine; }

protected:
	// Hands out the part of the line that lies in the current chunk, without copying it; a line
	// cut by a chunk's end goes on in the next chunk. For a chunk "{}\n{", the first call gives
	// "{}" and leaves pos_ at 2, the next finds the newline, moves pos_ to 3 and reports the end,
	// and after next_line() the "{" is given as the beginning of a line.
	int_type underflow() override
	{
		if (gptr() && gptr() < egptr())
			return traits_type::to_int_type(*gptr());
		// The end is sticky: until next_line() resets these, further reads give the end again and
		// cannot run on into the following line.
		if (at_newline_ || too_long())
			return traits_type::eof();
		if (pos_ == chunk_.size()) {
			// Only here is ended_ set, which is how next_line() tells the end of the data from an
			// empty line: both give eof at once, but an empty line leaves ended_ false and counts
			// as a line.
			if (ended_ || !in_.next(chunk_)) {
				ended_ = true;
				return traits_type::eof();
			}
			pos_ = 0;
		}
		const size_t nl = chunk_.find('\n', pos_);
		const size_t end = nl == std::string_view::npos ? chunk_.size() : nl;
		if (end == pos_) { // the newline
			pos_++;
			at_newline_ = true;
			return traits_type::eof();
		}
		// setg() wants non-const pointers; nothing here writes through them.
		char *b = const_cast<char *>(chunk_.data());
		setg(b + pos_, b + pos_, b + end);
		bytes_ += end - pos_;
		pos_ = end;
		// Tested after the bytes are added, so the chunk that takes the line over the limit is not
		// parsed, and a line without a newline cannot run on for ever.
		if (too_long())
			return traits_type::eof();
		return traits_type::to_int_type(*gptr());
	}

private:
	io::Input &in_;
	// A view of the input's own bytes, which the get area points into: they must stay valid until
	// the next call of in_.next(), made only once the get area is used up.
	std::string_view chunk_;
	// The first byte of chunk_ not yet handed out; at the start it equals the empty chunk's size,
	// so that the first read fetches one.
	size_t pos_ = 0;
	uint64_t bytes_ = 0;
	bool at_newline_ = false; // the line's newline was read: its end
	bool ended_ = false;
};

// A scalar of the line.
struct Value {
	// The parser gives whole numbers of 0 or more as Uint, negative ones as Int, and those with a
	// fraction or an exponent, or too large for 64 bits, as Float.
	enum Kind { Null, Bool, Int, Uint, Float, Str } kind = Null;
	bool b = false;
	int64_t i = 0;
	uint64_t u = 0;
	std::string s;
};

// The parts of a line a frame (or the header) is read from, by where they
// are: "window_ns", "render_rt/rows/*/util", "critical_path/*/woken/by".
class Sax {
public:
	using number_integer_t = nlohmann::json::number_integer_t;
	using number_unsigned_t = nlohmann::json::number_unsigned_t;
	using number_float_t = nlohmann::json::number_float_t;
	using string_t = nlohmann::json::string_t;
	using binary_t = nlohmann::json::binary_t;

	// One Sax serves one line: the flags, the error and the CPU count start afresh with it. It
	// fills info and f in place, so after a failure they may be partly filled.
	Sax(bool header, replay::Info &info, replay::Frame &f) : header_(header), info_(info), f_(f) {}

	bool null() { return scalar(Value{}); }
	bool boolean(bool v)
	{
		Value x;
		x.kind = Value::Bool;
		x.b = v;
		return scalar(x);
	}
	bool number_integer(number_integer_t v)
	{
		Value x;
		x.kind = Value::Int;
		x.i = v;
		return scalar(x);
	}
	bool number_unsigned(number_unsigned_t v)
	{
		Value x;
		x.kind = Value::Uint;
		x.u = v;
		// A number beyond int64_t leaves i at 0, which looks like a valid value; small() therefore
		// tests u as well.
		x.i = v <= uint64_t(INT64_MAX) ? static_cast<int64_t>(v) : 0;
		return scalar(x);
	}
	bool number_float(number_float_t, const string_t &)
	{
		// The number itself is dropped, since no field read here takes a fraction: a read field
		// given 1.0 fails its check, while an unread one is passed over.
		Value x;
		x.kind = Value::Float;
		return scalar(x);
	}
	bool string(string_t &v)
	{
		Value x;
		x.kind = Value::Str;
		x.s = std::move(v);
		return scalar(x);
	}
	bool binary(binary_t &) { return fail("binary data"); }
	bool start_object(size_t) { return open(true); }
	bool end_object() { return close(); }
	bool start_array(size_t) { return open(false); }
	bool end_array() { return close(); }
	bool key(string_t &k)
	{
		key_ = std::move(k);
		return true;
	}
	bool parse_error(size_t, const std::string &, const nlohmann::detail::exception &ex)
	{
		// An error of our own, set by a callback that returned false, is kept in preference to the
		// parser's.
		if (error.empty())
			error = std::string("not JSON: ") + ex.what();
		return false;
	}

	std::string error;
	// Whether the key was seen at all, since a frame's missing field would otherwise look like a
	// zero.
	bool has_frame = false, has_window = false, has_ts = false, typed = false;

private:
	// The containers the comparison reads, each known by its parent and
	// its key when it opens, so that a value is placed by its container
	// and its own key alone.
	enum class Ctx : uint8_t { Top, RenderRt, RtRows, RtRow, FrameInfo, CpuUtil, RenderHt, HtRows, HtRow, States, State,
				   Path, Segment, Losses, Loss, Other };
	static Ctx child(Ctx parent, bool in_array, std::string_view key)
	{
		if (in_array) {
			switch (parent) {
			case Ctx::RtRows: return Ctx::RtRow;
			case Ctx::HtRows: return Ctx::HtRow;
			case Ctx::States: return Ctx::State;
			case Ctx::Path: return Ctx::Segment;
			case Ctx::Losses: return Ctx::Loss;
			default: return Ctx::Other;
			}
		}
		switch (parent) {
		case Ctx::Top:
			return key == "render_rt"       ? Ctx::RenderRt
			       : key == "frame_info"    ? Ctx::FrameInfo
			       : key == "render_ht"     ? Ctx::RenderHt
			       : key == "states"        ? Ctx::States
			       : key == "critical_path" ? Ctx::Path
			       : key == "losses"        ? Ctx::Losses
							: Ctx::Other;
		case Ctx::RenderRt: return key == "rows" ? Ctx::RtRows : Ctx::Other;
		case Ctx::RenderHt: return key == "rows" ? Ctx::HtRows : Ctx::Other;
		case Ctx::FrameInfo: return key == "cpu_util" ? Ctx::CpuUtil : Ctx::Other;
		default: return Ctx::Other;
		}
	}

	static bool is_element(Ctx c)
	{
		return c == Ctx::RtRow || c == Ctx::HtRow || c == Ctx::State || c == Ctx::Segment || c == Ctx::Loss;
	}

	// Where the value being read is, for a message: its path from the
	// line's object ("render_rt/rows/*/util").
	std::string where() const
	{
		std::string s;
		// Starts at 1 because the first entry is the line's own object, with an empty name.
		for (size_t i = 1; i < path_.size(); i++)
			s += (i > 1 ? "/" : "") + path_[i];
		if (!in_array_.empty())
			s += (s.empty() ? "" : "/") + (in_array_.back() ? std::string("*") : key_);
		return s;
	}
	bool fail(std::string what)
	{
		// The first error wins; the false returned here goes back through the callback and stops
		// the parser.
		if (error.empty())
			error = std::move(what);
		return false;
	}
	bool fail_value(const std::string &is_not) { return fail("\"" + where() + "\" is not " + is_not); }
	bool open(bool object)
	{
		// Counts the containers already open, the line's object included, so six may be open at
		// once. It holds for unread fields too and bounds the three stacks; the values read here
		// lie at most four deep.
		if (path_.size() >= 6)
			return fail("nested deeper than a replay's lines are");
		if (path_.empty() && !object)
			return fail("not an object");
		const Ctx c = path_.empty() ? Ctx::Top : child(ctx_.back(), in_array_.back(), key_);
		// The elements of the lists the comparison keeps are objects, each
		// made a record as it opens; anything else there is no replay's.
		if (!object && is_element(c))
			return fail_value("an object");
		// The three stacks grow and shrink together. The name is taken before in_array_ grows, as
		// it depends on the parent being a list, not on the new container.
		path_.push_back(path_.empty() ? "" : in_array_.back() ? "*" : key_);
		in_array_.push_back(!object);
		ctx_.push_back(c);
		if (!object)
			return true;
		// A new element of a list the frame keeps.
		switch (c) {
		// scalar() writes to back() of the same list, so the record has to exist before the
		// element's first value arrives. The size is tested before adding, so a malformed line
		// cannot grow the list past its limit.
		case Ctx::RtRow:
			if (f_.rt.size() == RENDER_RT_RESULT_ROWS)
				return fail("more GET_RENDER_RT rows than its " + std::to_string(RENDER_RT_RESULT_ROWS) + " slots");
			f_.rt.emplace_back();
			break;
		case Ctx::HtRow:
			if (f_.ht.size() == RENDER_RT_RESULT_ROWS)
				return fail("more GET_RENDER_HT rows than its " + std::to_string(RENDER_RT_RESULT_ROWS) + " slots");
			f_.ht.emplace_back();
			break;
		case Ctx::State:
			if (f_.explained.states.size() == RENDER_RT_RESULT_ROWS + 1)
				return fail("more thread states than the render thread and its rows");
			f_.explained.states.emplace_back();
			break;
		case Ctx::Segment:
			if (f_.explained.path.size() == kMaxPathSegments)
				return fail("a critical path longer than a replay writes (" + std::to_string(kMaxPathSegments) + ")");
			f_.explained.path.emplace_back();
			break;
		case Ctx::Loss:
			// Losses are kept from the header alone; in a frame's line they open no record and
			// scalar() passes over their values.
			if (!header_)
				break;
			if (info_.losses.size() == size_t(1) << 20)
				return fail("more losses than a replay keeps");
			info_.losses.emplace_back();
			break;
		default:
			break;
		}
		return true;
	}
	bool close()
	{
		path_.pop_back();
		in_array_.pop_back();
		ctx_.pop_back();
		return true;
	}

	// The value's checks.
	bool uint(const Value &v, uint64_t &to)
	{
		if (v.kind != Value::Uint)
			return fail_value("a whole number of 0 or more");
		to = v.u;
		return true;
	}
	template <class T> bool small(const Value &v, T &to, int64_t lo, int64_t hi)
	{
		// Without the test of u, 18446744073709551615 would have i = 0 and pass as a slot from 0
		// to 15. The caller's lo and hi must fit T, or the cast below would change the value.
		if ((v.kind != Value::Uint && v.kind != Value::Int) || (v.kind == Value::Uint && v.u > uint64_t(INT64_MAX)) ||
		    v.i < lo || v.i > hi)
			return fail_value("a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
		to = static_cast<T>(v.i);
		return true;
	}
	bool boolean_of(const Value &v, bool &to)
	{
		if (v.kind != Value::Bool)
			return fail_value("true or false");
		to = v.b;
		return true;
	}
	bool name(const Value &v, trace::Comm &to)
	{
		// A longer name is refused, not cut, because threads are matched between runs by name.
		if (v.kind != Value::Str || v.s.size() > trace::Comm::kMax)
			return fail_value("a thread name (at most 15 bytes)");
		to = trace::Comm(v.s);
		return true;
	}
	bool state(const Value &v, replay::ThreadState &to)
	{
		if (v.kind == Value::Str)
			for (size_t k = 0; k < replay::kThreadStates; k++)
				if (v.s == replay::state_name(static_cast<replay::ThreadState>(k))) {
					to = static_cast<replay::ThreadState>(k);
					return true;
				}
		return fail_value("a thread state (running, runnable, blocked, sleeping, unknown)");
	}
	bool row(const Value &v, replay::Row &r, std::string_view field)
	{
		if (field == "slot")
			return small(v, r.slot, 0, RENDER_RT_RESULT_ROWS - 1);
		if (field == "pid")
			return small(v, r.pid, 0, trace::kMaxPid);
		if (field == "comm")
			return name(v, r.name);
		if (field == "util")
			return uint(v, r.util);
		if (field == "woken_count")
			return small(v, r.woken_count, 0, UINT32_MAX);
		// Unknown fields are accepted, and a missing one leaves the row's default.
		return true;
	}

	bool scalar(const Value &v)
	{
		if (path_.empty())
			return fail("not an object");
		// In a list the stale key_ is replaced by "*", which no field is called, so a bare value
		// there cannot pass for a named one.
		const std::string_view field = in_array_.back() ? std::string_view("*") : std::string_view(key_);
		const Ctx c = ctx_.back();
		if (header_)
			return header_value(v, c, field);
		switch (c) {
		case Ctx::Top:
			// Met, for instance, when two replays' outputs are joined into one file.
			if (field == "type")
				return fail("a second header (\"type\") after the first line");
			if (field == "frame")
				return has_frame = true, small(v, f_.n, 1, UINT32_MAX);
			if (field == "ts_ns")
				return has_ts = true, uint(v, f_.ts_ns);
			if (field == "window_ns")
				return has_window = true, uint(v, f_.window_ns);
			if (field == "lost")
				return boolean_of(v, f_.lost);
			if (field == "cause") {
				if (v.kind != Value::Str)
					return fail("\"cause\" is not a string");
				// Any part of the explanation marks it as made: the cause, the completeness, or a
				// value in the states or the path.
				f_.explained.made = true;
				f_.explained.cause = io::for_terminal(v.s, 2000);
				return true;
			}
			if (field == "explanation_complete")
				return f_.explained.made = true, boolean_of(v, f_.explained.complete);
			return true;
		case Ctx::RenderRt:
			if (field == "ret")
				return small(v, f_.rt_ret, INT32_MIN, INT32_MAX);
			if (field == "related_thread_nr")
				return small(v, f_.related_thread_nr, 0, RENDER_RT_RESULT_ROWS);
			return true;
		case Ctx::RtRow:
			return row(v, f_.rt.back(), field);
		case Ctx::FrameInfo:
			if (field == "ret")
				return small(v, f_.fi_ret, INT32_MIN, INT32_MAX);
			if (field == "dqb_dur")
				return uint(v, f_.dqb_dur);
			return true;
		case Ctx::CpuUtil:
			// cpu_util is a fixed array: the count is tested before the write, and CPUs the line
			// does not list keep their defaults.
			if (cpus_ == f_.cpu_util.size())
				return fail("more CPU loads than GET_FRAME_INFO's " + std::to_string(f_.cpu_util.size()));
			return uint(v, f_.cpu_util[cpus_++]);
		case Ctx::RenderHt:
			if (field == "ret")
				return small(v, f_.ht_ret, INT32_MIN, INT32_MAX);
			return true;
		case Ctx::HtRow:
			return row(v, f_.ht.back(), field);
		case Ctx::State: {
			replay::ThreadStates &t = f_.explained.states.back();
			f_.explained.made = true;
			if (field == "pid")
				return small(v, t.who.pid, 0, trace::kMaxPid);
			if (field == "comm")
				return name(v, t.who.comm);
			static constexpr std::string_view kKeys[replay::kThreadStates] = {"running_ns", "runnable_ns", "blocked_ns",
											 "sleeping_ns", "unknown_ns"};
			for (size_t k = 0; k < replay::kThreadStates; k++)
				if (field == kKeys[k])
					return uint(v, t.ns[k]);
			return true;
		}
		case Ctx::Segment: {
			replay::PathSegment &p = f_.explained.path.back();
			f_.explained.made = true;
			if (field == "pid")
				return small(v, p.who.pid, 0, trace::kMaxPid);
			if (field == "tgid")
				return small(v, p.who.tgid, 0, trace::kMaxPid);
			if (field == "comm")
				return name(v, p.who.comm);
			if (field == "state")
				return state(v, p.state);
			if (field == "start_ns")
				return uint(v, p.start_ns);
			if (field == "dur_ns")
				return uint(v, p.dur_ns);
			return true;
		}
		default:
			return true; // a field the comparison does not read
		}
	}

	bool header_value(const Value &v, Ctx c, std::string_view field)
	{
		if (c == Ctx::Loss) {
			trace::Loss &l = info_.losses.back();
			if (field == "cpu")
				return small(v, l.cpu, -1, trace::kMaxCpus - 1);
			if (field == "from_ns")
				return uint(v, l.from_ns);
			if (field == "to_ns")
				return uint(v, l.to_ns);
			if (field == "events")
				return uint(v, l.events);
			return true;
		}
		if (c != Ctx::Top)
			return true;
		if (field == "type") {
			if (v.kind != Value::Str || v.s != "replay")
				return fail("the header's \"type\" is not \"replay\"");
			typed = true;
			return true;
		}
		if (field == "render_tid")
			return small(v, info_.render_tid, 1, trace::kMaxPid);
		if (field == "tgid")
			return small(v, info_.tgid, 0, trace::kMaxPid);
		if (field == "init_ret")
			return small(v, info_.init_ret, INT32_MIN, INT32_MAX);
		if (field == "init_attempts")
			return uint(v, info_.init_attempts);
		if (field == "init_ts_ns") {
			// Null is a valid answer here, meaning not tracked, and leaves init_ts_ns at its
			// default; any other value must be a whole number.
			info_.tracked = v.kind != Value::Null;
			return v.kind == Value::Null || uint(v, info_.init_ts_ns);
		}
		if (field == "threads")
			return small(v, info_.threads, 0, INT32_MAX);
		if (field == "cpus")
			return small(v, info_.cpus, 1, trace::kMaxCpus);
		if (field == "complete")
			return boolean_of(v, info_.complete);
		if (field == "lost_events")
			return uint(v, info_.lost_events);
		return true;
	}

	const bool header_;
	replay::Info &info_;
	replay::Frame &f_;
	std::vector<std::string> path_; // the containers' names ("*" in a list), for messages
	std::vector<bool> in_array_;
	std::vector<Ctx> ctx_;
	// Needs no stack: in an object each value directly follows its own key, so a key left over
	// from a closed container is replaced before it is used.
	std::string key_;
	size_t cpus_ = 0;
};

} // namespace

// No trace begins with '{' (tracefs and systrace text, HTML, a Perfetto
// trace's first packet): JSON of another kind is told what it is not.
bool is_json_lines(std::string_view head) { return head.starts_with('{'); }

// Calls sink.begin() after the header, sink.frame() for each checked frame in order, and
// sink.end() only when all the data was read. On false, err is set and the sink may have had
// begin() and some frames but no end(), so what it gathered is partial.
bool read_json_lines(io::Input &in, replay::Info &info, replay::FrameSink &sink, std::string &err)
{
	info = replay::Info{};
	info.input = in.name();
	LineBuf buf(in);
	std::istream is(&buf);
	uint64_t line = 0;
	replay::Frame f;
	uint64_t last_ts = 0;
	auto at_line = [&](const std::string &what) {
		err = "line " + std::to_string(line) + ": " + io::for_terminal(what, 400);
		return false;
	};
	while (buf.next_line()) {
		line++;
		const bool header = line == 1;
		// Lists and flags of the last line must not carry over, since Sax appends to the lists and
		// leaves unmentioned fields alone.
		f = replay::Frame{};
		Sax sax(header, info, f);
		// Reading to a line's end leaves the stream's eof flag set.
		is.clear();
		// The last argument makes anything after the object an error, and so also has the line
		// read to its end, as next_line() needs.
		const bool parsed = nlohmann::json::sax_parse(is, &sax, nlohmann::json::input_format_t::json, true);
		// Comes before the parser's result: a line cut at the limit mostly fails as bad JSON too,
		// and that message would mislead.
		if (buf.too_long())
			return at_line("longer than " + std::to_string(kMaxLine >> 20) + " MiB: not a replay's line");
		if (!parsed)
			return at_line(sax.error.empty() ? "not JSON" : sax.error);
		if (header) {
			if (!sax.typed)
				return at_line("not the header of a replay's JSON Lines ({\"type\":\"replay\", ...})");
			info.frames = 0;
			sink.begin(info);
			continue;
		}
		if (!sax.has_frame || !sax.has_ts || !sax.has_window)
			return at_line("a frame needs \"frame\", \"ts_ns\" and \"window_ns\"");
		// Numbers run from 1 without gaps or repeats: after frames 1 and 2, a line with frame 4
		// fails as "frame 4 where frame 3 was due".
		if (f.n != info.frames + 1)
			return at_line("frame " + std::to_string(f.n) + " where frame " + std::to_string(info.frames + 1) + " was due");
		if (f.ts_ns < last_ts)
			return at_line("\"ts_ns\" goes back in time");
		// The window ends at ts_ns, so a longer one would make its unsigned start, ts_ns -
		// window_ns, wrap round. Equal is allowed.
		if (f.window_ns > f.ts_ns)
			return at_line("\"window_ns\" starts before the clock's zero");
		last_ts = f.ts_ns;
		// The name is taken from slot 0 of the first frame, so it is not yet known in sink.begin()
		// but is by the first sink.frame(). Without such a row it stays at its default.
		if (f.n == 1 && !f.rt.empty() && f.rt.front().slot == 0)
			info.render_name = f.rt.front().name;
		if (f.explained.made && !f.explained.states.empty() && f.explained.states.front().who.pid != info.render_tid)
			return at_line("the first thread's states are not the render thread's");
		info.frames++;
		sink.frame(info, f);
	}
	// Tested before the empty case, so that input that failed before its first line is reported
	// with its own problem. The line is counted up because the break comes after the last one
	// read.
	if (!in.complete())
		return line++, at_line("the data ends early: " + in.problem());
	if (line == 0)
		return err = "empty: no replay's JSON Lines", false;
	sink.end(info);
	return true;
}

} // namespace tavrik::compare
