// SPDX-License-Identifier: GPL-2.0
//
// SELECT_PIPELINE_CPU: CPUs of their own for the threads of a game's
// pipeline.
//
// The module does not move threads.  It writes the chosen CPU into the
// thread's WALT record (pipeline_cpu) and sets PIPELINE_PLACED in its
// placement flags; sched-walt reads both, on any CPU and without our lock,
// and places the thread.  So every write is a single store of a final value:
// pipeline_cpu is -1 or the CPU chosen, never an intermediate or an
// out-of-range search result, and the flags byte changes in bit 3 only.
//
// A selection that runs: releases the threads of the last list that the new
// one drops, rebuilds the free set from sched-walt's pipeline CPUs less the
// offline and halted ones, lets rows of cluster 1 keep a CPU that is still
// free, pins rows of the last cluster to CPU 7, and hands the lowest free
// CPUs to the rows still without one, in row order.  A request whose heavy
// rows match the last accepted list is answered without any of that.
#include "control/pipeline.h"

#include "control/commands.h"
#include "control/task_ctl.h"

namespace {

constexpr struct plat_lock_class pipeline_lock_class = { "pipeline_lock", 2 };

} // namespace

constinit struct plat_mutex g_pipeline_lock = PLAT_MUTEX_INIT(&pipeline_lock_class);
constinit struct pipeline_info last_pipeline_info = {};
constinit struct plat_cpumask available_pipeline_mcpus = {};

