// SPDX-License-Identifier: GPL-2.0
//
// A short demonstration of the module in the host kernel: a game process
// with a few threads, a daemon, one frame of scheduler events, and the
// daemon's commands with their answers.  Commands whose handlers are not
// there yet answer -ENOSYS, which is shown as such.
#include <cstdio>
#include <cstring>

#include "host/testing.h"

namespace {

// Plays a small game and its daemon against the module and prints what each command answers. It
// loads the module, builds the processes and counters, then drives scheduler events and clock
// steps between daemon commands, since the answers depend on what happened before. Every command
// goes through the one daemon, and its record serves as both request and answer. An answer's
// fields are printed only when the command returned 0.
constexpr uint64_t kUs = 1000;
constexpr uint64_t kMs = 1000 * kUs;

// Names the negative errno values listed here. Everything else, positive results included, falls
// to "error", so result() prints the number as well.
const char *errname(long r)
{
	switch (r) {
	case 0: return "ok";
	case -EINVAL: return "-EINVAL";
	case -EFAULT: return "-EFAULT";
	case -ESRCH: return "-ESRCH";
	case -ENOENT: return "-ENOENT";
	case -ENODEV: return "-ENODEV";
	case -EBUSY: return "-EBUSY";
	case -ENOMEM: return "-ENOMEM";
	case -ENOSYS: return "-ENOSYS (not implemented yet)";
	default: return "error";
	}
}

void result(const char *cmd, long r)
{
	printf("  %-22s -> %ld %s\n", cmd, r, errname(r));
}

} // namespace

