/* SPDX-License-Identifier: GPL-2.0 WITH Linux-syscall-note */
/*
 * The control device "qv_perf_ctrl": command numbers, request words and
 * every record that crosses it.  Included by the module and by daemons,
 * from C (C89 on) or C++; it needs nothing but the kernel's <linux/types.h>
 * (in user space: the distribution's kernel headers, linux-libc-dev on
 * Debian), like any kernel UAPI header.  docs/commands.md describes each
 * command.
 *
 * All records are little-endian with natural alignment.  Padding fields are
 * named __padN: the module never writes them, so a record comes back with
 * the caller's own bytes there.  Flags that are true when non-zero are
 * __u8, never bool, whose size the C standards leave open.
 */
#ifndef TAVRIK_PERF_CTRL_H
#define TAVRIK_PERF_CTRL_H

/*
 * A build without kernel headers on its path that defines __u8 .. __s64
 * itself (the module's own freestanding objects) says so with
 * PERF_CTRL_TYPES_DEFINED.
 */
#ifndef PERF_CTRL_TYPES_DEFINED
#include <linux/types.h>
#endif

/*
 * Layout checks, at compile time wherever the language has them (C11, C++);
 * before C11 a negative array size stops the build instead.
 */
#if defined(__cplusplus)
#define PERF_CTRL_ASSERT(c, m) static_assert(c, m)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define PERF_CTRL_ASSERT(c, m) _Static_assert(c, m)
#else
#define PERF_CTRL_CAT_(a, b) a##b
#define PERF_CTRL_CAT(a, b) PERF_CTRL_CAT_(a, b)
#define PERF_CTRL_ASSERT(c, m) typedef char PERF_CTRL_CAT(perf_ctrl_assert_, __LINE__)[(c) ? 1 : -1]
#endif
/* The compiler's own offsetof: this header includes no libc header. */
#define PERF_CTRL_OFFSETOF(type, field) __builtin_offsetof(type, field)

#define PERF_CTRL_DEVICE_NAME "qv_perf_ctrl"
#define PERF_CTRL_DEVICE_PATH "/dev/qv_perf_ctrl"

/* The command type byte (bits 8-15 of a request word): 'x'. */
#define PERF_CTRL_MAGIC 'x'

/*
 * Command numbers (bits 0-7 of a request word).  Slots without a handler are
 * reserved numbers; the module refuses them with -EINVAL.
 */
enum {
	GET_SCHED_STAT = 1,
	SET_TASK_UTIL,
	GET_IPA_STAT,
	GET_DDR_FLUX,
	GET_RELATED_TID,
	GET_DEV_FREQ,
	GET_THERMAL_CDEV_POWER,
	SET_FRAME_RATE,
	SET_FRAME_MARGIN,
	SET_FRAME_STATUS,
	SET_TASK_RTG,
	SET_RTG_CPUS,
	SET_RTG_FREQ,
	SET_RTG_FREQ_UPDATE_INTERVAL,
	SET_RTG_UTIL_INVALID_INTERVAL,
	GET_GPU_FENCE,
	INIT_RENDER_PID,
	GET_RENDER_RT,
	STOP_RENDER_RT,
	GET_RENDER_HT,
	DESTROY_RENDER_RT,
	SET_RTG_LOAD_MODE,
	SET_RTG_ED_PARAMS,
	GET_DEV_CAP,
	SET_VIP_PRIO,
	SET_FAVOR_SMALL_CAP,
	SET_TASK_RTG_MIN_FREQ,
	SET_TASK_MIN_UTIL,
	GET_GPU_BUFFER_SIZE,
	SET_LB_POLICY,
	RESET_LB_POLICY,
	GET_LB_LITE_INFO,
	ENABLE_GPU_LB,
	GET_CPU_BUSY_TIME,
	SET_TASK_MAX_UTIL,
	GET_TASK_YIELD_TIME,
	GET_DDR_OTHER_VOTE,
	SET_TASK_CLUSTER_FREQ,
	GET_TID_BY_NAME,
	GET_FRAME_INFO,
	SELECT_PIPELINE_CPU,
	PIPELINE_TASK_BOOST,
	GET_GPU_DATA,
	PERF_CTRL_MAX_NR
};
PERF_CTRL_ASSERT(INIT_RENDER_PID == 17 && GET_RENDER_HT == 20 && SET_VIP_PRIO == 25 &&
			 GET_TASK_YIELD_TIME == 36 && GET_TID_BY_NAME == 39 && GET_GPU_DATA == 43 &&
			 PERF_CTRL_MAX_NR == 44,
		 "command numbers");

