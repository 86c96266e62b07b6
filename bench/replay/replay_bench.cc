// SPDX-License-Identifier: GPL-2.0
//
// The replay's speed and memory on the committed traces.
//
// Speed, on the benchmarks' trace (traces/etr-menu.trace.gz) once and 16
// times over (the same game for longer: each copy's stamps follow the
// last's), gzip and plain text, and once as its Perfetto conversion
// (compact form, and whole events; plain files):
//  - BM_LinePass: a plain C line pass over the same bytes (read(2), or
//    zlib's gzread, and memchr), the least any reader of the file does;
//  - BM_Stage/N: the replay's pipeline cut after its Nth stage, each cut a
//    whole run over the file, read as the replay reads it (decompressed
//    and decoded in threads of their own): 0 read (and gunzip), 1 decode,
//    2 time order, 3 the task model, 4 the decoded events kept and read
//    back, 5 the replay through the module with the daemon's queries (all
//    of run(), no report), 6 every report written (text with every frame,
//    JSON Lines, HTML, trace events, the Perfetto trace);
//  - BM_StageCarried/N: cuts 1 and 4 with the carried values asked for
//    (a consumer that reads prev_state, prios, target CPU, context);
//  - BM_Replay: run(), no report, for every form;
//  - BM_Explain: the default trace replayed with and without the per-frame
//    explanation, with no report and with every report.
// Every benchmark counts the same events (the trace's event lines, times
// the copies), so rates compare directly, in wall time (the replay reads
// and decodes in a thread beside its own); after the runs the program
// prints each stage's cost per event (a cut's time less the one before it)
// and the ratios the targets are stated in (a line pass's time over the
// replay's, in this one run), with the machine's load average.
//
// Bounded work: BM_Bomb replays small.pftrace followed by one packet whose
// compressed field (zlib, zstd) inflates to 8 GiB of empty packets, in a
// file of some 8 MB (zlib) or 200 KB (zstd): the replay reads up to the
// file's inflate bound (1 GiB, each packet counted 64 bytes more) and
// ends, its answer incomplete.
//
// Memory: BM_PeakMemory replays the default trace (ddnet-menu) and the
// benchmarks' trace, each repeated 1, 4, 16 and 64 times, as text and as
// its compact Perfetto conversion, in a new process each, and reports that
// process's peak resident memory: it must not grow with the trace's
// length.  BM_PeakMemoryWithReports does the same with every report
// written: they keep per-thread summaries and 8 bytes a frame, and spool
// the text's frames to a file; the Perfetto trace keeps a bundle a CPU.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/report.h"
#include "tools/tavrik/io/input.h"
#include "tools/tavrik/replay/model.h"
#include "tools/tavrik/replay/replay.h"
#include "tools/tavrik/report/report.h"
#include "tools/tavrik/trace/event_spool.h"
#include "tools/tavrik/trace/perfetto/reader.h"
#include "tools/tavrik/trace/perfetto/wire.h"
#include "tools/tavrik/trace/perfetto/writer.h"
#include "tools/tavrik/trace/read.h"
#include "tools/tavrik/trace/text/lines.h"
#include "tools/tavrik/trace/text/reader.h"
#include "tools/tavrik/trace/time_order.h"