int main()
{
	printf("tavrik demo: the module in the host kernel\n\n");
	int ret = host::testing::ensure_module_loaded();
	printf("load_module() = %d; hooks: wake-up %s, new-task %s, yield %s, exit probe %s; device %s\n", ret,
	       host::hook_registered(host::Reg::TryToWakeUp) ? "yes" : "no",
	       host::hook_registered(host::Reg::WakeUpNewTask) ? "yes" : "no",
	       host::hook_registered(host::Reg::DoSchedYield) ? "yes" : "no",
	       host::hook_registered(host::Reg::Kprobe) ? "yes" : "no",
	       host::hook_registered(host::Reg::Misc) ? "/dev/" PERF_CTRL_DEVICE_NAME : "none");
	for (const std::string &info : host::module_info())
		printf("  modinfo %s\n", info.c_str());
	// Every command below goes through the control device, so without it the demo ends here with
	// status 1.
	if (ret != 0 || !host::hook_registered(host::Reg::Misc)) {
		printf("the control device is missing; nothing more to show\n");
		return 1;
	}

	// The world: a game in the "game" cpu group, and the daemon.
	host::cgroup *game_cg = host::cgroup_create("game");
	task_struct *game = host::create_process(1200, "com.demo.game");
	task_struct *render = host::create_thread(game, 1210, "RenderThread");
	task_struct *logic = host::create_thread(game, 1205, "GameThread");
	task_struct *audio = host::create_thread(game, 1220, "AudioTrack");
	// The group is set on every thread, not just on the leader; GET_SCHED_STAT below asks about
	// the render thread.
	for (task_struct *t : {game, render, logic, audio})
		host::cgroup_attach(t, game_cg);
	host::set_sched_counters(render, {.sum_exec_runtime = 40 * kMs, .run_delay = 3 * kMs, .pcount = 120, .iowait_sum = 0});
	host::set_util_avg(render, 420, 1 * kMs);
	host::set_util_avg(logic, 300, 1 * kMs);
	host::set_num_sched_clusters(3); // little, big, prime
	host::testing::Daemon daemon(900, "perfd");
	printf("\nworld: game %d (threads %d RenderThread, %d GameThread, %d AudioTrack), daemon %d\n\n",
	       plat_task_pid(game), plat_task_pid(render), plat_task_pid(logic), plat_task_pid(audio),
	       plat_task_pid(daemon.task()));

	printf("yield time: RenderThread yields 200 times, 5 us apart\n");
	// The clock moves 5 us after each yield, so the 200 yields are spread over 1 ms.
	for (int i = 0; i < 200; i++) {
		host::yield(render, 2);
		host::clock_advance(5 * kUs);
	}
	// Only the pid is input. The value starts at 0 and is read back from the same record after the
	// call.
	sched_task_config yc = {plat_task_pid(render), 0};
	long r = daemon.call(GET_TASK_YIELD_TIME, yc);
	result("GET_TASK_YIELD_TIME", r);
	if (r == 0)
		printf("    yield time of %d: %u ns\n", yc.pid, yc.value);

	sched_stat st = {};
	st.pid = plat_task_pid(render);
	r = daemon.call(GET_SCHED_STAT, st);
	result("GET_SCHED_STAT", r);
	if (r == 0)
		printf("    run %llu ns, delay %llu ns, %llu runs, iowait %llu ns, in game group: %s\n",
		       (unsigned long long)st.sum_exec_runtime, (unsigned long long)st.run_delay,
		       (unsigned long long)st.pcount, (unsigned long long)st.io_wait_time, st.in_game_group ? "yes" : "no");

	// The lookup takes the pid of the process and a name. "Render" is only the beginning of the
	// thread name "RenderThread".
	task_info ti = {};
	ti.in.pid = plat_task_pid(game);
	std::strcpy(ti.in.name, "Render");
	printf("thread lookup: \"Render\" in the game process\n");
	r = daemon.call(GET_TID_BY_NAME, ti);
	result("GET_TID_BY_NAME", r);
	// The loop is bounded by the array size as well as by the reported count, so a larger count
	// cannot lead past the end of out.
	if (r == 0)
		for (int i = 0; i < ti.nr_out && i < TASK_INFO_MAX_OUT; i++)
			printf("    tid %d util_avg %llu\n", ti.out[i].tid, (unsigned long long)ti.out[i].util_avg);

	printf("\none frame: start tracking, wake-ups, a new thread, WALT sums\n");
	// Tracking has to start before the wake-ups and sums that follow, as they make up the frame
	// that GET_RENDER_RT reports.
	render_init_paras init = {plat_task_pid(render), false, {}};
	result("INIT_RENDER_PID", daemon.call(INIT_RENDER_PID, init));
	host::wake_up(logic, render, 1);
	host::wake_up(logic, render, 1);
	host::wake_up(audio, logic, 3);
	// Unlike the other threads, this one is born after tracking has started, so it shows how a
	// birth in mid-frame is handled.
	task_struct *worker = host::spawn_thread(logic, 1230, "Worker");
	host::wake_up(worker, render, 4);
	host::walt_add_task_sum(render, 9 * kMs);
	host::walt_add_task_sum(logic, 6 * kMs);
	host::walt_add_task_sum(audio, 1 * kMs);
	host::walt_add_task_sum(worker, 2 * kMs);
	// Each cpu gets a different sum, 1 ms for cpu 0 up to 8 ms for cpu 7, so the loads printed
	// later can be told apart.
	for (int cpu = 0; cpu < 8; cpu++)
		host::walt_add_cpu_sum(cpu, (uint64_t)(cpu + 1) * kMs);
	// Another module reports the render thread's buffer dequeue, through the
	// export it looks up as any module would.
	auto *dequeue = reinterpret_cast<void (*)(pid_t, u64, s32)>(host::lookup_symbol("update_game_dequeue_time"));
	// The lookup may find nothing; then the dequeue is left out and the frame is 2 ms shorter.
	if (dequeue) {
		dequeue(plat_task_pid(render), host::clock_now(), DQB_START);
		// This step lies between DQB_START and DQB_END and is the dequeue's whole length. QB_START
		// follows with no further step.
		host::clock_advance(2 * kMs);
		dequeue(plat_task_pid(render), host::clock_now(), DQB_END);
		dequeue(plat_task_pid(render), host::clock_now(), QB_START);
	}
	// Together with the 2 ms of the dequeue, the clock moves 16 ms over the frame, of which the
	// render thread's added sum of 9 ms is a little over half.
	host::clock_advance(14 * kMs);

	render_rt rt = {};
	rt.render_pid = plat_task_pid(render);
	r = daemon.call(GET_RENDER_RT, rt);
	result("GET_RENDER_RT", r);
	// Rows with pid 0 are skipped, and the slot number is printed because the remaining rows need
	// not be adjacent.
	if (r == 0)
		for (int i = 0; i < rt.related_thread_nr && i < RENDER_RT_RESULT_ROWS; i++)
			if (rt.utils[i].pid)
				printf("    slot %2d: tid %d util %llu woken %u\n", i, rt.utils[i].pid,
				       (unsigned long long)rt.utils[i].util, rt.utils[i].woken_count);

	upload_frame_msg fm = {};
	r = daemon.call(GET_FRAME_INFO, fm);
	result("GET_FRAME_INFO", r);
	if (r == 0) {
		printf("    dequeue %llu ns, cpu loads:", (unsigned long long)fm.dqb_dur);
		for (uint64_t u : fm.utils)
			printf(" %llu", (unsigned long long)u);
		printf("\n");
	}

	render_ht ht = {};
	ht.render_pid = plat_task_pid(render);
	r = daemon.call(GET_RENDER_HT, ht);
	result("GET_RENDER_HT", r);
	if (r == 0)
		for (const thread_util &u : ht.utils)
			if (u.pid)
				printf("    heavy: tid %d util %llu\n", u.pid, (unsigned long long)u.util);

	printf("\npipeline: RenderThread and GameThread, 50%% boost\n");
	// The mask 0xf0 has bits 4 to 7 set, which stands for cpus 4 to 7.
	host::set_cpus_for_pipeline(0xf0);
	pipeline_info pi = {};
	// heavy_nr matches the two entries filled in below; the rest of the record stays zero.
	pi.heavy_nr = 2;
	pi.uclamp_value = 50;
	pi.pipeline_tasks_info[0] = {plat_task_pid(render), 0};
	pi.pipeline_tasks_info[1] = {plat_task_pid(logic), 0};
	r = daemon.call(SELECT_PIPELINE_CPU, pi);
	result("SELECT_PIPELINE_CPU", r);
	// The chosen cpus are read from the host's task state, not from the answer, so they show what
	// the command did to the threads.
	if (r == 0)
		printf("    RenderThread on cpu %d, GameThread on cpu %d\n", host::walt(render)->pipeline_cpu,
		       host::walt(logic)->pipeline_cpu);
	// The same record goes to both pipeline commands, so this one sees whatever the selection
	// wrote back.
	r = daemon.call(PIPELINE_TASK_BOOST, pi);
	result("PIPELINE_TASK_BOOST", r);
	if (r == 0)
		printf("    RenderThread min clamp %u\n", host::uclamp_req(render, PLAT_UCLAMP_MIN).value);

	auto *gpu_load = reinterpret_cast<void (*)(s64, s64, s32)>(host::lookup_symbol("get_gpu_load"));
	if (gpu_load) {
		printf("\nGPU: the GPU driver reports twice\n");
		gpu_load(300, 1000, 585000000);
		gpu_load(200, 1000, 600000000);
	}
	gpu_info gi = {};
	r = daemon.call(GET_GPU_DATA, gi);
	result("GET_GPU_DATA", r);
	if (r == 0)
		printf("    level %d, busy %lld of %lld\n", gi.cur_level, (long long)gi.total_a, (long long)gi.total_b);

	int32_t pid = plat_task_pid(render);
	// Tracking ends only here, after the commands that report on the tracked render thread.
	result("DESTROY_RENDER_RT", daemon.call(DESTROY_RENDER_RT, pid));
	result("slot 2 (empty)", daemon.call_bytes(2, &pid, sizeof(pid)));

	printf("\nkernel log:\n");
	// A newline is added only to lines that do not end in one, so the log shows no blank lines in
	// between.
	for (const host::LogLine &l : host::log_lines())
		printf("  <%d> %s%s", l.level, l.text.c_str(), l.text.empty() || l.text.back() != '\n' ? "\n" : "");
	return 0;
}
