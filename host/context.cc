// SPDX-License-Identifier: GPL-2.0
//
// Execution context, locks and RCU of the host kernel.
//
// Every host thread carries a Context: the task it runs as, its CPU, the
// interrupt state, the locks it holds (with their classes) and its RCU and
// task-list nesting.  From that the host tells atomic context from process
// context and refuses, as the kernel's debug options do, a sleeping call in
// atomic context and a lock taken against the declared order.
//
// The locks are real: rwlocks and raw spinlocks spin on their zero-initialised
// storage words with C++ atomics (so the race detectors see the ordering),
// and the mutex sleeps on a futex.
//
// RCU.  A small epoch-based implementation on sequentially consistent
// atomics, chosen over a library flavour because the thread sanitizer sees
// every ordering it relies on (membarrier-based flavours are invisible to it
// and give false reports).  Each reader thread owns a slot holding 0 outside
// a read-side section and, inside, the global epoch it saw on entry.
// synchronize_rcu() advances the epoch and waits until every slot is 0 or at
// least the new epoch: each reader that may have seen the old state has then
// left its section.  List next pointers are seq_cst atomics too, so a reader
// that entered after an unlink (in the single total order) cannot reach the
// unlinked node.
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "host/internal.h"

namespace host::detail {

void bug(const char *fmt, ...)
{
	char buf[1024];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	fprintf(stderr, "host: BUG: %s\n", buf);
	fflush(stderr);
	abort();
}

namespace {
thread_local Context tl_ctx;

const char *task_name_for_msg(const Context &c)
{
	return c.task ? c.task->comm : "swapper/0";
}
} // namespace

Context &ctx() { return tl_ctx; }

static bool context_is_atomic(const Context &c)
{
	return c.irqs_off || c.atomic_locks > 0 || c.rcu_depth > 0 || c.tasklist_depth > 0 || c.preempt_off > 0;
}

// The thread cannot be preempted: interrupts or preemption off, or a
// spinning lock held.  (An RCU read-side section alone does not do it: the
// kernel's preemptible RCU lets its readers be preempted.)
static bool context_is_unpreemptible(const Context &c)
{
	return c.irqs_off || c.atomic_locks > 0 || c.tasklist_depth > 0 || c.preempt_off > 0;
}

void might_sleep(const char *what)
{
	Context &c = ctx();
	if (!context_is_atomic(c))
		return;
	const char *held = c.nheld ? c.held[c.nheld - 1].cls->name : "none";
	bug("sleeping function called from invalid context: %s by %s: irqs_disabled=%d locks_held=%d "
	    "(innermost %s) rcu_read_depth=%d tasklist_read=%d preempt_off=%d",
	    what, task_name_for_msg(c), c.irqs_off ? 1 : 0, c.atomic_locks, held, c.rcu_depth,
	    c.tasklist_depth, c.preempt_off);
}

// flags: bit 0 the previous interrupt state, the rest the nesting depth
// reached, so that a restore with another save's flags is caught.
unsigned long local_irq_save()
{
	Context &c = ctx();
	unsigned long flags = (c.irqs_off ? 1ul : 0ul) | ((unsigned long)c.irq_saves << 1);
	c.irq_saves++;
	c.irqs_off = true;
	return flags;
}

void local_irq_restore(unsigned long flags)
{
	Context &c = ctx();
	if (c.irq_saves == 0)
		bug("irqrestore without irqsave");
	if ((flags >> 1) != (unsigned long)(c.irq_saves - 1))
		bug("irqrestore out of order: flags of save depth %lu restored at depth %d", flags >> 1,
		    c.irq_saves - 1);
	c.irq_saves--;
	c.irqs_off = flags & 1;
}

void lock_acquire(const void *lock, const plat_lock_class *cls, bool sleeping, bool percpu_read)
{
	Context &c = ctx();
	if (!cls)
		bug("lock %p has no lock class", lock);
	for (int i = 0; i < c.nheld; i++) {
		const HeldLock &h = c.held[i];
		// An interrupt handler's reader over the interrupted reader of
		// the same per-CPU rwlock: the lock is made for that.
		if (percpu_read && h.percpu_read && h.lock == lock && h.irq_level < c.irq_level)
			continue;
		if (h.lock == lock)
			bug("lock order: recursive acquisition of %s (rank %d)", cls->name, cls->rank);
		if (h.cls->rank >= cls->rank)
			bug("lock order: taking %s (rank %d) while holding %s (rank %d)", cls->name, cls->rank,
			    h.cls->name, h.cls->rank);
	}
	if (c.nheld == kMaxHeldLocks)
		bug("more than %d locks held", kMaxHeldLocks);
	c.held[c.nheld++] = HeldLock{lock, cls, sleeping, percpu_read, c.irq_level};
	if (!sleeping)
		c.atomic_locks++;
}

void lock_release(const void *lock)
{
	Context &c = ctx();
	for (int i = c.nheld - 1; i >= 0; i--) {
		if (c.held[i].lock != lock)
			continue;
		if (!c.held[i].sleeping)
			c.atomic_locks--;
		for (int j = i; j + 1 < c.nheld; j++)
			c.held[j] = c.held[j + 1];
		c.nheld--;
		return;
	}
	bug("unlock of lock %p, which this thread does not hold", lock);
}

// --- spinning words ---------------------------------------------------------

namespace {
// The rwlock word: a reader count, a writer bit and a writer-waiting bit.
// A waiting writer holds new readers off, as the kernel's queued rwlock
// does in process context, so that a stream of readers on other threads
// cannot starve it.
constexpr uint32_t kWriter = 0x80000000u;
constexpr uint32_t kWaiting = 0x40000000u;
constexpr uint32_t kReaders = 0x3fffffffu;

// Spinning with a yield now and then: unlike a kernel spinlock holder, a host
// thread can be preempted while it holds the lock.
inline void cpu_relax(unsigned &spins)
{
	if (++spins % 64 == 0)
		sched_yield();
}
} // namespace

void rw_read_lock(uint32_t *word)
{
	unsigned spins = 0;
	for (;;) {
		uint32_t v = __atomic_load_n(word, __ATOMIC_RELAXED);
		if (!(v & (kWriter | kWaiting)) &&
		    __atomic_compare_exchange_n(word, &v, v + 1, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
			return;
		cpu_relax(spins);
	}
}

void rw_read_unlock(uint32_t *word)
{
	uint32_t old = __atomic_fetch_sub(word, 1, __ATOMIC_RELEASE);
	if ((old & kReaders) == 0)
		bug("read unlock of an rwlock with no readers");
}

void rw_write_lock(uint32_t *word)
{
	unsigned spins = 0;
	for (;;) {
		uint32_t v = __atomic_load_n(word, __ATOMIC_RELAXED);
		if ((v & ~kWaiting) == 0 &&
		    __atomic_compare_exchange_n(word, &v, kWriter, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
			return;
		if (!(v & kWaiting))
			__atomic_fetch_or(word, kWaiting, __ATOMIC_RELAXED);
		cpu_relax(spins);
	}
}

void rw_write_unlock(uint32_t *word)
{
	// Other writers may have flagged themselves waiting meanwhile: keep that.
	uint32_t old = __atomic_fetch_and(word, ~kWriter, __ATOMIC_RELEASE);
	if (!(old & kWriter))
		bug("write unlock of an rwlock not write-locked (word %#x)", old);
}

uint32_t g_tasklist_word = 0;

// --- per-thread slots ----------------------------------------------------------

namespace {
// Slots for threads: a thread claims the lowest free one on first use and
// gives it back when it ends (its owner below); `high` is one past the
// highest slot ever claimed, the range that whoever scans the slots visits.
template <int N> struct SlotPool {
	std::atomic<bool> used[N];
	std::atomic<int> high{0};

	// The slot claimed, or -1 when all N are taken.
	int claim()
	{
		for (int i = 0; i < N; i++) {
			bool expected = false;
			if (!used[i].compare_exchange_strong(expected, true))
				continue;
			int h = high.load();
			while (h < i + 1 && !high.compare_exchange_weak(h, i + 1)) {
			}
			return i;
		}
		return -1;
	}
	void release(int i) { used[i].store(false); }
};

constexpr int kMaxReaders = 1024;
SlotPool<kMaxReaders> g_reader_slots;       // RCU readers
std::atomic<uint64_t> g_reader_snap[kMaxReaders];
// The same for the kernel's calls into the hooks (HookCall), by the same
// slots: sections of their own, which are no RCU read-side section to the
// module's code.
std::atomic<uint64_t> g_hook_snap[kMaxReaders];
SlotPool<PLAT_NR_CPUS> g_cpu_slots;         // per-CPU records

// Gives the thread's slots back when it ends.
struct SlotOwner {
	~SlotOwner()
	{
		Context &c = ctx();
		if (c.reader_slot >= 0) {
			g_reader_snap[c.reader_slot].store(0);
			g_hook_snap[c.reader_slot].store(0);
			g_reader_slots.release(c.reader_slot);
			c.reader_slot = -1;
		}
		if (c.cpu_slot >= 0) {
			g_cpu_slots.release(c.cpu_slot);
			c.cpu_slot = -1;
		}
	}
};
thread_local SlotOwner tl_slot_owner;
} // namespace

// --- per-CPU records ----------------------------------------------------------
//
// The host's CPUs, as far as per-CPU data goes, are its threads: a host
// thread runs one context at a time, as a CPU does, whereas the CPU number
// a test gives an event (host::Current) may be shared by threads running
// at the same time.  So each thread that asks for its CPU claims a record
// slot of its own, below PLAT_NR_CPUS, and gives it back when it ends; the
// record's contents stay for the next thread that claims the slot, as a
// CPU's data outlives the tasks that ran there.
//
// Writers of a per-CPU rwlock visit the slots below the high-water mark.
// A thread claiming a slot above it while a writer runs would be missed by
// that writer, so it raises the mark first and then waits until no writer
// runs (a writer counts itself before it reads the mark): one of the two
// sees the other.
namespace {
std::atomic<int> g_percpu_writers{0};
// What the host keeps of each per-CPU rwlock: the slots whose thread took
// its read side since its last writer.  Only their records can hold
// anything to collect (a record changes only in its CPU's read sections),
// so writers collect no other.  A flag to a cache line: each is written by
// its slot's thread.  The lock finds its entry through the index it keeps
// in a word of its embedded rwlock that the host does not otherwise use.
constexpr int kMaxPercpuLocks = 8;
struct alignas(64) SlotFlag {
	std::atomic<bool> read{false};
};
struct PercpuLockState {
	std::atomic<const plat_percpu_rwlock *> lock{nullptr};
	SlotFlag slot[PLAT_NR_CPUS];
};
PercpuLockState g_percpu_locks[kMaxPercpuLocks];

PercpuLockState &state_of(plat_percpu_rwlock *l)
{
	// The second 32 bits of the embedded rwlock's storage (its lock word
	// is the first).
	uint32_t *index = reinterpret_cast<uint32_t *>(&l->rw.raw[0]) + 1;
	uint32_t i = __atomic_load_n(index, __ATOMIC_ACQUIRE);
	if (i)
		return g_percpu_locks[i - 1];
	for (int k = 0; k < kMaxPercpuLocks; k++) {
		const plat_percpu_rwlock *none = nullptr;
		if (!g_percpu_locks[k].lock.compare_exchange_strong(none, l))
			continue;
		if (__atomic_compare_exchange_n(index, &i, (uint32_t)k + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
			return g_percpu_locks[k];
		g_percpu_locks[k].lock.store(nullptr); // another thread gave the lock its entry first
		return g_percpu_locks[i - 1];
	}
	bug("more than %d per-CPU rwlocks", kMaxPercpuLocks);
}

// The calling thread is in a CPU-local read section of l: its slot's record
// may change.  Only inside the section: the flag read must come after the
// last writer's clearing of it (ordered by the section's acquire), or a
// stale "set" would leave it clear while the record changes.
void note_reader(plat_percpu_rwlock *l)
{
	std::atomic<bool> &read = state_of(l).slot[ctx().cpu_slot].read;
	if (!read.load(std::memory_order_relaxed))
		read.store(true, std::memory_order_relaxed);
}

int claim_cpu_slot()
{
	(void)&tl_slot_owner; // make sure the owner is constructed for this thread
	const int i = g_cpu_slots.claim();
	if (i < 0)
		bug("more than %d threads use per-CPU records at once", PLAT_NR_CPUS);
	// (A writer on this very thread already counted its slots; the read
	// side it would take next is refused by the lock order.)
	unsigned spins = 0;
	while (ctx().percpu_writes == 0 && g_percpu_writers.load() != 0)
		cpu_relax(spins);
	return i;
}

plat_percpu_reader *reader_of(const plat_percpu_rwlock *l, int cpu)
{
	return reinterpret_cast<plat_percpu_reader *>(reinterpret_cast<char *>(l->readers) + (size_t)cpu * l->stride);
}

const char *percpu_lock_name(const plat_percpu_rwlock *l)
{
	return l->rw.cls ? l->rw.cls->name : "?";
}
} // namespace

// --- RCU --------------------------------------------------------------------

namespace {
std::atomic<uint64_t> g_epoch{1};
std::mutex g_gp_lock; // one grace period at a time

int claim_reader_slot()
{
	(void)&tl_slot_owner; // make sure the owner is constructed for this thread
	const int i = g_reader_slots.claim();
	if (i < 0)
		bug("more than %d threads use RCU", kMaxReaders);
	return i;
}

std::atomic<task_struct *> g_free_queue{nullptr};
std::atomic<task_struct *> g_put_queue{nullptr};

// Advances the epoch and waits until every slot of `snaps` is 0 or at least
// the new epoch.
void wait_for_sections(const std::atomic<uint64_t> *snaps)
{
	std::lock_guard<std::mutex> gp(g_gp_lock);
	uint64_t target = g_epoch.fetch_add(1) + 1;
	int high = g_reader_slots.high.load();
	for (int i = 0; i < high; i++) {
		unsigned spins = 0;
		for (;;) {
			uint64_t snap = snaps[i].load();
			if (snap == 0 || snap >= target)
				break;
			cpu_relax(spins);
		}
	}
}

// Enters (depth 0 to 1) or leaves (1 to 0) a section of the calling thread
// in `snaps`.
void enter_section(std::atomic<uint64_t> *snaps, int &depth)
{
	Context &c = ctx();
	if (depth++ > 0)
		return;
	if (c.reader_slot < 0)
		c.reader_slot = claim_reader_slot();
	snaps[c.reader_slot].store(g_epoch.load());
}

void leave_section(std::atomic<uint64_t> *snaps, int &depth)
{
	if (--depth == 0)
		snaps[ctx().reader_slot].store(0);
}
} // namespace

void synchronize_rcu()
{
	might_sleep("synchronize_rcu");
	wait_for_sections(g_reader_snap);
}

void hook_call_begin() { enter_section(g_hook_snap, ctx().hook_depth); }
void hook_call_end() { leave_section(g_hook_snap, ctx().hook_depth); }

void synchronize_hook_calls()
{
	might_sleep("synchronize_hook_calls");
	wait_for_sections(g_hook_snap);
}

void queue_task_free(task_struct *t)
{
	task_struct *head = g_free_queue.load(std::memory_order_relaxed);
	do {
		t->free_next = head;
	} while (!g_free_queue.compare_exchange_weak(head, t, std::memory_order_release, std::memory_order_relaxed));
}

void queue_delayed_put(task_struct *t)
{
	task_struct *head = g_put_queue.load(std::memory_order_relaxed);
	do {
		t->put_next = head;
	} while (!g_put_queue.compare_exchange_weak(head, t, std::memory_order_release, std::memory_order_relaxed));
}

// One round: a grace period, then the delayed puts and the frees queued
// before it.  Puts that drop a last reference queue their task for the next
// round.  Returns whether there was anything to do.
static bool reclaim()
{
	task_struct *puts = g_put_queue.exchange(nullptr, std::memory_order_acquire);
	task_struct *frees = g_free_queue.exchange(nullptr, std::memory_order_acquire);
	if (!puts && !frees)
		return false;
	synchronize_rcu();
	while (puts) {
		task_struct *next = puts->put_next;
		plat_put_task_struct(puts);
		puts = next;
	}
	while (frees) {
		task_struct *next = frees->free_next;
		delete frees;
		frees = next;
	}
	return true;
}

static bool reclaim_pending()
{
	return g_free_queue.load(std::memory_order_relaxed) || g_put_queue.load(std::memory_order_relaxed);
}

void reclaim_if_possible()
{
	if (context_is_atomic(ctx()))
		return;
	// Two rounds: an exit's delayed put, then the free it may queue.
	for (int round = 0; round < 2 && reclaim_pending(); round++)
		reclaim();
}

} // namespace host::detail

using namespace host::detail;

// --- platform: RCU and the task-list lock --------------------------------------

struct plat_rcu_domain plat_rcu;
struct plat_tasklist_domain plat_tasklist_lock;

extern "C" void plat_rcu_read_lock(void) TA_NO_ANALYSIS
{
	enter_section(g_reader_snap, ctx().rcu_depth);
}

extern "C" void plat_rcu_read_unlock(void) TA_NO_ANALYSIS
{
	Context &c = ctx();
	if (c.rcu_depth == 0)
		bug("rcu_read_unlock outside an RCU read-side section");
	leave_section(g_reader_snap, c.rcu_depth);
}

extern "C" void plat_tasklist_read_lock(void) TA_NO_ANALYSIS
{
	rw_read_lock(&g_tasklist_word);
	ctx().tasklist_depth++;
}

extern "C" void plat_tasklist_read_unlock(void) TA_NO_ANALYSIS
{
	Context &c = ctx();
	if (c.tasklist_depth == 0)
		bug("tasklist read unlock without the lock");
	c.tasklist_depth--;
	rw_read_unlock(&g_tasklist_word);
}

// --- platform: locks --------------------------------------------------------------

// Each lock's word is the first 32 bits of its storage.
static uint32_t *lock_word(struct plat_rwlock *l) { return reinterpret_cast<uint32_t *>(&l->raw[0]); }
static uint32_t *lock_word(struct plat_raw_spinlock *l) { return reinterpret_cast<uint32_t *>(&l->raw[0]); }

extern "C" void plat_rwlock_init(struct plat_rwlock *l, const struct plat_lock_class *cls)
{
	__atomic_store_n(lock_word(l), 0u, __ATOMIC_RELEASE);
	l->cls = cls;
}

// The readers' words too: set-up comes before any reader, as in the kernel.
extern "C" void plat_percpu_rwlock_init(struct plat_percpu_rwlock *l, const struct plat_lock_class *cls)
{
	plat_rwlock_init(&l->rw, cls);
	for (int i = 0; i < PLAT_NR_CPUS; i++)
		__atomic_store_n(&reader_of(l, i)->word, 0u, __ATOMIC_RELEASE);
}

extern "C" void plat_read_lock_irqsave(struct plat_rwlock *l, unsigned long *flags) TA_NO_ANALYSIS
{
	*flags = local_irq_save();
	lock_acquire(l, l->cls, false);
	rw_read_lock(lock_word(l));
}

extern "C" void plat_read_unlock_irqrestore(struct plat_rwlock *l, unsigned long flags) TA_NO_ANALYSIS
{
	lock_release(l);
	rw_read_unlock(lock_word(l));
	local_irq_restore(flags);
}

extern "C" void plat_write_lock_irqsave(struct plat_rwlock *l, unsigned long *flags) TA_NO_ANALYSIS
{
	*flags = local_irq_save();
	lock_acquire(l, l->cls, false);
	rw_write_lock(lock_word(l));
}

extern "C" void plat_write_unlock_irqrestore(struct plat_rwlock *l, unsigned long flags) TA_NO_ANALYSIS
{
	lock_release(l);
	rw_write_unlock(lock_word(l));
	local_irq_restore(flags);
}

extern "C" void plat_raw_spin_lock_init(struct plat_raw_spinlock *l, const struct plat_lock_class *cls)
{
	__atomic_store_n(lock_word(l), 0u, __ATOMIC_RELEASE);
	l->cls = cls;
}

static void raw_spin_acquire(struct plat_raw_spinlock *l)
{
	lock_acquire(l, l->cls, false);
	unsigned spins = 0;
	for (;;) {
		uint32_t v = 0;
		if (__atomic_compare_exchange_n(lock_word(l), &v, 1u, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
			return;
		cpu_relax(spins);
	}
}

static void raw_spin_release(struct plat_raw_spinlock *l)
{
	lock_release(l);
	if (__atomic_exchange_n(lock_word(l), 0u, __ATOMIC_RELEASE) != 1u)
		bug("raw spinlock %s released while unlocked", l->cls ? l->cls->name : "?");
}

extern "C" void plat_raw_spin_lock_irqsave(struct plat_raw_spinlock *l, unsigned long *flags) TA_NO_ANALYSIS
{
	*flags = local_irq_save();
	raw_spin_acquire(l);
}

extern "C" void plat_raw_spin_unlock_irqrestore(struct plat_raw_spinlock *l, unsigned long flags) TA_NO_ANALYSIS
{
	raw_spin_release(l);
	local_irq_restore(flags);
}

// Taken without saving interrupts, the lock relies on the caller's
// disabled interrupts: an interrupt on this CPU that wanted it would spin
// for ever.  So interrupts must be off at both ends.
extern "C" void plat_raw_spin_lock_irqsoff(struct plat_raw_spinlock *l) TA_NO_ANALYSIS
{
	if (!ctx().irqs_off)
		bug("raw spinlock %s taken with interrupts enabled (irqsoff form)", l->cls ? l->cls->name : "?");
	raw_spin_acquire(l);
}

extern "C" void plat_raw_spin_unlock_irqsoff(struct plat_raw_spinlock *l) TA_NO_ANALYSIS
{
	if (!ctx().irqs_off)
		bug("raw spinlock %s released with interrupts enabled (irqsoff form)", l->cls ? l->cls->name : "?");
	raw_spin_release(l);
}

// --- platform: per-CPU records and the per-CPU rwlock --------------------------

extern "C" unsigned int plat_this_cpu(void)
{
	Context &c = ctx();
	if (!context_is_unpreemptible(c))
		bug("plat_this_cpu() called by %s while it can be preempted", task_name_for_msg(c));
	if (c.cpu_slot < 0)
		c.cpu_slot = claim_cpu_slot();
	return (unsigned int)c.cpu_slot;
}

// The fast read side's context: no preemption, and the caller's own CPU.
static void check_fast_read(const plat_percpu_rwlock *l, const plat_percpu_reader *mine)
{
	const Context &c = ctx();
	if (!context_is_unpreemptible(c))
		bug("per-CPU rwlock %s: read side taken by %s while it can be preempted", percpu_lock_name(l),
		    task_name_for_msg(c));
	if (mine && mine != reader_of(l, (int)plat_this_cpu()))
		bug("per-CPU rwlock %s: read side taken with another CPU's reader", percpu_lock_name(l));
}

extern "C" bool plat_percpu_read_trylock(struct plat_percpu_rwlock *l, struct plat_percpu_reader *mine) TA_NO_ANALYSIS
{
	check_fast_read(l, mine);
	if (!mine)
		bug("per-CPU rwlock %s: CPU-local read section tried without a reader", percpu_lock_name(l));
	lock_acquire(l, l->rw.cls, false, true);
	if (__atomic_fetch_add(&mine->word, 1u, __ATOMIC_ACQUIRE) == 0) {
		note_reader(l);
		return true;
	}
	__atomic_fetch_sub(&mine->word, 1u, __ATOMIC_RELEASE);
	lock_release(l);
	return false;
}

extern "C" void plat_percpu_read_unlock_local(struct plat_percpu_rwlock *l, struct plat_percpu_reader *mine)
	TA_NO_ANALYSIS
{
	lock_release(l);
	// The whole word: a writer's "waiting" mark, if any, goes with it.
	__atomic_store_n(&mine->word, 0u, __ATOMIC_RELEASE);
}

extern "C" struct plat_percpu_read plat_percpu_read_lock(struct plat_percpu_rwlock *l, struct plat_percpu_reader *mine)
	TA_NO_ANALYSIS
{
	check_fast_read(l, mine);
	lock_acquire(l, l->rw.cls, false, true);
	if (mine) {
		const uint32_t old = __atomic_fetch_add(&mine->word, 1u, __ATOMIC_ACQUIRE);
		if (old == 0) {
			note_reader(l);
			return {mine, nullptr, 0};
		}
		const uint32_t count = old & PLAT_PERCPU_COUNT;
		if (count == PLAT_PERCPU_COUNT)
			bug("per-CPU rwlock %s: read sections nested too deep", percpu_lock_name(l));
		// Nested in an interrupted reader: a waiting writer waits for it.
		if (count != 0 && !(old & PLAT_PERCPU_PASSED))
			return {nullptr, mine, 0};
		__atomic_fetch_sub(&mine->word, 1u, __ATOMIC_RELEASE);
	}
	const unsigned long flags = local_irq_save();
	rw_read_lock(lock_word(&l->rw));
	return {nullptr, nullptr, flags};
}

extern "C" void plat_percpu_read_unlock(struct plat_percpu_rwlock *l, struct plat_percpu_read r) TA_NO_ANALYSIS
{
	lock_release(l);
	if (r.mine || r.nested) {
		__atomic_fetch_sub(&(r.mine ? r.mine : r.nested)->word, 1u, __ATOMIC_RELEASE);
		return;
	}
	rw_read_unlock(lock_word(&l->rw));
	local_irq_restore(r.flags);
}

extern "C" void plat_percpu_read_lock_irqsave(struct plat_percpu_rwlock *l, unsigned long *flags) TA_NO_ANALYSIS
{
	*flags = local_irq_save();
	lock_acquire(l, l->rw.cls, false);
	rw_read_lock(lock_word(&l->rw));
}

extern "C" void plat_percpu_read_unlock_irqrestore(struct plat_percpu_rwlock *l, unsigned long flags) TA_NO_ANALYSIS
{
	lock_release(l);
	rw_read_unlock(lock_word(&l->rw));
	local_irq_restore(flags);
}

// Passes one CPU's reader for a writer: "passed" set while its count is 0,
// "waiting" set meanwhile (again when a reader's closing store wiped it).
static void pass_reader(plat_percpu_reader *r)
{
	unsigned spins = 0;
	uint32_t v = 0; // the usual word: no reader, no mark
	for (;;) {
		if (!(v & PLAT_PERCPU_COUNT)) {
			if (__atomic_compare_exchange_n(&r->word, &v, (v & ~PLAT_PERCPU_WAITING) | PLAT_PERCPU_PASSED,
							false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
				return;
			continue;
		}
		if (!(v & PLAT_PERCPU_WAITING))
			__atomic_fetch_or(&r->word, PLAT_PERCPU_WAITING, __ATOMIC_RELAXED);
		cpu_relax(spins);
		v = __atomic_load_n(&r->word, __ATOMIC_RELAXED);
	}
}

extern "C" void plat_percpu_write_lock_irqsave(struct plat_percpu_rwlock *l, unsigned long *flags) TA_NO_ANALYSIS
{
	Context &c = ctx();
	*flags = local_irq_save();
	lock_acquire(l, l->rw.cls, false);
	rw_write_lock(lock_word(&l->rw));
	c.percpu_writes++;
	g_percpu_writers.fetch_add(1);
	// A slot no thread holds runs no reader: only its record is left to
	// collect.  (A thread claiming it now waits for this writer.)
	const int n = g_cpu_slots.high.load();
	for (int i = 0; i < n; i++)
		if (g_cpu_slots.used[i].load())
			pass_reader(reader_of(l, i));
	// Only now: a reader on a CPU not yet passed may still write shared
	// data that the collection writes.  (The flags are read after the
	// pass, which ordered every read section before it.)
	if (l->collect) {
		PercpuLockState &st = state_of(l);
		for (int i = 0; i < n; i++)
			if (st.slot[i].read.load(std::memory_order_relaxed)) {
				st.slot[i].read.store(false, std::memory_order_relaxed);
				l->collect(reader_of(l, i));
			}
	}
}

extern "C" void plat_percpu_write_unlock_irqrestore(struct plat_percpu_rwlock *l, unsigned long flags) TA_NO_ANALYSIS
{
	Context &c = ctx();
	// Only this writer sets or clears the marks (a reader only ever
	// wipes "waiting", with the store that ends its section): a word
	// found without them needs no clearing.
	const int n = g_cpu_slots.high.load();
	for (int i = 0; i < n; i++) {
		uint32_t *word = &reader_of(l, i)->word;
		if (__atomic_load_n(word, __ATOMIC_RELAXED) & (PLAT_PERCPU_WAITING | PLAT_PERCPU_PASSED))
			__atomic_fetch_and(word, ~(PLAT_PERCPU_WAITING | PLAT_PERCPU_PASSED), __ATOMIC_RELEASE);
	}
	g_percpu_writers.fetch_sub(1);
	c.percpu_writes--;
	lock_release(l);
	rw_write_unlock(lock_word(&l->rw));
	local_irq_restore(flags);
}

// The mutex word (the first 32 bits of raw): 0 free, 1 locked, 2 locked with
// waiters.  The classic futex mutex.
static uint32_t *mutex_word(struct plat_mutex *m)
{
	return reinterpret_cast<uint32_t *>(&m->raw[0]);
}

static void futex_wait(uint32_t *word, uint32_t val)
{
	syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, val, nullptr, nullptr, 0);
}

static void futex_wake(uint32_t *word)
{
	syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

extern "C" void plat_mutex_init(struct plat_mutex *m, const struct plat_lock_class *cls)
{
	__atomic_store_n(mutex_word(m), 0u, __ATOMIC_RELEASE);
	m->cls = cls;
}

extern "C" void plat_mutex_lock(struct plat_mutex *m) TA_NO_ANALYSIS
{
	might_sleep("mutex_lock");
	lock_acquire(m, m->cls, true);
	uint32_t *w = mutex_word(m);
	uint32_t v = 0;
	if (__atomic_compare_exchange_n(w, &v, 1u, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
		return;
	if (v != 2)
		v = __atomic_exchange_n(w, 2u, __ATOMIC_ACQUIRE);
	while (v != 0) {
		futex_wait(w, 2);
		v = __atomic_exchange_n(w, 2u, __ATOMIC_ACQUIRE);
	}
}

extern "C" void plat_mutex_unlock(struct plat_mutex *m) TA_NO_ANALYSIS
{
	lock_release(m);
	uint32_t *w = mutex_word(m);
	uint32_t old = __atomic_exchange_n(w, 0u, __ATOMIC_RELEASE);
	if (old == 0)
		bug("mutex %s released while unlocked", m->cls ? m->cls->name : "?");
	if (old == 2)
		futex_wake(w);
}

// --- host API: context ---------------------------------------------------------------

namespace host {

Current::Current(task_struct *t, int cpu)
{
	Context &c = ctx();
	prev_task_ = c.task;
	prev_cpu_ = c.cpu;
	c.task = t;
	c.cpu = cpu;
}

Current::~Current()
{
	Context &c = ctx();
	c.task = prev_task_;
	c.cpu = prev_cpu_;
}

task_struct *current_task()
{
	Context &c = ctx();
	return c.task ? c.task : init_task();
}

int current_cpu() { return ctx().cpu; }

PreemptOff::PreemptOff() { ctx().preempt_off++; }
PreemptOff::~PreemptOff() { ctx().preempt_off--; }

Interrupt::Interrupt()
{
	Context &c = ctx();
	if (c.irqs_off)
		bug("an interrupt while interrupts are disabled");
	nheld_ = c.nheld;
	c.irq_level++;
	c.irqs_off = true;
}

Interrupt::~Interrupt()
{
	Context &c = ctx();
	if (c.nheld != nheld_)
		bug("an interrupt handler returned holding %d locks", c.nheld - nheld_);
	c.irqs_off = false;
	c.irq_level--;
}
bool irqs_disabled() { return ctx().irqs_off; }
bool in_atomic() { return context_is_atomic(ctx()); }
int rcu_read_depth() { return ctx().rcu_depth; }

void rcu_barrier()
{
	might_sleep("rcu_barrier");
	// Rounds until nothing is left: tasks queued while a grace period runs
	// (and frees queued by delayed puts) wait for the next one.  Bounded, so
	// that threads exiting tasks all the time cannot keep the caller here.
	for (int round = 0; round < 8 && reclaim(); round++) {
	}
}

} // namespace host

extern "C" struct task_struct *plat_current(void) { return host::current_task(); }
