// SPDX-License-Identifier: GPL-2.0
//
// Per-task controls: the counted task lookup, the marks that
// set_task_min_util keeps around the kernel call, and SET_VIP_PRIO.
#include <string>

#include "control/task_ctl.h"
#include "pipeline_world.h"

namespace pipeline_test {
namespace {

class TaskCtl : public PipelineWorld {};

// The lookup's reference keeps the task alive after it has exited and a
// grace period has passed; dropping it frees the task.
TEST_F(TaskCtl, LookupHoldsAReferenceUntilDropped)
{
	task_struct *t;
	{
		host::Current as(daemon().task());
		EXPECT_EQ(get_task_by_tid(kMissingPid), nullptr);
		t = get_task_by_tid(pid_of(3));
	}
	ASSERT_EQ(t, thread(3));
	const size_t live = host::live_task_count();
	host::exit_task(t);
	host::rcu_barrier();
	EXPECT_EQ(host::live_task_count(), live);
	EXPECT_EQ(plat_task_pid(t), pid_of(3));

	plat_put_task_struct(t);
	host::rcu_barrier();
	EXPECT_EQ(host::live_task_count(), live - 1);
	host::Current as(daemon().task());
	EXPECT_EQ(get_task_by_tid(pid_of(3)), nullptr);
}

// The key-task mark is set for a boost and cleared after a removal or a
// refusal.  The user_defined mark is given before the call (set for a boost,
// cleared for a removal) and a refusal leaves it so, with the scheduler's
// bits of the clamp word untouched; an accepted call ends with the kernel's
// own mark, which it sets for every clamp it is given.
TEST_F(TaskCtl, MinUtilMarksAroundTheKernelCall)
{
	const struct {
		const char *name;
		unsigned int min_util;
		int fail;            // 0: the kernel accepts
		uint64_t key_before; // is_fas_key_task beforehand
		uint64_t key_after;
		bool user_defined;
	} cases[] = {
		{ "boost accepted", 512, 0, 0, 1, true },
		{ "removal accepted", 0, 0, 1, 0, true },
		{ "boost refused", 700, -EBUSY, 1, 0, true },
		{ "removal refused", 0, -EINVAL, 1, 0, false },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		task_struct *t = thread(0);
		host::set_uclamp_req(t, PLAT_UCLAMP_MIN, 300, !c.user_defined);
		host::scheduler_update_uclamp_bits(t, PLAT_UCLAMP_MIN, 300, true, 3);
		walt(0)->is_fas_key_task = c.key_before;
		if (c.fail)
			host::fail_next_setattr(c.fail);
		host::clear_setattr_calls();

		host::Current as(daemon().task());
		EXPECT_EQ(set_task_min_util(t, c.min_util), c.fail);
		EXPECT_EQ(walt(0)->is_fas_key_task, c.key_after);
		const host::UclampReq req = host::uclamp_req(t, PLAT_UCLAMP_MIN);
		EXPECT_EQ(req.user_defined, c.user_defined);
		EXPECT_EQ(req.value, c.fail ? 300u : c.min_util);
		if (c.fail) {
			EXPECT_TRUE(req.active);
			EXPECT_EQ(req.bucket_id, 3u);
		}
		ASSERT_EQ(host::setattr_calls().size(), 1u);
		EXPECT_EQ(host::setattr_calls()[0].attr.sched_util_min, c.min_util);
		EXPECT_EQ(host::setattr_calls()[0].attr.sched_util_max, 1024u);
	}
}

// SET_VIP_PRIO answers 0 for an existing thread and leaves its scheduling
// exactly as it was, whatever the priority.
TEST_F(TaskCtl, VipPrioChangesNothing)
{
	task_struct *t = thread(0);
	host::set_policy(t, PLAT_SCHED_FIFO, 50);
	host::set_uclamp_req(t, PLAT_UCLAMP_MIN, 200, true);
	host::set_uclamp_req(t, PLAT_UCLAMP_MAX, 800, false);
	walt(0)->is_fas_key_task = 1;
	const uint32_t min_word = host::uclamp_req_word(t, PLAT_UCLAMP_MIN);
	const uint32_t max_word = host::uclamp_req_word(t, PLAT_UCLAMP_MAX);
	uint64_t vendor[PLAT_VENDOR_DATA_WORDS];
	std::memcpy(vendor, plat_task_vendor_data(t), sizeof(vendor));

	for (uint32_t value : { 0u, 1u, 99u, 0x80000000u, 0xffffffffu }) {
		SCOPED_TRACE("value " + std::to_string(value));
		sched_task_config cfg = { pid_of(0), value };
		EXPECT_EQ(daemon().call(SET_VIP_PRIO, cfg), 0);
		EXPECT_EQ(plat_task_policy(t), PLAT_SCHED_FIFO);
		EXPECT_EQ(plat_task_rt_priority(t), 50u);
		EXPECT_EQ(host::uclamp_req_word(t, PLAT_UCLAMP_MIN), min_word);
		EXPECT_EQ(host::uclamp_req_word(t, PLAT_UCLAMP_MAX), max_word);
		EXPECT_EQ(std::memcmp(vendor, plat_task_vendor_data(t), sizeof(vendor)), 0);
	}
	EXPECT_TRUE(host::setattr_calls().empty());
	EXPECT_TRUE(host::log_lines().empty());
}

TEST_F(TaskCtl, VipPrioRefusals)
{
	const struct {
		const char *name;
		pid_t pid;
		size_t mapped;
		long want;
	} cases[] = {
		{ "no such thread", kMissingPid, 8, -ESRCH },
		{ "nothing readable", pid_of(0), 0, -EFAULT },
		{ "pid readable, value not", pid_of(0), 4, -EFAULT },
		{ "one byte short", pid_of(0), 7, -EFAULT },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const sched_task_config cfg = { c.pid, 3 };
		const unsigned long addr = daemon().place_partial(&cfg, sizeof(cfg), c.mapped);
		EXPECT_EQ(daemon().ioctl(PERF_CTRL_SET_VIP_PRIO, addr), c.want);
	}
	{
		host::Current as(daemon().task());
		EXPECT_EQ(perf_ctrl_set_vip_prio(0), -EINVAL);
	}
	EXPECT_TRUE(host::log_lines().empty());
}

// The thread is named by its id in the caller's pid namespace.
TEST_F(TaskCtl, VipPrioLooksUpInTheCallersNamespace)
{
	host::pid_namespace *ns = host::create_pid_ns();
	host::set_task_pid_ns(daemon().task(), ns, 1);
	host::set_task_pid_ns(thread(2), ns, 5);
	sched_task_config by_ns_id = { 5, 0 };
	EXPECT_EQ(daemon().call(SET_VIP_PRIO, by_ns_id), 0);
	sched_task_config by_kernel_id = { pid_of(2), 0 };
	EXPECT_EQ(daemon().call(SET_VIP_PRIO, by_kernel_id), -ESRCH);
}

} // namespace
} // namespace pipeline_test
