// SPDX-License-Identifier: GPL-2.0
//
// Small kernel services of the host: the clock and jiffies, the log and its
// rate limits, sort(), kmalloc(), CPU masks, sched-walt's CPU facts and the
// simulated user address spaces.  The load sums are walt.cc's.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "host/internal.h"

using namespace host::detail;

namespace {

// --- clock -------------------------------------------------------------------
std::atomic<uint64_t> g_clock_ns{1000000000ull};
// Whole nanoseconds per tick, rounded down by the integer division; an HZ of 250 would give
// 4,000,000.
constexpr uint64_t kNsPerJiffy = 1000000000ull / host::HZ;

// --- log ---------------------------------------------------------------------
struct LogState {
	LogState()
	{
		// Read once, when log_state() first builds the object, so changing the variable later has
		// no effect. Only a value starting with '1' turns the echo on.
		const char *e = getenv("TAVRIK_HOST_LOG");
		echo = e && e[0] == '1';
	}
	std::mutex lock;
	std::vector<host::LogLine> lines;
	bool echo = false;
};
LogState &log_state()
{
	// Allocated and never deleted, so the log can still be written while static objects are being
	// destroyed at exit.
	static LogState &s = *new LogState;
	return s;
}

// --- memory ------------------------------------------------------------------
std::atomic<int> g_fail_atomic{0};
// Successful plat_kmalloc() calls not yet matched by a plat_kfree(); a test can compare it before
// and after to find a leak.
std::atomic<size_t> g_live_allocs{0};
std::atomic<int> g_oops{0};

// --- CPUs and sched-walt -----------------------------------------------------
constexpr int kLongs = PLAT_BITS_TO_LONGS(PLAT_NR_CPUS);
std::atomic<unsigned int> g_nr_cpu_ids{8};
// CPUs 0 to 7, matching the initial g_nr_cpu_ids of 8; set_nr_cpu_ids() keeps the two in step.
unsigned long g_online[kLongs] = {0xfful};
unsigned long g_halted[kLongs] = {};
unsigned long g_pipeline[kLongs] = {};
std::atomic<int> g_clusters{1};

// Atomic per word, because the bitmap helpers read these masks without a lock and two setters may
// share a word. With 64-bit longs, nr 70 is bit 6 of word 1. The caller checks the range of nr.
void set_bit_to(unsigned long *bits, int nr, bool on)
{
	unsigned long mask = 1ul << (nr % PLAT_BITS_PER_LONG);
	if (on)
		__atomic_fetch_or(&bits[nr / PLAT_BITS_PER_LONG], mask, __ATOMIC_RELAXED);
	else
		__atomic_fetch_and(&bits[nr / PLAT_BITS_PER_LONG], ~mask, __ATOMIC_RELAXED);
}

void check_cpu(int cpu, const char *what)
{
	if (cpu < 0 || cpu >= PLAT_NR_CPUS)
		bug("%s: cpu %d out of range", what, cpu);
}

// --- user memory -------------------------------------------------------------
constexpr unsigned long kPage = host::PAGE_SIZE;
// User mappings start here; everything below (0 included) is never mapped.
constexpr unsigned long kUserBase = 0x10000000ul;
// The top of the user address range (48-bit), as the kernel's TASK_SIZE.
constexpr unsigned long kTaskSize = 1ul << 47;

// access_ok(): the whole range lies in user space and does not wrap.
bool access_ok(unsigned long addr, unsigned long n)
{
	if (n == 0)
		return true;
	// Compares against the room left instead of computing addr + n, which could wrap. The first
	// test keeps the subtraction from underflowing. At 0x10 bytes below kTaskSize, n = 0x10 passes
	// and n = 0x11 fails.
	return addr < kTaskSize && n <= kTaskSize - addr;
}

// Copies between host memory and mm, byte range [addr, addr+n); stops at the
// first unmapped page.  Returns the bytes copied.  mm->lock held.
unsigned long mm_copy_locked(Mm *mm, unsigned long addr, uint8_t *buf, unsigned long n, bool to_user,
			     bool honour_read_only = false)
{
	unsigned long done = 0;
	while (done < n) {
		unsigned long a = addr + done;
		unsigned long page = a & ~(kPage - 1);
		auto it = mm->pages.find(page);
		if (it == mm->pages.end())
			break;
		// Only plat_copy_to_user() asks for this check; user_write() leaves it off and so can fill
		// pages the process may not write.
		if (to_user && honour_read_only && mm->read_only.count(page))
			break;
		unsigned long off = a - page;
		// Stop at the page end, since neighbouring pages are separate host allocations. With 4 KiB
		// pages, 0x30 bytes at 0x10000ff0 are copied as 0x10 bytes, then 0x20 from the start of
		// the next page.
		unsigned long chunk = std::min(n - done, kPage - off);
		if (to_user)
			std::memcpy(it->second.get() + off, buf + done, chunk);
		else
			std::memcpy(buf + done, it->second.get() + off, chunk);
		done += chunk;
	}
	return done;
}

// The Mm lives in the Signal, so all tasks that point to the same Signal see the same memory. A
// null task or the initial task aborts.
Mm *task_mm(task_struct *t)
{
	if (!t || t->is_init)
		bug("user memory: the task has no address space");
	return &t->signal->mm;
}

} // namespace

