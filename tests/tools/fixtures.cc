// SPDX-License-Identifier: GPL-2.0
#include "tests/tools/fixtures.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "host/host.h"
#include "tools/tavrik/report/report.h"
#include "tools/tavrik/trace/perfetto/wire.h"
#include "tools/tavrik/trace/read.h"

namespace tavrik::fixtures {

// Makes trace bytes for the reader and replay tests and gathers what the code under test gives
// back. Bytes come from the compressors, from fixture files or from the pf builders, where a
// finished inner message is appended to its parent as a length-prefixed field. They then go to a
// reader in this process, or to a whole replay in a forked child. The child sends its results
// through a pipe as a list of strings, which the parent unpacks by position.
std::string zstd(std::string_view text)
{
	std::string out(ZSTD_compressBound(text.size()), '\0');
	out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3));
	return out;
}

std::string gzip(std::string_view text)
{
	z_stream z{};
	// Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own.
	deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
	// The bound depends on the settings given to deflateInit2, so it is asked for after that call.
	// With this much room one deflate with Z_FINISH can write the whole stream.
	std::string out(deflateBound(&z, text.size()) + 64, '\0');
	z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
	z.avail_in = static_cast<uInt>(text.size());
	z.next_out = reinterpret_cast<Bytef *>(out.data());
	z.avail_out = static_cast<uInt>(out.size());
	deflate(&z, Z_FINISH);
	out.resize(z.total_out);
	deflateEnd(&z);
	return out;
}

std::string slurp(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	std::stringstream s;
	// A file that cannot be opened gives an empty string, just as an empty file does.
	s << f.rdbuf();
	return s.str();
}

std::string source(const std::string &rel) { return std::string(TAVRIK_SOURCE_DIR) + "/" + rel; }

std::string fixture(const std::string &name) { return slurp(source("tests/tools/fixtures/" + name)); }

std::string write_file(const std::string &name, const std::string &bytes)
{
	// The pid keeps test processes that run at once apart; within one process the same name
	// overwrites the earlier file.
	std::string path = ::testing::TempDir() + "/tavrik-" + std::to_string(getpid()) + "-" + name;
	// The unnamed stream is destroyed at the end of this statement, so the bytes are flushed and
	// the file closed before the path is handed out.
	std::ofstream(path, std::ios::binary) << bytes;
	return path;
}

Protoc protoc_decode(const std::string &bytes)
{
	Protoc r;
	if (std::system("command -v protoc > /dev/null 2>&1") != 0)
		return r;
	const std::string file = write_file("decode.pftrace", bytes), dir = source("tests/tools/proto");
	const std::string cmd =
		"protoc --decode=perfetto.protos.Trace -I " + dir + " " + dir + "/perfetto/trace.proto < " + file + " 2>&1";
	if (FILE *p = ::popen(cmd.c_str(), "r")) {
		char buf[4096];
		for (size_t n; (n = std::fread(buf, 1, sizeof(buf), p)) > 0;)
			r.text.append(buf, n);
		const int st = ::pclose(p);
		// 128 stands for a shell that did not exit by itself, such as one ended by a signal.
		r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
	}
	std::remove(file.c_str());
	return r;
}

std::string text_of(io::Input &in)
{
	std::string out;
	std::string_view chunk;
	while (in.next(chunk))
		out.append(chunk);
	return out;
}

Read read_text(const std::string &bytes, const std::string &frame_event)
{
	Read r;
	trace::Markers markers(frame_event);
	trace::TextReader reader(r.got, markers);
	io::Input in;
	in.open_memory(bytes);
	std::string_view chunk;
	while (in.next(chunk))
		if (!reader.feed(chunk))
			break;
	// Called also when feed() stopped the loop early, and before the stats are copied.
	reader.finish();
	r.stats = reader.stats();
	return r;
}

Read read_any(const std::string &bytes, const std::string &frame_event)
{
	Read r;
	trace::Markers markers(frame_event);
	io::Input in;
	in.open_memory(bytes);
	r.stats = trace::read_through(in, r.got, markers);
	return r;
}

