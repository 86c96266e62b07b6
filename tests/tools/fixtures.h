// SPDX-License-Identifier: GPL-2.0
//
// Small helpers for the reader and replay tests: gzip in memory, a consumer
// that keeps what a reader hands on, and a replay of a text in a child
// process (each replay needs a fresh host world).
#ifndef TAVRIK_TESTS_TOOLS_FIXTURES_H
#define TAVRIK_TESTS_TOOLS_FIXTURES_H

#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tools/tavrik/io/input.h"
#include "tools/tavrik/replay/replay.h"
#include "tools/tavrik/report/report.h"
#include "tools/tavrik/trace/event.h"
#include "tools/tavrik/trace/text/reader.h"

namespace tavrik::fixtures {

// `text` as one gzip member; as one zstd frame (level 3).
std::string gzip(std::string_view text);
std::string zstd(std::string_view text);

// A file's bytes; a path in the source tree; a file of tests/tools/fixtures.
std::string slurp(const std::string &path);
std::string source(const std::string &rel);
std::string fixture(const std::string &name);
// `bytes` in a file of this test process's own in the test's temporary
// directory; its path.
std::string write_file(const std::string &name, const std::string &bytes);
// The text an opened input gives, whole (decompressed).
std::string text_of(io::Input &in);

// `protoc --decode` of a Perfetto trace by the format's published messages
// (tests/tools/proto/perfetto): its output and stderr, and protoc's exit
// status (127: protoc is not installed).
struct Protoc {
	int status = 127;
	std::string text;
};
Protoc protoc_decode(const std::string &bytes);

// What a reader handed on, in file order, with every value it carries.
struct Collected : trace::Consumer {
	Collected() : Consumer(Reads{false, true}) {}
	std::vector<trace::Event> events;
	std::vector<std::tuple<pid_t, pid_t, std::string>> threads; // tid, tgid, name
	std::vector<std::pair<pid_t, std::string>> processes;
	void event(const trace::Event &e) override { events.push_back(e); }
	void dump_thread(pid_t tid, pid_t tgid, const trace::Comm &name) override
	{
		threads.emplace_back(tid, tgid, std::string(name.view()));
	}
	void dump_process(pid_t pid, std::string_view name) override { processes.emplace_back(pid, std::string(name)); }
};

struct Read {
	Collected got;
	trace::ReadStats stats;
};
// Reads `bytes` (plain or gzip) with the text reader, no time order.
Read read_text(const std::string &bytes, const std::string &frame_event = {});

// Reads `bytes` (plain or gzip) with the reader reader_for() picks, no time
// order.
Read read_any(const std::string &bytes, const std::string &frame_event = {});

// ---- Perfetto traces in tests ---------------------------------------------

namespace pf {

// A protobuf message being written: fields in the order they are added.
struct Msg {
	std::string b;
	Msg &u(uint32_t field, uint64_t v);        // varint
	Msg &i(uint32_t field, int64_t v);         // intNN (negative: ten bytes)
	Msg &s(uint32_t field, std::string_view v); // bytes, string
	Msg &m(uint32_t field, const Msg &v);      // a message
	Msg &packed(uint32_t field, const std::vector<uint64_t> &v);
	Msg &raw(std::string_view bytes);          // bytes as they are (hostile encodings)
};

// A Trace: each message a packet (field 1).
std::string trace(const std::vector<Msg> &packets);
// A packet holding one bundle.
Msg bundle(int cpu, const std::vector<Msg> &events, bool lost = false);
// FtraceEvents, with common_flags 1 (interrupts off, in a task's context:
// the text fixtures' "d..2").
Msg switch_event(uint64_t ts, pid_t pid, std::string_view prev_comm, pid_t prev, std::string_view next_comm, pid_t next);
Msg waking_event(uint64_t ts, pid_t pid, std::string_view comm, pid_t woken, uint32_t kind = 20);
Msg print_event(uint64_t ts, pid_t pid, std::string_view text);
// A CompactSched: the comm table, then the switches' stamps (deltas), next
// pids and comm indexes, and the wakings' (prev_state, prios and target
// CPUs 0).
Msg compact_sched(const std::vector<std::string> &intern, const std::vector<uint64_t> &sw_ts,
		  const std::vector<uint64_t> &sw_pid, const std::vector<uint64_t> &sw_comm,
		  const std::vector<uint64_t> &wk_ts = {}, const std::vector<uint64_t> &wk_pid = {},
		  const std::vector<uint64_t> &wk_comm = {});
// A packet holding a process tree of thread rows (tid, name, tgid).
Msg threads(const std::vector<std::tuple<pid_t, std::string, pid_t>> &rows);
// The packets of a trace in compressed packets (field 50 zlib, 133 zstd),
// `per` packets to each.
std::string compressed(const std::string &trace, bool zstd, size_t per);

} // namespace pf

// The outcome of a whole replay.
struct Replayed {
	bool ok = false;
	std::string err;        // when !ok
	std::string incomplete; // Info::incomplete()
	std::string json;       // the JSON Lines output
	std::string text;       // the text report
	uint64_t frames = 0;
	uint64_t init_attempts = 0;
	int threads = 0;
	uint64_t outliers = 0, too_old = 0, reordered = 0, malformed = 0;
	uint64_t warnings = 0;
	std::vector<std::string> warnings_kept;
	// Host tasks alive after the replay that were not before it (0 is
	// the answer with Options::cleanup).
	long long tasks_left = 0;
};
// Runs fn in a child process (a fresh host world) and hands back the
// strings it returned; empty when the child died.
std::vector<std::string> in_child(const std::function<std::vector<std::string>()> &fn);

// Replays `bytes` in a child process and reports what came out (the text
// report printing the frames `frames` chooses).
Replayed replay(const std::string &bytes, const replay::Options &o = {}, report::FrameChoice frames = {});

// The JSON Lines of a replay, one string per line.
std::vector<std::string> lines_of(const std::string &text);

} // namespace tavrik::fixtures

#endif // TAVRIK_TESTS_TOOLS_FIXTURES_H
