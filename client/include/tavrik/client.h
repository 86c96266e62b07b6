// SPDX-License-Identifier: MIT
//
// The daemon-side client of the control device: one typed call per command
// over a transport.  A transport carries a request word and a record to the
// module and back; FdTransport does it with ioctl(2) on a real device node.
// docs/commands.md describes every command, its record and its errors.
//
// Build: C++20; pkg-config tavrik-client, or find_package(tavrik) and the
// target tavrik::client.  Licence: MIT, so that any daemon, closed or open,
// may link it (the wire header it includes carries the kernel's syscall
// exception).
//
// Results are typed records.  An error is the negative errno the module (or
// the kernel in front of it) answered; the only errors this library makes up
// itself are for requests that cannot be expressed in a record at all
// (-ENAMETOOLONG, -E2BIG), and those are never sent.
//
// The client zeroes every record before it fills in its inputs, so the
// bytes the module leaves alone (padding, the util of empty rows) come back
// as zero and never carry stale data into a result.
#ifndef TAVRIK_CLIENT_H
#define TAVRIK_CLIENT_H

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrik/perf_ctrl.h"

namespace tavrik {

// A value or the negative errno that stands in its place.
template <class T> class [[nodiscard]] Result {
public:
	Result(T value) : value_(std::move(value)) {}
	static Result failure(int err) { return Result(err, T{}); }

	bool ok() const { return err_ == 0; }
	// 0 on success, else a negative errno.
	int error() const { return err_; }
	// The value; a default one when !ok().
	const T &value() const { return value_; }
	const T &operator*() const { return value_; }
	const T *operator->() const { return &value_; }
	// Moves the value out (for move-only values).
	T take() { return std::move(value_); }

private:
	Result(int err, T value) : err_(err), value_(std::move(value)) {}
	int err_ = 0;
	T value_;
};

// Carries one command.  `rec` holds the record going in and receives what
// comes back; `n` is its size.  Returns the command's result: 0 (or another
// non-negative value) or a negative errno.
class Transport {
public:
	virtual ~Transport() = default;
	virtual long command(unsigned int request, void *rec, size_t n) = 0;
};

// ioctl(2) on a file descriptor of the device node.
class FdTransport final : public Transport {
public:
	// Uses fd without owning it.
	explicit FdTransport(int fd) : fd_(fd) {}
	// Opens `path` read-write (close-on-exec) and owns the descriptor.
	// Fails with the negative errno of open(2).
	static Result<std::unique_ptr<FdTransport>> open(const char *path = PERF_CTRL_DEVICE_PATH);
	~FdTransport() override;
	FdTransport(const FdTransport &) = delete;
	FdTransport &operator=(const FdTransport &) = delete;

	int fd() const { return fd_; }
	long command(unsigned int request, void *rec, size_t n) override;

private:
	FdTransport(int fd, bool owned) : fd_(fd), owned_(owned) {}
	int fd_;
	bool owned_ = false;
};

// ---- typed records -------------------------------------------------------

struct SchedStat {
	uint64_t sum_exec_runtime = 0; // ns on CPU
	uint64_t run_delay = 0;        // ns runnable but waiting
	uint64_t pcount = 0;           // times given a CPU
	uint64_t io_wait_time = 0;     // ns waiting for I/O
	bool in_game_group = false;
};

// One thread of a render query: utilisation 0..1024 over the last frame and
// the wake-ups by tracked threads recorded in the frame.
struct ThreadLoad {
	pid_t pid = 0;
	uint64_t util = 0;
	uint32_t woken_count = 0;
	bool operator==(const ThreadLoad &) const = default;
};

// GET_RENDER_RT.  slots[i] is tree slot i (pid 0: empty): slot 0 the render
// thread, 1-4 its wakers, 4h+1..4h+4 the wakers of slot h.
struct RelatedThreads {
	// The table is paused (STOP_RENDER_RT): the module closed the frame but
	// answered no rows; related_thread_nr is 0 and every slot empty.
	bool paused = false;
	int related_thread_nr = 0;
	std::array<ThreadLoad, RENDER_RT_RESULT_ROWS> slots{};
};

struct FrameInfo {
	uint64_t dqb_dur = 0;                                   // last dequeue duration
	std::array<uint64_t, FRAME_MSG_NR_CPUS> cpu_util{}; // 0..1024 per CPU id
};

// GET_TID_BY_NAME row; util_avg and last_update_time are 0 in the
// whole-system mode, which answers a bare thread id.
struct TaskLoad {
	pid_t tid = 0;
	uint64_t util_avg = 0;
	uint64_t last_update_time = 0;
};

struct PipelineTask {
	pid_t pid = 0;
	int32_t cluster_id = 0;
};
// SELECT_PIPELINE_CPU / PIPELINE_TASK_BOOST: up to PIPELINE_MAX_TASKS rows.
struct PipelineRequest {
	int32_t heavy_nr = 0;
	int32_t uclamp_value = 0;
	std::vector<PipelineTask> tasks;
};

struct GpuData {
	int32_t cur_level = 0;
	int64_t total_b = 0;
	int64_t total_a = 0;
};

// ---- the calls -------------------------------------------------------------

class Client {
public:
	explicit Client(Transport &t) : t_(t) {}

	Result<SchedStat> get_sched_stat(pid_t pid);
	Result<uint32_t> get_task_yield_time(pid_t pid);
	int set_vip_prio(pid_t pid, uint32_t prio);
	// pid -1: search the whole system (first match only).  A name that does
	// not fit the record (64 bytes with its NUL) is -ENAMETOOLONG.
	Result<std::vector<TaskLoad>> get_tid_by_name(pid_t pid, std::string_view prefix);

	int init_render_pid(pid_t render_pid, bool force_init = false);
	Result<RelatedThreads> get_render_rt(pid_t render_pid);
	int stop_render_rt(pid_t render_pid, bool stop);
	// The heaviest tracked threads, heaviest first (empty rows dropped).
	Result<std::vector<ThreadLoad>> get_render_ht(pid_t render_pid);
	int destroy_render_rt(pid_t render_pid);
	Result<FrameInfo> get_frame_info();

	// More than PIPELINE_MAX_TASKS rows is -E2BIG.
	int select_pipeline_cpu(const PipelineRequest &req);
	int pipeline_task_boost(const PipelineRequest &req);
	Result<GpuData> get_gpu_data();

private:
	template <class Rec> long call(unsigned int request, Rec &rec)
	{
		return t_.command(request, &rec, sizeof(rec));
	}
	int pipeline_call(unsigned int request, const PipelineRequest &req);

	Transport &t_;
};

// Error text for a negative errno ("ENOENT (-2)").
std::string errno_name(int err);

} // namespace tavrik

#endif // TAVRIK_CLIENT_H
