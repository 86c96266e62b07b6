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
// Exit status: 0 on success; 1 when the module answered an error (printed
// as its errno name); 2 for a usage error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tavrik/client.h"

namespace {

using tavrik::Client;

int usage()
{
	std::fprintf(stderr,
		     "usage: tavrikctl [-d DEVICE] COMMAND ARGS...\n"
		     "  sched-stat PID | yield-time PID | vip PID PRIO | tid-by-name PID|-1 PREFIX\n"
		     "  init PID [force] | stop PID 0|1 | render-rt PID | render-ht PID | destroy PID\n"
		     "  frame-info | gpu-data | select-pipeline HEAVY_NR PID:CLUSTER... | boost PERCENT PID...\n");
	return 2;
}

int status(int err)
{
	if (err) {
		std::printf("error %s\n", tavrik::errno_name(err).c_str());
		return 1;
	}
	std::printf("ok\n");
	return 0;
}

bool to_int(const char *s, long *out)
{
	char *end = nullptr;
	*out = std::strtol(s, &end, 0);
	return *s && end && *end == '\0';
}

void print_rows(const char *what, const tavrik::ThreadLoad *rows, size_t n)
{
	for (size_t i = 0; i < n; i++)
		std::printf("%s %zu pid %d util %llu woken %u\n", what, i, rows[i].pid,
			    static_cast<unsigned long long>(rows[i].util), rows[i].woken_count);
}

int run(Client &c, int argc, char **argv)
{
	const std::string cmd = argv[0];
	std::vector<long> n(argc, 0);
	// Every argument after the command is a number, except the name prefix
	// and the PID:CLUSTER pairs.
	for (int i = 1; i < argc; i++)
		if (!(cmd == "tid-by-name" && i == 2) && !(cmd == "select-pipeline" && i >= 2) &&
		    !(cmd == "init" && i == 2) && !to_int(argv[i], &n[i]))
			return usage();
	auto need = [&](int k) { return argc == k + 1; };

	if (cmd == "sched-stat" && need(1)) {
		auto r = c.get_sched_stat(n[1]);
		if (!r.ok())
			return status(r.error());
		std::printf("sum_exec_runtime %llu\nrun_delay %llu\npcount %llu\nio_wait_time %llu\nin_game_group %d\n",
			    static_cast<unsigned long long>(r->sum_exec_runtime), static_cast<unsigned long long>(r->run_delay),
			    static_cast<unsigned long long>(r->pcount), static_cast<unsigned long long>(r->io_wait_time),
			    r->in_game_group ? 1 : 0);
		return 0;
	}
	if (cmd == "yield-time" && need(1)) {
		auto r = c.get_task_yield_time(n[1]);
		if (!r.ok())
			return status(r.error());
		std::printf("yield_time %u\n", *r);
		return 0;
	}
	if (cmd == "vip" && need(2))
		return status(c.set_vip_prio(n[1], static_cast<uint32_t>(n[2])));
	if (cmd == "tid-by-name" && need(2)) {
		auto r = c.get_tid_by_name(n[1], argv[2]);
		if (!r.ok())
			return status(r.error());
		for (const auto &t : *r)
			std::printf("tid %d util_avg %llu last_update_time %llu\n", t.tid,
				    static_cast<unsigned long long>(t.util_avg), static_cast<unsigned long long>(t.last_update_time));
		return 0;
	}
	if (cmd == "init" && (need(1) || need(2))) {
		if (argc == 3 && std::strcmp(argv[2], "force") != 0)
			return usage();
		return status(c.init_render_pid(n[1], argc == 3));
	}
	if (cmd == "stop" && need(2))
		return status(c.stop_render_rt(n[1], n[2] != 0));
	if (cmd == "destroy" && need(1))
		return status(c.destroy_render_rt(n[1]));
	if (cmd == "render-rt" && need(1)) {
		auto r = c.get_render_rt(n[1]);
		if (!r.ok())
			return status(r.error());
		if (r->paused) {
			std::printf("paused\n");
			return 0;
		}
		std::printf("related_thread_nr %d\n", r->related_thread_nr);
		print_rows("slot", r->slots.data(), r->slots.size());
		return 0;
	}
	if (cmd == "render-ht" && need(1)) {
		auto r = c.get_render_ht(n[1]);
		if (!r.ok())
			return status(r.error());
		print_rows("row", r->data(), r->size());
		return 0;
	}
	if (cmd == "frame-info" && need(0)) {
		auto r = c.get_frame_info();
		if (!r.ok())
			return status(r.error());
		std::printf("dqb_dur %llu\n", static_cast<unsigned long long>(r->dqb_dur));
		for (size_t i = 0; i < r->cpu_util.size(); i++)
			std::printf("cpu %zu util %llu\n", i, static_cast<unsigned long long>(r->cpu_util[i]));
		return 0;
	}
	if (cmd == "gpu-data" && need(0)) {
		auto r = c.get_gpu_data();
		if (!r.ok())
			return status(r.error());
		std::printf("cur_level %d\ntotal_b %lld\ntotal_a %lld\n", r->cur_level, static_cast<long long>(r->total_b),
			    static_cast<long long>(r->total_a));
		return 0;
	}
	if (cmd == "select-pipeline" && argc >= 2) {
		tavrik::PipelineRequest req;
		if (!to_int(argv[1], &n[1]))
			return usage();
		req.heavy_nr = static_cast<int32_t>(n[1]);
		for (int i = 2; i < argc; i++) {
			int pid, cluster;
			if (std::sscanf(argv[i], "%d:%d", &pid, &cluster) != 2)
				return usage();
			req.tasks.push_back({pid, cluster});
		}
		return status(c.select_pipeline_cpu(req));
	}
	if (cmd == "boost" && argc >= 2) {
		tavrik::PipelineRequest req;
		req.uclamp_value = static_cast<int32_t>(n[1]);
		for (int i = 2; i < argc; i++)
			req.tasks.push_back({static_cast<pid_t>(n[i]), 0});
		return status(c.pipeline_task_boost(req));
	}
	return usage();
}

} // namespace

int main(int argc, char **argv)
{
	const char *path = PERF_CTRL_DEVICE_PATH;
	int i = 1;
	if (argc > 2 && std::strcmp(argv[1], "-d") == 0) {
		path = argv[2];
		i = 3;
	}
	if (i >= argc)
		return usage();
	auto t = tavrik::FdTransport::open(path);
	if (!t.ok()) {
		std::fprintf(stderr, "tavrikctl: %s: %s\n", path, tavrik::errno_name(t.error()).c_str());
		return 1;
	}
	auto dev = t.take();
	Client c(*dev);
	return run(c, argc - i, argv + i);
}
