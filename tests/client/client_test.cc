// SPDX-License-Identifier: GPL-2.0
//
// The client library: what it puts into each record and how it reads the
// answer (against a scripted transport), the fd transport's errors, and
// the host transport end to end against the module.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "host/host.h"
#include "host/testing.h"
#include "tavrik/client.h"
#include "tavrik/host_transport.h"

namespace tavrik {
namespace {

// Answers each command with a scripted function of the record.
class ScriptedTransport final : public Transport {
public:
	// Its return value becomes the command's result. While it is empty, each command returns 0 and
	// the record stays as the client built it.
	std::function<long(unsigned int, void *, size_t)> answer;
	std::vector<unsigned int> requests;
	std::vector<std::vector<unsigned char>> sent;
	long command(unsigned int request, void *rec, size_t n) override
	{
		requests.push_back(request);
		auto *p = static_cast<unsigned char *>(rec);
		// The copy is taken before answer runs, so sent keeps the bytes the client built even when
		// the answer overwrites the record. sent[i] belongs to requests[i].
		sent.emplace_back(p, p + n);
		return answer ? answer(request, rec, n) : 0;
	}
};

TEST(Client, RequestWordsAndRecordSizes)
{
	ScriptedTransport t;
	Client c(t);
	(void)c.get_sched_stat(1);
	(void)c.get_task_yield_time(1);
	(void)c.set_vip_prio(1, 2);
	(void)c.get_tid_by_name(1, "x");
	(void)c.init_render_pid(1);
	(void)c.get_render_rt(1);
	(void)c.stop_render_rt(1, true);
	(void)c.get_render_ht(1);
	(void)c.destroy_render_rt(1);
	(void)c.get_frame_info();
	(void)c.select_pipeline_cpu({});
	(void)c.pipeline_task_boost({});
	(void)c.get_gpu_data();
	// Rows are matched to the calls above by position, so a call added there needs its row at the
	// same place here.
	const struct {
		unsigned int nr;
		size_t size;
	} want[] = {{GET_SCHED_STAT, 48}, {GET_TASK_YIELD_TIME, 8}, {SET_VIP_PRIO, 8}, {GET_TID_BY_NAME, 848},
		    {INIT_RENDER_PID, 8}, {GET_RENDER_RT, 512}, {STOP_RENDER_RT, 8}, {GET_RENDER_HT, 512},
		    {DESTROY_RENDER_RT, 4}, {GET_FRAME_INFO, 72}, {SELECT_PIPELINE_CPU, 72}, {PIPELINE_TASK_BOOST, 72},
		    {GET_GPU_DATA, 24}};
	// The loop indexes requests and sent by the length of want, so a differing count has to end
	// the test first.
	ASSERT_EQ(t.requests.size(), std::size(want));
	for (size_t i = 0; i < std::size(want); i++) {
		SCOPED_TRACE(want[i].nr);
		EXPECT_EQ(PERF_CTRL_IOC_NR(t.requests[i]), want[i].nr);
		EXPECT_EQ(PERF_CTRL_IOC_TYPE(t.requests[i]), static_cast<unsigned>(PERF_CTRL_MAGIC));
		EXPECT_EQ(t.sent[i].size(), want[i].size);
		// The size field is the 14 bits from bit 16 up. The mask drops the two bits above it, and
		// the largest record here, 848 bytes, fits well below the limit of 16383.
		EXPECT_EQ((t.requests[i] >> 16) & 0x3fff, want[i].size) << "size field of the request word";
	}
}

TEST(Client, ErrorsAreTheNegativeErrnoAnswered)
{
	ScriptedTransport t;
	// The record is left alone, so the errors below can only come from the return value.
	t.answer = [](unsigned int, void *, size_t) { return -ENODEV; };
	Client c(t);
	EXPECT_EQ(c.get_render_rt(5).error(), -ENODEV);
	EXPECT_EQ(c.get_render_ht(5).error(), -ENODEV);
	EXPECT_EQ(c.init_render_pid(5), -ENODEV);
	EXPECT_EQ(c.get_frame_info().error(), -ENODEV);
	// Requests that do not fit their record are refused before sending.
	size_t before = t.requests.size();
	EXPECT_EQ(c.get_tid_by_name(-1, std::string(64, 'a')).error(), -ENAMETOOLONG);
	PipelineRequest big;
	// The 72-byte record has no room for a ninth task.
	big.tasks.resize(9);
	EXPECT_EQ(c.select_pipeline_cpu(big), -E2BIG);
	// An unchanged count shows that both refusals came from the client. Had they been sent, the
	// script would have answered -ENODEV.
	EXPECT_EQ(t.requests.size(), before);
}

TEST(Client, RenderRtSlotsAndThePausedAnswer)
{
	ScriptedTransport t;
	Client c(t);
	t.answer = [](unsigned int, void *rec, size_t) {
		auto *r = static_cast<render_rt *>(rec);
		EXPECT_EQ(r->render_pid, 7);
		r->related_thread_nr = 2;
		// ThreadLoad keeps the first, third and fourth values of a row, so {7, 0, 300, 2, 0} is
		// read back as {7, 300, 2}.
		r->utils[0] = {7, 0, 300, 2, 0};
		r->utils[5] = {9, 0, 12, 1, 0}; // a depth-2 slot, slots 1-4 empty
		// Slots 1 to 20 except 5 get pid 0 and keep whatever else the client sent. A zero pid
		// alone must therefore make the client report the whole slot as empty.
		for (int i = 1; i < 21; i++)
			if (i != 5)
				r->utils[i].pid = 0; // empty rows: only pid is written
		return 0L;
	};
	auto rt = c.get_render_rt(7);
	ASSERT_TRUE(rt.ok());
	EXPECT_FALSE(rt->paused);
	EXPECT_EQ(rt->related_thread_nr, 2);
	EXPECT_EQ(rt->slots[0], (ThreadLoad{7, 300, 2}));
	EXPECT_EQ(rt->slots[5], (ThreadLoad{9, 12, 1}));
	EXPECT_EQ(rt->slots[1], ThreadLoad{}) << "empty slots read as zero, not as the bytes sent";
	// A paused table answers 0 and writes nothing.
	t.answer = [](unsigned int, void *, size_t) { return 0L; };
	// The command returns 0 for a live table too, so the client can tell a paused one only by what
	// is in the record.
	rt = c.get_render_rt(7);
	ASSERT_TRUE(rt.ok());
	EXPECT_TRUE(rt->paused);
	EXPECT_EQ(rt->related_thread_nr, 0);
}

TEST(Client, RecordsCarryTheInputs)
{
	ScriptedTransport t;
	Client c(t);
	(void)c.init_render_pid(33, true);
	(void)c.stop_render_rt(33, true);
	(void)c.get_tid_by_name(-1, "Render");
	// Two tasks are given as pid and cluster pairs, after the heavy count 2 and the clamp value
	// 50.
	PipelineRequest p{2, 50, {{11, 1}, {12, 2}}};
	(void)c.pipeline_task_boost(p);
	render_init_paras init;
	// The records are byte vectors in call order. Copying them out avoids reading a struct through
	// a pointer of another type.
	std::memcpy(&init, t.sent[0].data(), sizeof(init));
	EXPECT_EQ(init.render_pid, 33);
	EXPECT_TRUE(init.force_init);
	render_stop stop;
	std::memcpy(&stop, t.sent[1].data(), sizeof(stop));
	EXPECT_EQ(stop.stop, 1);
	task_info ti;
	std::memcpy(&ti, t.sent[2].data(), sizeof(ti));
	EXPECT_EQ(ti.in.pid, -1);
	EXPECT_STREQ(ti.in.name, "Render");
	pipeline_info pi;
	std::memcpy(&pi, t.sent[3].data(), sizeof(pi));
	EXPECT_EQ(pi.heavy_nr, 2);
	EXPECT_EQ(pi.uclamp_value, 50);
	EXPECT_EQ(pi.pipeline_tasks_info[1].pid, 12);
	EXPECT_EQ(pi.pipeline_tasks_info[1].cluster_id, 2);
	// The first row past the two given tasks goes out with pid 0.
	EXPECT_EQ(pi.pipeline_tasks_info[2].pid, 0);
}

TEST(FdTransport, ReportsTheKernelsErrno)
{
	auto missing = FdTransport::open("/nonexistent/qv_perf_ctrl");
	// A failed open is reported in the result as a negated errno, with no transport to use.
	EXPECT_EQ(missing.error(), -ENOENT);
	// Not the control device: the kernel refuses the ioctl itself.
	int fd = ::open("/dev/null", O_RDWR);
	ASSERT_GE(fd, 0);
	// Built directly on a descriptor that did open, so the errors below come from the ioctl and
	// not from opening.
	FdTransport t(fd);
	Client c(t);
	EXPECT_EQ(c.init_render_pid(1), -ENOTTY);
	// A command that returns a value carries the same errno as one that returns a plain int.
	EXPECT_EQ(c.get_gpu_data().error(), -ENOTTY);
	::close(fd);
}

TEST(HostTransport, DrivesTheModuleAsADaemonProcess)
{
	// The module has to be loaded before the transport can open its device.
	ASSERT_EQ(host::testing::ensure_module_loaded(), 0);
	task_struct *game = host::create_process(0, "game");
	task_struct *render = host::create_thread(game, 0, "render");
	task_struct *worker = host::create_thread(game, 0, "worker");
	task_struct *daemon = host::create_process(0, "perfd");
	auto opened = HostTransport::open(daemon);
	ASSERT_TRUE(opened.ok()) << opened.error();
	std::unique_ptr<HostTransport> t = opened.take();
	Client c(*t);
	pid_t rpid = plat_task_pid(render);

	EXPECT_EQ(c.get_render_rt(rpid).error(), -ENOENT) << "nothing tracked yet";
	ASSERT_EQ(c.init_render_pid(rpid), 0);
	EXPECT_EQ(c.init_render_pid(rpid), -EBUSY);
	// The second argument forces initialisation of a thread that is already tracked, which the
	// call above refused with -EBUSY.
	ASSERT_EQ(c.init_render_pid(rpid, true), 0);
	// This wake is what relates worker to render. Without it the table below would not count two
	// threads or show worker in slot 1.
	host::wake_up(worker, render);
	host::clock_advance(10'000'000);
	// 5 ms of busy time in the 10 ms that have passed is one half, and half of the 1024 scale is
	// the 512 expected below.
	host::walt_set_task_sum(render, 5'000'000);
	auto rt = c.get_render_rt(rpid);
	ASSERT_TRUE(rt.ok()) << rt.error();
	EXPECT_EQ(rt->related_thread_nr, 2);
	EXPECT_EQ(rt->slots[0], (ThreadLoad{rpid, 512, 1}));
	EXPECT_EQ(rt->slots[1].pid, plat_task_pid(worker));
	auto ht = c.get_render_ht(rpid);
	ASSERT_TRUE(ht.ok());
	ASSERT_EQ(ht->size(), 1u);
	EXPECT_EQ((*ht)[0].util, 512u);
	// An untracked pid gives -ENODEV here, whereas get_render_rt answers -ENOENT.
	EXPECT_EQ(c.get_render_ht(rpid + 100).error(), -ENODEV);

	// Stopping keeps the thread tracked: the next read succeeds and says paused. Only the destroy
	// call brings back -ENOENT.
	ASSERT_EQ(c.stop_render_rt(rpid, true), 0);
	rt = c.get_render_rt(rpid);
	ASSERT_TRUE(rt.ok());
	EXPECT_TRUE(rt->paused);
	EXPECT_EQ(c.destroy_render_rt(rpid), 0);
	EXPECT_EQ(c.get_render_rt(rpid).error(), -ENOENT);

	auto yt = c.get_task_yield_time(plat_task_pid(worker));
	EXPECT_TRUE(yt.ok()) << yt.error();
	EXPECT_EQ(c.get_task_yield_time(99999).error(), -ESRCH);
	auto fi = c.get_frame_info();
	ASSERT_TRUE(fi.ok());
	EXPECT_EQ(fi->cpu_util.size(), 8u);
}

} // namespace
} // namespace tavrik
