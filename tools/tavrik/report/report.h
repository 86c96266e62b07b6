// SPDX-License-Identifier: GPL-2.0
//
// The replay's outputs, each a report written as the frames come: the text
// report, JSON Lines, the HTML page, the trace-event file and the Perfetto
// trace.  What they keep across frames is bounded by the trace's tasks: the
// one digest of the replay (digest.h: per-thread summaries, plus 8 bytes a
// frame for the frame-time percentiles), which Reports gathers for all of
// them; never the frames themselves.
#ifndef TAVRIK_TOOLS_REPORT_REPORT_H
#define TAVRIK_TOOLS_REPORT_REPORT_H

#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tools/tavrik/io/json.h"
#include "tools/tavrik/io/output.h"
#include "tools/tavrik/io/spool.h"
#include "tools/tavrik/replay/frame.h"
#include "tools/tavrik/report/digest.h"
#include "tools/tavrik/trace/perfetto/writer.h"

namespace tavrik::report {

// One of a replay's outputs: the frames as they come, then at the end the
// digest of the whole replay, made once for every report (Reports).
class Report {
public:
	virtual ~Report() = default;
	virtual void begin(const replay::Info &) {}
	virtual void frame(const replay::Info &info, const replay::Frame &f) = 0;
	virtual void end(const replay::Info &info, const Digest &digest) = 0;
	// A report that writes the replayed events out too: their consumer
	// (replay::FrameSink::event_consumers says what it gets).
	virtual trace::Consumer *events() { return nullptr; }
};

// A replay's reports as the one frame sink the replay feeds: each frame
// goes into the digest, then to every report, in order; at the end the
// digest is finished once and handed to each report's end.
class Reports : public replay::FrameSink {
public:
	explicit Reports(std::vector<Report *> reports) : reports_(std::move(reports)) {}
	void begin(const replay::Info &info) override;
	void frame(const replay::Info &info, const replay::Frame &f) override;
	void end(const replay::Info &info) override;
	void event_consumers(std::vector<trace::Consumer *> &to) override;

private:
	std::vector<Report *> reports_;
	Digest digest_;
};

// Which frames the text report prints after its summary.
struct FrameChoice {
	enum Kind { Slowest, All, None, Slow, Range } kind = Slowest;
	uint32_t from = 0, to = 0; // Range: frames from..to
	// "all", "none", "slow", "N" or "N-M"; false for anything else.
	bool parse(const std::string &s);
};

// A summary that answers "which threads matter to this game's frames?"
// first, then the frames chosen (by default the slowest few of those over
// budget), each with its cause, the render thread's states and its tree.
// Frames are printed after the summary, which needs all of them: each
// chosen frame's text is kept in an unlinked temporary file until the end
// (the slowest few in memory).
class TextReport : public Report {
public:
	explicit TextReport(io::Output &out, FrameChoice choice = {});
	~TextReport() override; // out of line: Kept is complete in text.cc alone
	TextReport(const TextReport &) = delete;
	TextReport &operator=(const TextReport &) = delete;
	void frame(const replay::Info &info, const replay::Frame &f) override;
	void end(const replay::Info &info, const Digest &d) override;

	// How many of the slowest frames the default choice prints.
	static constexpr size_t kSlowest = 5;
	struct Kept; // a frame's text, with what choosing it needs

private:
	bool spools() const;
	void spool(const Kept &k);
	void summary(const replay::Info &info, const Digest &d);
	void frames_chosen(const replay::Info &info, const Digest &d);
	void print(const replay::Info &info, const Kept &k);

