// SPDX-License-Identifier: GPL-2.0
// The host's execution-context guards and its locks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "death.h"

namespace {

const plat_lock_class kHrthread = {"g_hrthread_lock", 10};
const plat_lock_class kRt = {"g_rt_rwlock", 20};
const plat_lock_class kEntry = {"entry lock", 30};
const plat_lock_class kPipeline = {"pipeline mutex", 2};

struct Atomic {
	const char *name;
	std::function<void()> enter;
};

struct Sleeper {
	const char *name;
	std::function<void()> call;
};

plat_raw_spinlock g_spin = PLAT_RAW_SPINLOCK_INIT(&kEntry);
plat_rwlock g_rw = PLAT_RWLOCK_INIT(&kRt);
plat_mutex g_mutex = PLAT_MUTEX_INIT(&kPipeline);
plat_mutex g_mutex_hr = PLAT_MUTEX_INIT(&kHrthread);
plat_raw_spinlock s2 = PLAT_RAW_SPINLOCK_INIT(&kEntry);

using HostContextDeathTest = HostDeathTest;

// Every sleeping call aborts in every kind of atomic context.
TEST_F(HostContextDeathTest, SleepingCallInAtomicContextAborts)
{
	static unsigned long flags;
	const std::vector<Atomic> contexts = {
		{"raw spinlock held", [] { plat_raw_spin_lock_irqsave(&g_spin, &flags); }},
		{"rwlock read-held", [] { plat_read_lock_irqsave(&g_rw, &flags); }},
		{"rwlock write-held", [] { plat_write_lock_irqsave(&g_rw, &flags); }},
		{"rcu read section", [] { plat_rcu_read_lock(); }},
		{"tasklist read lock", [] { plat_tasklist_read_lock(); }},
	};
	const std::vector<Sleeper> sleepers = {
		{"copy_from_user", [] { char b[4]; plat_copy_from_user(b, 0x10000000, 4); }},
		{"copy_to_user", [] { char b[4] = {}; plat_copy_to_user(0x10000000, b, 4); }},
		{"mutex_lock", [] { plat_mutex_lock(&g_mutex); }},
		{"kmalloc\\(GFP_KERNEL\\)", [] { plat_kmalloc(8, PLAT_GFP_KERNEL); }},
		{"sched_setattr_nocheck", [] {
			 plat_sched_attr a = {};
			 plat_sched_setattr_nocheck(host::init_task(), &a);
		 }},
		{"rcu_barrier", [] { host::rcu_barrier(); }},
	};
	for (const Atomic &c : contexts) {
		for (const Sleeper &s : sleepers) {
			SCOPED_TRACE(std::string(s.name) + " with " + c.name);
			EXPECT_DEATH(
				{
					c.enter();
					s.call();
				},
				std::string("host: BUG: sleeping function called from invalid context: ") + s.name);
		}
	}
}

TEST_F(HostContextDeathTest, LockOrderInversionAbortsNamingBothClasses)
{
	struct Case {
		const char *name;
		std::function<void()> run;
		const char *msg;
	};
	const std::vector<Case> cases = {
		{"entry lock then rwlock",
		 [] {
			 unsigned long a, b;
			 plat_raw_spin_lock_irqsave(&g_spin, &a);
			 plat_read_lock_irqsave(&g_rw, &b);
		 },
		 "host: BUG: lock order: taking g_rt_rwlock \\(rank 20\\) while holding entry lock \\(rank 30\\)"},
		{"rwlock then hrthread mutex",
		 [] {
			 unsigned long a;
			 plat_write_lock_irqsave(&g_rw, &a);
			 plat_mutex_lock(&g_mutex_hr);
		 },
		 // The mutex sleeps, so the sleep check fires first: both are faults.
		 "host: BUG: "},
		{"hrthread mutex then pipeline mutex",
		 [] {
			 plat_mutex_lock(&g_mutex_hr);
			 plat_mutex_lock(&g_mutex);
		 },
		 "host: BUG: lock order: taking pipeline mutex \\(rank 2\\) while holding g_hrthread_lock \\(rank 10\\)"},
		{"same class twice",
		 [] {
			 static const plat_lock_class cls = {"entry lock", 30};
			 static plat_raw_spinlock other = PLAT_RAW_SPINLOCK_INIT(&cls);
			 unsigned long a, b;
			 plat_raw_spin_lock_irqsave(&g_spin, &a);
			 plat_raw_spin_lock_irqsave(&other, &b);
		 },
		 "host: BUG: lock order: taking entry lock \\(rank 30\\) while holding entry lock \\(rank 30\\)"},
		{"null class",
		 [] {
			 static plat_raw_spinlock nocls = PLAT_RAW_SPINLOCK_INIT(nullptr);
			 unsigned long a;
			 plat_raw_spin_lock_irqsave(&nocls, &a);
		 },
		 "host: BUG: lock .* has no lock class"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_DEATH(c.run(), c.msg);
	}
}

TEST_F(HostContextDeathTest, UnlockOfUnheldLockAborts)
{
	EXPECT_DEATH(plat_raw_spin_unlock_irqrestore(&g_spin, 0), "host: BUG: unlock of lock");
	EXPECT_DEATH(plat_mutex_unlock(&g_mutex), "host: BUG: unlock of lock");
	EXPECT_DEATH(plat_write_unlock_irqrestore(&g_rw, 0), "host: BUG: unlock of lock");
	EXPECT_DEATH(plat_rcu_read_unlock(), "host: BUG: rcu_read_unlock outside");
	// Held by another thread is not held by this one.
	EXPECT_DEATH(
		{
			std::thread t([] { plat_mutex_lock(&g_mutex); });
			t.join();
			plat_mutex_unlock(&g_mutex);
		},
		"host: BUG: unlock of lock");
}

TEST_F(HostContextDeathTest, IrqRestoreOutOfOrderAborts)
{
	EXPECT_DEATH(
		{
			unsigned long a;
			unsigned long b;
			plat_read_lock_irqsave(&g_rw, &a);
			plat_raw_spin_lock_irqsave(&s2, &b);
			plat_raw_spin_unlock_irqrestore(&s2, a); // the outer lock's flags
		},
		"host: BUG: irqrestore out of order");
}

// The irqsoff form relies on interrupts the caller disabled: taking it, or
// releasing it, with interrupts enabled is a fault.
TEST_F(HostContextDeathTest, IrqsoffSpinlockNeedsInterruptsDisabled)
{
	EXPECT_DEATH(plat_raw_spin_lock_irqsoff(&s2), "host: BUG: raw spinlock entry lock taken with interrupts enabled");
	EXPECT_DEATH(
		{
			unsigned long a;
			plat_read_lock_irqsave(&g_rw, &a);
			plat_raw_spin_lock_irqsoff(&s2);
			plat_read_unlock_irqrestore(&g_rw, a); // interrupts back on, entry lock still held
			plat_raw_spin_unlock_irqsoff(&s2);
		},
		"host: BUG: raw spinlock entry lock released with interrupts enabled");
}

TEST(HostContext, IrqsoffSpinlockInsideAnIrqsaveLock)
{
	unsigned long f;
	plat_read_lock_irqsave(&g_rw, &f);
	plat_raw_spin_lock_irqsoff(&s2);
	EXPECT_TRUE(host::in_atomic());
	EXPECT_EQ(__atomic_load_n(&s2.raw[0], __ATOMIC_RELAXED), 1u);
	plat_raw_spin_unlock_irqsoff(&s2);
	EXPECT_EQ(__atomic_load_n(&s2.raw[0], __ATOMIC_RELAXED), 0u);
	EXPECT_TRUE(host::irqs_disabled()) << "the irqsoff form leaves the interrupt state alone";
	plat_read_unlock_irqrestore(&g_rw, f);
	EXPECT_FALSE(host::irqs_disabled());
}

// The module's nesting order works, and the context is reported as it is.
TEST(HostContext, ModuleLockOrderAndContextReporting)
{
	EXPECT_FALSE(host::in_atomic());
	EXPECT_EQ(host::current_task(), host::init_task());
	plat_mutex_lock(&g_mutex);
	plat_mutex_lock(&g_mutex_hr);
	EXPECT_FALSE(host::in_atomic()) << "holding a mutex is not atomic context";
	// Sleeping while holding a mutex is fine.
	void *p = plat_kmalloc(16, PLAT_GFP_KERNEL);
	unsigned long f1, f2;
	plat_read_lock_irqsave(&g_rw, &f1);
	EXPECT_TRUE(host::irqs_disabled());
	plat_raw_spin_lock_irqsave(&g_spin, &f2);
	EXPECT_TRUE(host::in_atomic());
	plat_raw_spin_unlock_irqrestore(&g_spin, f2);
	EXPECT_TRUE(host::irqs_disabled()) << "restore returns to the outer save's state";
	plat_read_unlock_irqrestore(&g_rw, f1);
	EXPECT_FALSE(host::irqs_disabled());
	plat_rcu_read_lock();
	plat_rcu_read_lock();
	EXPECT_EQ(host::rcu_read_depth(), 2);
	plat_rcu_read_unlock();
	plat_rcu_read_unlock();
	EXPECT_EQ(host::rcu_read_depth(), 0);
	plat_mutex_unlock(&g_mutex_hr);
	plat_mutex_unlock(&g_mutex);
	plat_kfree(p);
	EXPECT_FALSE(host::in_atomic());

	task_struct *t = host::create_process(0, "ctx");
	{
		host::Current as(t, 5);
		EXPECT_EQ(plat_current(), t);
		EXPECT_EQ(host::current_cpu(), 5);
		{
			host::Current nested(host::init_task(), 1);
			EXPECT_EQ(plat_current(), host::init_task());
		}
		EXPECT_EQ(plat_current(), t);
	}
	EXPECT_EQ(plat_current(), host::init_task());
	EXPECT_EQ(host::current_cpu(), 0);
}

// The locks exclude for real: many threads, one counter each lock guards.
TEST(HostLocks, LocksExcludeConcurrentHolders)
{
	constexpr int kThreads = 4, kIters = 20000;
	static plat_raw_spinlock spin = PLAT_RAW_SPINLOCK_INIT(&kEntry);
	static plat_rwlock rw = PLAT_RWLOCK_INIT(&kRt);
	static plat_mutex mtx = PLAT_MUTEX_INIT(&kPipeline);
	long spin_count = 0, rw_count = 0, mutex_count = 0;
	std::atomic<long> readers_seen_writer{0};
	std::vector<std::thread> threads;
	for (int i = 0; i < kThreads; i++) {
		threads.emplace_back([&] {
			for (int k = 0; k < kIters; k++) {
				unsigned long f;
				plat_raw_spin_lock_irqsave(&spin, &f);
				spin_count++;
				plat_raw_spin_unlock_irqrestore(&spin, f);

				plat_write_lock_irqsave(&rw, &f);
				rw_count++;
				plat_write_unlock_irqrestore(&rw, f);

				plat_read_lock_irqsave(&rw, &f);
				if (rw_count < 0)
					readers_seen_writer++;
				plat_read_unlock_irqrestore(&rw, f);

				plat_mutex_lock(&mtx);
				mutex_count++;
				plat_mutex_unlock(&mtx);
			}
		});
	}
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(spin_count, kThreads * kIters);
	EXPECT_EQ(rw_count, kThreads * kIters);
	EXPECT_EQ(mutex_count, kThreads * kIters);
	EXPECT_EQ(readers_seen_writer.load(), 0);
}

} // namespace

namespace {

// Readers that always overlap never let the count reach zero; a waiting
// writer must still get in (it holds new readers off).
TEST(HostLocks, WriterIsNotStarvedByOverlappingReaders)
{
	static plat_rwlock rw = PLAT_RWLOCK_INIT(&kRt);
	std::atomic<bool> stop{false};
	std::atomic<int> in_read{0};
	std::vector<std::thread> readers;
	for (int i = 0; i < 3; i++) {
		readers.emplace_back([&] {
			while (!stop.load()) {
				unsigned long f;
				plat_read_lock_irqsave(&rw, &f);
				in_read++;
				for (int k = 0; k < 2000 && !stop.load(); k++)
					__asm__ volatile("" ::: "memory");
				in_read--;
				plat_read_unlock_irqrestore(&rw, f);
			}
		});
	}
	while (in_read.load() == 0)
		std::this_thread::yield();
	long writes = 0;
	for (int i = 0; i < 200; i++) {
		unsigned long f;
		plat_write_lock_irqsave(&rw, &f);
		EXPECT_EQ(in_read.load(), 0) << "a writer excludes readers";
		writes++;
		plat_write_unlock_irqrestore(&rw, f);
	}
	stop = true;
	for (auto &t : readers)
		t.join();
	EXPECT_EQ(writes, 200);
}

} // namespace

// --- the per-CPU rwlock ---------------------------------------------------------

namespace {

// A user of the lock as the module is one: a per-CPU record with the reader
// first and the readers' own count, which every writer collects.
struct alignas(64) CpuRecord {
	plat_percpu_reader reader;
	long count; // written by CPU-local readers only
};
CpuRecord g_records[PLAT_NR_CPUS];
long g_collected = 0; // guarded by the write side
std::atomic<int> g_in_local{0};

void collect_record(plat_percpu_reader *r)
{
	CpuRecord &c = *reinterpret_cast<CpuRecord *>(r);
	g_collected += c.count;
	c.count = 0;
}

plat_percpu_rwlock g_pcpu = PLAT_PERCPU_RWLOCK_INIT(&kRt, &g_records[0].reader, sizeof(CpuRecord), collect_record);

plat_percpu_reader *my_reader() { return &g_records[plat_this_cpu()].reader; }

// One read section the way the wake-up hook takes it: CPU-local when that
// can be had at once, otherwise of whichever form plat_percpu_read_lock()
// gives.  Returns whether it was CPU-local.
bool one_read_section()
{
	plat_percpu_reader *mine = my_reader();
	if (plat_percpu_read_trylock(&g_pcpu, mine)) {
		g_in_local++;
		CpuRecord &c = *reinterpret_cast<CpuRecord *>(mine);
		c.count++;
		g_in_local--;
		plat_percpu_read_unlock_local(&g_pcpu, mine);
		return true;
	}
	plat_percpu_read r = plat_percpu_read_lock(&g_pcpu, mine);
	if (r.mine) {
		reinterpret_cast<CpuRecord *>(r.mine)->count++;
	} else {
		// Shared: the count goes straight to the shared total, under a
		// lock of its own.
		unsigned long f;
		plat_raw_spin_lock_irqsave(&g_spin, &f);
		g_collected++;
		plat_raw_spin_unlock_irqrestore(&g_spin, f);
	}
	plat_percpu_read_unlock(&g_pcpu, r);
	return r.mine != nullptr;
}

} // namespace

// Readers on many threads count in their own CPU's record, writers collect:
// no count is lost or seen twice, no writer overlaps a CPU-local reader,
// and the writers get in however busy the readers are (each reader's
// closing store wipes a waiting writer's mark, which it puts back).
TEST(HostPercpuRwlock, WritersExcludeReadersAndCollectEveryCount)
{
	constexpr int kReaders = 6, kIters = 20000, kWrites = 300;
	std::atomic<long> overlaps{0};
	std::vector<std::thread> readers;
	for (int i = 0; i < kReaders; i++)
		readers.emplace_back([&] {
			host::PreemptOff hook_context;
			for (int k = 0; k < kIters; k++)
				one_read_section();
		});
	long writes = 0;
	while (writes < kWrites) {
		unsigned long f;
		plat_percpu_write_lock_irqsave(&g_pcpu, &f);
		if (g_in_local.load() != 0)
			overlaps++;
		writes++;
		plat_percpu_write_unlock_irqrestore(&g_pcpu, f);
	}
	for (auto &t : readers)
		t.join();
	unsigned long f;
	plat_percpu_write_lock_irqsave(&g_pcpu, &f);
	const long total = g_collected;
	plat_percpu_write_unlock_irqrestore(&g_pcpu, f);
	EXPECT_EQ(total, (long)kReaders * kIters);
	EXPECT_EQ(overlaps.load(), 0);
}

// An interrupt on a CPU whose reader holds a writer off: the interrupt's
// reader must not wait for that writer (it never comes while the reader
// underneath waits for the interrupt to end).  It goes ahead, shared, and
// the writer gets in only once the interrupted reader is done.
TEST(HostPercpuRwlock, InterruptsReaderGoesAheadOfAWriterItsCpuHoldsOff)
{
	std::atomic<int> phase{0};
	std::atomic<bool> writer_in{false};
	std::thread writer([&] {
		while (phase.load() < 1)
			std::this_thread::yield();
		unsigned long f;
		plat_percpu_write_lock_irqsave(&g_pcpu, &f);
		writer_in = true;
		plat_percpu_write_unlock_irqrestore(&g_pcpu, f);
	});
	{
		host::PreemptOff hook_context;
		plat_percpu_reader *mine = my_reader();
		ASSERT_TRUE(plat_percpu_read_trylock(&g_pcpu, mine));
		phase = 1;
		// The writer has marked this CPU and waits for its reader.
		while (!(__atomic_load_n(&mine->word, __ATOMIC_RELAXED) & PLAT_PERCPU_WAITING))
			std::this_thread::yield();
		{
			host::Interrupt irq;
			plat_percpu_read r = plat_percpu_read_lock(&g_pcpu, mine);
			EXPECT_EQ(r.mine, nullptr) << "a nested reader never gets the CPU's record";
			EXPECT_EQ(r.nested, mine);
			plat_percpu_read_unlock(&g_pcpu, r);
		}
		EXPECT_FALSE(writer_in.load()) << "the writer waits for the interrupted reader";
		plat_percpu_read_unlock_local(&g_pcpu, mine);
	}
	writer.join();
	EXPECT_TRUE(writer_in.load());
}

// Threads that play the same CPU number at once still have CPU records of
// their own: the host's CPUs, for per-CPU data, are its threads.
TEST(HostPercpuRwlock, ThreadsOnOneCpuNumberHaveRecordsOfTheirOwn)
{
	unsigned int a = 0, b = 0;
	std::thread t1([&] {
		host::Current as(host::init_task(), 3);
		host::PreemptOff p;
		a = plat_this_cpu();
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	});
	std::thread t2([&] {
		host::Current as(host::init_task(), 3);
		host::PreemptOff p;
		b = plat_this_cpu();
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	});
	t1.join();
	t2.join();
	EXPECT_NE(a, b);
	EXPECT_LT(a, (unsigned int)PLAT_NR_CPUS);
	EXPECT_LT(b, (unsigned int)PLAT_NR_CPUS);
}

TEST_F(HostContextDeathTest, PercpuRwlockFastReadSideNeedsItsContext)
{
	struct Case {
		const char *name;
		std::function<void()> run;
		const char *msg;
	};
	const std::vector<Case> cases = {
		{"this CPU while preemptible", [] { (void)plat_this_cpu(); },
		 "host: BUG: plat_this_cpu\\(\\) called by swapper/0 while it can be preempted"},
		{"fast read side while preemptible",
		 [] { (void)plat_percpu_read_trylock(&g_pcpu, &g_records[0].reader); },
		 "host: BUG: per-CPU rwlock g_rt_rwlock: read side taken by swapper/0 while it can be preempted"},
		{"another CPU's reader",
		 [] {
			 host::PreemptOff p;
			 (void)plat_percpu_read_trylock(&g_pcpu, &g_records[(plat_this_cpu() + 1) % PLAT_NR_CPUS].reader);
		 },
		 "host: BUG: per-CPU rwlock g_rt_rwlock: read side taken with another CPU's reader"},
		{"the read side again, outside an interrupt",
		 [] {
			 host::PreemptOff p;
			 plat_percpu_reader *mine = my_reader();
			 (void)plat_percpu_read_trylock(&g_pcpu, mine);
			 (void)plat_percpu_read_lock(&g_pcpu, mine);
		 },
		 "host: BUG: lock order: recursive acquisition of g_rt_rwlock"},
		{"the write side inside the read side",
		 [] {
			 host::PreemptOff p;
			 unsigned long f;
			 (void)plat_percpu_read_trylock(&g_pcpu, my_reader());
			 plat_percpu_write_lock_irqsave(&g_pcpu, &f);
		 },
		 "host: BUG: lock order: recursive acquisition of g_rt_rwlock"},
		{"an interrupt with interrupts disabled",
		 [] {
			 unsigned long f;
			 plat_read_lock_irqsave(&g_rw, &f);
			 host::Interrupt irq;
		 },
		 "host: BUG: an interrupt while interrupts are disabled"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_DEATH(c.run(), c.msg);
	}
}