/*
 * A request word, encoded as the kernel's _IOC(dir, type, nr, size):
 * bits 0-7 nr, 8-15 type, 16-29 size, 30-31 direction.  The module examines
 * only nr and type; direction and size are conventional.
 */
#define PERF_CTRL_IOC_NONE 0u
#define PERF_CTRL_IOC_WRITE 1u
#define PERF_CTRL_IOC_READ 2u
#define PERF_CTRL_IOC(dir, nr, size) \
	((unsigned int)(((dir) << 30) | (((size) & 0x3fffu) << 16) | ((unsigned int)PERF_CTRL_MAGIC << 8) | ((nr) & 0xffu)))
#define PERF_CTRL_IOWR(nr, type) PERF_CTRL_IOC(PERF_CTRL_IOC_READ | PERF_CTRL_IOC_WRITE, (nr), sizeof(type))
#define PERF_CTRL_IOW(nr, type) PERF_CTRL_IOC(PERF_CTRL_IOC_WRITE, (nr), sizeof(type))
#define PERF_CTRL_IOR(nr, type) PERF_CTRL_IOC(PERF_CTRL_IOC_READ, (nr), sizeof(type))
#define PERF_CTRL_IOC_NR(cmd) ((unsigned int)(cmd) & 0xffu)
#define PERF_CTRL_IOC_TYPE(cmd) (((unsigned int)(cmd) >> 8) & 0xffu)

/* ---- GET_SCHED_STAT (1) ------------------------------------------------ */
struct sched_stat {
	__s32 pid;                 /* in: thread id, caller's namespace */
	__u32 __pad0;
	__u64 sum_exec_runtime;   /* out: ns on CPU */
	__u64 run_delay;          /* out: ns runnable but waiting */
	__u64 pcount;             /* out: times given a CPU */
	__u64 io_wait_time;       /* out: ns waiting for I/O */
	__u8 in_game_group;          /* out: cpu cgroup is "game" */
	__u8 __pad1[7];
};
PERF_CTRL_ASSERT(sizeof(struct sched_stat) == 48, "sched_stat size");
PERF_CTRL_ASSERT(PERF_CTRL_OFFSETOF(struct sched_stat, pid) == 0, "sched_stat.pid");
PERF_CTRL_ASSERT(PERF_CTRL_OFFSETOF(struct sched_stat, __pad0) == 4, "sched_stat.__pad0");
PERF_CTRL_ASSERT(PERF_CTRL_OFFSETOF(struct sched_stat, sum_exec_runtime) == 8, "sched_stat.sum_exec_runtime");
PERF_CTRL_ASSERT(PERF_CTRL_OFFSETOF(struct sched_stat, run_delay) == 16, "sched_stat.run_delay");
PERF_CTRL_ASSERT(PERF_CTRL_OFFSETOF(struct sched_stat, pcount) == 24, "sched_stat.pcount");
PERF_CTRL_ASSERT(PERF_CTRL_OFFSETOF(struct sched_stat, io_wait_time) == 32, "sched_stat.io_wait_time");
PERF_CTRL_ASSERT(PERF_CTRL_OFFSETOF(struct sched_stat, in_game_group) == 40, "sched_stat.in_game_group");
PERF_CTRL_ASSERT(PERF_CTRL_OFFSETOF(struct sched_stat, __pad1) == 41, "sched_stat.__pad1");

/* ---- GET_TASK_YIELD_TIME (36), SET_VIP_PRIO (25) ----------------------- */
struct sched_task_config {
	__s32 pid;    /* in: thread id, caller's namespace */
	__u32 value; /* out: low 32 bits of yield time, ns; in: VIP priority */
};
PERF_CTRL_ASSERT(sizeof(struct sched_task_config) == 8, "sched_task_config size");
PERF_CTRL_ASSERT(PERF_CTRL_OFFSETOF(struct sched_task_config, pid) == 0, "sched_task_config.pid");
PERF_CTRL_ASSERT(PERF_CTRL_OFFSETOF(struct sched_task_config, value) == 4, "sched_task_config.value");

