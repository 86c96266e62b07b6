// SPDX-License-Identifier: GPL-2.0
//
// tavrik: the project's command-line tool.
//
//   tavrik replay TRACE [options]   replay a scheduler trace through the module
//   tavrik live (--comm NAME | --pid PID) [options]   follow a running game
//   tavrik compare A B [options]   two runs side by side
//   tavrik convert --to perfetto [--compact] IN OUT
//                                   a text trace as a Perfetto protobuf trace
//
// The options are in options.cc's table; the exit status is Exit
// (options.h).
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tools/tavrik/cli/convert.h"
#include "tools/tavrik/compare/compare.h"
#include "tools/tavrik/cli/diagnostics.h"
#include "tools/tavrik/cli/options.h"
#include "tools/tavrik/cli/outputs.h"
#include "tools/tavrik/io/escape.h"
#include "tools/tavrik/io/input.h"
#include "tools/tavrik/live/run.h"
#include "tools/tavrik/replay/replay.h"
#include "tools/tavrik/replay/stats.h"

#ifndef TAVRIK_VERSION
#define TAVRIK_VERSION "0.1"
#endif

namespace tavrik::cli {

namespace {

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

// How a replay or a live run ends its command: the diagnostics of what it
// read, then `error` when it failed, else its reports put in place and its
// answer's status.
Exit end_of_run(Outputs &outputs, const replay::Info &info, const replay::Figures &figures, const std::string &error,
		const std::string &cut_short = {})
{
	print_diagnostics(info.input, figures);
	if (!error.empty()) {
		std::fprintf(stderr, "%s\n", error.c_str());
		return Exit::Failed;
	}
	if (!outputs.commit())
		return Exit::Failed;
	return answer_status(info, cut_short);
}

// The replay's options, as replay and compare take them.
replay::Options replay_options(const Args &a)
{
	replay::Options o;
	o.render_tid = a.render_tid;
	o.render_comm = a.render_comm;
	o.frame_event = a.frame_event;
	o.frame_period_ns = a.frame_period_ns;
	o.max_frames = a.max_frames;
	o.target_mhz = a.target_mhz;
	if (isatty(STDERR_FILENO))
		o.progress = progress_bar;
	return o;
}

Exit replay_command(const Args &a, Outputs &outputs)
{
	replay::Options o = replay_options(a);
	std::string err;
	io::Input in;
	if (!in.open(a.operands[0], err))
		return std::fprintf(stderr, "tavrik: %s\n", io::for_terminal(err, 400).c_str()), Exit::Failed;
	if (!outputs.not_the_input(in))
		return Exit::Failed;
	replay::Info info;
	report::Reports reports(outputs.reports());
	if (!replay::run(in, o, {&reports}, info, err))
		err = "tavrik: " + io::for_terminal(in.name(), 400) + ": " + io::for_terminal(err, 400);
	return end_of_run(outputs, info, replay::Figures::of(info), err);
}

Exit live_command(const Args &a, Outputs &outputs)
{
	live::LiveArgs la;
	la.pid = a.pid;
	la.comm = a.comm;
	la.frame_event = a.frame_event;
	la.frame_period_ns = a.frame_period_ns;
	la.render_tid = a.render_tid;
	la.render_comm = a.render_comm;
	la.target_mhz = a.target_mhz;
	la.duration_ns = a.duration_ns;
	la.record = a.record;
	la.report_on_stdout = report_on_stdout(a);
	if (a.buffer_kb)
		la.buffer_kb = a.buffer_kb;
	replay::Info info;
	live::LiveEnd end;
	std::string err;
	if (!live::run_live(la, outputs.reports(), info, end))
		err = "tavrik live: " + io::for_terminal(end.error, 400);
	// What the replay of the recording says too, and how the kernel's
	// pages were read.
	replay::Figures figures = replay::Figures::of(info);
	figures.decode = &end.decoded;
	return end_of_run(outputs, info, figures, err, end.cut_short);
}

// `tavrik compare A B`: each run loaded (a trace replayed, the second in
// the same host world with ids of its own, or JSON Lines read), the
// comparison written to each output, the answer's status.
Exit compare_command(const Args &a, Outputs &outputs)
{
	io::Output *json = a.json.empty() ? nullptr : outputs.open_file("--json", "JSON", a.json);
	io::Output *html = a.html.empty() ? nullptr : outputs.open_file("--html", "HTML", a.html);
	io::Output *text = a.quiet || a.json == "-" ? nullptr : outputs.open_text();
	if ((!a.json.empty() && !json) || (!a.html.empty() && !html) || (!a.quiet && a.json != "-" && !text))
		return Exit::Failed;
	replay::Options o = replay_options(a);
	o.cleanup = true;
	compare::Run runs[2];
	std::string incomplete;
	for (int i = 0; i < 2; i++) {
		io::Input in;
		std::string err;
		if (!in.open(a.operands[i], err))
			return std::fprintf(stderr, "tavrik: %s\n", io::for_terminal(err, 400).c_str()), Exit::Failed;
		if (!outputs.not_the_input(in))
			return Exit::Failed;
		const bool ok = compare::load(in, o, runs[i], err);
		if (!runs[i].json_lines)
			print_diagnostics(in.name(), replay::Figures::of(runs[i].info));
		if (!ok) {
			std::fprintf(stderr, "tavrik compare: %s: %s\n", io::for_terminal(in.name(), 400).c_str(),
				     io::for_terminal(err, 400).c_str());
			return Exit::Failed;
		}
		o.pid_base = runs[i].info.next_pid_base;
		if (const std::string why = runs[i].info.incomplete(); !why.empty() && incomplete.empty())
			incomplete = (i ? "B, " : "A, ") + io::for_terminal(in.name(), 400) + ": " + why;
	}
	const compare::Comparison c = compare::compare(runs[0], runs[1]);
	std::string s;
	if (text) {
		compare::write_text(c, s);
		text->drain(s, true);
	}
	if (json) {
		compare::write_json(c, s);
		json->drain(s, true);
	}
	if (html) {
		compare::write_html(c, s);
		html->drain(s, true);
	}
	if (!outputs.commit())
		return Exit::Failed;
	if (incomplete.empty())
		return Exit::Ok;
	std::fprintf(stderr, "tavrik compare: a run's answer is incomplete: %s\n", incomplete.c_str());
	return Exit::Incomplete;
}

// `tavrik replay`, `tavrik live` and `tavrik compare`: the arguments, every
// report opened before any work (compare opens its own), then the run.
int run_command(Command command, int argc, char **argv, Exit (*run)(const Args &, Outputs &))
{
	Args a;
	if (std::optional<Exit> st = parse_args(command, argc, argv, a))
		return status(*st);
	Outputs outputs;
	if (command != kCompare && !outputs.open_reports(a))
		return status(Exit::Failed);
	return status(run(a, outputs));
}

} // namespace

} // namespace tavrik::cli