// --- platform: time and log ------------------------------------------------------

extern "C" u64 plat_ktime_get_ns(void) { return g_clock_ns.load(std::memory_order_relaxed); }

static void log_line(int level, const char *fmt, va_list ap)
{
	// Longer messages are cut to 1023 characters, both in the stored line and in the echo.
	char buf[1024];
	vsnprintf(buf, sizeof(buf), fmt, ap);
	LogState &s = log_state();
	std::lock_guard<std::mutex> l(s.lock);
	s.lines.push_back(host::LogLine{level, buf});
	// Echoed with the lock still held, so stderr shows the lines in the order in which they are
	// stored.
	if (s.echo)
		fprintf(stderr, "<%d>%s", level, buf);
}

extern "C" void plat_vprintk(int level, const char *fmt, va_list ap)
{
	// Checked here and not in log_line(), so that plat_printk_deferred(), which calls log_line()
	// directly, stays usable in those hooks.
	if (ctx().sched_locks)
		bug("printk with the scheduler's locks held (a wake-up or new-task hook): use the deferred printk");
	log_line(level, fmt, ap);
}

extern "C" void plat_printk(int level, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	plat_vprintk(level, fmt, ap);
	va_end(ap);
}

// The same line in the same log; only the consoles would see it later.
extern "C" void plat_printk_deferred(int level, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	log_line(level, fmt, ap);
	va_end(ap);
}