/* ---- GET_TID_BY_NAME (39) ---------------------------------------------- */
#define TASK_INFO_NAME_LEN 64
#define TASK_INFO_MAX_OUT 32

struct task_info_in {
	__s32 pid;                   /* thread whose process is searched; -1: whole system */
	char name[TASK_INFO_NAME_LEN]; /* name prefix, NUL-terminated */
};
struct task_info_out {
	__s32 tid;                   /* kernel-wide thread id */
	__u32 __pad0;
	__u64 util_avg;             /* se.avg.util_avg, 0..1024 */
	__u64 last_update_time;     /* se.avg.last_update_time, ns */
};
struct task_info {
	struct task_info_in in;
	__u32 __pad0;
	struct task_info_out out[TASK_INFO_MAX_OUT];
	__s32 nr_out;
	__u32 __pad1;
};
PERF_CTRL_ASSERT(sizeof(struct task_info_in) == 68, "task_info_in size");
PERF_CTRL_ASSERT(PERF_CTRL_OFFSETOF(struct task_info_in, pid) == 0, "task_info_in.pid");
PERF_CTRL_ASSERT(PERF_CTRL_OFFSETOF(struct task_info_in, name) == 4, "task_info_in.name");
PERF_CTRL_ASSERT(sizeof(struct task_info_out) == 24, "task_info_out size");
PERF_CTRL_ASSERT(PERF_CTRL_OFFSETOF(struct task_info_out, tid) == 0, "task_info_out.tid");
PERF_CTRL_ASSERT(PERF_CTRL_OFFSETOF(struct task_info_out, __pad0) == 4, "task_info_out.__pad0");
PERF_CTRL_ASSERT(PERF_CTRL_OFFSETOF(struct task_info_out, util_avg) == 8, "task_info_out.util_avg");
PERF_CTRL_ASSERT(PERF_CTRL_OFFSETOF(struct task_info_out, last_update_time) == 16, "task_info_out.last_update_time");
PERF_CTRL_ASSERT(sizeof(struct task_info) == 848, "task_info size");
PERF_CTRL_ASSERT(PERF_CTRL_OFFSETOF(struct task_info, in) == 0, "task_info.in");
PERF_CTRL_ASSERT(PERF_CTRL_OFFSETOF(struct task_info, __pad0) == 68, "task_info.__pad0");
PERF_CTRL_ASSERT(PERF_CTRL_OFFSETOF(struct task_info, out) == 72, "task_info.out");
PERF_CTRL_ASSERT(PERF_CTRL_OFFSETOF(struct task_info, nr_out) == 840, "task_info.nr_out");
PERF_CTRL_ASSERT(PERF_CTRL_OFFSETOF(struct task_info, __pad1) == 844, "task_info.__pad1");

/* ---- INIT_RENDER_PID (17), STOP_RENDER_RT (19), DESTROY_RENDER_RT (21) -- */
struct render_init_paras {
	__s32 render_pid; /* render thread id, caller's namespace */
	__u8 force_init;    /* non-zero: initialise even while tracking */
	__u8 __pad0[3];
};
PERF_CTRL_ASSERT(sizeof(struct render_init_paras) == 8, "render_init_paras size");
PERF_CTRL_ASSERT(PERF_CTRL_OFFSETOF(struct render_init_paras, render_pid) == 0, "render_init_paras.render_pid");
PERF_CTRL_ASSERT(PERF_CTRL_OFFSETOF(struct render_init_paras, force_init) == 4, "render_init_paras.force_init");
PERF_CTRL_ASSERT(PERF_CTRL_OFFSETOF(struct render_init_paras, __pad0) == 5, "render_init_paras.__pad0");

struct render_stop {
	__s32 render_pid; /* must be the tracked render thread */
	__s32 stop;       /* non-zero: pause ranking; 0: resume */
};
PERF_CTRL_ASSERT(sizeof(struct render_stop) == 8, "render_stop size");
PERF_CTRL_ASSERT(PERF_CTRL_OFFSETOF(struct render_stop, render_pid) == 0, "render_stop.render_pid");
PERF_CTRL_ASSERT(PERF_CTRL_OFFSETOF(struct render_stop, stop) == 4, "render_stop.stop");

/* DESTROY_RENDER_RT takes a bare __s32 render pid. */