namespace pf {

// Appends to b and returns the message, as the other adders do, so calls chain. Adding a field
// again writes it again, which is how repeated fields are made.
Msg &Msg::u(uint32_t field, uint64_t v)
{
	trace::pb::put_uint(b, field, v);
	return *this;
}
Msg &Msg::i(uint32_t field, int64_t v)
{
	trace::pb::put_int(b, field, v);
	return *this;
}
Msg &Msg::s(uint32_t field, std::string_view v)
{
	trace::pb::put_bytes(b, field, v);
	return *this;
}
// A nested message has the same wire form as a string. Its bytes are copied now, so v must be
// complete: later additions to it do not reach this message.
Msg &Msg::m(uint32_t field, const Msg &v) { return s(field, v.b); }
Msg &Msg::packed(uint32_t field, const std::vector<uint64_t> &v)
{
	// Packed values share one tag and length and follow each other as bare varints: {1, 300} has
	// the payload 01 ac 02.
	std::string p;
	for (uint64_t x : v)
		trace::pb::put_varint(p, x);
	return s(field, p);
}
Msg &Msg::raw(std::string_view bytes)
{
	b.append(bytes);
	return *this;
}

std::string trace(const std::vector<Msg> &packets)
{
	std::string t;
	for (const Msg &p : packets)
		trace::pb::put_bytes(t, 1, p.b);
	return t;
}

Msg bundle(int cpu, const std::vector<Msg> &events, bool lost)
{
	Msg b;
	b.u(1, static_cast<uint64_t>(cpu));
	for (const Msg &e : events)
		b.m(2, e);
	if (lost)
		b.u(3, 1);
	return Msg().m(1, b);
}

Msg switch_event(uint64_t ts, pid_t pid, std::string_view prev_comm, pid_t prev, std::string_view next_comm, pid_t next)
{
	Msg sw;
	sw.s(1, prev_comm).i(2, prev).i(3, 120).i(4, 1).s(5, next_comm).i(6, next).i(7, 120);
	return Msg().u(1, ts).u(2, static_cast<uint64_t>(pid)).u(5, 1).m(4, sw);
}

Msg waking_event(uint64_t ts, pid_t pid, std::string_view comm, pid_t woken, uint32_t kind)
{
	Msg w;
	w.s(1, comm).i(2, woken).i(3, 120).i(4, 1).i(5, 0);
	// The kind is the field number the body is put under, so the same body can be sent as another
	// type of event.
	return Msg().u(1, ts).u(2, static_cast<uint64_t>(pid)).u(5, 1).m(kind, w);
}

Msg print_event(uint64_t ts, pid_t pid, std::string_view text)
{
	return Msg().u(1, ts).u(2, static_cast<uint64_t>(pid)).u(5, 1).m(3, Msg().u(1, 0xffff0000).s(2, std::string(text) + "\n"));
}

Msg compact_sched(const std::vector<std::string> &intern, const std::vector<uint64_t> &sw_ts,
		  const std::vector<uint64_t> &sw_pid, const std::vector<uint64_t> &sw_comm,
		  const std::vector<uint64_t> &wk_ts, const std::vector<uint64_t> &wk_pid,
		  const std::vector<uint64_t> &wk_comm)
{
	Msg c;
	for (const std::string &s : intern)
		c.s(5, s);
	// The zero columns take their length from the stamps, since entry k of each column describes
	// the same event. The pid and comm columns go out as given, so the caller keeps their lengths
	// equal.
	std::vector<uint64_t> sw_zero(sw_ts.size(), 0), wk_zero(wk_ts.size(), 0);
	if (!sw_ts.empty())
		c.packed(1, sw_ts).packed(2, sw_zero).packed(3, sw_pid).packed(4, sw_zero).packed(6, sw_comm);
	if (!wk_ts.empty())
		c.packed(7, wk_ts).packed(8, wk_pid).packed(9, wk_zero).packed(10, wk_zero).packed(11, wk_comm);
	return c;
}

Msg threads(const std::vector<std::tuple<pid_t, std::string, pid_t>> &rows)
{
	Msg tree;
	for (const auto &[tid, name, tgid] : rows)
		tree.m(2, Msg().u(1, static_cast<uint64_t>(tid)).s(2, name).u(3, static_cast<uint64_t>(tgid)));
	return Msg().u(8, 1).m(2, tree);
}

std::string compressed(const std::string &trace, bool zstd, size_t per)
{
	std::vector<std::string> groups;
	trace::pb::Message m(trace);
	trace::pb::Field f;
	for (size_t n = 0; m.next(f); n++) {
		// Starts a new group at every per-th packet: five packets with per 2 make groups of 2, 2
		// and 1. per must not be 0, and an empty trace makes no group.
		if (n % per == 0)
			groups.emplace_back();
		trace::pb::put_bytes(groups.back(), 1, f.bytes);
	}
	std::vector<Msg> packets;
	for (const std::string &g : groups) {
		std::string c;
		if (zstd) {
			c.resize(ZSTD_compressBound(g.size()));
			c.resize(ZSTD_compress(c.data(), c.size(), g.data(), g.size(), 3));
		} else {
			// n is the room in c on the way in and the bytes written on the way out, hence the
			// second resize.
			uLongf n = compressBound(static_cast<uLong>(g.size()));
			c.resize(n);
			compress2(reinterpret_cast<Bytef *>(c.data()), &n, reinterpret_cast<const Bytef *>(g.data()),
				  static_cast<uLong>(g.size()), 6);
			c.resize(n);
		}
		packets.push_back(Msg().s(zstd ? 133 : 50, c).u(10, 1));
	}
	// The parameter named trace hides the function here, so the call needs its namespace.
	return pf::trace(packets);
}

} // namespace pf

