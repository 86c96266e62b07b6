// SPDX-License-Identifier: GPL-2.0
//
// User-copy fault sweeps: every command, with its record cut short at every
// length k from 0 to its size (the first k bytes mapped, a hole after them),
// and, for the commands that write their record back, with the whole record
// readable but only its first k bytes writable.  After each attempt the
// result, the log, the caller's bytes and the module's state must be what
// the command's failure rules say: unchanged where they say unchanged, as
// after a success where they say the work has taken effect.
//
// Every attempt starts from the same prepared state (a case's `prepare` is
// deterministic), so the state after it can be compared with the state
// right after `prepare` and with the state after a successful call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "hardening_world.h"

namespace hardening {
namespace {

using Bytes = std::vector<uint8_t>;

struct Ctx {
	Game game;
	host::testing::Daemon *daemon;
	void (*gpu_load)(int64_t, int64_t, int32_t);
};

struct SweepCase {
	const char *name;
	unsigned cmd;
	std::function<Bytes(Ctx &)> record;
	// Brings the world into the state every attempt starts from; ends with
	// a clean log.  Must be repeatable.
	std::function<void(Ctx &)> prepare;
	// The state the command may change (may itself change state: it is
	// only ever called right before the next prepare).
	std::function<std::string(Ctx &)> observe;
	bool copies_in;
	int in_result;
	std::vector<std::string> in_log;
	bool copies_out;
	int out_result;
	std::vector<std::string> out_log;
	bool out_takes_effect; // a failed write-back leaves the work done
};

template <class T> Bytes bytes_of(const T &v)
{
	Bytes b(sizeof(T));
	std::memcpy(b.data(), &v, sizeof(T));
	return b;
}

// Pushes the clock past every rate-limit interval, so that each attempt's
// rate-limited lines are printed.
void fresh_ratelimits() { host::clock_advance(6000000000ull); }

// Tracking of the game with a frame's worth of wake-ups and load recorded.
void prepare_frame(Ctx &c)
{
	fresh_ratelimits();
	render_init_paras init{};
	init.render_pid = c.game.render_pid();
	init.force_init = true;
	ASSERT_EQ(c.daemon->call(INIT_RENDER_PID, init), 0);
	host::wake_up(c.game.workers[0], c.game.render);
	host::wake_up(c.game.workers[1], c.game.render);
	host::wake_up(c.game.workers[2], c.game.workers[0]);
	host::walt_set_task_sum(c.game.render, 8000000);
	for (int i = 0; i < 3; i++)
		host::walt_set_task_sum(c.game.workers[i], 1000000u * (i + 1));
	for (int cpu = 0; cpu < 8; cpu++)
		host::walt_set_cpu_sum(cpu, 2000000u * (cpu + 1));
	host::clock_advance(16000000);
	host::log_clear();
}

std::string observe_tracking(Ctx &c)
{
	upload_frame_msg f{};
	EXPECT_EQ(c.daemon->call(GET_FRAME_INFO, f), 0);
	std::string s = tracking_state() + "frame:";
	for (uint64_t u : f.utils)
		s += " " + std::to_string(u);
	return s + " dqb=" + std::to_string(f.dqb_dur);
}

std::string observe_nothing(Ctx &) { return ""; }

void prepare_quiet(Ctx &) { host::log_clear(); }

pipeline_info pipeline_rows(Ctx &c, std::initializer_list<int> workers, int uclamp)
{
	pipeline_info p{};
	p.heavy_nr = 8;
	p.uclamp_value = uclamp;
	int r = 0;
	for (int w : workers) {
		p.pipeline_tasks_info[r].pid = c.game.worker_pid(w);
		p.pipeline_tasks_info[r].cluster_id = 0;
		r++;
	}
	return p;
}

std::string observe_pipeline(Ctx &c)
{
	std::string s;
	for (task_struct *t : c.game.workers) {
		walt_task_struct *w = host::walt(t);
		s += std::to_string(w->pipeline_cpu) + "/" + std::to_string(w->placement_flags & PIPELINE_PLACED) + " ";
	}
	return s;
}

std::string observe_boost(Ctx &c)
{
	std::string s = "setattr calls " + std::to_string(host::setattr_calls().size()) + ":";
	for (task_struct *t : c.game.workers) {
		host::UclampReq u = host::uclamp_req(t, PLAT_UCLAMP_MIN);
		s += " " + std::to_string(host::walt(t)->is_fas_key_task) + "/" + std::to_string(u.value) + "/" +
		     std::to_string(u.user_defined);
	}
	return s;
}

const std::vector<SweepCase> &cases()
{
	static const std::vector<SweepCase> all = {
		{"GET_SCHED_STAT", PERF_CTRL_GET_SCHED_STAT,
		 [](Ctx &c) { sched_stat s; std::memset(&s, 0x5c, sizeof(s)); s.pid = c.game.worker_pid(0); return bytes_of(s); },
		 prepare_quiet, observe_nothing,
		 true, -EFAULT, {"perf_ctrl: perf_ctrl_get_sched_stat: copy_from_user fail\n"},
		 true, -EFAULT, {"perf_ctrl: perf_ctrl_get_sched_stat: copy_to_user fail\n"}, false},
		{"INIT_RENDER_PID", PERF_CTRL_INIT_RENDER_PID,
		 [](Ctx &c) { render_init_paras p{}; p.render_pid = c.game.worker_pid(1); p.force_init = true; return bytes_of(p); },
		 prepare_frame, observe_tracking,
		 true, -EFAULT, {}, false, 0, {}, false},
		{"GET_RENDER_RT", PERF_CTRL_GET_RENDER_RT,
		 [](Ctx &c) { render_rt r; std::memset(&r, 0xa5, sizeof(r)); r.render_pid = c.game.render_pid(); return bytes_of(r); },
		 prepare_frame, observe_tracking,
		 true, -EFAULT, {"[get_render_rthread 1151] ret=-14\n"},
		 true, -EIO, {"[get_render_rthread 1203] ret=-5\n"}, true},
		{"STOP_RENDER_RT", PERF_CTRL_STOP_RENDER_RT,
		 [](Ctx &c) { render_stop s{c.game.render_pid(), 1}; return bytes_of(s); },
		 prepare_frame, observe_tracking,
		 true, -EFAULT, {"render_rt: related_stop copy_from_user fail.\n", "render_rt: [stop_render_rthread 1425] ret=-14\n"},
		 false, 0, {}, false},
		{"GET_RENDER_HT", PERF_CTRL_GET_RENDER_HT,
		 [](Ctx &c) { render_ht h; std::memset(&h, 0x3c, sizeof(h)); h.render_pid = c.game.render_pid(); return bytes_of(h); },
		 [](Ctx &c) {
			 // Loads sampled by one GET_RENDER_RT, then more wake-ups.
			 prepare_frame(c);
			 render_rt r{};
			 r.render_pid = c.game.render_pid();
			 ASSERT_EQ(c.daemon->call(GET_RENDER_RT, r), 0);
			 host::wake_up(c.game.workers[1], c.game.render);
			 host::log_clear();
		 },
		 observe_tracking,
		 true, -EFAULT, {"render_rt: get_render_hrthread copy_from_user fail.\n", "[get_render_hrthread 901] ret=-14\n"},
		 true, -EFAULT, {"[get_render_hrthread 901] ret=-14\n"}, false},
		{"DESTROY_RENDER_RT", PERF_CTRL_DESTROY_RENDER_RT,
		 [](Ctx &c) { int32_t pid = c.game.render_pid(); return bytes_of(pid); },
		 prepare_frame, observe_tracking,
		 true, -EFAULT, {"render_rt: related_tid copy_from_user fail.\n", "render_rt: [destroy_render_rthread 1389] ret=-14\n"},
		 false, 0, {}, false},
		{"SET_VIP_PRIO", PERF_CTRL_SET_VIP_PRIO,
		 [](Ctx &c) { sched_task_config s{c.game.worker_pid(0), 7}; return bytes_of(s); },
		 prepare_quiet, observe_nothing,
		 true, -EFAULT, {}, false, 0, {}, false},
		{"GET_TASK_YIELD_TIME", PERF_CTRL_GET_TASK_YIELD_TIME,
		 [](Ctx &c) { sched_task_config s{c.game.worker_pid(0), 0xdeadbeef}; return bytes_of(s); },
		 prepare_quiet, observe_nothing,
		 true, -EFAULT, {}, true, -EFAULT, {}, false},
		{"GET_TID_BY_NAME", PERF_CTRL_GET_TID_BY_NAME,
		 [](Ctx &c) {
			 task_info t;
			 std::memset(&t, 0x77, sizeof(t));
			 t.in.pid = c.game.render_pid();
			 std::memset(t.in.name, 0, sizeof(t.in.name));
			 std::strcpy(t.in.name, "Work");
			 return bytes_of(t);
		 },
		 prepare_quiet, observe_nothing,
		 true, -EFAULT, {"perf_ctrl: get_tid_by_name: copy_from_user fail\n"},
		 true, -EFAULT, {"perf_ctrl: get_tid_by_name: copy_to_user fail\n"}, false},
		{"GET_FRAME_INFO", PERF_CTRL_GET_FRAME_INFO,
		 [](Ctx &) { Bytes b(sizeof(upload_frame_msg), 0xe1); return b; },
		 [](Ctx &c) {
			 prepare_frame(c);
			 render_rt r{};
			 r.render_pid = c.game.render_pid();
			 ASSERT_EQ(c.daemon->call(GET_RENDER_RT, r), 0);
			 host::log_clear();
		 },
		 observe_tracking,
		 false, 0, {}, true, -EIO, {"[get_frame_info 531] ret=-5\n"}, false},
		{"SELECT_PIPELINE_CPU", PERF_CTRL_SELECT_PIPELINE_CPU,
		 [](Ctx &c) { return bytes_of(pipeline_rows(c, {0, 1}, 0)); },
		 [](Ctx &c) {
			 // A different list first, so that the swept one is a change.
			 pipeline_info p = pipeline_rows(c, {2}, 0);
			 ASSERT_EQ(c.daemon->call(SELECT_PIPELINE_CPU, p), 0);
			 host::log_clear();
		 },
		 observe_pipeline,
		 true, -EFAULT, {}, true, -EFAULT, {}, true},
		{"PIPELINE_TASK_BOOST", PERF_CTRL_PIPELINE_TASK_BOOST,
		 [](Ctx &c) { return bytes_of(pipeline_rows(c, {0, 1}, 50)); },
		 [](Ctx &c) {
			 // Worker 2 boosted by the previous list: the swept one unboosts it.
			 pipeline_info p = pipeline_rows(c, {2}, 10);
			 ASSERT_EQ(c.daemon->call(PIPELINE_TASK_BOOST, p), 0);
			 host::clear_setattr_calls();
			 host::log_clear();
		 },
		 observe_boost,
		 true, -EFAULT, {}, true, -EFAULT, {}, true},
		{"GET_GPU_DATA", PERF_CTRL_GET_GPU_DATA,
		 [](Ctx &) { Bytes b(sizeof(gpu_info), 0x42); return b; },
		 [](Ctx &c) {
			 gpu_info drain{};
			 ASSERT_EQ(c.daemon->call(GET_GPU_DATA, drain), 0);
			 c.gpu_load(5, 7, 2500000);
			 host::log_clear();
		 },
		 [](Ctx &c) {
			 // What the next successful read returns: nothing may be lost.
			 gpu_info g{};
			 EXPECT_EQ(c.daemon->call(GET_GPU_DATA, g), 0);
			 return std::to_string(g.cur_level) + " " + std::to_string(g.total_a) + " " + std::to_string(g.total_b);
		 },
		 false, 0, {}, true, -EFAULT, {}, false},
	};
	return all;
}

void PrintTo(const SweepCase &c, std::ostream *os) { *os << c.name; }

class CopyFaultSweep : public ::testing::TestWithParam<SweepCase> {
protected:
	void SetUp() override
	{
		ASSERT_EQ(host::testing::ensure_module_loaded(), 0);
		ctx_.game = make_game(20000);
		ctx_.daemon = new host::testing::Daemon(0, "perfd");
		ctx_.gpu_load = (void (*)(int64_t, int64_t, int32_t))host::lookup_symbol("get_gpu_load");
		ASSERT_NE(ctx_.gpu_load, nullptr);
	}
	void TearDown() override { delete ctx_.daemon; }