// The kernel's ___ratelimit().  rs->lock is a trylock: a caller that finds
// it taken is refused without being counted.
extern "C" int plat_ratelimit(struct plat_ratelimit_state *rs, const char *func)
{
	int interval_ms = READ_ONCE(rs->interval_ms);
	int burst = READ_ONCE(rs->burst);
	// A zero interval switches limiting off: the call is allowed and neither the lock nor the
	// counters are touched.
	if (!interval_ms)
		return 1;
	int unlocked = 0;
	if (!__atomic_compare_exchange_n(&rs->lock, &unlocked, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
		return 0;
	// msecs_to_jiffies(), rounding up.
	unsigned long interval = ((unsigned long)interval_ms * host::HZ + 999) / 1000;
	unsigned long now = host::jiffies();
	// Zero means that no window has started yet; the first counted call opens one.
	if (!rs->begin)
		rs->begin = now;
	int ret;
	// The signed difference stays right when jiffies wrap. With begin 1000 and interval 50, now =
	// 1050 gives 0 and is still in the window; now = 1051 gives -1 and starts a new one.
	if ((long)(rs->begin + interval - now) < 0) { // time_is_before_jiffies(begin + interval)
		if (rs->missed) {
			// Deferred, as the kernel's ___ratelimit() prints it: the
			// hooks are rate-limited under the scheduler's locks.
			plat_printk_deferred(PLAT_LOGLEVEL_WARNING, "%s: %d callbacks suppressed\n", func, rs->missed);
			rs->missed = 0;
		}
		rs->begin = now;
		rs->printed = 0;
	}
	// With a burst of 3, the first three calls of a window return 1 and the rest are counted in
	// missed, to be reported by the first call after the window ends. A burst of 0 refuses every
	// call that gets here.
	if (burst && burst > rs->printed) {
		rs->printed++;
		ret = 1;
	} else {
		rs->missed++;
		ret = 0;
	}
	// Pairs with the acquire in the trylock, so the next holder sees the updated begin, printed
	// and missed.
	__atomic_store_n(&rs->lock, 0, __ATOMIC_RELEASE);
	return ret;
}

// --- platform: sort --------------------------------------------------------------

namespace {

void generic_swap(void *a, void *b, int size)
{
	auto *pa = static_cast<unsigned char *>(a);
	auto *pb = static_cast<unsigned char *>(b);
	// OR-ing the addresses tests both alignments at once: a low bit set in either one survives.
	// Anything else is swapped byte by byte below.
	if (size % 8 == 0 && (((uintptr_t)pa | (uintptr_t)pb) % 8) == 0) {
		for (int i = 0; i < size; i += 8) {
			uint64_t t;
			std::memcpy(&t, pa + i, 8);
			std::memcpy(pa + i, pb + i, 8);
			std::memcpy(pb + i, &t, 8);
		}
		return;
	}
	for (int i = 0; i < size; i++) {
		unsigned char t = pa[i];
		pa[i] = pb[i];
		pb[i] = t;
	}
}

} // namespace

// Heapsort: O(n log n), in place, no allocation, not stable.
extern "C" void plat_sort(void *base, size_t num, size_t size, int (*cmp)(const void *, const void *),
			  void (*swap)(void *, void *, int))
{
	if (num < 2 || size == 0)
		return;
	if (!swap)
		swap = generic_swap;
	auto *b = static_cast<char *>(base);
	auto at = [&](size_t i) { return b + i * size; };
	// Sift element i down within the heap of n elements.
	auto sift_down = [&](size_t i, size_t n) {
		for (;;) {
			size_t child = 2 * i + 1;
			if (child >= n)
				return;
			// Pick the larger child, so that after a swap the parent is not smaller than either
			// child.
			if (child + 1 < n && cmp(at(child), at(child + 1)) < 0)
				child++;
			if (cmp(at(i), at(child)) >= 0)
				return;
			swap(at(i), at(child), (int)size);
			i = child;
		}
	};
	// Build the heap from the last parent up to the root; elements from num / 2 on have no
	// children. For num = 5 this sifts 1, then 0. Decrementing inside the test lets the unsigned
	// index stop after 0.
	for (size_t i = num / 2; i-- > 0;)
		sift_down(i, num);
	// The root is the largest of the first n + 1 elements: move it to slot n, then repair the heap
	// of the n elements before it. The sorted tail grows from the end, giving ascending order by
	// cmp.
	for (size_t n = num - 1; n > 0; n--) {
		swap(at(0), at(n), (int)size);
		sift_down(0, n);
	}
}

// --- platform: memory and oops ------------------------------------------------------

extern "C" void *plat_kmalloc(size_t size, unsigned int gfp)
{
	if (gfp == PLAT_GFP_KERNEL)
		might_sleep("kmalloc(GFP_KERNEL)");
	if (gfp == PLAT_GFP_ATOMIC) {
		// Uses up one requested failure per atomic allocation: after fail_atomic_allocs(2) the
		// next two return null and the third reaches malloc(). A failed exchange reloads n, so
		// racing callers cannot push the count below zero.
		int n = g_fail_atomic.load();
		while (n > 0) {
			if (g_fail_atomic.compare_exchange_weak(n, n - 1))
				return nullptr;
		}
	}
	// malloc(0) may return null, which the caller would take for an allocation failure, so ask for
	// at least one byte.
	void *p = malloc(size ? size : 1);
	if (p)
		g_live_allocs++;
	return p;
}

extern "C" void plat_kfree(const void *p)
{
	// Null was never counted by plat_kmalloc(), so return before the counter is decremented.
	if (!p)
		return;
	g_live_allocs--;
	free(const_cast<void *>(p));
}

extern "C" int plat_oops_in_progress(void) { return g_oops.load(std::memory_order_relaxed); }

// --- platform: CPU masks ------------------------------------------------------------

extern "C" unsigned int plat_nr_cpu_ids(void) { return g_nr_cpu_ids.load(std::memory_order_relaxed); }
extern "C" const unsigned long *plat_cpu_online_bits(void) { return g_online; }
extern "C" const unsigned long *plat_cpu_halt_bits(void) { return g_halted; }

static unsigned long load_word(const unsigned long *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }

static unsigned long last_word_mask(unsigned int nbits)
{
	unsigned int r = nbits % PLAT_BITS_PER_LONG;
	// Ones for the bits in use in the last word: with 64-bit longs, 70 bits leave r = 6 and the
	// mask 0x3f. A remainder of 0 means the last word is full, so it keeps all its bits.
	return r ? (1ul << r) - 1 : ~0ul;
}

extern "C" void plat_bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
	unsigned int n = PLAT_BITS_TO_LONGS(nbits);
	for (unsigned int i = 0; i < n; i++)
		dst[i] = load_word(&a[i]) & load_word(&b[i]);
	// Clear the bits past nbits, so that they cannot leak from the sources into dst. With nbits =
	// 0 there is no last word to mask.
	if (n)
		dst[n - 1] &= last_word_mask(nbits);
}

extern "C" void plat_bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
	unsigned int n = PLAT_BITS_TO_LONGS(nbits);
	for (unsigned int i = 0; i < n; i++)
		dst[i] = load_word(&a[i]) & ~load_word(&b[i]);
	if (n)
		dst[n - 1] &= last_word_mask(nbits);
}

