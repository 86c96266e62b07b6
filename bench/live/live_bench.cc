// SPDX-License-Identifier: GPL-2.0
//
// What a live run can take, without a kernel: machine-wide scheduler
// events, made up, through the one-pass replay (time order, the one-pass
// model, the module in the host kernel, the daemon's queries at each frame
// marker), with and without the recording.  The events: 15 CPUs, 40
// processes of 8 threads switching and waking one another, a game whose
// render thread is woken by two workers and marks a frame every 16.6 ms,
// one event per microsecond of trace time (1M events per second of it).
// A live run keeps up with a machine-wide rate R when its rate here is
// well above R; the kernel side (reading and decoding the pages) is
// measured by tavrik-flood (flood.c) with a real kernel.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tools/tavrik/replay/replay.h"
#include "tools/tavrik/report/deferred.h"
#include "tools/tavrik/trace/text/writer.h"

namespace {

using tavrik::trace::Comm;
using tavrik::trace::Event;
using tavrik::trace::EventType;

constexpr pid_t kGame = 1000, kRender = 1001, kW1 = 1002, kW2 = 1003;

std::vector<Event> make_events(size_t n)
{
	std::vector<Event> v;
	v.reserve(n);
	uint64_t ts = 10000000000ull, next_frame = ts;
	uint32_t rng = 12345;
	auto rnd = [&] { return rng = rng * 1664525u + 1013904223u; };
	std::vector<pid_t> cur(15, 0);
	for (size_t i = 0; v.size() < n; i++) {
		ts += 1000;
		Event e;
		e.ts_ns = ts;
		e.line = i + 1;
		if (ts >= next_frame) {
			next_frame += 16666666;
			for (pid_t w : {kW1, kW2}) {
				e.cpu = 0;
				e.pid = w;
				e.tgid = kGame;
				e.comm = Comm(w == kW1 ? "worker-1" : "worker-2");
				e.type = EventType::Waking;
				e.a = kRender;
				e.name_a = Comm("render");
				v.push_back(e);
			}
			e.pid = kRender;
			e.comm = Comm("render");
			e.type = EventType::Named;
			e.mark = tavrik::trace::Mark::Frame;
			v.push_back(e);
			continue;
		}
		int cpu = static_cast<int>(rnd() % 15);
		pid_t proc = 2000 + static_cast<pid_t>(rnd() % 40) * 10;
		pid_t a = proc + static_cast<pid_t>(rnd() % 8), b = proc + static_cast<pid_t>(rnd() % 8);
		e.cpu = cpu;
		e.pid = cur[cpu] ? cur[cpu] : a;
		e.tgid = e.pid - e.pid % 10;
		e.comm = Comm("t" + std::to_string(e.pid % 10));
		if (rnd() % 2) {
			e.type = EventType::Switch;
			e.a = e.pid;
			e.b = b;
			e.name_a = e.comm;
			e.name_b = Comm("t" + std::to_string(b % 10));
			cur[cpu] = b;
		} else {
			e.type = EventType::Waking;
			e.a = b;
			e.name_a = Comm("t" + std::to_string(b % 10));
		}
		v.push_back(e);
	}
	return v;
}

const std::vector<Event> &events()
{
	static const std::vector<Event> v = make_events(2000000);
	return v;
}

void run_one_pass(benchmark::State &state, bool record)
{
	const std::vector<Event> &ev = events();
	tavrik::trace::LiveFacts facts;
	facts.tgid = kGame;
	pid_t base = 0;
	for (auto _ : state) {
		tavrik::replay::FrameList frames;
		tavrik::replay::Options o;
		o.pid_base = base;
		o.cleanup = true;
		tavrik::replay::OnePass live(o, facts, {&frames});
		std::string text;
		tavrik::trace::LiveRecorder rec;
		rec.capture(text);
		for (pid_t t : {kGame, kRender, kW1, kW2})
			live.live_task(t, kGame, Comm("game"));
		std::string err;
		if (!live.start(15, err)) {
			state.SkipWithError(err.c_str());
			return;
		}
		for (const Event &e : ev) {
			if (record) {
				rec.event(e);
				if (text.size() > (size_t(1) << 20))
					text.clear();
			}
			live.event(e);
		}
		if (!live.finish(err)) {
			state.SkipWithError(err.c_str());
			return;
		}
		benchmark::DoNotOptimize(frames.frames.size());
		base = live.info().next_pid_base;
	}
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ev.size()));
}

void BM_OnePass(benchmark::State &state) { run_one_pass(state, false); }
void BM_OnePassRecorded(benchmark::State &state) { run_one_pass(state, true); }
BENCHMARK(BM_OnePass)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OnePassRecorded)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