	task_struct *daemon() { return ctx_.daemon->task(); }

	// The whole record readable, only its first k bytes writable.
	unsigned long place_read_only_tail(const Bytes &rec, size_t k)
	{
		size_t tail = (rec.size() + host::PAGE_SIZE - 1) / host::PAGE_SIZE * host::PAGE_SIZE;
		unsigned long base = host::user_map(daemon(), host::PAGE_SIZE + tail);
		unsigned long addr = base + host::PAGE_SIZE - k;
		EXPECT_TRUE(host::user_write(daemon(), addr, rec.data(), rec.size()));
		host::user_protect(daemon(), base + host::PAGE_SIZE, tail, false);
		return addr;
	}

	Ctx ctx_;
};

TEST_P(CopyFaultSweep, EveryCutOfTheRecord)
{
	const SweepCase &c = GetParam();
	const Bytes rec = c.record(ctx_);
	const size_t n = rec.size();

	// References: the prepared state, and the state and bytes after a
	// success.  One successful round first, so that the prepared state is
	// the one every later attempt starts from (a first boost, say, leaves
	// marks that its unboost does not take back).
	c.prepare(ctx_);
	Bytes warm = rec;
	ASSERT_EQ(ctx_.daemon->call_bytes(PERF_CTRL_IOC_NR(c.cmd), warm.data(), n), 0);
	c.prepare(ctx_);
	const std::string untouched_state = c.observe(ctx_);
	c.prepare(ctx_);
	unsigned long full = ctx_.daemon->place_partial(rec.data(), n, n);
	ASSERT_EQ(ctx_.daemon->ioctl(c.cmd, full), 0);
	Bytes success(n);
	ctx_.daemon->read_back(full, success.data(), n);
	const std::string success_state = c.observe(ctx_);
	if (c.out_takes_effect) {
		ASSERT_NE(success_state, untouched_state) << "the command changes nothing to compare";
	}

	if (c.copies_in) {
		for (size_t k = 0; k < n && !HasFailure(); k++) {
			SCOPED_TRACE("copy-in with " + std::to_string(k) + " of " + std::to_string(n) + " bytes mapped");
			c.prepare(ctx_);
			unsigned long addr = ctx_.daemon->place_partial(rec.data(), n, k);
			EXPECT_EQ(ctx_.daemon->ioctl(c.cmd, addr), c.in_result);
			EXPECT_EQ(log_texts(), c.in_log);
			Bytes back(k);
			ctx_.daemon->read_back(addr, back.data(), k);
			EXPECT_TRUE(std::equal(back.begin(), back.end(), rec.begin())) << "the caller's bytes changed";
			expect_sound("the failed copy-in");
			EXPECT_EQ(c.observe(ctx_), untouched_state);
		}
	}
	if (c.copies_out) {
		for (size_t k = 0; k < n && !HasFailure(); k++) {
			SCOPED_TRACE("copy-out with " + std::to_string(k) + " of " + std::to_string(n) + " bytes writable");
			c.prepare(ctx_);
			unsigned long addr = place_read_only_tail(rec, k);
			EXPECT_EQ(ctx_.daemon->ioctl(c.cmd, addr), c.out_result);
			EXPECT_EQ(log_texts(), c.out_log);
			Bytes back(n);
			ctx_.daemon->read_back(addr, back.data(), n);
			// Written as far as the copy got, the rest as the caller left it.
			EXPECT_TRUE(std::equal(back.begin(), back.begin() + (long)k, success.begin()));
			EXPECT_TRUE(std::equal(back.begin() + (long)k, back.end(), rec.begin() + (long)k));
			expect_sound("the failed copy-out");
			EXPECT_EQ(c.observe(ctx_), c.out_takes_effect ? success_state : untouched_state);
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Commands, CopyFaultSweep, ::testing::ValuesIn(cases()),
			 [](const ::testing::TestParamInfo<SweepCase> &i) { return std::string(i.param.name); });

} // namespace
} // namespace hardening
