// SPDX-License-Identifier: GPL-2.0
#include "tests/tools/fixtures.h"

#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>


namespace tavrik::fixtures {

std::string gzip(std::string_view text)
{
	z_stream z{};
	deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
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

Read read_text(const std::string &bytes, const std::string &frame_event)
{
	Read r;
	trace::Markers markers(frame_event);
	trace::TextReader reader(r.got, markers);
	trace::Input in;
	in.open_memory(bytes);
	std::string_view chunk;
	while (in.next(chunk))
		if (!reader.feed(chunk))
			break;
	reader.finish();
	r.stats = reader.stats();
	return r;
}

namespace {

// A record of strings through a pipe: each as its length then its bytes.
void put(int fd, const std::string &s)
{
	uint64_t n = s.size();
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
	while (got < n) {
		ssize_t r = read(fd, s.data() + got, n - got);
		if (r <= 0)
			return false;
		got += static_cast<size_t>(r);
	}
	return true;
}

} // namespace

Replayed replay(const std::string &bytes, const replay::Options &o, replay::FrameChoice frames)
{
	int p[2];
	if (pipe(p) != 0)
		std::abort();
	pid_t child = fork();
	if (child == 0) {
		close(p[0]);
		trace::Input in;
		in.open_memory(bytes, "test.trace");
		std::string json, text, err;
		replay::Output out, text_out;
		out.capture(json);
		text_out.capture(text);
		replay::JsonLines sink(out);
		replay::TextReport report(text_out, frames);
		replay::Info info;
		bool ok = replay::run(in, o, {&sink, &report}, info, err);
		std::vector<std::string> fields = {
			ok ? "1" : "0", err, info.incomplete(), json, text, std::to_string(info.frames),
			std::to_string(info.init_attempts), std::to_string(info.threads), std::to_string(info.outliers),
			std::to_string(info.too_old), std::to_string(info.reordered), std::to_string(info.read.malformed),
			std::to_string(info.warnings.count())};
		for (const std::string &w : info.warnings.kept())
			fields.push_back(w);
		for (const std::string &f : fields)
			put(p[1], f);
		_exit(0);
	}
	close(p[1]);
	std::vector<std::string> f;
	for (std::string s; get(p[0], s);)
		f.push_back(s);
	close(p[0]);
	int status = 0;
	waitpid(child, &status, 0);
	Replayed r;
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || f.size() < 13) {
		r.err = "the replay's process died (status " + std::to_string(status) + ")";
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
	r.warnings_kept.assign(f.begin() + 13, f.end());
	return r;
}

std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> v;
	size_t pos = 0;
	while (pos < text.size()) {
		size_t nl = text.find('\n', pos);
		if (nl == std::string::npos)
			nl = text.size();
		v.push_back(text.substr(pos, nl - pos));
		pos = nl + 1;
	}
	return v;
}

} // namespace tavrik::fixtures
