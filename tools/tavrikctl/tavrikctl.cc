// SPDX-License-Identifier: GPL-2.0
//
// tavrikctl: issue one command to the control device and print the result.
//
//   tavrikctl [-d DEVICE] COMMAND ARGS...
//
// Commands (pids are thread ids in the caller's pid namespace):
//   sched-stat PID            yield-time PID          vip PID PRIO
//   tid-by-name PID|-1 PREFIX init PID [force]        stop PID 0|1
//   render-rt PID             render-ht PID           destroy PID
//   frame-info                gpu-data
//   select-pipeline HEAVY_NR PID:CLUSTER...
//   boost UCLAMP_PERCENT PID...
//
// The command line is checked whole before the device is opened, so that
// --help and usage errors need no device node.  Numbers are decimal and
// must fit their field (010 is ten; 4294967297 is no thread id).
//
// Exit status: 0 on success; 1 when the device cannot be opened or the
// module answered an error (printed as its errno name, on standard error);
// 2 for a usage error.
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tavrik/client.h"

#ifndef TAVRIK_VERSION
// The build may define its own value, which has to be a quoted string because main prints it with
// %s.
#define TAVRIK_VERSION "0.1"
#endif

namespace {

using tavrik::Client;

// PERF_CTRL_DEVICE_PATH is joined to its neighbours by literal concatenation, so it must stay a
// string literal. The command list here is separate from kSpecs, parse and run; a new command
// needs an entry in each.
const char kUsage[] =
	"usage: tavrikctl [-d DEVICE] COMMAND ARGS...\n"
	"       tavrikctl --help | --version\n"
	"\n"
	"Issues one command to the control device (default " PERF_CTRL_DEVICE_PATH ") and prints\n"
	"the answer.  Thread ids are decimal, in the caller's pid namespace.\n"
	"\n"
	"commands:\n"
	"  sched-stat PID                  GET_SCHED_STAT\n"
	"  yield-time PID                  GET_TASK_YIELD_TIME\n"
	"  vip PID PRIO                    SET_VIP_PRIO\n"
	"  tid-by-name PID|-1 PREFIX       GET_TID_BY_NAME (-1: the whole system)\n"
	"  init PID [force]                INIT_RENDER_PID\n"
	"  stop PID 0|1                    STOP_RENDER_RT\n"
	"  render-rt PID                   GET_RENDER_RT\n"
	"  render-ht PID                   GET_RENDER_HT\n"
	"  destroy PID                     DESTROY_RENDER_RT\n"
	"  frame-info                      GET_FRAME_INFO\n"
	"  gpu-data                        GET_GPU_DATA\n"
	"  select-pipeline HEAVY_NR PID:CLUSTER...   SELECT_PIPELINE_CPU\n"
	"  boost UCLAMP_PERCENT PID...     PIPELINE_TASK_BOOST\n"
	"\n"
	"options:\n"
	"  -d, --device PATH   the device node\n"
	"  -h, --help          this text\n"
	"  -V, --version       the version\n"
	"\n"
	"exit status: 0 success; 1 the device cannot be opened or the module answered\n"
	"an error (its errno name on standard error); 2 a usage error.\n";

int usage_error(const std::string &what)
{
	std::fprintf(stderr, "tavrikctl: %s\n%s", what.c_str(), kUsage);
	return 2;
}

// A decimal number in [lo, hi]: an optional '-', then digits only.
bool to_num(const char *s, long long lo, long long hi, long long &out)
{
	const char *p = s;
	bool neg = *p == '-';
	if (neg)
		p++;
	// At least one digit is required, so an empty string and a lone "-" are refused, as are a
	// leading "+" or space that strtoll would accept.
	if (*p < '0' || *p > '9')
		return false;
	unsigned long long v = 0;
	for (; *p; p++) {
		// The bound is tested before the multiplication: v is at most 10^12 there, so the next
		// value is at most 10^13 + 9 and neither it nor its negation can overflow. 4294967297
		// passes this loop and is refused by the range test below.
		if (*p < '0' || *p > '9' || v > 1000000000000ull)
			return false;
		v = v * 10 + static_cast<unsigned long long>(*p - '0');
	}
	long long r = neg ? -static_cast<long long>(v) : static_cast<long long>(v);
	if (r < lo || r > hi)
		return false;
	// Written only on success, so callers may pass an uninitialised variable but must not read it
	// after a false return.
	out = r;
	return true;
}

// Negative ids are let through on purpose of range alone: -1 is a valid argument of tid-by-name.
// The limits make the later casts to pid_t lossless.
constexpr long long kPidMin = INT32_MIN, kPidMax = INT32_MAX;

// One command, its arguments checked.
struct Command {
	std::string name;
	// For vip and stop, n[0] is the thread id and n[1] the value. For select-pipeline and boost,
	// n[0] is the leading number, not a thread id. It stays empty for frame-info and gpu-data.
	std::vector<long long> n; // the numeric arguments, in order
	std::string prefix;       // tid-by-name
	bool force = false;       // init
	tavrik::PipelineRequest req;
};

// The counts leave out the command name itself, so "vip 12 5" has two arguments.
struct Spec {
	const char *name;
	int min_args, max_args; // max -1: any number
};
constexpr Spec kSpecs[] = {
	{"sched-stat", 1, 1}, {"yield-time", 1, 1}, {"vip", 2, 2},        {"tid-by-name", 2, 2},
	{"init", 1, 2},       {"stop", 2, 2},       {"render-rt", 1, 1},  {"render-ht", 1, 1},
	{"destroy", 1, 1},    {"frame-info", 0, 0}, {"gpu-data", 0, 0},   {"select-pipeline", 1, -1},
	{"boost", 1, -1},
};

// Checks the command and its arguments; an empty string when they are
// good, else what is wrong.
std::string parse(int argc, char **argv, Command &c)
{
	// main passes argv from the command onwards, with argc at least 1, so index 0 is the command
	// and its arguments start at 1.
	c.name = argv[0];
	const Spec *spec = nullptr;
	for (const Spec &s : kSpecs)
		if (c.name == s.name)
			spec = &s;
	if (!spec)
		return "unknown command '" + c.name + "'";
	int args = argc - 1;
	// This test is what makes the fixed argv[1] and argv[2] reads below valid; it must stay ahead
	// of them.
	if (args < spec->min_args || (spec->max_args >= 0 && args > spec->max_args))
		return c.name + ": wrong number of arguments";
	// Converts argv[i] and appends it to c.n, so the order of the calls fixes the order that run
	// relies on. Returns an empty string on success, else the message.
	auto num = [&](int i, long long lo, long long hi, const char *what) {
		long long v;
		if (!to_num(argv[i], lo, hi, v))
			return c.name + ": '" + argv[i] + "' is not " + what;
		c.n.push_back(v);
		// Spelled out rather than {} because the lambda's return type is deduced from its return
		// statements.
		return std::string();
	};
	std::string err;
	if (c.name == "tid-by-name") {
		c.prefix = argv[2];
		return num(1, kPidMin, kPidMax, "a thread id");
	}
	if (c.name == "init") {
		// The word is checked before the thread id, so when both are wrong the message is about
		// the word.
		if (args == 2 && std::strcmp(argv[2], "force") != 0)
			return "init: the second argument can only be 'force'";
		c.force = args == 2;
		return num(1, kPidMin, kPidMax, "a thread id");
	}
	if (c.name == "vip") {
		if (!(err = num(1, kPidMin, kPidMax, "a thread id")).empty())
			return err;
		return num(2, 0, UINT32_MAX, "a priority (0 to 4294967295)");
	}
	if (c.name == "stop") {
		if (!(err = num(1, kPidMin, kPidMax, "a thread id")).empty())
			return err;
		return num(2, 0, 1, "0 or 1");
	}
	if (c.name == "select-pipeline") {
		if (!(err = num(1, INT32_MIN, INT32_MAX, "a thread count")).empty())
			return err;
		c.req.heavy_nr = static_cast<int32_t>(c.n[0]);
		for (int i = 2; i < argc; i++) {
			std::string a = argv[i];
			// The split is at the first colon: "12:3:4" leaves "3:4" as the cluster, which to_num
			// refuses, and ":3" fails on its empty thread id. The missing-colon test comes first
			// in the condition below, so pid and cluster are read only after both conversions
			// succeeded.
			size_t colon = a.find(':');
			long long pid, cluster;
			if (colon == std::string::npos || !to_num(a.substr(0, colon).c_str(), kPidMin, kPidMax, pid) ||
			    !to_num(a.substr(colon + 1).c_str(), INT32_MIN, INT32_MAX, cluster))
				return "select-pipeline: '" + a + "' is not PID:CLUSTER";
			// The pairs go straight into the request; c.n holds only the thread count.
			c.req.tasks.push_back({static_cast<pid_t>(pid), static_cast<int>(cluster)});
		}
		return {};
	}
	if (c.name == "boost") {
		if (!(err = num(1, INT32_MIN, INT32_MAX, "a clamp value")).empty())
			return err;
		c.req.uclamp_value = static_cast<int32_t>(c.n[0]);
		for (int i = 2; i < argc; i++) {
			if (!(err = num(i, kPidMin, kPidMax, "a thread id")).empty())
				return err;
			// num has just appended this thread id, so back() is the right one. "boost 50 101 102"
			// gives n = 50, 101, 102 and the tasks 101 and 102, each with 0 in the field that
			// select-pipeline fills with a cluster.
			c.req.tasks.push_back({static_cast<pid_t>(c.n.back()), 0});
		}
		return {};
	}
	// Commands without arguments come here too; argc is then 1 and the loop does not run.
	for (int i = 1; i < argc; i++) // the one-pid commands
		if (!(err = num(i, kPidMin, kPidMax, "a thread id")).empty())
			return err;
	return {};
}

// Turns a command's result into the exit status; run also uses it to report the errors of commands
// that return data.
int status(int err)
{
	if (err) {
		std::fprintf(stderr, "error %s\n", tavrik::errno_name(err).c_str());
		return 1;
	}
	std::printf("ok\n");
	return 0;
}

void print_rows(const char *what, const tavrik::ThreadLoad *rows, size_t n)
{
	for (size_t i = 0; i < n; i++)
		std::printf("%s %zu pid %d util %llu woken %u\n", what, i, rows[i].pid,
			    static_cast<unsigned long long>(rows[i].util), rows[i].woken_count);
}

// Needs a Command that parse accepted, since n[1] is read unchecked. The last return takes
// whatever no branch matched, so a command added to kSpecs without a branch here would be sent as
// a boost.
int run(Client &c, const Command &cmd)
{
	const std::string &name = cmd.name;
	// Meaningful only for the commands that take a thread id first; the others ignore it.
	const pid_t pid = cmd.n.empty() ? 0 : static_cast<pid_t>(cmd.n[0]);
	if (name == "sched-stat") {
		auto r = c.get_sched_stat(pid);
		if (!r.ok())
			return status(r.error());
		std::printf("sum_exec_runtime %llu\nrun_delay %llu\npcount %llu\nio_wait_time %llu\nin_game_group %d\n",
			    static_cast<unsigned long long>(r->sum_exec_runtime), static_cast<unsigned long long>(r->run_delay),
			    static_cast<unsigned long long>(r->pcount), static_cast<unsigned long long>(r->io_wait_time),
			    r->in_game_group ? 1 : 0);
		return 0;
	}
	if (name == "yield-time") {
		auto r = c.get_task_yield_time(pid);
		if (!r.ok())
			return status(r.error());
		std::printf("yield_time %u\n", *r);
		return 0;
	}
	if (name == "vip")
		return status(c.set_vip_prio(pid, static_cast<uint32_t>(cmd.n[1])));
	if (name == "tid-by-name") {
		auto r = c.get_tid_by_name(pid, cmd.prefix.c_str());
		if (!r.ok())
			return status(r.error());
		// An empty list prints nothing and still exits with 0.
		for (const auto &t : *r)
			std::printf("tid %d util_avg %llu last_update_time %llu\n", t.tid,
				    static_cast<unsigned long long>(t.util_avg), static_cast<unsigned long long>(t.last_update_time));
		return 0;
	}
	if (name == "init")
		return status(c.init_render_pid(pid, cmd.force));
	if (name == "stop")
		return status(c.stop_render_rt(pid, cmd.n[1] != 0));
	if (name == "destroy")
		return status(c.destroy_render_rt(pid));
	if (name == "render-rt") {
		auto r = c.get_render_rt(pid);
		if (!r.ok())
			return status(r.error());
		// A paused answer counts as success, but neither the thread count nor the slots are
		// printed.
		if (r->paused) {
			std::printf("paused\n");
			return 0;
		}
		std::printf("related_thread_nr %d\n", r->related_thread_nr);
		print_rows("slot", r->slots.data(), r->slots.size());
		return 0;
	}
	if (name == "render-ht") {
		auto r = c.get_render_ht(pid);
		if (!r.ok())
			return status(r.error());
		print_rows("row", r->data(), r->size());
		return 0;
	}
	if (name == "frame-info") {
		auto r = c.get_frame_info();
		if (!r.ok())
			return status(r.error());
		std::printf("dqb_dur %llu\n", static_cast<unsigned long long>(r->dqb_dur));
		for (size_t i = 0; i < r->cpu_util.size(); i++)
			std::printf("cpu %zu util %llu\n", i, static_cast<unsigned long long>(r->cpu_util[i]));
		return 0;
	}
	if (name == "gpu-data") {
		auto r = c.get_gpu_data();
		if (!r.ok())
			return status(r.error());
		std::printf("cur_level %d\ntotal_b %lld\ntotal_a %lld\n", r->cur_level, static_cast<long long>(r->total_b),
			    static_cast<long long>(r->total_a));
		return 0;
	}
	if (name == "select-pipeline")
		return status(c.select_pipeline_cpu(cmd.req));
	return status(c.pipeline_task_boost(cmd.req)); // boost
}

} // namespace