namespace {

const std::string kBenchTrace = std::string(TAVRIK_SOURCE_DIR) + "/traces/etr-menu.trace.gz";
const std::string kDefaultTrace = std::string(TAVRIK_SOURCE_DIR) + "/traces/ddnet-menu.trace.gz";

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

// A committed trace as plain text, and `copies` of it one after another
// (each copy's stamps moved past the previous copy's end), gzip or plain,
// and their Perfetto conversions: made once, in $TMPDIR, removed at exit.
class Traces {
public:
	static Traces &of(const std::string &trace)
	{
		static std::map<std::string, std::unique_ptr<Traces>> all;
		auto &t = all[trace];
		if (!t)
			t.reset(new Traces(trace));
		return *t;
	}
	uint64_t event_lines() const { return event_lines_; }
	// gzip at the committed traces' level (9) for the speed benchmarks,
	// faster (1) where only memory is measured; once over, gzip, the
	// committed file itself.
	std::string scaled(int copies, bool gzip, int level = 9)
	{
		if (copies == 1 && gzip)
			return trace_;
		std::string path = temp_path(tag_ + "-x" + std::to_string(copies) + "-" + std::to_string(level) +
					     (gzip ? ".trace.gz" : ".trace"));
		if (access(path.c_str(), R_OK) == 0)
			return path;
		if (gzip) {
			gzFile f = gzopen(path.c_str(), ("wb" + std::to_string(level)).c_str());
			for (int k = 0; k < copies; k++) {
				const std::string &copy = shifted(k);
				gzwrite(f, copy.data(), static_cast<unsigned>(copy.size()));
			}
			gzclose(f);
		} else {
			FILE *f = std::fopen(path.c_str(), "wb");
			for (int k = 0; k < copies; k++) {
				const std::string &copy = shifted(k);
				std::fwrite(copy.data(), 1, copy.size(), f);
			}
			std::fclose(f);
		}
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
		for (const std::string &p : made_)
			std::remove(p.c_str());
	}

private:
	explicit Traces(const std::string &trace) : trace_(trace), tag_(trace == kDefaultTrace ? "default" : "bench")
	{
		text_ = read_all(trace);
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
	// Copy k: the event lines with their stamps moved past copy k-1's end
	// (the header comments only in the first copy).
	const std::string &shifted(int k)
	{
		if (k == 0)
			return text_;
		const uint64_t shift = static_cast<uint64_t>(k) * (span_ns_ + 1000000000ull);
		shifted_.clear();
		each_line([&](std::string_view line) {
			tavrik::trace::Line l;
			if (tavrik::trace::parse_line(line, l) != tavrik::trace::LineKind::Event)
				return;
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

	std::string trace_, tag_, text_, shifted_;
	std::vector<std::string> made_;
	uint64_t event_lines_ = 0, span_ns_ = 0;
};

// The benchmarks' trace: form 0 gzip, 1 plain text, 2 Perfetto compact,
// 3 Perfetto whole events; `copies` times over.
std::string path_of(int64_t form, int copies)
{
	Traces &t = Traces::of(kBenchTrace);
	if (form <= 1)
		return t.scaled(copies, form == 0);
	return t.perfetto(t.scaled(copies, false), form == 2);
}
const char *const kForms[] = {"gzip", "plain text", "Perfetto, compact", "Perfetto"};

// Items: the trace's event lines times the copies (range 1).
void finish(benchmark::State &state, int64_t form, int copies)
{
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Traces::of(kBenchTrace).event_lines() * copies));
	state.SetLabel(std::string(kForms[form]) + ", " + std::to_string(copies) + "x");
}

// A plain C line pass: read(2) (or gzread) in 256 KiB chunks, memchr for
// each line end.
void BM_LinePass(benchmark::State &state)
{
	const int64_t form = state.range(0);
	const int copies = static_cast<int>(state.range(1));
	const std::string path = path_of(form, copies);
	std::vector<char> buf(size_t(1) << 18);
	for (auto _ : state) {
		uint64_t lines = 0;
		auto count = [&](const char *p, size_t n) {
			const char *e = p + n;
			while ((p = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(e - p))))) {
				lines++;
				p++;
			}
		};
		if (form == 0) {
			gzFile f = gzopen(path.c_str(), "rb");
			gzbuffer(f, 1 << 18);
			int n;
			while ((n = gzread(f, buf.data(), static_cast<unsigned>(buf.size()))) > 0)
				count(buf.data(), static_cast<size_t>(n));
			gzclose(f);
		} else {
			int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
			ssize_t n;
			while ((n = read(fd, buf.data(), buf.size())) > 0)
				count(buf.data(), static_cast<size_t>(n));
			close(fd);
		}
		benchmark::DoNotOptimize(lines);
	}
	finish(state, form, copies);
}
BENCHMARK(BM_LinePass)->ArgsProduct({{0, 1}, {1, 16}})->UseRealTime()->Unit(benchmark::kMillisecond);

using tavrik::trace::Comm;
using tavrik::trace::Event;

// The end of a cut pipeline: counts, or feeds the model, or keeps the
// events too.
struct Feed : tavrik::trace::Consumer {
	// `carried`: asks the readers for the values the replay does not read
	// (prev_state, prios, target CPU, the interrupt context).
	explicit Feed(bool carried = false) : Consumer(Reads{false, carried}) {}
	tavrik::replay::Model *model = nullptr;
	tavrik::trace::EventSpool *kept = nullptr;
	uint64_t n = 0;
	void event(const Event &e) override
	{
		n++;
		if (model)
			model->add(e);
		if (kept)
			kept->put(e);
	}
	void dump_thread(pid_t tid, pid_t tgid, const Comm &name) override
	{
		if (model)
			model->dump_thread(tid, tgid, name);
	}
	void dump_process(pid_t pid, std::string_view name) override
	{
		if (model)
			model->dump_process(pid, name);
	}
};

// One replay through every report, written to temporary files; false
// with the message when it fails.
bool replay_with_reports(tavrik::io::Input &in, const tavrik::replay::Options &o, tavrik::replay::Info &info,
			 std::string &err)
{
	using namespace tavrik::report;
	using tavrik::io::Output;
	Output text_out, json_out, html_out, events_out, perfetto_out;
	TextReport text(text_out, FrameChoice{FrameChoice::All});
	JsonLines json(json_out);
	HtmlReport html(html_out);
	TraceJson events(events_out);
	PerfettoReport perfetto(perfetto_out, o.frame_event);
	Reports all({&text, &json, &html, &events, &perfetto});
	const std::string files[] = {temp_path("text"), temp_path("jsonl"), temp_path("html"), temp_path("json"),
				     temp_path("pftrace")};
	Output *outs[] = {&text_out, &json_out, &html_out, &events_out, &perfetto_out};
	for (size_t i = 0; i < std::size(outs); i++)
		if (!outs[i]->open(files[i], err))
			return false;
	bool ok = tavrik::replay::run(in, o, {&all}, info, err);
	for (Output *out : outs)
		if (ok && !out->commit(err))
			ok = false;
	for (const std::string &f : files)
		std::remove(f.c_str());
	return ok;
}

// Opens `path` for one run of the benchmark; false, the benchmark
// skipped, when it cannot.
bool open_or_skip(benchmark::State &state, tavrik::io::Input &in, const std::string &path)
{
	std::string err;
	if (in.open(path, err))
		return true;
	state.SkipWithError(err.c_str());
	return false;
}

// One whole replay of `in` in the benchmarks' host world (new ids after
// the previous replay's, `base`, cleaned up after), with every report or
// none, explained or not; false, the benchmark skipped, when it fails.
bool replay_whole(benchmark::State &state, tavrik::io::Input &in, bool reports, bool explain, pid_t &base,
		  uint64_t *frames = nullptr)
{
	tavrik::replay::Options o;
	o.pid_base = base;
	o.cleanup = true;
	o.explain = explain;
	tavrik::replay::Info info;
	std::string err;
	if (!(reports ? replay_with_reports(in, o, info, err) : tavrik::replay::run(in, o, {}, info, err))) {
		state.SkipWithError(err.c_str());
		return false;
	}
	base = info.next_pid_base;
	if (frames)
		*frames = info.frames;
	return true;
}

// The pipeline cut after stage range(2) (see the top of this file), with
// the carried values asked for when `carried`.
void stage_cut(benchmark::State &state, bool carried)
{
	const int64_t form = state.range(0);
	const int copies = static_cast<int>(state.range(1));
	const int64_t stage = state.range(2);
	const std::string path = path_of(form, copies);
	pid_t base = 0;
	for (auto _ : state) {
		tavrik::io::Input in;
		if (!open_or_skip(state, in, path))
			break;
		if (stage >= 5) { // the replay, whole
			if (!replay_whole(state, in, stage == 6, true, base))
				break;
			continue;
		}
		if (stage == 0) {
			std::string_view chunk;
			uint64_t bytes = 0;
			while (in.next(chunk))
				bytes += chunk.size();
			benchmark::DoNotOptimize(bytes);
			continue;
		}
		tavrik::replay::Model model{tavrik::replay::RenderPick{}};
		tavrik::trace::EventSpool kept;
		Feed feed(carried);
		feed.model = stage >= 3 ? &model : nullptr;
		feed.kept = stage >= 4 ? &kept : nullptr;
		tavrik::trace::TimeOrder order(feed);
		tavrik::trace::Consumer &first = stage >= 2 ? static_cast<tavrik::trace::Consumer &>(order) : feed;
		tavrik::trace::read_beside(in, first, tavrik::trace::Markers()); // as the replay reads
		if (stage >= 2)
			order.finish();
		if (stage >= 3)
			model.finish();
		if (stage >= 4) {
			kept.end_writing();
			Event e;
			while (kept.next(e))
				feed.n++;
		}
		benchmark::DoNotOptimize(feed.n);
	}
	finish(state, form, copies);
}
void BM_Stage(benchmark::State &state) { stage_cut(state, false); }
BENCHMARK(BM_Stage)->ArgsProduct({{0, 1}, {1, 16}, {0, 1, 2, 3, 4, 5, 6}})->UseRealTime()->Unit(benchmark::kMillisecond);
// The first pass's cuts (decode, and everything up to the events kept and
// read back) with the carried values asked for, as a consumer of them
// (the per-frame explanation) asks.
void BM_StageCarried(benchmark::State &state) { stage_cut(state, true); }
BENCHMARK(BM_StageCarried)->ArgsProduct({{0, 1}, {1, 16}, {1, 4}})->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Replay(benchmark::State &state)
{
	const int64_t form = state.range(0);
	pid_t base = 0;
	uint64_t frames = 0;
	for (auto _ : state) {
		tavrik::io::Input in;
		if (!open_or_skip(state, in, path_of(form, 1)))
			break;
		if (!replay_whole(state, in, false, true, base, &frames))
			break;
	}
	state.counters["frames"] = static_cast<double>(frames);
	finish(state, form, 1);
}
BENCHMARK(BM_Replay)->DenseRange(0, 3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The default trace (gzip, as committed) replayed without the per-frame
// explanation (range 0: 0) and with it (1), with no report (range 1: 0)
// and with every report (1): what the explanation costs, the values the
// readers decode for it included.
void BM_Explain(benchmark::State &state)
{
	const bool explain = state.range(0) != 0, reports = state.range(1) != 0;
	Traces &t = Traces::of(kDefaultTrace);
	const std::string path = t.scaled(1, true);
	pid_t base = 0;
	for (auto _ : state) {
		tavrik::io::Input in;
		if (!open_or_skip(state, in, path))
			break;
		if (!replay_whole(state, in, reports, explain, base))
			break;
	}
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * t.event_lines()));
	state.SetLabel(std::string(explain ? "explained" : "not explained") + (reports ? ", every report" : ", no report"));
}
BENCHMARK(BM_Explain)->ArgsProduct({{0, 1}, {0, 1}})->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- a bomb ------------------------------------------------------------------------------

