// SPDX-License-Identifier: GPL-2.0
//
// Decoder and world of the fuzz harness; see harness.h and ops.h.
//
// Checks after every operation:
//  - the host context is back to plain process context: interrupts on, no
//    spinlock held, no RCU read-side section open (a hook or handler that
//    leaks any of these is a finding);
//  - the related-thread table's invariants (table_check.h);
//  - every ioctl's result is one its command can give, and where the input
//    decides it (argument 0, a refused command word, a record that is fully
//    mapped, a record cut short by a hole, a record whose tail is
//    read-only) it is exactly the one expected;
//  - a record's neighbouring bytes and read-only bytes are never written;
//  - what a command writes back is well formed (fields it never writes as
//    sent, counts and loads in range, rows in the promised shape), and a
//    failed command leaves its record as sent.
// Checks at the end of every input, once its world is gone:
//  - tracking is inactive, no task is left alive (no leaked reference) and
//    no allocation is outstanding.
#include "fuzz/harness.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/commands.h"
#include "fuzz/ops.h"
#include "fuzz/table_glue.h"
#include "host/host.h"
#include "host/testing.h"
#include "tavrik/perf_ctrl.h"

namespace tavrik_fuzz {
namespace {

[[noreturn]] __attribute__((format(printf, 1, 2))) void fail(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::fprintf(stderr, "fuzz: CHECK FAILED: ");
	std::vfprintf(stderr, fmt, ap);
	std::fprintf(stderr, "\n");
	va_end(ap);
	std::abort();
}

const char *const kComms[] = {
	"RenderThread", "GameThread", "UnityMain", "Worker", "Job.Worker 0", "perfd",
	"game", "R", "", "abcdefghijklmno", "RenderThreadLong",
};
constexpr size_t kNComms = sizeof(kComms) / sizeof(kComms[0]);

// Ids handed out by the harness: a fixed window, so that new threads land
// below, between and above the tracked ones and ids get reused.
constexpr pid_t kPidBase = 10000;
constexpr pid_t kPidSpan = 4096;
// Bounds that keep one input cheap and memory flat.
constexpr size_t kMaxTasks = 640;
constexpr size_t kMaxRegions = 24;
constexpr size_t kMaxOps = 256;

struct Task {
	task_struct *t;
	bool probed;   // exit_probe() ran, exit_finish() has not
	bool unhooked; // created without its new-task hook, which has not run yet
	pid_t vpid = 0; // its id in the child namespace, 0 when it has none
};

struct Region {
	unsigned long addr;
	size_t len;
	task_struct *owner; // whose address space
};

class Harness {
public:
	Harness();
	void run(const uint8_t *data, size_t size);
	Stats stats;

private:
	// World.
	void build_base(Reader &r);
	void teardown();
	pid_t alloc_tid(uint16_t v);
	const char *comm(uint8_t v) { return kComms[v % kNComms]; }
	Task *pick(uint8_t v, bool live_only);
	task_struct *pick_any(uint8_t v); // a world task, the daemon or the initial task
	pid_t pick_pid(Reader &r);
	void forget(size_t i, pid_t pid);
	void make_room();

	// Memory.
	Region map_region(size_t len);
	void unmap_region(size_t i);

	// Operations.
	void step(Reader &r);
	void op_ioctl(Reader &r);
	void op_frame(Reader &r);
	void op_grow(Reader &r);
	void build_record(Reader &r, const Command *c, std::vector<uint8_t> &rec);
	void check_output(const Command &c, const std::vector<uint8_t> &in, const std::vector<uint8_t> &out);
	void check_failed_output(const Command &c, const std::vector<uint8_t> &in, const std::vector<uint8_t> &out,
				 long ret);
	long issue(unsigned cmd, const void *rec, size_t n, unsigned long *addr_out = nullptr);
	void check_result(unsigned cmd, unsigned long arg, long ret, int mode, size_t mapped, size_t n);
	void check_context(const char *where);

