// SPDX-License-Identifier: GPL-2.0
//
// Small helpers for the reader and replay tests: gzip in memory, a consumer
// that keeps what a reader hands on, and a replay of a text in a child
// process (each replay needs a fresh host world).
#ifndef TAVRIK_TESTS_TOOLS_FIXTURES_H
#define TAVRIK_TESTS_TOOLS_FIXTURES_H

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tools/tavrik/event.h"
#include "tools/tavrik/input.h"
#include "tools/tavrik/replay.h"
#include "tools/tavrik/report.h"
#include "tools/tavrik/text_reader.h"

namespace tavrik::fixtures {

// `text` as one gzip member.
std::string gzip(std::string_view text);

// What a reader handed on, in file order.
struct Collected : trace::Consumer {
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
};
// Replays `bytes` in a child process and reports what came out (the text
// report printing the frames `frames` chooses).
Replayed replay(const std::string &bytes, const replay::Options &o = {}, replay::FrameChoice frames = {});

// The JSON Lines of a replay, one string per line.
std::vector<std::string> lines_of(const std::string &text);

} // namespace tavrik::fixtures

#endif // TAVRIK_TESTS_TOOLS_FIXTURES_H