	io::Output &out_;
	FrameChoice choice_;
	std::string buf_;
	io::Spool spool_{"frames"}; // the chosen frames' text, made at the first one
	uint64_t spooled_ = 0;
	std::vector<Kept> slowest_; // a min-heap of the kSlowest slowest
	uint64_t median_ = 0;       // set at the end, for the "x the median" note
	Budget budget_;             // and the budget
};

// JSON Lines: the header object, then one object per frame.
class JsonLines : public Report {
public:
	explicit JsonLines(io::Output &out) : out_(out), json_(buf_) {}
	void begin(const replay::Info &info) override;
	void frame(const replay::Info &info, const replay::Frame &f) override;
	void end(const replay::Info &info, const Digest &) override;

private:
	io::Output &out_;
	std::string buf_;
	io::Json json_;
};

// Threads are numbered in the page's and the trace-event file's data as
// they first appear; rows refer to them by number.  A thread that is
// renamed during the replay gets a new number for its new name.
class ThreadIndex {
public:
	size_t of(pid_t pid, const trace::Comm &name);
	const std::vector<std::pair<pid_t, trace::Comm>> &all() const { return threads_; }

private:
	std::map<std::pair<pid_t, std::string>, size_t> index_;
	std::vector<std::pair<pid_t, trace::Comm>> threads_;
};

// One self-contained page (no network): the replay on a time axis that
// zooms (frame lengths, the related threads' util heat map, CPU loads,
// lost data), a selected frame's wake tree, and the summary's tables.  Its
// data is written inline as the frames come.
class HtmlReport : public Report {
public:
	explicit HtmlReport(io::Output &out);
	void begin(const replay::Info &info) override;
	void frame(const replay::Info &info, const replay::Frame &f) override;
	void end(const replay::Info &info, const Digest &d) override;

private:
	io::Output &out_;
	std::string buf_;
	io::Json json_;
	ThreadIndex threads_;
	uint64_t origin_ = 0; // the replay's first event, host clock
};

// The replay in the Chrome trace-event JSON format (the Perfetto UI and
// chrome://tracing open it): the game's process with a track per thread;
// each frame a slice on the render thread's track and on the track of each
// thread of its tree; the wake edges as flows; each frame's critical path
// on a track of its own; per-thread util and woken_count, and the CPU
// loads, as counters; lost data as instants.
class TraceJson : public Report {
public:
	explicit TraceJson(io::Output &out) : out_(out), json_(buf_) {}
	void begin(const replay::Info &info) override;
	void frame(const replay::Info &info, const replay::Frame &f) override;
	void end(const replay::Info &info, const Digest &) override;

	// The pseudo-process that holds the CPU counters: above every id a
	// kernel gives, so that it is no process of the trace.
	static constexpr int64_t kCpuPid = trace::kMaxPid + 1;
	// The critical path's track in the game's process: a thread id no
	// kernel gives either.
	static constexpr int64_t kPathTid = trace::kMaxPid + 2;

private:
	void critical_path(const replay::Frame &f, uint64_t start);
	void event_head(const char *ph, std::string_view name, int64_t pid, int64_t tid, uint64_t ts_ns);
	void metadata(std::string_view what, int64_t pid, int64_t tid);
	void thread_name(pid_t tid, const trace::Comm &name);
	void counters(const replay::Frame &f, uint64_t start_ns);

	io::Output &out_;
	std::string buf_;
	io::Json json_;
	uint64_t origin_ = 0; // host time of the trace's time 0
	pid_t tgid_ = 0, render_ = 0;
	std::map<pid_t, std::string> named_;   // the track names given so far
	std::vector<pid_t> last_rows_;         // the previous frame's related threads
	uint64_t path_flows_ = 0;              // the critical paths' flows so far
};

// The replay as one Perfetto protobuf trace (perfetto.cc has its tracks):
// the input's own scheduler events, and the replay's answers as track
// events, on the input's own clock.  `frame_event` is the replay's
// (replay::Options), which names the frame markers it writes back.
class PerfettoReport : public Report {
public:
	PerfettoReport(io::Output &out, const std::string &frame_event);
	void begin(const replay::Info &info) override;
	void frame(const replay::Info &info, const replay::Frame &f) override;
	void end(const replay::Info &info, const Digest &) override;
	trace::Consumer *events() override { return &sched_; }
	// What the scheduler events' writer wrote.
	const trace::ConvertStats &written() const { return written_; }

private:
	static uint64_t trace_ns(const replay::Info &info, uint64_t host_ns);
	void packet(uint64_t ts, uint32_t field, const std::string &body, bool timed);
	void event(uint64_t ts, const std::string &track_event);
	void describe(uint64_t uuid, uint64_t parent, std::string_view name, bool counter);
	void describe_thread(pid_t tid, const trace::Comm &name);

	io::Output &out_;
	const trace::Markers markers_;
	trace::ConvertStats written_;
	trace::SchedWriter sched_;
	std::string buf_, pkt_;
	bool sequence_started_ = false;
	pid_t tgid_ = 0;
	int cpus_ = 0;
	std::unordered_map<pid_t, trace::Comm> described_; // the thread tracks, with the name they have
	std::vector<pid_t> last_rows_;                     // the previous frame's related threads
};

} // namespace tavrik::report

#endif // TAVRIK_TOOLS_REPORT_REPORT_H
