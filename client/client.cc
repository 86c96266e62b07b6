// SPDX-License-Identifier: MIT
//
// Typed calls for every command of the control device.
#include <cerrno>
#include <cstring>

#include "tavrik/client.h"

namespace tavrik {

namespace {

// Each call builds one record on its stack, sets the request's inputs in it and passes it by
// reference through call() to the transport, which writes the answer into the same record. The
// sign of the result decides what follows: a negative one is returned as the error before any
// output field is read, and otherwise the outputs are copied into a typed result. Calls without
// outputs turn any non-negative result into 0. The methods keep no state between calls.
ThreadLoad load_of(const thread_util &row)
{
	return ThreadLoad{row.pid, row.util, row.woken_count};
}

// GET_RENDER_RT writes related_thread_nr (1..21) on every answer with rows;
// a paused table answers 0 without writing the record, so a value the
// module never writes tells the two apart.
constexpr int32_t kRowsNotWritten = -1;

} // namespace

Result<SchedStat> Client::get_sched_stat(pid_t pid)
{
	sched_stat rec{};
	rec.pid = pid;
	long r = call(PERF_CTRL_GET_SCHED_STAT, rec);
	if (r < 0)
		return Result<SchedStat>::failure(static_cast<int>(r));
	// Filled by position, so this order must match the member order of SchedStat; four of the
	// values are integers that could be swapped without a compile error.
	return SchedStat{rec.sum_exec_runtime, rec.run_delay, rec.pcount, rec.io_wait_time, rec.in_game_group != 0};
}

Result<uint32_t> Client::get_task_yield_time(pid_t pid)
{
	sched_task_config rec{};
	rec.pid = pid;
	long r = call(PERF_CTRL_GET_TASK_YIELD_TIME, rec);
	if (r < 0)
		return Result<uint32_t>::failure(static_cast<int>(r));
	// The same record type serves both directions: value is the output here and the input in
	// set_vip_prio().
	return rec.value;
}

int Client::set_vip_prio(pid_t pid, uint32_t prio)
{
	sched_task_config rec{};
	rec.pid = pid;
	rec.value = prio;
	long r = call(PERF_CTRL_SET_VIP_PRIO, rec);
	return r < 0 ? static_cast<int>(r) : 0;
}

Result<std::vector<TaskLoad>> Client::get_tid_by_name(pid_t pid, std::string_view prefix)
{
	using R = Result<std::vector<TaskLoad>>;
	if (prefix.size() >= TASK_INFO_NAME_LEN)
		return R::failure(-ENAMETOOLONG);
	task_info rec{};
	rec.in.pid = pid;
	// Copies no terminator, as a string_view need not have one; the zeroed record supplies it,
	// which is why a prefix of exactly TASK_INFO_NAME_LEN bytes is refused above.
	std::memcpy(rec.in.name, prefix.data(), prefix.size());
	long r = call(PERF_CTRL_GET_TID_BY_NAME, rec);
	if (r < 0)
		return R::failure(static_cast<int>(r));
	std::vector<TaskLoad> out;
	// The count comes from the other side and bounds the reads of rec.out, so it is clamped to
	// 0..TASK_INFO_MAX_OUT first.
	int n = rec.nr_out < 0 ? 0 : rec.nr_out > TASK_INFO_MAX_OUT ? TASK_INFO_MAX_OUT : rec.nr_out;
	for (int i = 0; i < n; i++)
		out.push_back(TaskLoad{rec.out[i].tid, rec.out[i].util_avg, rec.out[i].last_update_time});
	return out;
}

int Client::init_render_pid(pid_t render_pid, bool force_init)
{
	render_init_paras rec{};
	rec.render_pid = render_pid;
	rec.force_init = force_init;
	long r = call(PERF_CTRL_INIT_RENDER_PID, rec);
	return r < 0 ? static_cast<int>(r) : 0;
}

Result<RelatedThreads> Client::get_render_rt(pid_t render_pid)
{
	render_rt rec{};
	rec.render_pid = render_pid;
	rec.related_thread_nr = kRowsNotWritten;
	long r = call(PERF_CTRL_GET_RENDER_RT, rec);
	if (r < 0)
		return Result<RelatedThreads>::failure(static_cast<int>(r));
	RelatedThreads out;
	if (rec.related_thread_nr == kRowsNotWritten) {
		out.paused = true;
		return out;
	}
	out.related_thread_nr = rec.related_thread_nr;
	// A row keeps its index, because the index is its place in the tree. With rows 0 and 2 filled
	// and row 1 empty, slots[1] stays at its default and row 2 is not moved up.
	for (size_t i = 0; i < out.slots.size(); i++)
		if (rec.utils[i].pid != 0)
			out.slots[i] = load_of(rec.utils[i]);
	return out;
}

int Client::stop_render_rt(pid_t render_pid, bool stop)
{
	render_stop rec{};
	rec.render_pid = render_pid;
	rec.stop = stop ? 1 : 0;
	long r = call(PERF_CTRL_STOP_RENDER_RT, rec);
	return r < 0 ? static_cast<int>(r) : 0;
}

Result<std::vector<ThreadLoad>> Client::get_render_ht(pid_t render_pid)
{
	render_ht rec{};
	rec.render_pid = render_pid;
	long r = call(PERF_CTRL_GET_RENDER_HT, rec);
	if (r < 0)
		return Result<std::vector<ThreadLoad>>::failure(static_cast<int>(r));
	std::vector<ThreadLoad> out;
	for (const thread_util &row : rec.utils) {
		if (row.pid == 0)
			break; // rows after the last filled one are empty
		out.push_back(load_of(row));
	}
	return out;
}

int Client::destroy_render_rt(pid_t render_pid)
{
	// The record is a bare int32_t, so call() passes a size of 4 bytes.
	int32_t rec = render_pid;
	long r = call(PERF_CTRL_DESTROY_RENDER_RT, rec);
	return r < 0 ? static_cast<int>(r) : 0;
}

Result<FrameInfo> Client::get_frame_info()
{
	upload_frame_msg rec{};
	long r = call(PERF_CTRL_GET_FRAME_INFO, rec);
	if (r < 0)
		return Result<FrameInfo>::failure(static_cast<int>(r));
	FrameInfo out;
	out.dqb_dur = rec.dqb_dur;
	for (size_t i = 0; i < out.cpu_util.size(); i++)
		out.cpu_util[i] = rec.utils[i];
	return out;
}

int Client::pipeline_call(unsigned int request, const PipelineRequest &req)
{
	if (req.tasks.size() > PIPELINE_MAX_TASKS)
		return -E2BIG;
	pipeline_info rec{};
	rec.heavy_nr = req.heavy_nr;
	rec.uclamp_value = req.uclamp_value;
	// The number of tasks is not written to the record; rows past the last task just stay zero.
	for (size_t i = 0; i < req.tasks.size(); i++) {
		rec.pipeline_tasks_info[i].pid = req.tasks[i].pid;
		rec.pipeline_tasks_info[i].cluster_id = req.tasks[i].cluster_id;
	}
	long r = call(request, rec);
	return r < 0 ? static_cast<int>(r) : 0;
}

int Client::select_pipeline_cpu(const PipelineRequest &req)
{
	return pipeline_call(PERF_CTRL_SELECT_PIPELINE_CPU, req);
}

int Client::pipeline_task_boost(const PipelineRequest &req)
{
	return pipeline_call(PERF_CTRL_PIPELINE_TASK_BOOST, req);
}

Result<GpuData> Client::get_gpu_data()
{
	gpu_info rec{};
	long r = call(PERF_CTRL_GET_GPU_DATA, rec);
	if (r < 0)
		return Result<GpuData>::failure(static_cast<int>(r));
	// Also filled by position: total_b comes before total_a, as GpuData declares them.
	return GpuData{rec.cur_level, rec.total_b, rec.total_a};
}

std::string errno_name(int err)
{
	const char *name = nullptr;
	// Negated to match the positive constants: -2 becomes 2, ENOENT. A positive err other than 0
	// matches no case.
	switch (-err) {
	case 0: name = "OK"; break;
	case EPERM: name = "EPERM"; break;
	case ENOENT: name = "ENOENT"; break;
	case ESRCH: name = "ESRCH"; break;
	case EIO: name = "EIO"; break;
	case ENXIO: name = "ENXIO"; break;
	case E2BIG: name = "E2BIG"; break;
	case ENOMEM: name = "ENOMEM"; break;
	case EACCES: name = "EACCES"; break;
	case EFAULT: name = "EFAULT"; break;
	case EBUSY: name = "EBUSY"; break;
	case ENODEV: name = "ENODEV"; break;
	case EINVAL: name = "EINVAL"; break;
	case ENOTTY: name = "ENOTTY"; break;
	case ENAMETOOLONG: name = "ENAMETOOLONG"; break;
	case ENOSYS: name = "ENOSYS"; break;
	default: break;
	}
	std::string s = name ? name : "E?";
	// Prints err as it was passed, so an unlisted code can still be identified, as in "E? (-110)".
	return s + " (" + std::to_string(err) + ")";
}

} // namespace tavrik