	host::testing::Daemon *daemon_ = nullptr;
	// A second daemon in a child pid namespace, and the one issuing the
	// current ioctl.  Games built in that namespace carry ids there too.
	host::pid_namespace *ns_ = nullptr;
	host::testing::Daemon *ns_daemon_ = nullptr;
	host::testing::Daemon *caller_ = nullptr;
	pid_t next_vpid(const Task *creator) const;
	void place_in_ns(Task &t);
	std::vector<Task> tasks_;
	std::vector<pid_t> exited_;
	std::vector<Region> regions_;
	std::vector<unsigned long> stale_;
	std::vector<host::cgroup *> groups_;
	pid_t render_pid_ = 0;
	bool stub_[PERF_CTRL_MAX_NR] = {};
	size_t base_tasks_ = 0;
	size_t base_allocs_ = 0;
	void (*dequeue_)(int32_t, uint64_t, int32_t) = nullptr;
	void (*gpu_load_)(int64_t, int64_t, int32_t) = nullptr;
	int oops_ = 0;
	unsigned nr_cpus_ = 8;
	uint64_t pipeline_cpus_ = 0;
	int clusters_ = 1;
	// TAVRIK_FUZZ_TRACE=1 prints every operation (for reading a finding).
	bool trace_ = std::getenv("TAVRIK_FUZZ_TRACE") != nullptr;
};

Harness::Harness()
{
	if (commands().size() != kCmdCount || commands()[kCmdInitRenderPid].nr != INIT_RENDER_PID ||
	    commands()[kCmdGetGpuData].nr != GET_GPU_DATA)
		fail("the command table is out of step with CmdIndex");
	if (host::testing::ensure_module_loaded() != 0)
		fail("the module did not load");
	daemon_ = new host::testing::Daemon(0, "perfd");
	caller_ = daemon_;
	ns_ = host::create_pid_ns();
	ns_daemon_ = new host::testing::Daemon(0, "perfd-ns");
	host::set_task_pid_ns(ns_daemon_->task(), ns_, 1);
	for (const char *name : {"game", "games", "Game", "bg"})
		groups_.push_back(host::cgroup_create(name));
	groups_.push_back(host::cgroup_root());
	dequeue_ = (void (*)(int32_t, uint64_t, int32_t))host::lookup_symbol("update_game_dequeue_time");
	gpu_load_ = (void (*)(int64_t, int64_t, int32_t))host::lookup_symbol("get_gpu_load");
	// A command still answered by a stand-in may say -ENOSYS; find out which
	// once, with a harmless all-zero record.
	for (const Command &c : commands()) {
		std::vector<uint8_t> zero(c.size, 0);
		if (issue(c.word, zero.data(), zero.size()) == -ENOSYS)
			stub_[c.nr] = true;
	}
	for (Region &g : regions_)
		host::user_unmap(g.owner, g.addr, g.len);
	regions_.clear();
	host::rcu_barrier();
	host::log_clear();
	nr_cpus_ = plat_nr_cpu_ids();
	pipeline_cpus_ = plat_walt_cpus_for_pipeline()[0];
	clusters_ = plat_walt_num_sched_clusters();
	base_tasks_ = host::live_task_count();
	base_allocs_ = host::live_allocations();
}

void Harness::check_context(const char *where)
{
	if (host::irqs_disabled())
		fail("interrupts left disabled after %s", where);
	if (host::rcu_read_depth() != 0)
		fail("RCU read-side section left open after %s (depth %d)", where, host::rcu_read_depth());
	if (host::in_atomic())
		fail("atomic context (a spinlock held) after %s", where);
	if (host::current_task() != host::init_task())
		fail("current task not restored after %s", where);
	std::string why;
	if (!table_invariants_hold(&why))
		fail("table invariant broken after %s: %s", where, why.c_str());
}

pid_t Harness::alloc_tid(uint16_t v)
{
	pid_t cand = kPidBase + (pid_t)(v % kPidSpan);
	for (pid_t i = 0; i < kPidSpan; i++) {
		if (!host::task_by_pid(cand))
			return cand;
		cand = cand + 1 == kPidBase + kPidSpan ? kPidBase : cand + 1;
	}
	fail("no free id in the harness window");
}

Task *Harness::pick(uint8_t v, bool live_only)
{
	if (tasks_.empty())
		return nullptr;
	Task *t = &tasks_[v % tasks_.size()];
	if (live_only && t->probed) {
		for (Task &o : tasks_)
			if (!o.probed)
				return &o;
		return nullptr;
	}
	return t;
}

task_struct *Harness::pick_any(uint8_t v)
{
	size_t n = tasks_.size() + 2;
	size_t i = v % n;
	if (i < tasks_.size())
		return tasks_[i].t;
	return i == tasks_.size() ? daemon_->task() : host::init_task();
}

pid_t Harness::pick_pid(Reader &r)
{
	uint8_t m = r.u8();
	if (m < kPidRender) {
		uint8_t i = r.u8();
		if (tasks_.empty())
			return render_pid_;
		const Task &t = tasks_[i % tasks_.size()];
		// The daemon in the namespace names a task there by its id there.
		return caller_ == ns_daemon_ && t.vpid ? t.vpid : plat_task_pid(t.t);
	}
	if (m < kPidDaemon)
		return render_pid_;
	if (m < kPidExited)
		return caller_ == ns_daemon_ ? 1 : plat_task_pid(daemon_->task());
	if (m < kPidSmall)
		return exited_.empty() ? kPidBase - 1 : exited_[m % exited_.size()];
	if (m < kPidRaw)
		return (pid_t)(r.u8() % 4) - 1;
	return (pid_t)r.u32();
}

void Harness::forget(size_t i, pid_t pid)
{
	tasks_.erase(tasks_.begin() + (long)i);
	if (exited_.size() >= 16)
		exited_.erase(exited_.begin());
	exited_.push_back(pid);
}

// Keeps the world bounded: the oldest task goes when a new one would not fit.
void Harness::make_room()
{
	while (tasks_.size() >= kMaxTasks) {
		Task t = tasks_.front();
		pid_t pid = plat_task_pid(t.t);
		if (t.probed)
			host::exit_finish(t.t);
		else
			host::exit_task(t.t);
		forget(0, pid);
	}
}

Region Harness::map_region(size_t len)
{
	if (regions_.size() >= kMaxRegions)
		unmap_region(0);
	Region g{host::user_map(caller_->task(), len), len, caller_->task()};
	regions_.push_back(g);
	return g;
}

void Harness::unmap_region(size_t i)
{
	Region g = regions_[i];
	host::user_unmap(g.owner, g.addr, g.len);
	regions_.erase(regions_.begin() + (long)i);
	if (stale_.size() >= 8)
		stale_.erase(stale_.begin());
	stale_.push_back(g.addr);
}

// The id the namespace gives its next task: one past the highest in use
// (the daemon there holds 1), as the host numbers a fork in a container.
pid_t Harness::next_vpid(const Task *creator) const
{
	if (!creator || !creator->vpid)
		return 0;
	pid_t high = 1;
	for (const Task &t : tasks_)
		high = std::max(high, t.vpid);
	return high + 1;
}

// Base tasks of a game in the namespace get ids there by hand.
void Harness::place_in_ns(Task &t)
{
	Task probe{nullptr, false, false, 1};
	t.vpid = next_vpid(&probe);
	host::set_task_pid_ns(t.t, ns_, t.vpid);
}

void Harness::build_base(Reader &r)
{
	uint8_t shape = r.u8();
	bool in_ns = shape & 8; // the game runs in the child pid namespace
	task_struct *leader = host::create_process(alloc_tid(r.u16()), "game");
	tasks_.push_back({leader, false, false});
	if (in_ns)
		place_in_ns(tasks_.back());
	for (int i = 0; i < 1 + (shape & 7); i++) {
		task_struct *t = host::create_thread(leader, alloc_tid(r.u16()), kComms[i % 4]);
		tasks_.push_back({t, false, false});
		if (in_ns)
			place_in_ns(tasks_.back());
	}
	render_pid_ = plat_task_pid(tasks_.size() > 1 ? tasks_[1].t : leader);
}

void Harness::teardown()
{
	host::set_oops_in_progress(0);
	oops_ = 0;
	// The machine as it was (CPUs online, none halted).
	host::set_nr_cpu_ids(nr_cpus_);
	host::set_cpus_for_pipeline(pipeline_cpus_);
	host::set_num_sched_clusters(clusters_);
	host::fail_atomic_allocs(0);
	host::fail_next_setattr(0, 0);
	// Threads first, leaders last, as the kernel's exit of a process ends
	// (a thread may be freed as soon as it is gone, so sort them first).
	std::vector<Task> order;
	for (size_t i = tasks_.size(); i-- > 0;)
		if (plat_task_group_leader(tasks_[i].t) != tasks_[i].t)
			order.push_back(tasks_[i]);
	for (size_t i = tasks_.size(); i-- > 0;)
		if (plat_task_group_leader(tasks_[i].t) == tasks_[i].t)
			order.push_back(tasks_[i]);
	for (Task &t : order) {
		if (t.probed)
			host::exit_finish(t.t);
		else
			host::exit_task(t.t);
	}
	tasks_.clear();
	exited_.clear();
	while (!regions_.empty())
		unmap_region(regions_.size() - 1);
	stale_.clear();
	check_context("teardown");
	// A render thread the daemon itself or the initial task stands for does
	// not exit with the world; end that tracking as the daemon would.
	pid_t tracked = 0;
	if (tracked_render_pid(&tracked)) {
		int32_t pid = tracked;
		issue(PERF_CTRL_DESTROY_RENDER_RT, &pid, sizeof(pid));
		while (!regions_.empty())
			unmap_region(regions_.size() - 1);
		if (tracked_render_pid(&tracked))
			fail("tracking still active after DESTROY_RENDER_RT of its render pid %d", tracked);
	}
	host::rcu_barrier();
	if (host::live_task_count() != base_tasks_)
		fail("%zu tasks alive after the world exited, %zu before: a task reference leaked",
		     host::live_task_count(), base_tasks_);
	if (host::live_allocations() != base_allocs_)
		fail("%zu allocations outstanding, %zu before", host::live_allocations(), base_allocs_);
	host::log_clear();
	host::clear_setattr_calls();
}

// Places n record bytes for an ioctl at the end of a fresh mapping, so that
// the first byte past the record is unmapped, and issues it.
long Harness::issue(unsigned cmd, const void *rec, size_t n, unsigned long *addr_out)
{
	size_t len = n ? (n + host::PAGE_SIZE - 1) / host::PAGE_SIZE * host::PAGE_SIZE : host::PAGE_SIZE;
	Region g = map_region(len);
	unsigned long addr = g.addr + len - n;
	if (n && !host::user_write(daemon_->task(), addr, rec, n))
		fail("could not place a record");
	if (addr_out)
		*addr_out = addr;
	return daemon_->ioctl(cmd, addr);
}

void Harness::check_result(unsigned cmd, unsigned long arg, long ret, int mode, size_t mapped, size_t n)
{
	unsigned nr = PERF_CTRL_IOC_NR(cmd);
	if (arg == 0) {
		if (ret != -EINVAL)
			fail("cmd %#x with arg 0 gave %ld, not -EINVAL", cmd, ret);
		return;
	}
	const Command *c = command_for(cmd);
	if (!c) {
		if (ret != -EINVAL)
			fail("refused cmd %#x (nr %u) gave %ld, not -EINVAL", cmd, nr, ret);
		return;
	}
	if (stub_[c->nr] && ret == -ENOSYS)
		return;
	if (!c->can_return(ret))
		fail("cmd nr %u gave %ld, which it can never give", nr, ret);
	if (mode == kArgFull && (ret == -EFAULT || ret == -EIO))
		fail("cmd nr %u gave %ld with its whole record mapped", nr, ret);
	if (mode == kArgPartial && mapped < n && ret != c->fault)
		fail("cmd nr %u gave %ld with %zu of %zu record bytes mapped, not %d", nr, ret, mapped, n, c->fault);
	// A record that can be read whole never fails to be read, and one that
	// is never written back cannot fail to be written.
	if (mode == kArgReadOnly && (mapped == n || !c->writes_record) && (ret == -EFAULT || ret == -EIO))
		fail("cmd nr %u gave %ld with its record readable and %zu of %zu bytes writable", nr, ret, mapped, n);
}

// What a successful command wrote back must be a well-formed answer: the
// fields it never writes as the caller sent them, counts and loads in range,
// rows in the shape the query promises.
void Harness::check_output(const Command &c, const std::vector<uint8_t> &in, const std::vector<uint8_t> &out)
{
	auto same = [&](size_t off, size_t len) { return std::equal(&in[off], &in[off] + len, &out[off]); };
	auto row_pid = [&](size_t off) { int32_t v; std::memcpy(&v, &out[off], 4); return v; };
	auto u64_at = [&](size_t off) { uint64_t v; std::memcpy(&v, &out[off], 8); return v; };
	auto rows_ok = [&](const char *what, size_t first, bool heaviest_first) {
		std::vector<int32_t> seen;
		uint64_t prev = ~0ull;
		bool ended = false;
		for (int i = 0; i < RENDER_RT_RESULT_ROWS; i++) {
			size_t off = first + 24 * (size_t)i;
			if (!same(off + 4, 4) || !same(off + 20, 4))
				fail("%s row %d: padding written", what, i);
			int32_t pid = row_pid(off);
			if (pid == 0) {
				if (!same(off + 8, 12))
					fail("%s row %d: an empty row's util or count written", what, i);
				ended = true;
				continue;
			}
			if (heaviest_first && ended)
				fail("%s row %d: a thread after an empty row", what, i);
			uint64_t util = u64_at(off + 8);
			if (util > 1024 || (heaviest_first && (util == 0 || util > prev)))
				fail("%s row %d: util %llu out of order or range", what, i, (unsigned long long)util);
			prev = util;
			if (std::find(seen.begin(), seen.end(), pid) != seen.end())
				fail("%s row %d: pid %d listed twice", what, i, pid);
			seen.push_back(pid);
		}
		return (int)seen.size();
	};
	switch (c.nr) {
	case GET_RENDER_RT: {
		if (out == in)
			return; // a paused table answers without writing
		if (!same(0, 4))
			fail("GET_RENDER_RT changed render_pid");
		int32_t nr;
		std::memcpy(&nr, &out[4], 4);
		int filled = rows_ok("GET_RENDER_RT", 8, false);
		if (nr < 1 || nr > RENDER_RT_RESULT_ROWS || nr != filled)
			fail("GET_RENDER_RT: related_thread_nr %d for %d filled rows", nr, filled);
		if (row_pid(8) != row_pid(0))
			fail("GET_RENDER_RT: slot 0 holds pid %d, not the render thread %d", row_pid(8), row_pid(0));
		for (int h = 1; h <= 4; h++)
			for (int k = 4 * h + 1; k <= 4 * h + 4; k++)
				if (row_pid(8 + 24 * (size_t)h) == 0 && row_pid(8 + 24 * (size_t)k) != 0)
					fail("GET_RENDER_RT: slot %d filled under the empty slot %d", k, h);
		break;
	}
	case GET_RENDER_HT:
		if (!same(0, 8))
			fail("GET_RENDER_HT changed render_pid or its padding");
		rows_ok("GET_RENDER_HT", 8, true);
		break;
	case GET_FRAME_INFO:
		for (int i = 0; i < FRAME_MSG_NR_CPUS; i++)
			if (u64_at(8 + 8 * (size_t)i) > 1024)
				fail("GET_FRAME_INFO: CPU %d load %llu", i, (unsigned long long)u64_at(8 + 8 * (size_t)i));
		break;
	case GET_TID_BY_NAME: {
		if (!same(0, 72) || !same(844, 4))
			fail("GET_TID_BY_NAME changed its request or padding");
		int32_t nr, pid;
		std::memcpy(&nr, &out[840], 4);
		std::memcpy(&pid, &out[0], 4);
		if (nr < 1 || nr > TASK_INFO_MAX_OUT || (pid == -1 && nr != 1))
			fail("GET_TID_BY_NAME: nr_out %d", nr);
		for (int i = nr; i < TASK_INFO_MAX_OUT; i++)
			if (!same(72 + 24 * (size_t)i, 24))
				fail("GET_TID_BY_NAME: row %d past nr_out written", i);
		for (int i = 0; i < nr && pid != -1; i++)
			if (!same(72 + 24 * (size_t)i + 4, 4) || u64_at(72 + 24 * (size_t)i + 8) == 0)
				fail("GET_TID_BY_NAME: row %d padding written or an idle thread listed", i);
		break;
	}
	case GET_SCHED_STAT:
		if (!same(0, 8) || !same(41, 7) || out[40] > 1)
			fail("GET_SCHED_STAT: pid or padding changed, or in_game_group %u", out[40]);
		break;
	case GET_TASK_YIELD_TIME:
		if (!same(0, 4))
			fail("GET_TASK_YIELD_TIME changed its pid");
		break;
	case SELECT_PIPELINE_CPU:
	case PIPELINE_TASK_BOOST:
		if (out != in)
			fail("cmd nr %u did not echo its record", c.nr);
		break;
	case GET_GPU_DATA:
		if (out[4] | out[5] | out[6] | out[7])
			fail("GET_GPU_DATA: padding not 0");
		break;
	case INIT_RENDER_PID: {
		int32_t pid;
		std::memcpy(&pid, &in[0], 4);
		pid_t tracked = 0;
		if (!tracked_render_pid(&tracked) || tracked != pid)
			fail("INIT_RENDER_PID for %d succeeded but tracks %d", pid, tracked);
		break;
	}
	default:
		break;
	}
}

// A command that fails with its record readable and writable leaves the
// record as sent; only GET_TID_BY_NAME's search of one process that finds
// nothing answers, with nr_out 0.
void Harness::check_failed_output(const Command &c, const std::vector<uint8_t> &in, const std::vector<uint8_t> &out,
				  long ret)
{
	if (out == in)
		return;
	if (c.nr == GET_TID_BY_NAME && ret == -ESRCH) {
		int32_t pid, nr;
		std::memcpy(&pid, &in[0], 4);
		std::memcpy(&nr, &out[840], 4);
		if (pid != -1 && nr == 0 && std::equal(in.begin(), in.begin() + 840, out.begin()) &&
		    std::equal(in.begin() + 844, in.end(), out.begin() + 844))
			return;
	}
	fail("cmd nr %u failed with %ld but changed its record", c.nr, ret);
}

void Harness::build_record(Reader &r, const Command *c, std::vector<uint8_t> &rec)
{
	uint8_t mode = r.u8();
	if (!c || mode >= kRecRaw) {
		r.bytes(rec.data(), rec.size());
		return;
	}
	// Structured: fields that name threads get live ids, the rest a fill
	// byte (it shows in padding and output fields that come back).
	std::memset(rec.data(), r.u8(), rec.size());
	auto put32 = [&](size_t off, int32_t v) { std::memcpy(&rec[off], &v, 4); };
	switch (c->nr) {
	case INIT_RENDER_PID: {
		pid_t pid = pick_pid(r);
		put32(0, pid);
		rec[4] = r.u8() & 1;
		render_pid_ = pid;
		break;
	}
	case STOP_RENDER_RT:
		put32(0, pick_pid(r));
		put32(4, (int32_t)(r.u8() % 3));
		break;
	case GET_TID_BY_NAME: {
		put32(0, r.u8() & 1 ? -1 : pick_pid(r));
		uint8_t name = r.u8();
		const char *s = comm(name);
		size_t len = std::strlen(s);
		size_t cut = name & 0x80 ? r.u8() % (len + 1) : len;
		std::memset(&rec[4], 0, TASK_INFO_NAME_LEN);
		std::memcpy(&rec[4], s, cut);
		if ((name & 0x60) == 0x60) // no terminating NUL anywhere in the field
			std::memset(&rec[4], 'R', TASK_INFO_NAME_LEN);
		break;
	}
	case SELECT_PIPELINE_CPU:
	case PIPELINE_TASK_BOOST: {
		put32(0, (int32_t)(int8_t)r.u8() % 12);
		static const int32_t uclamp[] = {0, 1, 33, 50, 100, 101, -5, 1000};
		put32(4, uclamp[r.u8() % 8]);
		uint8_t rows = r.u8();
		for (int i = 0; i < PIPELINE_MAX_TASKS; i++) {
			if (i > (rows & 7)) {
				put32(8 + 8 * i, 0);
				continue;
			}
			put32(8 + 8 * i, pick_pid(r));
			put32(12 + 8 * i, (int32_t)(r.u8() % 4) - 1);
		}
		break;
	}
	case GET_FRAME_INFO:
	case GET_GPU_DATA:
		break;
	default: // every other record starts with the pid it is about
		put32(0, pick_pid(r));
		if (c->nr == SET_VIP_PRIO)
			put32(4, (int32_t)r.u32());
		break;
	}
}

void Harness::op_ioctl(Reader &r)
{
	uint8_t cm = r.u8();
	unsigned cmd;
	const std::vector<Command> &cmds = commands();
	if (cm < kCmdImplementedHi)
		cmd = cmds[cm % cmds.size()].word;
	else if (cm < kCmdAnyNr)
		cmd = (cmds[cm % cmds.size()].word & 0xffffu) | (unsigned)r.u16() << 16;
	else if (cm < kCmdRaw)
		cmd = PERF_CTRL_IOC(PERF_CTRL_IOC_READ | PERF_CTRL_IOC_WRITE, r.u8(), 64);
	else
		cmd = r.u32();
	const Command *c = command_for(cmd);
	size_t n = c ? c->size : (size_t)(r.u8() % 65) * 16;

	int mode = r.u8() % kArgCount;
	if (mode == kArgFull2)
		mode = kArgFull;
	size_t mapped = n;
	unsigned long arg = 0;
	uint16_t off = 0;
	uint8_t region = 0;
	switch (mode) {
	case kArgPartial:
	case kArgReadOnly:
		mapped = r.u16() % (n + 1);
		break;
	case kArgRaw:
		arg = r.u64();
		break;
	case kArgStale:
		off = r.u16();
		break;
	case kArgRegion:
		region = r.u8();
		off = r.u16();
		break;
	default:
		break;
	}
	std::vector<uint8_t> rec(n);
	build_record(r, c, rec);

	stats.ioctls++;
	long ret;
	if (mode == kArgFull || mode == kArgPartial) {
		// The record ends `mapped` bytes into it at a page boundary; a guard
		// pattern stands in front of it.
		size_t len = (mapped + 64 + host::PAGE_SIZE - 1) / host::PAGE_SIZE * host::PAGE_SIZE;
		Region g = map_region(len);
		arg = g.addr + len - mapped;
		std::vector<uint8_t> guard(64, 0x5a);
		host::user_write(caller_->task(), arg - guard.size(), guard.data(), guard.size());
		if (mapped)
			host::user_write(caller_->task(), arg, rec.data(), mapped);
		ret = caller_->ioctl(cmd, arg);
		std::vector<uint8_t> after(64);
		host::user_read(caller_->task(), arg - after.size(), after.data(), after.size());
		if (after != guard)
			fail("cmd %#x wrote in front of its record", cmd);
		if (mode == kArgFull && c) {
			std::vector<uint8_t> out(n);
			host::user_read(caller_->task(), arg, out.data(), n);
			if (ret == 0)
				check_output(*c, rec, out);
			else
				check_failed_output(*c, rec, out, ret);
		}
	} else if (mode == kArgReadOnly) {
		// The first `mapped` bytes end a writable page, the rest lie on
		// read-only pages behind it.
		size_t tail = (n + host::PAGE_SIZE - 1) / host::PAGE_SIZE * host::PAGE_SIZE;
		Region g = map_region(host::PAGE_SIZE + (tail ? tail : host::PAGE_SIZE));
		arg = g.addr + host::PAGE_SIZE - mapped;
		std::vector<uint8_t> guard(64, 0xa5);
		host::user_write(caller_->task(), arg - guard.size(), guard.data(), guard.size());
		if (n)
			host::user_write(caller_->task(), arg, rec.data(), n);
		host::user_protect(caller_->task(), g.addr + host::PAGE_SIZE, g.len - host::PAGE_SIZE, false);
		ret = caller_->ioctl(cmd, arg);
		std::vector<uint8_t> after(64), back(n);
		host::user_read(caller_->task(), arg - after.size(), after.data(), after.size());
		if (after != guard)
			fail("cmd %#x wrote in front of its record", cmd);
		if (n && (!host::user_read(caller_->task(), arg, back.data(), n) ||
			  !std::equal(back.begin() + (long)mapped, back.end(), rec.begin() + (long)mapped)))
			fail("cmd %#x changed read-only bytes of its record", cmd);
	} else {
		if (mode == kArgStale)
			arg = stale_.empty() ? 0x7f0000000000ul + off : stale_[off % stale_.size()] + off % 8192;
		else if (mode == kArgRegion)
			arg = regions_.empty() ? off : regions_[region % regions_.size()].addr + off % 8192;
		ret = caller_->ioctl(cmd, arg);
	}
	if (ret == 0)
		stats.ioctl_ok++;
	if (trace_)
		std::fprintf(stderr, "fuzz: ioctl %#x mode %d mapped %zu/%zu -> %ld\n", cmd, mode, mapped, n, ret);
	check_result(cmd, arg, ret, mode, mapped, n);
}

// One frame as the daemon drives it, so that short inputs reach the ranking
// with wake-ups recorded: INIT_RENDER_PID, wake-ups, load, GET_RENDER_RT,
// GET_RENDER_HT.
void Harness::op_frame(Reader &r)
{
	Task *render = pick(r.u8(), true);
	if (!render)
		return;
	render_pid_ = plat_task_pid(render->t);
	render_init_paras init{};
	init.render_pid = render_pid_;
	init.force_init = true;
	long ret = issue(PERF_CTRL_INIT_RENDER_PID, &init, sizeof(init));
	check_result(PERF_CTRL_INIT_RENDER_PID, 1, ret, kArgFull, sizeof(init), sizeof(init));
	check_context("frame INIT_RENDER_PID");
	int wakes = r.u8() % 24;
	for (int i = 0; i < wakes; i++) {
		task_struct *waker = pick_any(r.u8());
		task_struct *woken = pick_any(r.u8());
		host::wake_up(waker, woken, i % 8);
		host::walt_add_task_sum(waker, (uint64_t)r.u8() << 12);
	}
	check_context("frame wake-ups");
	host::clock_advance(16000000 + r.u16());
	render_rt rt{};
	rt.render_pid = render_pid_;
	ret = issue(PERF_CTRL_GET_RENDER_RT, &rt, sizeof(rt));
	check_result(PERF_CTRL_GET_RENDER_RT, 1, ret, kArgFull, sizeof(rt), sizeof(rt));
	check_context("frame GET_RENDER_RT");
	render_ht ht{};
	ht.render_pid = render_pid_;
	ret = issue(PERF_CTRL_GET_RENDER_HT, &ht, sizeof(ht));
	check_result(PERF_CTRL_GET_RENDER_HT, 1, ret, kArgFull, sizeof(ht), sizeof(ht));
}

// Many threads at once, to fill the table up to and past its capacity.
void Harness::op_grow(Reader &r)
{
	Task *pick_in = pick(r.u8(), true);
	if (!pick_in)
		return;
	const Task in = *pick_in; // tasks_ grows below
	task_struct *creator = in.t;
	size_t count = r.u16() % 600;
	uint8_t how = r.u8();
	bool hooked = how & 1;
	uint16_t base = r.u16();
	for (size_t i = 0; i < count && tasks_.size() < kMaxTasks; i++) {
		pid_t tid = alloc_tid((uint16_t)(base + i));
		pid_t vpid = next_vpid(&in);
		task_struct *t = hooked ? host::spawn_thread(creator, tid, "Worker")
					: host::create_thread(creator, tid, "Worker");
		tasks_.push_back({t, false, !hooked, vpid});
		// Busy threads, so that the heavy-thread and name queries have more
		// candidates than rows.
		if (how & 2)
			host::walt_add_task_sum(t, 1000u * (uint32_t)(i + 1));
		if (how & 4)
			host::set_util_avg(t, 1 + i % 1024, host::clock_now());
		// Ids a window apart land on both sides of the tracked ones.
		base = (uint16_t)(base + (i & 1 ? 1 : kPidSpan / 2));
	}
}

void Harness::step(Reader &r)
{
	Op op = (Op)(r.u8() % kOpCount);
	const char *name = "?";
	switch (op) {
	case kIoctl:
		name = "ioctl";
		op_ioctl(r);
		break;
	case kMap:
		name = "map";
		map_region(1 + r.u16() % 16384);
		break;
	case kUnmap: {
		name = "unmap";
		uint8_t i = r.u8();
		if (!regions_.empty())
			unmap_region(i % regions_.size());
		break;
	}
	case kSpawnThread:
	case kSpawnProcess:
	case kCreateThread: {
		name = op == kSpawnThread ? "spawn thread" : op == kSpawnProcess ? "spawn process" : "create thread";
		uint8_t who = r.u8();
		uint16_t tid = r.u16();
		uint8_t cv = r.u8();
		make_room();
		Task *creator_task = pick(who, true);
		if (creator_task && (who & 0xc0) == 0xc0)
			creator_task = nullptr;
		task_struct *creator = creator_task ? creator_task->t : daemon_->task();
		pid_t vpid = next_vpid(creator_task); // a fork inside the namespace stays in it
		pid_t id = alloc_tid(tid);
		task_struct *t = op == kSpawnThread   ? host::spawn_thread(creator, id, comm(cv))
				 : op == kSpawnProcess ? host::spawn_process(creator, id, comm(cv))
						       : host::create_thread(creator, id, comm(cv));
		tasks_.push_back({t, false, op == kCreateThread, vpid});
		break;
	}
	case kWakeNewTask: {
		name = "wake new task";
		task_struct *creator = pick_any(r.u8());
		uint8_t v = r.u8();
		for (size_t k = 0; k < tasks_.size(); k++) {
			Task &t = tasks_[(v + k) % tasks_.size()];
			if (t.unhooked && !t.probed) {
				host::wake_up_new_task(creator, t.t);
				t.unhooked = false;
				break;
			}
		}
		break;
	}
	case kWakeUp: {
		name = "wake-up";
		task_struct *waker = pick_any(r.u8());
		task_struct *woken = pick_any(r.u8());
		host::wake_up(waker, woken, r.u8() % 8);
		break;
	}
	case kYield: {
		name = "yield";
		task_struct *t = pick_any(r.u8());
		host::yield(t, r.u8() % 8);
		break;
	}
	case kExit:
	case kExitProbe:
	case kExitFinish: {
		name = op == kExit ? "exit" : op == kExitProbe ? "exit probe" : "exit finish";
		uint8_t v = r.u8();
		if (tasks_.empty())
			break;
		size_t i = v % tasks_.size();
		if (op == kExitFinish) {
			size_t k = 0;
			while (k < tasks_.size() && !tasks_[(i + k) % tasks_.size()].probed)
				k++;
			if (k == tasks_.size())
				break;
			i = (i + k) % tasks_.size();
		}
		Task t = tasks_[i];
		pid_t pid = plat_task_pid(t.t);
		if (op == kExitProbe) {
			if (!t.probed) {
				host::exit_probe(t.t);
				tasks_[i].probed = true;
			}
			break;
		}
		if (t.probed)
			host::exit_finish(t.t);
		else
			host::exit_task(t.t);
		forget(i, pid);
		break;
	}
	case kClock: {
		name = "clock";
		uint8_t scale = r.u8();
		uint32_t v = r.u32();
		host::clock_advance(scale & 1 ? (uint64_t)(v & 0xffffff) : (uint64_t)v);
		break;
	}
	case kWaltTask: {
		name = "walt task sum";
		task_struct *t = pick_any(r.u8());
		uint8_t m = r.u8();
		uint32_t v = r.u32();
		if (m & 1)
			host::walt_set_task_sum(t, v);
		else
			host::walt_add_task_sum(t, (uint64_t)v << (m >> 5));
		break;
	}
	case kWaltCpu: {
		name = "walt cpu sum";
		int cpu = r.u8() % 8;
		uint8_t m = r.u8();
		uint32_t v = r.u32();
		if (m & 1)
			host::walt_set_cpu_sum(cpu, v);
		else
			host::walt_add_cpu_sum(cpu, (uint64_t)v << (m >> 5));
		break;
	}
	case kDequeue: {
		name = "update_game_dequeue_time";
		pid_t pid = pick_pid(r);
		uint64_t ts = r.u64();
		static const int32_t states[] = {DQB_START, DQB_END, QB_START, QB_END, QB_STATE_MAX, 0, -1, 258};
		int32_t st = states[r.u8() % 8];
		if (dequeue_)
			dequeue_(pid, ts, st);
		break;
	}
	case kGpuLoad: {
		name = "get_gpu_load";
		int64_t a = (int64_t)r.u64(), b = (int64_t)r.u64();
		int32_t level = (int32_t)r.u32();
		if (gpu_load_)
			gpu_load_(a, b, level);
		break;
	}
	case kSetComm: {
		name = "set comm";
		task_struct *t = pick_any(r.u8());
		uint8_t cv = r.u8();
		if (t != host::init_task())
			host::set_comm(t, comm(cv));
		break;
	}
	case kSetUtilAvg: {
		name = "set util_avg";
		task_struct *t = pick_any(r.u8());
		uint16_t u = r.u16();
		host::set_util_avg(t, u % 1025, host::clock_now());
		break;
	}
	case kSetSched: {
		name = "set sched";
		task_struct *t = pick_any(r.u8());
		uint8_t pol = r.u8(), prio = r.u8();
		uint16_t max = r.u16();
		host::set_policy(t, pol % 3, pol % 3 ? 1 + prio % 99 : 0);
		host::set_uclamp_req(t, PLAT_UCLAMP_MAX, max % 1025, max & 0x8000);
		break;
	}
	case kCgroup: {
		name = "cgroup";
		task_struct *t = pick_any(r.u8());
		uint8_t g = r.u8();
		if (t == host::init_task())
			break;
		if (g % (groups_.size() + 1) == groups_.size())
			host::cgroup_detach(t);
		else
			host::cgroup_attach(t, groups_[g % (groups_.size() + 1)]);
		break;
	}
	case kTopology: {
		name = "topology";
		uint8_t kind = r.u8(), v = r.u8();
		// CPU ids beyond the eight the frame samples, up to the most a
		// mask holds, when the kind's top bit says so.
		int cpu = kind & 0x80 ? v : v % 8;
		static const unsigned nr_cpus[] = {1, 2, 4, 7, 8, 9, 64, 65, 200, PLAT_NR_CPUS};
		switch (kind % 5) {
		case 0: host::set_cpu_online(cpu, kind & 0x40); break;
		case 1: host::set_cpu_halted(cpu, kind & 0x40); break;
		case 2: host::set_cpus_for_pipeline(v); break;
		case 3: host::set_num_sched_clusters(1 + v % 4); break;
		default: host::set_nr_cpu_ids(nr_cpus[v % 10]); break;
		}
		break;
	}
	case kFailAlloc:
		name = "fail allocations";
		host::fail_atomic_allocs(r.u8() % 3);
		break;
	case kFailSetattr: {
		name = "fail setattr";
		static const int errs[] = {-EINVAL, -EPERM, -ESRCH, -ENOMEM};
		uint8_t e = r.u8(), times = r.u8();
		host::fail_next_setattr(errs[e % 4], 1 + times % 3);
		break;
	}
	case kOops:
		name = "oops";
		oops_ = r.u8() & 1;
		host::set_oops_in_progress(oops_);
		break;
	case kGrow:
		name = "grow";
		op_grow(r);
		break;
	case kFrame:
		name = "frame";
		op_frame(r);
		break;
	case kIoctlNs:
		name = "ioctl in a pid namespace";
		caller_ = ns_daemon_;
		op_ioctl(r);
		caller_ = daemon_;
		break;
	default:
		break;
	}
	stats.ops++;
	if (trace_)
		std::fprintf(stderr, "fuzz: op %s (%zu tasks)\n", name, tasks_.size());
	check_context(name);
}

void Harness::run(const uint8_t *data, size_t size)
{
	Reader r(data, size);
	stats.inputs++;
	build_base(r);
	check_context("world set-up");
	for (size_t i = 0; i < kMaxOps && !r.empty(); i++)
		step(r);
	teardown();
}

Harness &harness()
{
	static Harness *h = new Harness();
	return *h;
}

} // namespace

void run_input(const uint8_t *data, size_t size) { harness().run(data, size); }
const Stats &stats() { return harness().stats; }

} // namespace tavrik_fuzz