int main(int argc, char **argv)
{
	// Each long option returns the letter of its short form, so one switch serves both. The zero
	// row ends the table for getopt_long.
	static const option kLong[] = {
		{"device", required_argument, nullptr, 'd'},
		{"help", no_argument, nullptr, 'h'},
		{"version", no_argument, nullptr, 'V'},
		{nullptr, 0, nullptr, 0},
	};
	const char *path = PERF_CTRL_DEVICE_PATH;
	// '+': options end at the command, so that "tid-by-name -1 x" keeps -1.
	for (int c; (c = getopt_long(argc, argv, "+d:hV", kLong, nullptr)) != -1;) {
		switch (c) {
		case 'd':
			// optarg points into argv, so the path stays valid until main returns. With several -d
			// options the last one wins.
			path = optarg;
			break;
		case 'h':
			std::fputs(kUsage, stdout);
			return 0;
		case 'V':
			std::printf("tavrikctl %s\n", TAVRIK_VERSION);
			return 0;
		default: // getopt_long has said what is wrong
			std::fputs(kUsage, stderr);
			return 2;
		}
	}
	if (optind >= argc)
		return usage_error("no command given");
	Command cmd;
	if (std::string err = parse(argc - optind, argv + optind, cmd); !err.empty())
		return usage_error(err);
	auto t = tavrik::FdTransport::open(path);
	if (!t.ok()) {
		// The error is a negative errno, while strerror takes the positive number.
		std::fprintf(stderr, "tavrikctl: %s: %s (%s)\n", path, std::strerror(-t.error()), tavrik::errno_name(t.error()).c_str());
		return 1;
	}
	// dev is declared before the client that is built on it; locals are destroyed in reverse
	// order, so the client goes first.
	auto dev = t.take();
	Client c(*dev);
	return run(c, cmd);
}
