// SPDX-License-Identifier: GPL-2.0
//
// tavrik: the project's command-line tool.
//
//   tavrik replay TRACE [options]   replay a scheduler trace through the module
//   tavrik live (--comm NAME | --pid PID) [options]   follow a running game
//   tavrik convert --to perfetto [--compact] IN OUT
//                                   a text trace as a Perfetto protobuf trace
//
// The exit status is in options.h.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tools/tavrik/cli/convert.h"
#include "tools/tavrik/cli/diagnostics.h"
#include "tools/tavrik/cli/options.h"
#include "tools/tavrik/io/escape.h"
#include "tools/tavrik/io/input.h"
#include "tools/tavrik/io/output.h"
#include "tools/tavrik/live/run.h"
#include "tools/tavrik/replay/replay.h"
#include "tools/tavrik/report/report.h"

#ifndef TAVRIK_VERSION
#define TAVRIK_VERSION "0.1"
#endif

namespace tavrik::cli {

namespace {

using replay::Info;

void progress_bar(int pass, uint64_t done, uint64_t total)
{
	if (pass == 1) {
		std::fprintf(stderr, "\rreading   %8.1f MB", done / 1e6);
	} else {
		int pct = total ? static_cast<int>(done * 100 / total) : 100;
		int fill = pct * 40 / 100;
		std::fprintf(stderr, "\rreplay [%.*s%*s] %3d%%", fill, "########################################", 40 - fill, "",
			     pct);
		if (done == total)
			std::fputs("\n", stderr);
	}
	std::fflush(stderr);
}

// The outputs asked for, each a report on its file; the text report goes
// to standard output unless another output does.
struct Outputs {
	struct One {
		io::Output out;
		std::unique_ptr<report::Report> sink;
	};
	std::vector<std::unique_ptr<One>> all;
	std::vector<report::Report *> reports() const
	{
		std::vector<report::Report *> v;
		for (const auto &o : all)
			v.push_back(o->sink.get());
		return v;
	}
	bool commit() const
	{
		bool written = true;
		for (const auto &o : all) {
			std::string err;
			if (!o->out.commit(err)) {
				std::fprintf(stderr, "tavrik: %s\n", err.c_str());
				written = false;
			}
		}
		return written;
	}
};

// Opens every output first, so that a path that cannot be written fails at
// once.
template <class Make> bool open_output(Outputs &o, const std::string &path, Make make)
{
	if (path.empty())
		return true;
	auto one = std::make_unique<Outputs::One>();
	std::string err;
	if (!one->out.open(path, err)) {
		std::fprintf(stderr, "tavrik: %s\n", io::for_terminal(err, 400).c_str());
		return false;
	}
	one->sink = make(one->out);
	o.all.push_back(std::move(one));
	return true;
}

bool open_outputs(const ReplayArgs &a, Outputs &o)
{
	using io::Output;
	using namespace report;
	bool text = !a.quiet && a.json != "-" && a.trace_json != "-";
	return open_output(o, a.json, [](Output &out) { return std::make_unique<JsonLines>(out); }) &&
	       open_output(o, a.html, [&a](Output &out) { return std::make_unique<HtmlReport>(out, "tavrik replay: " + a.path); }) &&
	       open_output(o, a.trace_json, [](Output &out) { return std::make_unique<TraceJson>(out); }) &&
	       open_output(o, text ? "-" : "", [&a](Output &out) { return std::make_unique<TextReport>(out, a.frames); });
}

int cmd_replay(int argc, char **argv)
{
	ReplayArgs a;
	if (int rc = parse_replay_args(argc, argv, a); rc >= 0)
		return rc;
	Outputs outputs;
	if (!open_outputs(a, outputs))
		return kExitFailed;

	std::string err;
	io::Input in;
	if (!in.open(a.path, err))
		return std::fprintf(stderr, "tavrik: %s\n", io::for_terminal(err, 400).c_str()), kExitFailed;
	if (isatty(STDERR_FILENO))
		a.o.progress = progress_bar;
	Info info;
	report::Reports reports(outputs.reports());
	bool ok = replay::run(in, a.o, {&reports}, info, err);
	report_input(info);
	if (!ok) {
		std::fprintf(stderr, "tavrik: %s: %s\n", io::for_terminal(in.name(), 400).c_str(),
			     io::for_terminal(err, 400).c_str());
		return kExitFailed;
	}
	if (!outputs.commit())
		return kExitFailed;
	std::string why = info.incomplete();
	if (!why.empty()) {
		std::fprintf(stderr, "tavrik: the answer is incomplete: %s\n", io::for_terminal(why, 400).c_str());
		return kExitIncomplete;
	}
	return kExitOk;
}

} // namespace

} // namespace tavrik::cli

int main(int argc, char **argv)
{
	using namespace tavrik;
	if (argc < 2)
		return cli::usage_error("no command given");
	std::string cmd = argv[1];
	if (cmd == "replay")
		return cli::cmd_replay(argc - 1, argv + 1);
	if (cmd == "live") {
		live::LiveArgs a;
		if (int rc = cli::parse_live_args(argc - 1, argv + 1, a); rc >= 0)
			return rc;
		return live::run_live(a);
	}
	if (cmd == "convert")
		return cli::cmd_convert(argc - 1, argv + 1);
	if (cmd == "-h" || cmd == "--help" || cmd == "help") {
		std::fputs(cli::kUsage, stdout);
		return cli::kExitOk;
	}
	if (cmd == "-V" || cmd == "--version") {
		std::printf("tavrik %s\n", TAVRIK_VERSION);
		return cli::kExitOk;
	}
	return cli::usage_error("unknown command '" + io::for_terminal(cmd) + "'");
}
