// SPDX-License-Identifier: GPL-2.0
//
// The replay's speed on the committed trace, in trace events per second:
//  - BM_ReadAndSplit: only reads (gunzips) the file and splits its lines;
//  - BM_Parse: reads and decodes the events;
//  - BM_Replay: the whole job: read, decode, model and replay through the
//    module with the daemon's queries (reports not formatted).
// Every benchmark counts the same events (the trace's event lines), so the
// rates compare directly.  peak_rss_kib is the process's peak memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include "tools/tavrik/replay.h"
#include "tools/tavrik/trace.h"

namespace {

const std::string kTrace = std::string(TAVRIK_SOURCE_DIR) + "/traces/etr-menu.trace.gz";

uint64_t event_lines()
{
	static uint64_t n = [] {
		tavrik::trace::Trace t;
		std::string err;
		if (!tavrik::trace::load_trace(kTrace, t, err))
			return uint64_t(0);
		return t.event_lines;
	}();
	return n;
}

void finish(benchmark::State &state)
{
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * event_lines()));
	struct rusage ru;
	getrusage(RUSAGE_SELF, &ru);
	state.counters["peak_rss_kib"] = static_cast<double>(ru.ru_maxrss);
	state.counters["events"] = static_cast<double>(event_lines());
}

void BM_ReadAndSplit(benchmark::State &state)
{
	for (auto _ : state) {
		tavrik::trace::Text text;
		std::string err;
		if (!tavrik::trace::read_file(kTrace, text, err))
			state.SkipWithError(err.c_str());
		size_t lines = 0, bytes = 0;
		tavrik::trace::for_each_line(text.view(), [&](std::string_view l) {
			lines++;
			bytes += l.size();
		});
		benchmark::DoNotOptimize(lines);
		benchmark::DoNotOptimize(bytes);
	}
	finish(state);
}
BENCHMARK(BM_ReadAndSplit)->Unit(benchmark::kMillisecond);

void BM_Parse(benchmark::State &state)
{
	for (auto _ : state) {
		tavrik::trace::Trace t;
		std::string err;
		if (!tavrik::trace::load_trace(kTrace, t, err))
			state.SkipWithError(err.c_str());
		benchmark::DoNotOptimize(t.events.data());
	}
	finish(state);
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

void BM_Replay(benchmark::State &state)
{
	pid_t base = 0;
	uint64_t frames = 0;
	for (auto _ : state) {
		tavrik::trace::Trace t;
		std::string err;
		if (!tavrik::trace::load_trace(kTrace, t, err)) {
			state.SkipWithError(err.c_str());
			break;
		}
		// Each run takes new ids in the same host world and cleans up
		// after itself.
		tavrik::replay::Options o;
		o.pid_base = base;
		o.cleanup = true;
		tavrik::replay::Report r;
		if (!tavrik::replay::run(t, o, r, err)) {
			state.SkipWithError(err.c_str());
			break;
		}
		base = r.next_pid_base;
		frames = r.frames.size();
	}
	state.counters["frames"] = static_cast<double>(frames);
	finish(state);
}
BENCHMARK(BM_Replay)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