extern "C" unsigned long plat_find_first_bit(const unsigned long *addr, unsigned long size)
{
	for (unsigned long i = 0; i * PLAT_BITS_PER_LONG < size; i++) {
		unsigned long w = load_word(&addr[i]);
		// __builtin_ctzl() is undefined for 0, so empty words must be skipped first.
		if (w) {
			unsigned long bit = i * PLAT_BITS_PER_LONG + (unsigned long)__builtin_ctzl(w);
			// The last word may have bits set beyond size. If the lowest set bit is already past
			// the end, nothing in range is set: size 6 with bit 7 as the first one returns 6, the
			// "none found" result.
			return bit < size ? bit : size;
		}
	}
	return size;
}

extern "C" void plat_clear_bit(unsigned int nr, unsigned long *addr)
{
	__atomic_fetch_and(&addr[nr / PLAT_BITS_PER_LONG], ~(1ul << (nr % PLAT_BITS_PER_LONG)), __ATOMIC_RELAXED);
}

extern "C" bool plat_test_bit(unsigned int nr, const unsigned long *addr)
{
	return (load_word(&addr[nr / PLAT_BITS_PER_LONG]) >> (nr % PLAT_BITS_PER_LONG)) & 1ul;
}

// --- platform: sched-walt -------------------------------------------------------------

extern "C" const unsigned long *plat_walt_cpus_for_pipeline(void) { return g_pipeline; }
extern "C" int plat_walt_num_sched_clusters(void) { return g_clusters.load(std::memory_order_relaxed); }

// --- platform: user copies ------------------------------------------------------------