int main(int argc, char **argv)
{
	using namespace tavrik::cli;
	if (argc < 2)
		return status(usage_error(0, "no command given"));
	const std::string cmd = argv[1];
	switch (command_named(cmd)) {
	case kReplay:
		return run_command(kReplay, argc - 1, argv + 1, replay_command);
	case kLive:
		return run_command(kLive, argc - 1, argv + 1, live_command);
	case kCompare:
		return run_command(kCompare, argc - 1, argv + 1, compare_command);
	case kConvert:
		return cmd_convert(argc - 1, argv + 1);
	default:
		break;
	}
	if (cmd == "-h" || cmd == "--help" || cmd == "help") {
		// `tavrik help COMMAND` is `tavrik COMMAND --help`.
		unsigned of = argc > 2 ? command_named(argv[2]) : 0;
		if (argc > 2 && !of)
			return status(usage_error(0, "no command '" + tavrik::io::for_terminal(argv[2]) + "'"));
		std::fputs(help_text(of).c_str(), stdout);
		return status(Exit::Ok);
	}
	if (cmd == "-V" || cmd == "--version") {
		std::printf("tavrik %s\n", TAVRIK_VERSION);
		return status(Exit::Ok);
	}
	return status(usage_error(0, "unknown command '" + tavrik::io::for_terminal(cmd) + "'"));
}