/* ---- GET_RENDER_RT (18), GET_RENDER_HT (20) ---------------------------- */
#define RENDER_RT_RESULT_ROWS 21

/* One result row: a thread, its utilisation over the frame, its wake-ups. */
struct thread_util {
	__s32 pid;          /* 0: empty row (only pid is written) */
	__u32 __pad0;
	__u64 util;        /* 0..1024 */
	__u32 woken_count; /* wake-ups by tracked threads this frame */
	__u32 __pad1;
};
PERF_CTRL_ASSERT(sizeof(struct thread_util) == 24, "thread_util size");
PERF_CTRL_ASSERT(PERF_CTRL_OFFSETOF(struct thread_util, pid) == 0, "thread_util.pid");
PERF_CTRL_ASSERT(PERF_CTRL_OFFSETOF(struct thread_util, __pad0) == 4, "thread_util.__pad0");
PERF_CTRL_ASSERT(PERF_CTRL_OFFSETOF(struct thread_util, util) == 8, "thread_util.util");
PERF_CTRL_ASSERT(PERF_CTRL_OFFSETOF(struct thread_util, woken_count) == 16, "thread_util.woken_count");
PERF_CTRL_ASSERT(PERF_CTRL_OFFSETOF(struct thread_util, __pad1) == 20, "thread_util.__pad1");

struct render_rt {
	__s32 render_pid;        /* in: the tracked render thread */
	__s32 related_thread_nr; /* out: non-empty rows, 1..21 */
	struct thread_util utils[RENDER_RT_RESULT_ROWS]; /* row i = tree slot i */
};
PERF_CTRL_ASSERT(sizeof(struct render_rt) == 512, "render_rt size");
PERF_CTRL_ASSERT(PERF_CTRL_OFFSETOF(struct render_rt, render_pid) == 0, "render_rt.render_pid");
PERF_CTRL_ASSERT(PERF_CTRL_OFFSETOF(struct render_rt, related_thread_nr) == 4, "render_rt.related_thread_nr");
PERF_CTRL_ASSERT(PERF_CTRL_OFFSETOF(struct render_rt, utils) == 8, "render_rt.utils");

struct render_ht {
	__s32 render_pid; /* in: the tracked render thread */
	__u32 __pad0;
	struct thread_util utils[RENDER_RT_RESULT_ROWS]; /* heaviest first */
};
PERF_CTRL_ASSERT(sizeof(struct render_ht) == 512, "render_ht size");
PERF_CTRL_ASSERT(PERF_CTRL_OFFSETOF(struct render_ht, render_pid) == 0, "render_ht.render_pid");
PERF_CTRL_ASSERT(PERF_CTRL_OFFSETOF(struct render_ht, __pad0) == 4, "render_ht.__pad0");
PERF_CTRL_ASSERT(PERF_CTRL_OFFSETOF(struct render_ht, utils) == 8, "render_ht.utils");

/* ---- GET_FRAME_INFO (40) ----------------------------------------------- */
#define FRAME_MSG_NR_CPUS 8

struct upload_frame_msg {
	__u64 dqb_dur;                   /* last dequeue duration */
	__u64 utils[FRAME_MSG_NR_CPUS];  /* CPU i's load over the last frame, 0..1024 */
};
PERF_CTRL_ASSERT(sizeof(struct upload_frame_msg) == 72, "upload_frame_msg size");
PERF_CTRL_ASSERT(PERF_CTRL_OFFSETOF(struct upload_frame_msg, dqb_dur) == 0, "upload_frame_msg.dqb_dur");
PERF_CTRL_ASSERT(PERF_CTRL_OFFSETOF(struct upload_frame_msg, utils) == 8, "upload_frame_msg.utils");

/* Buffer-queue state codes of update_game_dequeue_time(). */
enum {
	DQB_START = 256,
	DQB_END = 257,
	QB_START = 512,
	QB_END = 513,
	QB_STATE_MAX = 514
};

/* ---- SELECT_PIPELINE_CPU (41), PIPELINE_TASK_BOOST (42) ----------------- */
#define PIPELINE_MAX_TASKS 8