extern "C" unsigned long plat_copy_from_user(void *to, unsigned long user, unsigned long n)
{
	// Comes before any look at the range, so a call from atomic context aborts even if nothing
	// would be copied.
	might_sleep("copy_from_user");
	unsigned long done = 0;
	Mm *mm = current_mm();
	if (mm && access_ok(user, n)) {
		std::lock_guard<std::mutex> l(mm->lock);
		done = mm_copy_locked(mm, user, static_cast<uint8_t *>(to), n, false);
	}
	// Zero what could not be copied, so the caller's buffer holds no stale bytes. If 10 of 16
	// bytes were copied, the last 6 are cleared and 6 is returned. A missing mm or a bad range
	// clears all n.
	if (done < n)
		std::memset(static_cast<uint8_t *>(to) + done, 0, n - done);
	return n - done;
}

extern "C" unsigned long plat_copy_to_user(unsigned long user, const void *from, unsigned long n)
{
	might_sleep("copy_to_user");
	unsigned long done = 0;
	Mm *mm = current_mm();
	if (mm && access_ok(user, n)) {
		std::lock_guard<std::mutex> l(mm->lock);
		// The const_cast is sound because mm_copy_locked() only reads the buffer when to_user is
		// set. Bytes copied before a fault stay written; the result counts only the rest.
		done = mm_copy_locked(mm, user, const_cast<uint8_t *>(static_cast<const uint8_t *>(from)), n, true,
				      true);
	}
	return n - done;
}

// --- host API ---------------------------------------------------------------------------

