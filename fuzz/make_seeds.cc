// SPDX-License-Identifier: GPL-2.0
//
// Writes the seed corpus: one short input per command and per event source
// (hooks, exit probe, exported functions), each a frame the daemon could
// really drive, so that fuzzing starts from inputs that reach deep paths.
//
// Usage: tavrik_fuzz_seeds DIR
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/ops.h"

using namespace tavrik_fuzz;

namespace {

// The base world: a leader and `threads` threads (task 0 is the leader,
// task 1 the thread the seeds use as render thread), ids spread apart.
Encoder base(int threads = 3)
{
	Encoder e;
	e.u8((uint8_t)(threads - 1)).u16(100);
	for (int i = 0; i < threads; i++)
		e.u16((uint16_t)(200 + 100 * i));
	return e;
}

// A structured ioctl with the whole record mapped: the caller appends the
// command's fields after the fill byte.
Encoder &ioctl(Encoder &e, CmdIndex c, uint8_t fill = 0)
{
	return e.op(kIoctl).u8(c).u8(kArgFull).u8(0).u8(fill);
}

Encoder &init(Encoder &e, uint8_t task = 1)
{
	return ioctl(e, kCmdInitRenderPid).pid_task(task).u8(1);
}

Encoder &wake(Encoder &e, uint8_t waker, uint8_t woken, uint8_t cpu = 0)
{
	return e.op(kWakeUp).u8(waker).u8(woken).u8(cpu);
}

Encoder &frame_load(Encoder &e)
{
	for (uint8_t t = 0; t < 4; t++)
		e.op(kWaltTask).u8(t).u8(0).u32(1000000u * (t + 1));
	for (uint8_t c = 0; c < 8; c++)
		e.op(kWaltCpu).u8(c).u8(0).u32(2000000u * (c + 1));
	return e.op(kClock).u8(0).u32(16000000);
}

Encoder &get_rt(Encoder &e) { return ioctl(e, kCmdGetRenderRt, 0xab).pid_render(); }
Encoder &get_ht(Encoder &e) { return ioctl(e, kCmdGetRenderHt, 0xcd).pid_render(); }

std::vector<std::pair<std::string, Encoder>> seeds()
{
	std::vector<std::pair<std::string, Encoder>> out;
	auto add = [&](const char *name, Encoder e) { out.emplace_back(name, e); };
	Encoder e;

	// Commands.
	e = base();
	e.op(kSetUtilAvg).u8(2).u16(300).op(kCgroup).u8(2).u8(0);
	ioctl(e, kCmdGetSchedStat, 0x11).pid_task(2);
	add("cmd_get_sched_stat", e);

	e = base();
	init(e);
	add("cmd_init_render_pid", e);

	e = base();
	init(e);
	wake(e, 2, 1).op(kClock).u8(0).u32(16000000);
	get_rt(e);
	add("cmd_get_render_rt", e);

	e = base();
	init(e);
	ioctl(e, kCmdStopRenderRt).pid_render().u8(1);
	get_rt(e);
	ioctl(e, kCmdStopRenderRt).pid_render().u8(0);
	add("cmd_stop_render_rt", e);

	e = base();
	init(e);
	frame_load(e);
	get_rt(e);
	get_ht(e);
	add("cmd_get_render_ht", e);

	e = base();
	init(e);
	ioctl(e, kCmdDestroyRenderRt).pid_render();
	add("cmd_destroy_render_rt", e);

	e = base();
	ioctl(e, kCmdSetVipPrio).pid_task(1).u32(5);
	add("cmd_set_vip_prio", e);

	e = base();
	for (int i = 0; i < 4; i++)
		e.op(kYield).u8(1).u8(0).op(kClock).u8(1).u32(5000);
	ioctl(e, kCmdGetTaskYieldTime).pid_task(1);
	add("cmd_get_task_yield_time", e);

	e = base();
	e.op(kSetUtilAvg).u8(1).u16(200).op(kSetUtilAvg).u8(2).u16(100);
	ioctl(e, kCmdGetTidByName).u8(0).pid_task(1).u8(3); // process mode, "Worker"
	ioctl(e, kCmdGetTidByName).u8(1).u8(0);             // whole system, "RenderThread"
	add("cmd_get_tid_by_name", e);

	e = base();
	init(e);
	e.op(kDequeue).pid_render().u64(1000).u8(0);
	e.op(kDequeue).pid_render().u64(5000).u8(1);
	e.op(kDequeue).pid_render().u64(0).u8(2);
	frame_load(e);
	get_rt(e);
	ioctl(e, kCmdGetFrameInfo);
	add("cmd_get_frame_info", e);

	auto pipeline = [](Encoder &x, CmdIndex c, uint8_t uclamp) -> Encoder & {
		ioctl(x, c).u8(2).u8(uclamp).u8(3); // heavy_nr 2, 4 rows
		for (uint8_t i = 0; i < 4; i++)
			x.pid_task(i).u8((uint8_t)(i % 3 + 1)); // cluster_id 0, 1, -1...
		return x;
	};
	e = base(4);
	e.op(kTopology).u8(2).u8(0xf0).op(kTopology).u8(3).u8(2);
	pipeline(e, kCmdSelectPipelineCpu, 0);
	pipeline(e, kCmdSelectPipelineCpu, 0);
	add("cmd_select_pipeline_cpu", e);

	e = base(4);
	pipeline(e, kCmdPipelineTaskBoost, 3);
	ioctl(e, kCmdPipelineTaskBoost).u8(0).u8(3).u8(0).pid_task(1).u8(1);
	add("cmd_pipeline_task_boost", e);

	e = base();
	e.op(kGpuLoad).u64(5).u64(7).u32(2500000);
	ioctl(e, kCmdGetGpuData);
	ioctl(e, kCmdGetGpuData);
	add("cmd_get_gpu_data", e);

	// Event sources.
	e = base();
	init(e);
	wake(e, 2, 1).op(kWakeUp).u8(3).u8(1).u8(1);
	wake(e, 3, 2);
	get_rt(e);
	add("hook_try_to_wake_up", e);

	e = base();
	init(e);
	e.op(kSpawnThread).u8(1).u16(50).u8(3);   // below every tracked id
	e.op(kSpawnThread).u8(1).u16(250).u8(3);  // between
	e.op(kSpawnThread).u8(2).u16(900).u8(3);  // above
	e.op(kSpawnProcess).u8(1).u16(950).u8(6); // a fork: never tracked
	e.op(kCreateThread).u8(1).u16(260).u8(3).op(kWakeNewTask).u8(1).u8(0);
	get_rt(e);
	add("hook_wake_up_new_task", e);

	e = base();
	for (int i = 0; i < 3; i++)
		e.op(kYield).u8(2).u8(1).op(kClock).u8(1).u32(9999);
	add("hook_do_sched_yield", e);

	e = base(4);
	init(e);
	wake(e, 2, 1);
	e.op(kExitProbe).u8(2);
	wake(e, 3, 2);
	get_rt(e);
	e.op(kExitFinish).u8(2);
	e.op(kExit).u8(3);
	get_ht(e);
	e.op(kExit).u8(1); // the render thread: tracking ends
	get_rt(e);
	add("hook_exit_probe", e);

	e = base();
	init(e);
	e.op(kDequeue).pid_render().u64(10).u8(0).op(kDequeue).pid_render().u64(30).u8(1);
	e.op(kDequeue).pid_render().u64(0).u8(2).op(kDequeue).pid_task(2).u64(99).u8(0);
	ioctl(e, kCmdGetFrameInfo);
	add("export_update_game_dequeue_time", e);

	e = base();
	e.op(kGpuLoad).u64(1).u64(2).u32(0xff000000u).op(kGpuLoad).u64(3).u64(4).u32(1500000);
	add("export_get_gpu_load", e);

	// Shapes the decoder offers beyond single commands.
	e = base(6);
	e.op(kFrame).u8(1).u8(6);
	for (uint8_t i = 0; i < 6; i++)
		e.u8((uint8_t)(i + 2)).u8(1).u8(0x40);
	e.u16(100);
	add("frame", e);

	e = base();
	init(e);
	e.op(kGrow).u8(1).u16(520).u8(1).u16(300);
	get_rt(e);
	add("grow_past_capacity", e);

	// More busy threads than either query has rows.
	e = base();
	init(e);
	e.op(kGrow).u8(1).u16(40).u8(1 | 2 | 4).u16(600);
	e.op(kClock).u8(0).u32(16000000);
	get_rt(e);
	get_ht(e);
	ioctl(e, kCmdGetTidByName).u8(0).pid_task(1).u8(3); // "Worker", process mode
	add("grow_busy", e);

	// Records whose tail is read-only: the write-back faults part way.
	e = base();
	init(e);
	e.op(kSetUtilAvg).u8(1).u16(10);
	e.op(kIoctl).u8(kCmdGetSchedStat).u8(kArgReadOnly).u16(20).u8(0).u8(0).pid_task(1);
	e.op(kIoctl).u8(kCmdGetTidByName).u8(kArgReadOnly).u16(100).u8(0).u8(0).u8(0).pid_task(1).u8(1);
	e.op(kIoctl).u8(kCmdGetRenderRt).u8(kArgReadOnly).u16(30).u8(0).u8(0).pid_render();
	e.op(kIoctl).u8(kCmdInitRenderPid).u8(kArgReadOnly).u16(0).u8(0).u8(0).pid_task(1).u8(1);
	add("read_only_tail", e);

	e = base();
	init(e);
	e.op(kIoctl).u8(kCmdGetRenderRt).u8(kArgPartial).u16(100).u8(0).u8(0).pid_render();
	e.op(kIoctl).u8(kCmdGetFrameInfo).u8(kArgPartial).u16(8).u8(0).u8(0);
	e.op(kIoctl).u8(kCmdInitRenderPid).u8(kArgZero).u8(0).u8(0).pid_task(1).u8(1);
	e.op(kFailAlloc).u8(1);
	init(e, 2);
	e.op(kIoctl).u8(kCmdAnyNr).u8(0).u8(4).u8(kArgFull).u8(kRecRaw); // nr 0, 64 bytes
	add("faults", e);
	// INIT_RENDER_PID's force_init is a byte the daemon may set to anything.
	e = base();
	init(e);
	const uint8_t raw_init[8] = {0xd8, 0x27, 0, 0, 0xff, 0, 0, 0}; // pid 10200 (task 1), force 0xff
	e.op(kIoctl).u8(kCmdInitRenderPid).u8(kArgFull).u8(kRecRaw).bytes(raw_init, sizeof(raw_init));
	add("regress_force_init_byte", e);
	// A game in a child pid namespace, driven by a daemon there: INIT names
	// the render thread by its id in the namespace (the table then holds
	// kernel-wide ids, so INIT refuses it), the per-task commands find
	// their threads by those ids.
	e = Encoder();
	e.u8(8 | 2).u16(100).u16(200).u16(300).u16(400); // leader and 3 threads, in the namespace
	e.op(kIoctlNs).u8(kCmdInitRenderPid).u8(kArgFull).u8(0).u8(0).pid_task(1).u8(1);
	e.op(kIoctlNs).u8(kCmdGetTaskYieldTime).u8(kArgFull).u8(0).u8(0).pid_task(2);
	e.op(kIoctlNs).u8(kCmdGetTidByName).u8(kArgFull).u8(0).u8(0).u8(0).pid_task(1).u8(3);
	e.op(kSpawnThread).u8(1).u16(250).u8(3);
	e.op(kIoctlNs).u8(kCmdSetVipPrio).u8(kArgFull).u8(0).u8(0).pid_task(4).u32(1);
	add("pid_namespace", e);
	return out;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 2) {
		std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
		return 2;
	}
	for (auto &[name, enc] : seeds()) {
		std::string path = std::string(argv[1]) + "/" + name;
		FILE *f = std::fopen(path.c_str(), "wb");
		if (!f || std::fwrite(enc.data().data(), 1, enc.data().size(), f) != enc.data().size()) {
			std::perror(path.c_str());
			return 1;
		}
		std::fclose(f);
	}
	return 0;
}