struct pipeline_task_info {
	__s32 pid;        /* 0: empty row */
	__s32 cluster_id; /* 1: keep the current CPU; last cluster: CPU 7 */
};
struct pipeline_info {
	__s32 heavy_nr;     /* leading rows compared by the change test */
	__s32 uclamp_value; /* boost, percent of full capacity */
	struct pipeline_task_info pipeline_tasks_info[PIPELINE_MAX_TASKS];
};
PERF_CTRL_ASSERT(sizeof(struct pipeline_task_info) == 8, "pipeline_task_info size");
PERF_CTRL_ASSERT(PERF_CTRL_OFFSETOF(struct pipeline_task_info, pid) == 0, "pipeline_task_info.pid");
PERF_CTRL_ASSERT(PERF_CTRL_OFFSETOF(struct pipeline_task_info, cluster_id) == 4, "pipeline_task_info.cluster_id");
PERF_CTRL_ASSERT(sizeof(struct pipeline_info) == 72, "pipeline_info size");
PERF_CTRL_ASSERT(PERF_CTRL_OFFSETOF(struct pipeline_info, heavy_nr) == 0, "pipeline_info.heavy_nr");
PERF_CTRL_ASSERT(PERF_CTRL_OFFSETOF(struct pipeline_info, uclamp_value) == 4, "pipeline_info.uclamp_value");
PERF_CTRL_ASSERT(PERF_CTRL_OFFSETOF(struct pipeline_info, pipeline_tasks_info) == 8, "pipeline_info.pipeline_tasks_info");

/* ---- GET_GPU_DATA (43) ------------------------------------------------- */
struct gpu_info {
	__s32 cur_level; /* latest raw_level / 1000000 */
	__u32 __pad0;   /* always 0 */
	__s64 total_b;   /* sum of delta_b since the last successful read */
	__s64 total_a;   /* sum of delta_a since the last successful read */
};
PERF_CTRL_ASSERT(sizeof(struct gpu_info) == 24, "gpu_info size");
PERF_CTRL_ASSERT(PERF_CTRL_OFFSETOF(struct gpu_info, cur_level) == 0, "gpu_info.cur_level");
PERF_CTRL_ASSERT(PERF_CTRL_OFFSETOF(struct gpu_info, __pad0) == 4, "gpu_info.__pad0");
PERF_CTRL_ASSERT(PERF_CTRL_OFFSETOF(struct gpu_info, total_b) == 8, "gpu_info.total_b");
PERF_CTRL_ASSERT(PERF_CTRL_OFFSETOF(struct gpu_info, total_a) == 16, "gpu_info.total_a");

/* ---- request words ----------------------------------------------------- */
#define PERF_CTRL_GET_SCHED_STAT PERF_CTRL_IOWR(GET_SCHED_STAT, struct sched_stat)
#define PERF_CTRL_INIT_RENDER_PID PERF_CTRL_IOW(INIT_RENDER_PID, struct render_init_paras)
#define PERF_CTRL_GET_RENDER_RT PERF_CTRL_IOWR(GET_RENDER_RT, struct render_rt)
#define PERF_CTRL_STOP_RENDER_RT PERF_CTRL_IOW(STOP_RENDER_RT, struct render_stop)
#define PERF_CTRL_GET_RENDER_HT PERF_CTRL_IOWR(GET_RENDER_HT, struct render_ht)
#define PERF_CTRL_DESTROY_RENDER_RT PERF_CTRL_IOW(DESTROY_RENDER_RT, __s32)
#define PERF_CTRL_SET_VIP_PRIO PERF_CTRL_IOW(SET_VIP_PRIO, struct sched_task_config)
#define PERF_CTRL_GET_TASK_YIELD_TIME PERF_CTRL_IOWR(GET_TASK_YIELD_TIME, struct sched_task_config)
#define PERF_CTRL_GET_TID_BY_NAME PERF_CTRL_IOWR(GET_TID_BY_NAME, struct task_info)
#define PERF_CTRL_GET_FRAME_INFO PERF_CTRL_IOR(GET_FRAME_INFO, struct upload_frame_msg)
#define PERF_CTRL_SELECT_PIPELINE_CPU PERF_CTRL_IOWR(SELECT_PIPELINE_CPU, struct pipeline_info)
#define PERF_CTRL_PIPELINE_TASK_BOOST PERF_CTRL_IOWR(PIPELINE_TASK_BOOST, struct pipeline_info)
#define PERF_CTRL_GET_GPU_DATA PERF_CTRL_IOR(GET_GPU_DATA, struct gpu_info)

#endif /* TAVRIK_PERF_CTRL_H */