// small.pftrace, then a packet whose compressed field (zlib when !zstd)
// inflates to 8 GiB of empty packets: one 64 MiB piece compressed once
// and repeated (zstd frames follow each other; a zlib stream's pieces are
// each cut by a full flush, which byte-aligns them and drops every
// reference back, and its check is combined from the piece's).
std::string bomb(bool zstd)
{
	constexpr size_t kPiece = size_t(64) << 20, kPieces = 128;
	std::string piece(kPiece, '\0');
	for (size_t i = 0; i < kPiece; i += 2)
		piece[i] = '\x0a'; // field 1, length 0: an empty packet
	std::string field;
	if (zstd) {
		std::string frame(ZSTD_compressBound(kPiece), '\0');
		frame.resize(ZSTD_compress(frame.data(), frame.size(), piece.data(), kPiece, 3));
		for (size_t i = 0; i < kPieces; i++)
			field += frame;
	} else {
		z_stream z{};
		deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
		std::string block(deflateBound(&z, kPiece) + 64, '\0'), end(64, '\0');
		z.next_in = reinterpret_cast<Bytef *>(piece.data());
		z.avail_in = static_cast<uInt>(kPiece);
		z.next_out = reinterpret_cast<Bytef *>(block.data());
		z.avail_out = static_cast<uInt>(block.size());
		deflate(&z, Z_FULL_FLUSH);
		block.resize(block.size() - z.avail_out);
		z.next_out = reinterpret_cast<Bytef *>(end.data());
		z.avail_out = static_cast<uInt>(end.size());
		deflate(&z, Z_FINISH);
		end.resize(end.size() - z.avail_out);
		deflateEnd(&z);
		const uLong one = adler32(1, reinterpret_cast<const Bytef *>(piece.data()), static_cast<uInt>(kPiece));
		uLong check = 1;
		field = "\x78\xda";
		for (size_t i = 0; i < kPieces; i++) {
			field += block;
			check = adler32_combine(check, one, static_cast<z_off_t>(kPiece));
		}
		field += end;
		for (int shift = 24; shift >= 0; shift -= 8)
			field += static_cast<char>((check >> shift) & 0xff);
	}
	std::string packet, file = read_all(std::string(TAVRIK_SOURCE_DIR) + "/tests/tools/fixtures/small.pftrace");
	tavrik::trace::pb::put_bytes(packet, zstd ? 133 : 50, field);
	tavrik::trace::pb::put_bytes(file, 1, packet);
	return file;
}

