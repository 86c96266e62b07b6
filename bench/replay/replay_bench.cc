// SPDX-License-Identifier: GPL-2.0
//
// The replay's speed and memory on the committed trace, gzip and plain text,
// and its Perfetto conversion (compact form, and whole events; plain):
//  - BM_LinePass: only reads (gunzips) the file and splits its lines, the
//    least any reader of the file does;
//  - BM_Read: reads and decodes the events and puts them in time order
//    (one of the replay's two passes, without the model);
//  - BM_Replay: the whole job: the indexing pass, then the replay through
//    the module with the daemon's queries (reports not formatted).
// Every benchmark counts the same events (the trace's event lines), so the
// rates compare directly.
//
// BM_PeakMemory replays the trace repeated 1, 4, 16 and 64 times (the same
// game for longer: each copy's stamps follow the last's) in a new process
// each, and reports that process's peak resident memory: it must not grow
// with the trace's length.  BM_PeakMemoryWithReports does the same with
// every report written (text with every frame, JSON Lines, HTML, trace
// events): they keep per-thread summaries and 8 bytes a frame, and spool
// the text's frames to a file.  Both also for the Perfetto conversion of
// each (the second argument 1).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "tools/tavrik/io/input.h"
#include "tools/tavrik/replay/replay.h"
#include "tools/tavrik/report/report.h"
#include "tools/tavrik/trace/perfetto/writer.h"
#include "tools/tavrik/trace/read.h"
#include "tools/tavrik/trace/text/lines.h"
#include "tools/tavrik/trace/text/reader.h"
#include "tools/tavrik/trace/time_order.h"

namespace {

const std::string kTrace = std::string(TAVRIK_SOURCE_DIR) + "/traces/etr-menu.trace.gz";

std::string temp_path(const std::string &name)
{
	const char *d = std::getenv("TMPDIR");
	return std::string(d && *d ? d : "/tmp") + "/tavrik-bench-" + std::to_string(getpid()) + "-" + name;
}

std::string read_all(const std::string &path)
{
	tavrik::io::Input in;
	std::string err, out;
	if (!in.open(path, err))
		return out;
	std::string_view c;
	while (in.next(c))
		out.append(c);
	return out;
}

// The committed trace as plain text, and `copies` of it one after another
// (each copy's stamps moved past the previous copy's end), gzip or plain.
class Traces {
public:
	static Traces &get()
	{
		static Traces t;
		return t;
	}
	const std::string &plain() { return plain_path_; }
	uint64_t event_lines() const { return event_lines_; }
	std::string scaled(int copies)
	{
		std::string path = temp_path("x" + std::to_string(copies) + ".trace.gz");
		if (access(path.c_str(), R_OK) == 0)
			return path;
		gzFile f = gzopen(path.c_str(), "wb1");
		for (int k = 0; k < copies; k++) {
			uint64_t shift = static_cast<uint64_t>(k) * (span_ns_ + 1000000000ull);
			const std::string &copy = shifted(shift);
			gzwrite(f, copy.data(), static_cast<unsigned>(copy.size()));
		}
		gzclose(f);
		made_.push_back(path);
		return path;
	}
	// A trace converted to Perfetto, beside it.
	std::string perfetto(const std::string &text_path, bool compact)
	{
		std::string path = text_path + (compact ? ".compact.pftrace" : ".pftrace");
		if (access(path.c_str(), R_OK) == 0)
			return path;
		tavrik::io::Input in;
		std::string err;
		FILE *f = std::fopen(path.c_str(), "wb");
		tavrik::trace::ConvertStats st;
		tavrik::trace::ConvertOptions o;
		o.compact = compact;
		if (!f || !in.open(text_path, err) ||
		    !tavrik::trace::convert_to_perfetto(
			    in, o, [&](std::string_view s) { std::fwrite(s.data(), 1, s.size(), f); }, st, err))
			std::fprintf(stderr, "cannot convert %s: %s\n", text_path.c_str(), err.c_str());
		if (f)
			std::fclose(f);
		made_.push_back(path);
		return path;
	}
	~Traces()
	{
		std::remove(plain_path_.c_str());
		for (const std::string &p : made_)
			std::remove(p.c_str());
	}

private:
	Traces()
	{
		text_ = read_all(kTrace);
		plain_path_ = temp_path("plain.trace");
		FILE *f = std::fopen(plain_path_.c_str(), "wb");
		std::fwrite(text_.data(), 1, text_.size(), f);
		std::fclose(f);
		uint64_t first = UINT64_MAX, last = 0;
		each_line([&](std::string_view line) {
			tavrik::trace::Line l;
			if (tavrik::trace::parse_line(line, l) == tavrik::trace::LineKind::Event) {
				event_lines_++;
				first = std::min(first, l.ts_ns);
				last = std::max(last, l.ts_ns);
			}
		});
		span_ns_ = last > first ? last - first : 0;
	}
	template <class Fn> void each_line(Fn &&fn)
	{
		size_t pos = 0;
		while (pos < text_.size()) {
			size_t nl = text_.find('\n', pos);
			if (nl == std::string::npos)
				nl = text_.size();
			fn(std::string_view(text_).substr(pos, nl - pos));
			pos = nl + 1;
		}
	}
	// The event lines with their stamps moved by `shift` ns (the header
	// comments only in the first copy).
	const std::string &shifted(uint64_t shift)
	{
		shifted_.clear();
		each_line([&](std::string_view line) {
			tavrik::trace::Line l;
			if (tavrik::trace::parse_line(line, l) != tavrik::trace::LineKind::Event) {
				if (shift == 0) {
					shifted_.append(line);
					shifted_ += '\n';
				}
				return;
			}
			// The stamp is the token that ends in ':' right before the
			// event name.
			size_t ev = line.find(std::string(l.event) + ":", static_cast<size_t>(l.comm.data() - line.data()) + l.comm.size());
			size_t end = line.rfind(':', ev - 2);
			size_t start = line.rfind(' ', end) + 1;
			uint64_t ts = l.ts_ns + shift;
			char stamp[32];
			std::snprintf(stamp, sizeof(stamp), "%llu.%06llu", static_cast<unsigned long long>(ts / 1000000000),
				      static_cast<unsigned long long>(ts % 1000000000 / 1000));
			shifted_.append(line.substr(0, start));
			shifted_ += stamp;
			shifted_.append(line.substr(end));
			shifted_ += '\n';
		});
		return shifted_;
	}

