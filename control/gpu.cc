// SPDX-License-Identifier: GPL-2.0
//
// GPU load accounting: another module reports through get_gpu_load; the
// daemon reads, and thereby restarts, the two sums with GET_GPU_DATA.
//
// Reports come from any context on any CPU, so the record is guarded by a
// raw spinlock taken with interrupts saved.  A read takes its snapshot and
// resets the sums in one critical section, copies out after unlocking, and
// adds the snapshot back when the copy-out fails: no report is lost or
// counted twice, whatever lands in between.
#include "control/gpu.h"

#include "control/commands.h"
#include "tavrik/perf_ctrl.h"

namespace {

constexpr s32 GPU_LEVEL_DIVISOR = 1000000;

constinit const plat_lock_class gpu_data_lock_class = { "gpu_data_lock", 40 };
constinit plat_raw_spinlock gpu_data_lock = PLAT_RAW_SPINLOCK_INIT(&gpu_data_lock_class);

// The latest level and the sums since the last successful read; the record
// of the wire, so that a snapshot is the reply as it stands (its padding
// is never written and stays 0).
constinit struct gpu_info gpu_data TA_GUARDED(gpu_data_lock) = {};

// The sums wrap modulo 2^64; added as unsigned, which is defined to wrap.
s64 wrapping_add(s64 a, s64 b)
{
	return (s64)((u64)a + (u64)b);
}

void add_sumsLocked(s64 total_a, s64 total_b) TA_REQ(gpu_data_lock)
{
	gpu_data.total_a = wrapping_add(gpu_data.total_a, total_a);
	gpu_data.total_b = wrapping_add(gpu_data.total_b, total_b);
}

// Returns the record as it stands and restarts the sums; the level stays.
struct gpu_info take_snapshotLocked() TA_REQ(gpu_data_lock)
{
	const struct gpu_info snapshot = gpu_data;
	gpu_data.total_a = 0;
	gpu_data.total_b = 0;
	return snapshot;
}

} // namespace

void gpu_init_lock(void)
{
	plat_raw_spin_lock_init(&gpu_data_lock, &gpu_data_lock_class);
}

void get_gpu_load(s64 delta_a, s64 delta_b, s32 raw_level)
{
	plat::RawSpinLockIrqSave lock(gpu_data_lock);
	gpu_data.cur_level = raw_level / GPU_LEVEL_DIVISOR;
	add_sumsLocked(delta_a, delta_b);
}
PLAT_EXPORT_SYMBOL_GPL(get_gpu_load);

int get_gpu_data(unsigned long arg)
{
	if (!arg)
		return -EINVAL;

	struct gpu_info snapshot;
	{
		plat::RawSpinLockIrqSave lock(gpu_data_lock);
		snapshot = take_snapshotLocked();
	}

	if (plat_copy_to_user(arg, &snapshot, sizeof(snapshot))) {
		// Put the sums back (not the level: a newer report's level wins),
		// so that the next successful read returns them.
		plat::RawSpinLockIrqSave lock(gpu_data_lock);
		add_sumsLocked(snapshot.total_a, snapshot.total_b);
		return -EFAULT;
	}
	return 0;
}