namespace {

// A record of strings through a pipe: each as its length then its bytes.
void put(int fd, const std::string &s)
{
	uint64_t n = s.size();
	// A string larger than the pipe holds blocks here until the parent reads. On a failed or short
	// write the child exits with 99, which makes in_child() drop everything.
	if (write(fd, &n, sizeof(n)) != sizeof(n) || write(fd, s.data(), n) != static_cast<ssize_t>(n))
		_exit(99);
}

bool get(int fd, std::string &s)
{
	uint64_t n;
	if (read(fd, &n, sizeof(n)) != sizeof(n))
		return false;
	s.resize(n);
	size_t got = 0;
	// A pipe read may return less than was asked for, so a long string is put together from
	// several. An empty one skips the loop and still counts as a record.
	while (got < n) {
		ssize_t r = read(fd, s.data() + got, n - got);
		if (r <= 0)
			return false;
		got += static_cast<size_t>(r);
	}
	return true;
}

} // namespace

std::vector<std::string> in_child(const std::function<std::vector<std::string>()> &fn)
{
	int p[2];
	if (pipe(p) != 0)
		std::abort();
	pid_t child = fork();
	// fn works on the child's copy of memory: only the strings it returns reach the parent, not
	// changes to captured variables or failed test expectations.
	if (child == 0) {
		close(p[0]);
		for (const std::string &f : fn())
			put(p[1], f);
		// _exit skips exit handlers and the flushing of stdio buffers inherited from the parent,
		// which could otherwise be printed twice.
		_exit(0);
	}
	// While the parent holds a write end, get() would never see the end of the pipe and would wait
	// forever.
	close(p[1]);
	std::vector<std::string> f;
	for (std::string s; get(p[0], s);)
		f.push_back(s);
	close(p[0]);
	int status = 0;
	// Waits only after the pipe is drained; the other way round, a child blocked on a full pipe
	// would never exit.
	waitpid(child, &status, 0);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		return {};
	return f;
}

Replayed replay(const std::string &bytes, const replay::Options &o, report::FrameChoice frames)
{
	std::vector<std::string> f = in_child([&] {
		io::Input in;
		in.open_memory(bytes, "test.trace");
		std::string json, text, err;
		io::Output out, text_out;
		out.capture(json);
		text_out.capture(text);
		report::JsonLines sink(out);
		report::TextReport report(text_out, frames);
		report::Reports reports({&sink, &report});
		replay::Info info;
		size_t tasks_before = host::live_task_count();
		bool ok = replay::run(in, o, {&reports}, info, err);
		size_t tasks_after = host::live_task_count();
		// The order here is matched by the indexes below. A new fixed field also moves the start
		// of the warnings, now 14, which come last because their number varies.
		std::vector<std::string> fields = {
			ok ? "1" : "0", err, info.incomplete(), json, text, std::to_string(info.frames),
			std::to_string(info.init_attempts), std::to_string(info.threads), std::to_string(info.outliers),
			std::to_string(info.too_old), std::to_string(info.reordered), std::to_string(info.read.malformed),
			std::to_string(info.warnings.count()), std::to_string(tasks_after - tasks_before)};
		for (const std::string &w : info.warnings.kept())
			fields.push_back(w);
		return fields;
	});
	Replayed r;
	if (f.size() < 14) {
		r.err = "the replay's process died";
		return r;
	}
	r.ok = f[0] == "1";
	r.err = f[1];
	r.incomplete = f[2];
	r.json = f[3];
	r.text = f[4];
	r.frames = std::stoull(f[5]);
	r.init_attempts = std::stoull(f[6]);
	r.threads = std::stoi(f[7]);
	r.outliers = std::stoull(f[8]);
	r.too_old = std::stoull(f[9]);
	r.reordered = std::stoull(f[10]);
	r.malformed = std::stoull(f[11]);
	r.warnings = std::stoull(f[12]);
	r.tasks_left = std::stoll(f[13]);
	r.warnings_kept.assign(f.begin() + 14, f.end());
	return r;
}

std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> v;
	size_t pos = 0;
	while (pos < text.size()) {
		size_t nl = text.find('\n', pos);
		// A last line without a newline still counts, while a final newline adds no empty line:
		// "a\n\nb" gives "a", "" and "b", and "a\n" gives just "a".
		if (nl == std::string::npos)
			nl = text.size();
		v.push_back(text.substr(pos, nl - pos));
		pos = nl + 1;
	}
	return v;
}

} // namespace tavrik::fixtures