void BM_Bomb(benchmark::State &state)
{
	const bool zstd = state.range(0) != 0;
	static const std::string files[2] = {bomb(false), bomb(true)};
	const std::string &file = files[zstd];
	pid_t base = 0;
	tavrik::replay::Info info;
	for (auto _ : state) {
		tavrik::io::Input in;
		in.open_memory(file, "bomb.pftrace");
		tavrik::replay::Options o;
		o.pid_base = base;
		o.cleanup = true;
		std::string err;
		if (!tavrik::replay::run(in, o, {}, info, err) || info.complete) {
			state.SkipWithError(("the bomb was not cut off: " + err).c_str());
			break;
		}
		base = info.next_pid_base;
	}
	state.counters["file_MB"] = static_cast<double>(file.size()) / 1e6;
	state.counters["packets"] = static_cast<double>(info.read.packets);
	state.SetLabel(zstd ? "zstd, 8 GiB of empty packets" : "zlib, 8 GiB of empty packets");
}
BENCHMARK(BM_Bomb)->DenseRange(0, 1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- peak memory ---------------------------------------------------------------------

// One replay of `path` (the child's whole job), with every report written
// to a temporary file when `reports`: prints the events replayed and the
// process's peak resident memory.
int replay_child(const char *path, bool reports)
{
	tavrik::io::Input in;
	std::string err;
	tavrik::replay::Info info;
	bool ok = in.open(path, err) &&
		  (reports ? replay_with_reports(in, {}, info, err) : tavrik::replay::run(in, {}, {}, info, err));
	if (!ok) {
		std::fprintf(stderr, "replay: %s\n", err.c_str());
		return 1;
	}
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

// One replay of a trace (range 2: 0 the default one, 1 the benchmarks')
// repeated range(0) times, as text or (range 1) its compact Perfetto
// conversion, in a new process (this program run again, so that nothing
// of this one's memory is counted); the process's peak resident memory.
void peak_memory(benchmark::State &state, bool reports)
{
	const int copies = static_cast<int>(state.range(0));
	const bool perfetto = state.range(1) != 0;
	const std::string &trace = state.range(2) == 0 ? kDefaultTrace : kBenchTrace;
	Traces &t = Traces::of(trace);
	std::string path = t.scaled(copies, true, 1);
	if (perfetto)
		path = t.perfetto(path, true);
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
	state.SetLabel(std::string(state.range(2) == 0 ? "the default trace" : "the benchmarks' trace") + " " +
		       std::to_string(copies) + "x" + (perfetto ? ", Perfetto compact" : ", gzip text"));
}
void BM_PeakMemory(benchmark::State &state) { peak_memory(state, false); }
void BM_PeakMemoryWithReports(benchmark::State &state) { peak_memory(state, true); }
BENCHMARK(BM_PeakMemory)->ArgsProduct({{1, 4, 16, 64}, {0, 1}, {0, 1}})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeakMemoryWithReports)
	->ArgsProduct({{1, 4, 16, 64}, {0, 1}, {0, 1}})
	->Iterations(1)
	->Unit(benchmark::kMillisecond);

// ---- what this run says -----------------------------------------------------------------

void print_summary(const tavrik::bench::KeepingReporter &rep, const std::string &load_before)
{
	static const char *const kStages[] = {"read",  "decode", "time order", "task model", "kept and read back",
					      "module and daemon", "sinks"};
	std::printf("\nthis run (load average %s before it, %s after it), ns an event:\n", load_before.c_str(),
		    tavrik::bench::load_average().c_str());
	for (int form : {1, 0}) {
		for (int copies : {1, 16}) {
			const std::string args = "/" + std::to_string(form) + "/" + std::to_string(copies);
			const double line = rep.per_item_ns("BM_LinePass" + args + "/real_time"),
				     replay = rep.per_item_ns("BM_Stage" + args + "/5/real_time");
			if (line <= 0 && replay <= 0) // not run (filtered out)
				continue;
			std::printf("  %s, %dx: line pass %.1f", kForms[form], copies, line);
			double before = 0;
			for (int s = 0; s < 7; s++) {
				const double at = rep.per_item_ns("BM_Stage" + args + "/" + std::to_string(s) + "/real_time");
				if (at > 0)
					std::printf(", %s %+.1f", kStages[s], at - before);
				before = at > 0 ? at : before;
			}
			std::printf("; replay %.1f\n", replay);
			const double carried_decode = rep.per_item_ns("BM_StageCarried" + args + "/1/real_time"),
				     carried_kept = rep.per_item_ns("BM_StageCarried" + args + "/4/real_time");
			if (carried_decode > 0 || carried_kept > 0)
				std::printf("  with the carried values: decode %.1f, up to kept and read back %.1f (without: %.1f, %.1f)\n",
					    carried_decode, carried_kept, rep.per_item_ns("BM_Stage" + args + "/1/real_time"),
					    rep.per_item_ns("BM_Stage" + args + "/4/real_time"));
			if (line > 0 && replay > 0)
				std::printf("ratio: line pass / replay, %s, %dx: %.3f (target at least %s)\n", kForms[form], copies,
					    line / replay, form == 0 ? "0.4" : "0.25");
		}
	}
	for (int reports : {0, 1}) {
		const std::string r = "/" + std::to_string(reports) + "/real_time";
		const double off = rep.per_call("BM_Explain/0" + r), on = rep.per_call("BM_Explain/1" + r);
		if (off > 0 && on > 0)
			std::printf("ratio: the default trace explained / not explained, %s: %.3f (%.1f against %.1f ms; target at "
				    "most 1.5)\n",
				    reports ? "every report" : "no report", on / off, on, off);
	}
}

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
	const std::string load_before = tavrik::bench::load_average();
	tavrik::bench::KeepingReporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	print_summary(reporter, load_before);
	benchmark::Shutdown();
	return 0;
}