namespace host {

uint64_t clock_now() { return g_clock_ns.load(); }

void clock_set(uint64_t ns)
{
	uint64_t now = g_clock_ns.load();
	do {
		if (ns < now)
			bug("clock_set(%llu) would move the clock backwards from %llu", (unsigned long long)ns,
			    (unsigned long long)now);
	} while (!g_clock_ns.compare_exchange_weak(now, ns));
}

void clock_advance(uint64_t ns) { g_clock_ns.fetch_add(ns); }

// Derived from the simulated clock, so it moves only when clock_set() or clock_advance() does.
unsigned long jiffies() { return (unsigned long)(g_clock_ns.load(std::memory_order_relaxed) / kNsPerJiffy); }

std::vector<LogLine> log_lines()
{
	LogState &s = log_state();
	std::lock_guard<std::mutex> l(s.lock);
	// Returns a copy made under the lock, which later logging does not change.
	return s.lines;
}

void log_clear()
{
	LogState &s = log_state();
	std::lock_guard<std::mutex> l(s.lock);
	s.lines.clear();
}

size_t log_count(const std::string &text, int level)
{
	LogState &s = log_state();
	std::lock_guard<std::mutex> l(s.lock);
	size_t n = 0;
	for (const LogLine &line : s.lines)
		if (line.text == text && (level < 0 || line.level == level))
			n++;
	return n;
}

void set_oops_in_progress(int v) { g_oops.store(v); }

void fail_atomic_allocs(int n) { g_fail_atomic.store(n); }
size_t live_allocations() { return g_live_allocs.load(); }

walt_task_struct *walt(task_struct *t) { return plat_walt_task(t); }

void set_cpus_for_pipeline(uint64_t mask)
{
	// The mask describes at most 64 CPUs, and shifting it by 64 or more would be undefined. Bits
	// of higher CPUs keep their value.
	for (int i = 0; i < 64 && i < PLAT_NR_CPUS; i++)
		set_bit_to(g_pipeline, i, (mask >> i) & 1);
}

void set_num_sched_clusters(int n) { g_clusters.store(n); }

void set_cpu_online(int cpu, bool online)
{
	check_cpu(cpu, "set_cpu_online");
	set_bit_to(g_online, cpu, online);
}

void set_cpu_halted(int cpu, bool halted)
{
	check_cpu(cpu, "set_cpu_halted");
	set_bit_to(g_halted, cpu, halted);
}

void set_nr_cpu_ids(unsigned int n)
{
	if (n == 0 || n > PLAT_NR_CPUS)
		bug("set_nr_cpu_ids(%u): between 1 and %d", n, PLAT_NR_CPUS);
	g_nr_cpu_ids.store(n);
	// Resets the CPU state as well: n = 4 leaves CPUs 0 to 3 online, the others offline and none
	// halted. Earlier set_cpu_online() and set_cpu_halted() calls are lost, so make them after
	// this one.
	for (int i = 0; i < PLAT_NR_CPUS; i++) {
		set_bit_to(g_online, i, (unsigned)i < n);
		set_bit_to(g_halted, i, false);
	}
}

// --- user memory -------------------------------------------------------------------

unsigned long user_map(task_struct *t, size_t len)
{
	Mm *mm = task_mm(t);
	// Round up to whole pages: with 4 KiB pages, 1 and 4096 bytes take one page and 4097 take two.
	// A zero length still gets one page below, so the returned address is mapped.
	size_t pages = (len + kPage - 1) / kPage;
	if (pages == 0)
		pages = 1;
	std::lock_guard<std::mutex> l(mm->lock);
	if (mm->next_free == 0)
		mm->next_free = kUserBase;
	// next_free only grows, so an address is not handed out again after user_unmap() and a stale
	// pointer keeps faulting.
	unsigned long addr = mm->next_free;
	for (size_t i = 0; i < pages; i++) {
		auto page = std::make_unique<uint8_t[]>(kPage);
		std::memset(page.get(), 0, kPage);
		mm->pages[addr + i * kPage] = std::move(page);
	}
	// One unmapped guard page after every mapping.
	mm->next_free = addr + (pages + 1) * kPage;
	return addr;
}

void user_unmap(task_struct *t, unsigned long addr, size_t len)
{
	Mm *mm = task_mm(t);
	std::lock_guard<std::mutex> l(mm->lock);
	unsigned long first = addr & ~(kPage - 1);
	// Drops every page the range touches, not just those it covers fully: 0x20 bytes at 0x10000ff0
	// remove two 4 KiB pages. Pages that are not mapped are passed over.
	for (unsigned long p = first; p < addr + len; p += kPage) {
		mm->pages.erase(p);
		mm->read_only.erase(p);
	}
}

void user_protect(task_struct *t, unsigned long addr, size_t len, bool writable)
{
	Mm *mm = task_mm(t);
	std::lock_guard<std::mutex> l(mm->lock);
	unsigned long first = addr & ~(kPage - 1);
	// Protection is per page too, so data sharing the first or last page is affected. The mark
	// changes only user copies; reads ignore it.
	for (unsigned long p = first; p < addr + len; p += kPage) {
		if (writable)
			mm->read_only.erase(p);
		else
			mm->read_only.insert(p);
	}
}

bool user_write(task_struct *t, unsigned long addr, const void *src, size_t n)
{
	Mm *mm = task_mm(t);
	if (!access_ok(addr, n))
		return false;
	std::lock_guard<std::mutex> l(mm->lock);
	// All or nothing: check first.
	for (unsigned long p = addr & ~(kPage - 1); p < addr + n; p += kPage)
		if (!mm->pages.count(p))
			return false;
	// The lock has been held since the check, so no page can vanish in between and the copy is
	// complete.
	mm_copy_locked(mm, addr, const_cast<uint8_t *>(static_cast<const uint8_t *>(src)), n, true);
	return true;
}

bool user_read(task_struct *t, unsigned long addr, void *dst, size_t n)
{
	Mm *mm = task_mm(t);
	if (!access_ok(addr, n))
		return false;
	std::lock_guard<std::mutex> l(mm->lock);
	// Unlike user_write(), this may leave dst partly filled when it returns false, up to the first
	// unmapped page.
	return mm_copy_locked(mm, addr, static_cast<uint8_t *>(dst), n, false) == n;
}

} // namespace host