namespace {

constexpr s32 kNoPipelineCpu = -1;

void set_pipeline_cpu(struct walt_task_struct *wts, s32 cpu)
{
	WRITE_ONCE(wts->pipeline_cpu, cpu);
}

// Changes bit 3 of the flags and nothing else: the other bits belong to
// sched-walt.  The byte is stored only when the bit really changes, and then
// in one store.
void assign_pipeline_placed(struct walt_task_struct *wts, bool placed)
{
	const u8 old = READ_ONCE(wts->placement_flags);
	const u8 val = placed ? (u8)(old | PIPELINE_PLACED) : (u8)(old & ~PIPELINE_PLACED);
	if (val != old)
		WRITE_ONCE(wts->placement_flags, val);
}

// The change test: does a heavy row of `req` (one of its first heavy_nr rows,
// at most 8, that names a thread) differ from the same row of `last`?  Rows
// past heavy_nr, empty rows, heavy_nr and uclamp_value are not compared.
bool heavy_rows_changed(const struct pipeline_info &last, const struct pipeline_info &req)
{
	const int heavy = req.heavy_nr < (int)PIPELINE_MAX_TASKS ? req.heavy_nr : (int)PIPELINE_MAX_TASKS;
	for (int i = 0; i < heavy; i++) {
		const struct pipeline_task_info &row = req.pipeline_tasks_info[i];
		const struct pipeline_task_info &old = last.pipeline_tasks_info[i];
		if (row.pid && (row.pid != old.pid || row.cluster_id != old.cluster_id))
			return true;
	}
	return false;
}

// A row of the last cluster is pinned to CPU 7.  On a system without a CPU 7
// that would put an out-of-range CPU into sched-walt's record, so there the
// row is served by the assignment pass like any other.  (64-bit compare:
// cluster_id comes from user space.)
bool pinned_to_last_cluster(s32 cluster_id)
{
	return (s64)cluster_id == (s64)plat_walt_num_sched_clusters() - 1 &&
	       plat_nr_cpu_ids() > PIPELINE_PIN_CPU;
}

bool in_free_setLocked(s32 cpu) TA_REQ(g_pipeline_lock)
{
	return cpu >= 0 && (unsigned int)cpu < plat_nr_cpu_ids() &&
	       plat_test_bit((unsigned int)cpu, available_pipeline_mcpus.bits);
}

// Threads of the last list that the new list names nowhere lose their CPU.
void release_droppedLocked(const struct pipeline_info &req) TA_REQ(g_pipeline_lock)
{
	for (const struct pipeline_task_info &old : last_pipeline_info.pipeline_tasks_info) {
		if (!old.pid || pipeline_info_lists(&req, old.pid))
			continue;
		plat::TaskRef task = plat::TaskRef::adopt(get_task_by_tid(old.pid));
		if (!task)
			continue;
		struct walt_task_struct *wts = plat_walt_task(task.get());
		set_pipeline_cpu(wts, kNoPipelineCpu);
		assign_pipeline_placed(wts, false);
	}
}

void build_free_setLocked() TA_REQ(g_pipeline_lock)
{
	const unsigned int nbits = plat_nr_cpu_ids();
	plat_bitmap_and(available_pipeline_mcpus.bits, plat_walt_cpus_for_pipeline(),
			plat_cpu_online_bits(), nbits);
	plat_bitmap_andnot(available_pipeline_mcpus.bits, available_pipeline_mcpus.bits,
			   plat_cpu_halt_bits(), nbits);
}

// Keep pass: a row of cluster 1 keeps a CPU that is still free, and takes it
// out of the free set; every other CPU held is given up (the flag is settled
// by the assignment pass).  Then a row of the last cluster is pinned to CPU 7,
// which is neither required to be free nor taken out of the free set.
void keep_or_pinLocked(const struct pipeline_info &req) TA_REQ(g_pipeline_lock)
{
	for (const struct pipeline_task_info &row : req.pipeline_tasks_info) {
		if (!row.pid)
			continue;
		plat::TaskRef task = plat::TaskRef::adopt(get_task_by_tid(row.pid));
		if (!task)
			continue;
		struct walt_task_struct *wts = plat_walt_task(task.get());
		const s32 cpu = READ_ONCE(wts->pipeline_cpu);
		if (cpu != kNoPipelineCpu) {
			if (row.cluster_id == 1 && in_free_setLocked(cpu))
				plat_clear_bit((unsigned int)cpu, available_pipeline_mcpus.bits);
			else
				set_pipeline_cpu(wts, kNoPipelineCpu);
		}
		if (pinned_to_last_cluster(row.cluster_id)) {
			set_pipeline_cpu(wts, PIPELINE_PIN_CPU);
			assign_pipeline_placed(wts, true);
		}
	}
}

// Assignment pass: rows still without a CPU take the lowest free one, in row
// order; once the free set is empty the rest go without.
void assign_free_cpusLocked(const struct pipeline_info &req) TA_REQ(g_pipeline_lock)
{
	const unsigned int nbits = plat_nr_cpu_ids();
	for (const struct pipeline_task_info &row : req.pipeline_tasks_info) {
		if (!row.pid)
			continue;
		plat::TaskRef task = plat::TaskRef::adopt(get_task_by_tid(row.pid));
		if (!task)
			continue;
		struct walt_task_struct *wts = plat_walt_task(task.get());
		if (READ_ONCE(wts->pipeline_cpu) != kNoPipelineCpu)
			continue;
		const unsigned long cpu = plat_find_first_bit(available_pipeline_mcpus.bits, nbits);
		if (cpu < nbits) {
			set_pipeline_cpu(wts, (s32)cpu);
			assign_pipeline_placed(wts, true);
			plat_clear_bit((unsigned int)cpu, available_pipeline_mcpus.bits);
		} else {
			assign_pipeline_placed(wts, false);
		}
	}
}

// A failed copy-out after this leaves the selection in force: it is not
// undone.
struct SelectPipelineCpu {
	static plat_mutex &lock() TA_RET_CAP(g_pipeline_lock) { return g_pipeline_lock; }
	static void runLocked(const struct pipeline_info &req) TA_REQ(g_pipeline_lock)
	{
		if (!heavy_rows_changed(last_pipeline_info, req))
			return;
		release_droppedLocked(req);
		build_free_setLocked();
		keep_or_pinLocked(req);
		assign_free_cpusLocked(req);
		__builtin_memcpy(&last_pipeline_info, &req, sizeof(req));
	}
	static void dropLocked(const struct pipeline_info &req) TA_REQ(g_pipeline_lock) { release_droppedLocked(req); }
	static struct pipeline_info &lastLocked() TA_REQ(g_pipeline_lock) { return last_pipeline_info; }
};

} // namespace

int select_pipeline_cpu(unsigned long arg)
{
	return pipeline_command<SelectPipelineCpu>(arg);
}

void release_pipeline_cpus(void)
{
	pipeline_forget<SelectPipelineCpu>();
}