	std::string text_, shifted_, plain_path_;
	std::vector<std::string> made_;
	uint64_t event_lines_ = 0, span_ns_ = 0;
};

// The committed trace in form 0 gzip, 1 plain text, 2 Perfetto compact,
// 3 Perfetto whole events.
std::string path_of(int64_t form)
{
	Traces &t = Traces::get();
	return form == 0 ? kTrace : form == 1 ? t.plain() : t.perfetto(t.plain(), form == 2);
}
const char *const kForms[] = {"gzip", "plain text", "Perfetto, compact", "Perfetto"};

void finish(benchmark::State &state)
{
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Traces::get().event_lines()));
	state.SetLabel(kForms[state.range(0)]);
}

void BM_LinePass(benchmark::State &state)
{
	for (auto _ : state) {
		tavrik::io::Input in;
		std::string err;
		if (!in.open(path_of(state.range(0)), err))
			state.SkipWithError(err.c_str());
		tavrik::trace::LineSplitter split;
		size_t bytes = 0;
		std::string_view chunk;
		while (in.next(chunk))
			split.feed(chunk, [&](std::string_view l, uint64_t, bool) { bytes += l.size(); });
		split.finish([&](std::string_view l, uint64_t, bool) { bytes += l.size(); });
		benchmark::DoNotOptimize(bytes);
	}
	finish(state);
}
BENCHMARK(BM_LinePass)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

struct Count : tavrik::trace::Consumer {
	uint64_t n = 0;
	void event(const tavrik::trace::Event &) override { n++; }
	void dump_thread(pid_t, pid_t, const tavrik::trace::Comm &) override {}
	void dump_process(pid_t, std::string_view) override {}
};

