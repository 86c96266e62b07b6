// SPDX-License-Identifier: GPL-2.0
//
// The text report: the answer first (the trace, the render thread, the
// daemon's start, frame times, the related and heavy threads ranked, one
// legend line), then the frames chosen, each drawn as its wake tree.
//
// The summary needs every frame, and the frames come before it is known, so
// each chosen frame's text is written as it comes to an unlinked temporary
// file and copied out after the summary.  The default choice, the slowest
// few frames, is kept in memory instead: a bounded heap of kSlowest texts.
#include <algorithm>
#include <cinttypes>

#include "tools/tavrik/io/err_name.h"
#include "tools/tavrik/io/escape.h"
#include "tools/tavrik/io/parse.h"
#include "tools/tavrik/replay/stats.h"
#include "tools/tavrik/report/report.h"

namespace tavrik::report {

namespace {

using io::appendf;

std::string who(const trace::Comm &name, pid_t pid) { return io::who_for_terminal(name.view(), pid); }

std::string pad(std::string s, size_t width) { return io::pad_columns(std::move(s), width); }

// A duration in ms with us digits, to the nearest us: "16.785 ms".
std::string ms(uint64_t ns)
{
	char b[40];
	const uint64_t us = ns / 1000 + (ns % 1000 >= 500);
	std::snprintf(b, sizeof(b), "%" PRIu64 ".%03u ms", us / 1000, static_cast<unsigned>(us % 1000));
	return b;
}

// "1 frame", "2 frames".
std::string count(uint64_t n, const char *what)
{
	return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

double pct(uint64_t part, uint64_t whole) { return whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0; }

// The threads shown in a ranking; the rest are counted on one line.
constexpr size_t kRanked = 15;
constexpr size_t kNameWidth = 26;
// The heavy threads a frame lists; the summary ranks them all.
constexpr size_t kHeavyPerFrame = 6;

// The rows of one frame's tree, each under its own parent: slot 0, then
// each depth-1 slot followed by its depth-2 slots.  A depth-2 row whose
// parent slot is empty (the walk never makes one, but the rows are the
// module's answer, not ours) still comes under its parent's number.
// With the explanation, each row's time running and runnable in the
// window (ms) beside the module's util (1/1024).
void draw_tree(std::string &s, const std::vector<replay::Row> &rows, const replay::Explanation &x)
{
	const replay::Row *by_slot[kSlots] = {};
	for (const replay::Row &r : rows)
		if (r.slot >= 0 && r.slot < kSlots)
			by_slot[r.slot] = &r;
	auto line = [&](int slot, std::string parent, const std::string &branch, const replay::Row *r) {
		std::string name = r ? who(r->name, r->pid) : std::string("(empty slot)");
		appendf(s, "  %4d %6s  %s", slot, parent.c_str(), pad(branch + name, kNameWidth + 6).c_str());
		if (r) {
			appendf(s, " %5" PRIu64 " %6u", r->util, r->woken_count);
			for (const replay::ThreadStates &t : x.states)
				if (t.who.pid == r->pid) {
					appendf(s, " %8.1f %8.1f", t.ns[0] / 1e6, t.ns[1] / 1e6);
					break;
				}
		}
		s += slot == 0 ? "  render thread\n" : "\n";
	};
	appendf(s, "  slot parent  %s  util  woken%s\n", pad("thread", kNameWidth + 6).c_str(),
		x.made ? "  running runnable (ms)" : "");
	if (by_slot[0])
		line(0, "-", "", by_slot[0]);
	// The depth-1 slots shown: those with a row or with a child row.
	std::vector<int> parents;
	for (int p = 1; p <= 4; p++) {
		bool child = false;
		for (int c = 4 * p + 1; c <= 4 * p + 4; c++)
			child |= by_slot[c] != nullptr;
		if (by_slot[p] || child)
			parents.push_back(p);
	}
	for (size_t i = 0; i < parents.size(); i++) {
		int p = parents[i];
		bool last = i + 1 == parents.size();
		line(p, "0", last ? "└─ " : "├─ ", by_slot[p]);
		std::vector<int> kids;
		for (int c = 4 * p + 1; c <= 4 * p + 4; c++)
			if (by_slot[c])
				kids.push_back(c);
		for (size_t k = 0; k < kids.size(); k++)
			line(kids[k], std::to_string(p), std::string(last ? "   " : "│  ") + (k + 1 == kids.size() ? "└─ " : "├─ "),
			     by_slot[kids[k]]);
	}
}

std::string ms_pct(uint64_t ns, uint64_t window)
{
	std::string t;
	appendf(t, "%.1f ms (%.0f%%)", ns / 1e6, pct(ns, window));
	return t;
}

// A thread's window by state, the states it was in (they sum to the
// window); what held the CPU while it was runnable.
std::string state_split(const replay::ThreadStates &t, uint64_t window)
{
	std::string s;
	for (size_t k = 0; k < replay::kThreadStates; k++) {
		if (!t.ns[k])
			continue;
		if (!s.empty())
			s += ", ";
		s += std::string(replay::state_name(static_cast<replay::ThreadState>(k))) + " " + ms_pct(t.ns[k], window);
		if (static_cast<replay::ThreadState>(k) != replay::ThreadState::Runnable || !t.behind_n)
			continue;
		s.pop_back(); // the percentage's ')'
		s += "; its CPU ran";
		for (size_t i = 0; i < t.behind_n; i++) {
			const replay::HeldBy &h = t.behind[i];
			appendf(s, "%s %s %.1f ms", i ? "," : "", h.who.pid ? who(h.who.comm, h.who.pid).c_str() : "the idle task",
				h.ns / 1e6);
		}
		s += ')';
	}
	return s;
}

} // namespace

// A chosen frame: its first line (the "x the median" note is added when it
// is printed), the rest of its text, and what printing it needs.
struct TextReport::Kept {
	uint32_t n = 0;
	uint64_t window = 0;
	uint64_t dqb = 0;
	std::string head, body;
};

namespace {

// A spooled frame: this header, then its head and body bytes.
struct SpoolHead {
	uint32_t n;
	uint32_t head_len;
	uint32_t body_len;
	uint32_t pad;
	uint64_t window;
	uint64_t dqb;
};

// Equal lengths: the earlier frame counts as slower, so that the choice
// does not depend on the heap's order.  As the heap's order, it keeps the
// fastest of the frames kept on top, the first to go.
bool slower(const TextReport::Kept &a, const TextReport::Kept &b)
{
	return a.window != b.window ? a.window > b.window : a.n < b.n;
}

} // namespace

TextReport::TextReport(io::Output &out, FrameChoice choice) : out_(out), choice_(choice) {}

TextReport::~TextReport() = default;

bool TextReport::spools() const { return choice_.kind == FrameChoice::All || choice_.kind == FrameChoice::Slow || choice_.kind == FrameChoice::Range; }

void TextReport::frame(const replay::Info &info, const replay::Frame &f)
{
	bool wanted = false;
	switch (choice_.kind) {
	case FrameChoice::All:
		wanted = true;
		break;
	case FrameChoice::None:
		break;
	case FrameChoice::Slowest:
	case FrameChoice::Slow:
		wanted = f.n >= 2; // frame 1 measures the start (see FrameTimes)
		break;
	case FrameChoice::Range:
		wanted = f.n >= choice_.from && f.n <= choice_.to;
		break;
	}
	if (!wanted)
		return;
	if (choice_.kind == FrameChoice::Slowest && slowest_.size() == kSlowest &&
	    !slower(Kept{f.n, f.window_ns, 0, {}, {}}, slowest_.front()))
		return; // not among the slowest: not worth drawing

	Kept k;
	k.n = f.n;
	k.window = f.window_ns;
	k.dqb = f.dqb_dur;
	appendf(k.head, "frame %u  t=%.6f s  window %s", f.n, seconds_from_origin(info, f.ts_ns), ms(f.window_ns).c_str());
	std::string &s = k.body;
	if (f.lost)
		s += "  [lost data]";
	if (f.rt_ret || f.fi_ret || f.ht_ret)
		appendf(s, "  (GET_RENDER_RT %s, GET_FRAME_INFO %s, GET_RENDER_HT %s)", io::err_name(f.rt_ret).c_str(),
			io::err_name(f.fi_ret).c_str(), io::err_name(f.ht_ret).c_str());
	s += '\n';
	const replay::Explanation &x = f.explained;
	if (x.made) {
		appendf(s, "  cause      %s%s\n", io::for_terminal(x.cause, 1000).c_str(),
			x.complete ? "" : " [explanation incomplete]");
		if (!x.states.empty())
			appendf(s, "  render     %s\n", io::for_terminal(state_split(x.states.front(), f.window_ns), 1000).c_str());
	}
	draw_tree(s, f.rt, x);
	s += "  cpu load  ";
	for (int c = 0; c < shown_cpus(info); c++)
		appendf(s, " cpu%d %4" PRIu64, c, f.cpu_util[c]);
	s += "\n  heavy     ";
	if (f.ht.empty())
		s += " (none)";
	for (size_t i = 0; i < f.ht.size() && i < kHeavyPerFrame; i++)
		appendf(s, "%s %s %" PRIu64, i ? "," : "", who(f.ht[i].name, f.ht[i].pid).c_str(), f.ht[i].util);
	if (f.ht.size() > kHeavyPerFrame)
		appendf(s, ", ... %zu more", f.ht.size() - kHeavyPerFrame);
	s += '\n';

	if (choice_.kind == FrameChoice::Slowest) {
		slowest_.push_back(std::move(k));
		std::push_heap(slowest_.begin(), slowest_.end(), slower);
		if (slowest_.size() > kSlowest) {
			std::pop_heap(slowest_.begin(), slowest_.end(), slower);
			slowest_.pop_back();
		}
		return;
	}
	spool(k);
}

void TextReport::spool(const Kept &k)
{
	SpoolHead h{k.n, static_cast<uint32_t>(k.head.size()), static_cast<uint32_t>(k.body.size()), 0, k.window, k.dqb};
	if (spool_.put(&h, sizeof(h)) && spool_.put(k.head.data(), k.head.size()) && spool_.put(k.body.data(), k.body.size()))
		spooled_++;
}

void TextReport::print(const replay::Info &info, const Kept &k)
{
	std::string &s = buf_;
	s += '\n';
	s += k.head;
	if (k.n >= 2 && median_)
		appendf(s, " (%.2fx the median%s)", static_cast<double>(k.window) / static_cast<double>(median_),
			budget_.ns && k.window > budget_.over_ns ? ", over budget" : "");
	s += k.body;
	// Known only at the end: whether the trace has dequeue markers at all.
	if (info.dequeue_marks)
		appendf(s, "  dequeue    %s\n", ms(k.dqb).c_str());
	out_.drain(buf_);
}

void TextReport::end(const replay::Info &info, const Digest &d)
{
	median_ = d.time_stats().p50;
	budget_ = d.time_stats().budget;
	summary(info, d);
	frames_chosen(info, d);
	out_.drain(buf_, true);
}

void TextReport::summary(const replay::Info &info, const Digest &d)
{
	std::string &s = buf_;
	const FrameTimes::Stats &t = d.time_stats();

	appendf(s, "%s\n", io::for_terminal(title(info), 440).c_str());
	// The trace.
	appendf(s, "  trace       %.3f s, %" PRIu64 " events on %d CPUs, ", (info.last_ns - info.first_ns) / 1e9, info.events,
		info.cpus);
	if (info.frame_period_ns)
		appendf(s, "a frame every %s (--frame-period)\n", ms(info.frame_period_ns).c_str());
	else
		appendf(s, "%" PRIu64 " frame markers of the render thread\n", info.markers);
	appendf(s, "  times       %s\n", time_base(info).c_str());
	if (!info.complete)
		appendf(s, "  input       incomplete: %s\n", io::for_terminal(info.input_problem, 400).c_str());
	const std::vector<replay::Said> lost_lines = replay::said(replay::Figures::of(info), replay::kLost);
	if (info.lost_events || !info.losses.empty() || !lost_lines.empty()) {
		appendf(s, "  lost data   %" PRIu64 " events", info.lost_events);
		if (info.read.header_counts && info.read.header_written > info.read.header_in_buffer)
			appendf(s, " (%" PRIu64 " overwritten, says the header)", info.read.header_written - info.read.header_in_buffer);
		appendf(s, "; %" PRIu64 " of %" PRIu64 " frames hold a loss and are marked [lost data]\n", d.lost_frames, d.frames);
		size_t shown = 0;
		for (const trace::Loss &l : info.losses) {
			if (shown++ == 5) {
				appendf(s, "              ... and %zu more places\n", info.losses.size() - 5);
				break;
			}
			std::string cpu = l.cpu < 0 ? std::string("several CPUs") : "CPU " + std::to_string(l.cpu);
			std::string n = l.events ? std::to_string(l.events) + " events" : std::string("events (overwritten)");
			appendf(s, "              %s: %s between t=%.6f and %.6f s\n", cpu.c_str(), n.c_str(),
				seconds_from_origin(info, l.from_ns), seconds_from_origin(info, l.to_ns));
		}
		for (const replay::Said &n : lost_lines)
			appendf(s, "              %s\n", io::for_terminal(n.text, 400).c_str());
	} else {
		s += "  lost data   none: the trace reports no lost events\n";
	}
	// What else the input's figures say (replay/stats.h).
	bool first = true;
	for (const replay::Said &n : replay::said(replay::Figures::of(info), replay::kNotes)) {
		appendf(s, "  %-11s %s\n", first ? "notes" : "", io::for_terminal(n.text, 400).c_str());
		first = false;
	}

	// The render thread and the daemon's start.
	std::string proc = std::to_string(info.tgid);
	if (!info.process_name.empty())
		proc += " (" + io::for_terminal(info.process_name) + ")";
	appendf(s, "  render      %s, process %s\n", who(info.render_name, info.render_tid).c_str(), proc.c_str());
	if (info.tracked) {
		appendf(s, "  start       INIT_RENDER_PID %s at marker %" PRIu64 ", t=%.6f s: %d threads tracked", io::result_name(0).c_str(),
			info.init_attempts, seconds_from_origin(info, info.init_ts_ns), info.threads);
		if (info.init_attempts > 1)
			appendf(s, " (it failed at the %" PRIu64 " markers before)", info.init_attempts - 1);
		if (info.init_lost())
			appendf(s, " [lost data: before t=%.6f s, where the trace is whole]",
				seconds_from_origin(info, info.complete_from_ns()));
		s += '\n';
	} else if (info.init_attempts) {
		appendf(s, "  start       INIT_RENDER_PID %s at all %" PRIu64 " markers: tracking never started\n",
			io::result_name(info.init_ret).c_str(), info.init_attempts);
	} else {
		s += "  start       never: the render thread has no frame marker, so INIT_RENDER_PID was never issued\n";
	}
	if (!info.tracked)
		return;
	appendf(s, "  frames      %" PRIu64 ": GET_RENDER_RT, GET_FRAME_INFO and GET_RENDER_HT at each later marker", d.frames);
	if (info.stopped)
		s += " (stopped there, as asked: --max-frames)";
	s += '\n';

	// Frame times, the budget and the frames that miss it.
	if (t.frames) {
		appendf(s, "  frame time  p50 %s  p95 %s  p99 %s  p99.9 %s  max %s over %s (nearest rank)\n", ms(t.p50).c_str(),
			ms(t.p95).c_str(), ms(t.p99).c_str(), ms(t.p999).c_str(), ms(t.max).c_str(), count(t.frames, "frame").c_str());
		appendf(s, "              1%% low %.1f fps, 0.1%% low %.1f fps (the mean time of the slowest 1%% and 0.1%% of the "
			   "frames, as a rate)\n",
			low_fps(t.low1), low_fps(t.low01));
		appendf(s, "  budget      %s a frame (%.2f Hz: %s)\n", ms(t.budget.ns).c_str(), t.budget.hz,
			budget_source(t.budget).c_str());
		appendf(s, "              %s over budget (longer than 1.5 budgets, %s: a refresh missed); %s (%s)\n",
			count(t.over_budget, "frame").c_str(), ms(t.budget.over_ns).c_str(), count(t.stutters, "stutter").c_str(),
			stutter_rule().c_str());
	} else {
		s += "  frame time  no figures: there is no frame after the first\n";
	}
	if (d.times.has_first())
		appendf(s, "              frame 1 (%s) is not in them: its window runs from the first marker, where tracking "
			   "started, not from a previous frame\n",
			ms(d.times.first_window()).c_str());
	s += "  legend      util: share of the frame window a thread (or CPU) ran, in 1/1024 (1024 = all of it); woken: "
	     "wake-ups of it by tracked threads in the frame; depth 1: woke the render thread; depth 2: woke a depth-1 "
	     "thread\n";

	// The related threads.
	std::vector<ThreadSummary> rel = d.related.ranked();
	appendf(s, "\nrelated threads (GET_RENDER_RT), ranked by frames at depth 1, then depth 2, of %" PRIu64 " frames\n", d.frames);
	if (d.depth1_full)
		appendf(s, "  the four depth-1 slots were all taken in %" PRIu64 " of %" PRIu64 " frames: more threads may have woken "
			   "the render thread there than the slots hold, so the depth-1 shares are capped by the slots, not "
			   "measured\n",
			d.depth1_full, d.frames);
	appendf(s, "  rank  %s %13s %13s %10s %11s\n", pad("thread", kNameWidth).c_str(), "depth 1", "depth 2", "mean util",
		"mean woken");
	size_t rank = 0, rest = 0;
	for (const ThreadSummary &r : rel) {
		double p = r.present ? r.present : 1;
		if (!r.depth0 && ++rank > kRanked) {
			rest++;
			continue;
		}
		std::string rk = r.depth0 ? std::string("   -") : std::to_string(rank);
		char d1[32], d2[32];
		std::snprintf(d1, sizeof(d1), "%u (%.0f%%)", r.depth1, pct(r.depth1, d.frames));
		std::snprintf(d2, sizeof(d2), "%u (%.0f%%)", r.depth2, pct(r.depth2, d.frames));
		appendf(s, "  %4s  %s %13s %13s %10.1f %11.2f%s\n", rk.c_str(), pad(who(r.name, r.pid), kNameWidth).c_str(),
			r.depth0 ? "-" : d1, r.depth0 ? "-" : d2, r.util_sum / p, r.woken_sum / p,
			r.depth0 ? "  the render thread" : "");
	}
	if (rest)
		appendf(s, "        ... and %zu more threads, in fewer frames (--json has every row)\n", rest);
	if (rel.size() <= 1)
		s += "        no thread woke the render thread in any frame\n";

	// The heavy threads.
	std::vector<ThreadSummary> heavy = d.heavy.ranked();
	appendf(s, "\nheavy threads (GET_RENDER_HT: the process's threads by util each frame), by mean util over all "
		   "frames\n");
	appendf(s, "  rank  %s %13s %10s %10s\n", pad("thread", kNameWidth).c_str(), "frames", "mean util", "max util");
	rank = 0;
	for (const ThreadSummary &h : heavy) {
		if (++rank > kRanked) {
			appendf(s, "        ... and %zu more threads\n", heavy.size() - kRanked);
			break;
		}
		char fr[32];
		std::snprintf(fr, sizeof(fr), "%u (%.0f%%)", h.present, pct(h.present, d.frames));
		appendf(s, "  %4zu  %s %13s %10.1f %10" PRIu64 "\n", rank, pad(who(h.name, h.pid), kNameWidth).c_str(), fr,
			d.frames ? static_cast<double>(h.util_sum) / static_cast<double>(d.frames) : 0.0, h.util_max);
	}
	if (heavy.empty())
		s += "        none listed\n";

	// CPU loads and the dequeue.
	s += "\ncpu load    mean over the frames (GET_FRAME_INFO):";
	for (size_t c = 0; c < d.cpu_util_sum.size(); c++)
		appendf(s, " cpu%zu %" PRIu64, c, d.frames ? d.cpu_util_sum[c] / d.frames : 0);
	s += '\n';
	if (info.cpus > shown_cpus(info))
		appendf(s, "            the machine has %d CPUs; the record holds CPUs 0-%d only\n", info.cpus, shown_cpus(info) - 1);
	if (info.dequeue_marks)
		appendf(s, "dequeue     %s of the render thread; each frame shows the last dequeue's duration (longest %s)\n",
			count(info.dequeue_marks, "dequeueBuffer slice").c_str(), ms(d.dqb_max).c_str());
	else
		s += "dequeue     none: the trace has no dequeueBuffer slices of the render thread, so no frame has a dequeue "
		     "duration\n";
}

void TextReport::frames_chosen(const replay::Info &info, const Digest &d)
{
	std::string &s = buf_;
	const FrameTimes::Stats &t = d.time_stats();
	if (!info.tracked || choice_.kind == FrameChoice::None)
		return;
	switch (choice_.kind) {
	case FrameChoice::Slowest: {
		std::vector<Kept> v = std::move(slowest_);
		std::sort(v.begin(), v.end(), slower);
		std::erase_if(v, [&](const Kept &k) { return k.window <= t.budget.over_ns; });
		if (!t.frames)
			return;
		if (v.empty()) {
			appendf(s, "\nno frame is over budget (%s; frame 1 left out): --frames all|N-M prints frames\n",
				ms(t.budget.over_ns).c_str());
			return;
		}
		if (t.over_budget > v.size())
			appendf(s, "\nthe %zu slowest of the %" PRIu64 " frames over budget (%s), slowest first (frame 1 left out; "
				   "--frames slow prints them all)\n",
				v.size(), t.over_budget, ms(t.budget.over_ns).c_str());
		else
			appendf(s, "\nthe %s over budget (%s), slowest first (frame 1 left out; --frames all|N-M for others)\n",
				count(v.size(), "frame").c_str(), ms(t.budget.over_ns).c_str());
		for (const Kept &k : v)
			print(info, k);
		return;
	}
	case FrameChoice::All:
		appendf(s, "\nall %s\n", count(d.frames, "frame").c_str());
		break;
	case FrameChoice::Slow:
		if (t.over_budget)
			appendf(s, "\nthe %s over budget (%s)\n", count(t.over_budget, "frame").c_str(), ms(t.budget.over_ns).c_str());
		else
			appendf(s, "\nno frame is over budget (%s)\n", ms(t.budget.over_ns).c_str());
		break;
	case FrameChoice::Range:
		appendf(s, "\nframes %u-%u", choice_.from, choice_.to);
		if (spooled_ == 0)
			appendf(s, ": none, the replay has %s", count(d.frames, "frame").c_str());
		s += '\n';
		break;
	default:
		break;
	}
	if (spool_.failed()) {
		appendf(s, "  (the frames could not be kept for printing: %s)\n", spool_.error().c_str());
		return;
	}
	spool_.rewind();
	for (uint64_t i = 0; i < spooled_; i++) {
		SpoolHead h{};
		Kept k;
		bool read = spool_.get(&h, sizeof(h));
		k.n = h.n;
		k.window = h.window;
		k.dqb = h.dqb;
		k.head.resize(h.head_len);
		k.body.resize(h.body_len);
		if (!read || !spool_.get(k.head.data(), h.head_len) || !spool_.get(k.body.data(), h.body_len)) {
			appendf(s, "  (the frames could not be read back for printing: %s)\n", spool_.error().c_str());
			out_.fail("the frames could not be read back for printing: " + spool_.error());
			break;
		}
		if (choice_.kind == FrameChoice::Slow && k.window <= t.budget.over_ns)
			continue;
		print(info, k);
	}
}

bool FrameChoice::parse(const std::string &s)
{
	if (s == "all" || s == "none" || s == "slow") {
		kind = s == "all" ? All : s == "none" ? None : Slow;
		return true;
	}
	// N or N-M, frames counted from 1.
	auto number = [](std::string_view t, uint32_t &v) {
		uint64_t n;
		if (!io::parse_uint(t, n, UINT32_MAX) || n == 0)
			return false;
		v = static_cast<uint32_t>(n);
		return true;
	};
	std::string_view all = s;
	size_t dash = all.find('-');
	std::string_view a = all.substr(0, dash), b = dash == std::string_view::npos ? a : all.substr(dash + 1);
	if (!number(a, from) || !number(b, to) || to < from)
		return false;
	kind = Range;
	return true;
}

} // namespace tavrik::report
