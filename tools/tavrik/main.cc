// SPDX-License-Identifier: GPL-2.0
//
// tavrik: the project's command-line tool.
//
//   tavrik replay TRACE [options]   replay a scheduler trace through the module
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/tavrik/replay.h"
#include "tools/tavrik/report.h"
#include "tools/tavrik/trace.h"

namespace {

const char kUsage[] =
	"usage: tavrik replay TRACE [options]\n"
	"\n"
	"Replays a scheduler trace (tracefs text with or without the TGID column,\n"
	"Android systrace HTML or text; .gz read directly) through the module in\n"
	"the host kernel, with a daemon that issues INIT_RENDER_PID at the render\n"
	"thread's first frame marker and GET_RENDER_RT, GET_FRAME_INFO and\n"
	"GET_RENDER_HT at every later one.\n"
	"\n"
	"options:\n"
	"  --render-tid TID      the render thread (default: the thread with the most markers)\n"
	"  --render-comm NAME    the thread with the most markers while it bears NAME\n"
	"  --frame-event NAME    frame markers: events named NAME, or atrace slices starting\n"
	"                        with NAME (default: an event \"swap\" or an eglSwapBuffers slice)\n"
	"  --frame-period NS     a marker every NS nanoseconds instead (suffixes us, ms allowed)\n"
	"  --json FILE           JSON Lines to FILE ('-': stdout, instead of the text report)\n"
	"  --html FILE           a self-contained HTML report\n"
	"  --quiet               no text report\n";

int usage()
{
	std::fputs(kUsage, stderr);
	return 2;
}

bool parse_period(const char *s, uint64_t &ns)
{
	char *end = nullptr;
	errno = 0;
	double v = std::strtod(s, &end);
	if (errno || end == s || v <= 0)
		return false;
	std::string unit(end);
	double mul = unit.empty() || unit == "ns" ? 1 : unit == "us" ? 1e3 : unit == "ms" ? 1e6 : unit == "s" ? 1e9 : 0;
	if (mul == 0)
		return false;
	ns = static_cast<uint64_t>(v * mul);
	return ns > 0;
}

bool write_out(const std::string &path, const std::string &data)
{
	if (path == "-")
		return std::fwrite(data.data(), 1, data.size(), stdout) == data.size();
	FILE *f = std::fopen(path.c_str(), "wb");
	if (!f) {
		std::fprintf(stderr, "tavrik: %s: %s\n", path.c_str(), std::strerror(errno));
		return false;
	}
	bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
	ok = std::fclose(f) == 0 && ok;
	if (!ok)
		std::fprintf(stderr, "tavrik: %s: write failed\n", path.c_str());
	return ok;
}

void progress_bar(uint64_t done, uint64_t total)
{
	if (total == 0)
		return;
	int pct = static_cast<int>(done * 100 / total);
	int fill = pct * 40 / 100;
	std::fprintf(stderr, "\rreplay [%.*s%*s] %3d%%", fill, "########################################", 40 - fill, "", pct);
	if (done == total)
		std::fputs("\n", stderr);
	std::fflush(stderr);
}

int cmd_replay(int argc, char **argv)
{
	tavrik::replay::Options o;
	std::string path, json, html;
	bool quiet = false;
	for (int i = 0; i < argc; i++) {
		std::string a = argv[i];
		auto value = [&](const char *&v) {
			if (i + 1 >= argc)
				return false;
			v = argv[++i];
			return true;
		};
		const char *v = nullptr;
		if (a == "--render-tid") {
			if (!value(v))
				return usage();
			char *end;
			long t = std::strtol(v, &end, 10);
			if (*end || t <= 0)
				return usage();
			o.render_tid = static_cast<pid_t>(t);
		} else if (a == "--render-comm") {
			if (!value(v))
				return usage();
			o.render_comm = v;
		} else if (a == "--frame-event") {
			if (!value(v))
				return usage();
			o.frame_event = v;
		} else if (a == "--frame-period") {
			if (!value(v) || !parse_period(v, o.frame_period_ns))
				return usage();
		} else if (a == "--json") {
			if (!value(v))
				return usage();
			json = v;
		} else if (a == "--html") {
			if (!value(v))
				return usage();
			html = v;
		} else if (a == "--quiet") {
			quiet = true;
		} else if (a == "-h" || a == "--help") {
			std::fputs(kUsage, stdout);
			return 0;
		} else if (!a.empty() && a[0] == '-') {
			std::fprintf(stderr, "tavrik: unknown option %s\n", a.c_str());
			return usage();
		} else if (path.empty()) {
			path = a;
		} else {
			return usage();
		}
	}
	if (path.empty())
		return usage();

	tavrik::trace::Trace t;
	std::string err;
	if (!tavrik::trace::load_trace(path, t, err)) {
		std::fprintf(stderr, "tavrik: %s\n", err.c_str());
		return 1;
	}
	if (t.malformed) {
		std::fprintf(stderr, "tavrik: %s: %" PRIu64 " malformed line%s skipped\n", path.c_str(), t.malformed,
			     t.malformed == 1 ? "" : "s");
		for (const auto &m : t.malformed_first)
			std::fprintf(stderr, "  line %u: %s\n", m.line, m.text.c_str());
	}
	if (isatty(STDERR_FILENO))
		o.progress = progress_bar;
	tavrik::replay::Report r;
	if (!tavrik::replay::run(t, o, r, err)) {
		std::fprintf(stderr, "tavrik: %s: %s\n", path.c_str(), err.c_str());
		return 1;
	}
	for (const std::string &w : r.warnings)
		std::fprintf(stderr, "tavrik: warning: %s\n", w.c_str());
	if (r.skipped)
		std::fprintf(stderr, "tavrik: %" PRIu64 " events named a task that no longer existed and were skipped\n", r.skipped);
	bool ok = true;
	if (!json.empty())
		ok &= write_out(json, tavrik::replay::to_json(t.names, r));
	if (!html.empty())
		ok &= write_out(html, tavrik::replay::to_html(t.names, r, "tavrik replay: " + path));
	if (!quiet && json != "-")
		ok &= write_out("-", tavrik::replay::to_text(t.names, r));
	return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc >= 2 && std::strcmp(argv[1], "replay") == 0)
		return cmd_replay(argc - 2, argv + 2);
	if (argc >= 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
		std::fputs(kUsage, stdout);
		return 0;
	}
	return usage();
}