void BM_Read(benchmark::State &state)
{
	for (auto _ : state) {
		tavrik::io::Input in;
		std::string err;
		if (!in.open(path_of(state.range(0)), err))
			state.SkipWithError(err.c_str());
		Count count;
		tavrik::trace::TimeOrder order(count);
		tavrik::trace::read_through(in, order, tavrik::trace::Markers());
		order.finish();
		benchmark::DoNotOptimize(count.n);
	}
	finish(state);
}
BENCHMARK(BM_Read)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_Replay(benchmark::State &state)
{
	pid_t base = 0;
	uint64_t frames = 0;
	for (auto _ : state) {
		tavrik::io::Input in;
		std::string err;
		if (!in.open(path_of(state.range(0)), err)) {
			state.SkipWithError(err.c_str());
			break;
		}
		// Each run takes new ids in the same host world and cleans up
		// after itself.
		tavrik::replay::Options o;
		o.pid_base = base;
		o.cleanup = true;
		tavrik::replay::Info info;
		if (!tavrik::replay::run(in, o, {}, info, err)) {
			state.SkipWithError(err.c_str());
			break;
		}
		base = info.next_pid_base;
		frames = info.frames;
	}
	state.counters["frames"] = static_cast<double>(frames);
	finish(state);
}
BENCHMARK(BM_Replay)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// One replay of `path` (the child's whole job), with every report written
// to a temporary file when `reports`: prints the events replayed.
int replay_child(const char *path, bool reports)
{
	using namespace tavrik::replay;
	using namespace tavrik::report;
	using tavrik::io::Output;
	tavrik::io::Input in;
	std::string err;
	Info info;
	Output text_out, json_out, html_out, events_out;
	TextReport text(text_out, FrameChoice{FrameChoice::All});
	JsonLines json(json_out);
	HtmlReport html(html_out);
	TraceJson events(events_out);
	Reports all({&text, &json, &html, &events});
	std::vector<FrameSink *> sinks;
	const std::string files[] = {temp_path("text"), temp_path("jsonl"), temp_path("html"), temp_path("json")};
	if (reports) {
		Output *outs[] = {&text_out, &json_out, &html_out, &events_out};
		for (int i = 0; i < 4; i++)
			if (!outs[i]->open(files[i], err)) {
				std::fprintf(stderr, "replay: %s\n", err.c_str());
				return 1;
			}
		sinks = {&all};
	}
	if (!in.open(path, err) || !run(in, Options{}, sinks, info, err)) {
		std::fprintf(stderr, "replay: %s\n", err.c_str());
		return 1;
	}
	for (Output *o : {&text_out, &json_out, &html_out, &events_out})
		if (reports && !o->commit(err))
			std::fprintf(stderr, "replay: %s\n", err.c_str());
	for (const std::string &f : files)
		std::remove(f.c_str());
	// The peak of this process's own memory since it started (VmHWM: the
	// high-water mark of the address space exec gave it, so that nothing
	// of the benchmark that started it is counted).
	unsigned long long hwm = 0;
	if (FILE *f = std::fopen("/proc/self/status", "r")) {
		char line[256];
		while (std::fgets(line, sizeof(line), f))
			if (std::sscanf(line, "VmHWM: %llu kB", &hwm) == 1)
				break;
		std::fclose(f);
	}
	std::printf("%llu %llu\n", static_cast<unsigned long long>(info.events), hwm);
	return 0;
}

// One replay of the trace repeated range(0) times, in a new process (this
// program run again, so that nothing of this one's memory is counted); the
// process's peak resident memory.
void peak_memory(benchmark::State &state, bool reports)
{
	const int copies = static_cast<int>(state.range(0));
	std::string path = Traces::get().scaled(copies);
	if (state.range(1))
		path = Traces::get().perfetto(path, true);
	long peak_kib = 0;
	unsigned long long events = 0;
	for (auto _ : state) {
		int p[2];
		if (pipe(p) != 0) {
			state.SkipWithError("pipe");
			break;
		}
		pid_t child = fork();
		if (child == 0) {
			dup2(p[1], STDOUT_FILENO);
			close(p[0]);
			close(p[1]);
			execl("/proc/self/exe", "replay_bench", reports ? "--replay-child-reports" : "--replay-child", path.c_str(),
			      static_cast<char *>(nullptr));
			_exit(127);
		}
		close(p[1]);
		char buf[64] = {};
		if (read(p[0], buf, sizeof(buf) - 1) <= 0)
			buf[0] = 0;
		close(p[0]);
		unsigned long long hwm = 0;
		if (std::sscanf(buf, "%llu %llu", &events, &hwm) != 2)
			events = hwm = 0;
		int status;
		waitpid(child, &status, 0);
		if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
			state.SkipWithError("the replay failed");
		peak_kib = static_cast<long>(hwm);
	}
	state.counters["peak_rss_mib"] = static_cast<double>(peak_kib) / 1024.0;
	state.counters["events"] = static_cast<double>(events);
	state.SetLabel(std::to_string(copies) + "x the committed trace" + (state.range(1) ? ", Perfetto compact" : ""));
}
void BM_PeakMemory(benchmark::State &state) { peak_memory(state, false); }
void BM_PeakMemoryWithReports(benchmark::State &state) { peak_memory(state, true); }
BENCHMARK(BM_PeakMemory)->ArgsProduct({{1, 4, 16, 64}, {0, 1}})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeakMemoryWithReports)->ArgsProduct({{1, 4, 16, 64}, {0, 1}})->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
	if (argc == 3 && std::strcmp(argv[1], "--replay-child") == 0)
		return replay_child(argv[2], false);
	if (argc == 3 && std::strcmp(argv[1], "--replay-child-reports") == 0)
		return replay_child(argv[2], true);
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
