// SPDX-License-Identifier: GPL-2.0
//
// A few threads that help the thread owning them through a loop of
// independent jobs: run(n, fn) calls fn(0) .. fn(n - 1), each once, spread
// over the helpers and the calling thread, and returns when every call has
// returned (start() and finish() are its two halves, for a caller that has
// other work to do meanwhile).  The jobs may run in any order and at the
// same time: each must touch only what is its own (or read what nobody
// writes during the round).
//
// The calling thread never waits for a helper that has not started: it
// takes on every job no helper has claimed, and waits only for the jobs
// helpers are running.  On a busy machine, where a helper may not get a
// core for a while, a round is then no slower than the caller alone.
//
// Used where one stage's work splits into pieces that need no order among
// them (decoding a batch of text lines, trace/text/reader.cc); the stage
// keeps its own order by where each job puts its result.  With no helpers
// the jobs run on the calling thread, in finish().
#ifndef TAVRIK_TOOLS_IO_CREW_H
#define TAVRIK_TOOLS_IO_CREW_H

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrik::io {

class Crew {
public:
	explicit Crew(unsigned helpers)
	{
		threads_.reserve(helpers);
		for (unsigned i = 0; i < helpers; i++)
			threads_.emplace_back([this] { help(); });
	}
	~Crew()
	{
		{
			std::lock_guard<std::mutex> l(lock_);
			stop_ = true;
		}
		wake_.notify_all();
		for (std::thread &t : threads_)
			t.join();
	}
	Crew(const Crew &) = delete;
	Crew &operator=(const Crew &) = delete;

	unsigned helpers() const { return static_cast<unsigned>(threads_.size()); }

	// The helpers a stage may take without slowing the run down: the
	// cores this process may run on (its affinity, as taskset or a
	// cpuset sets it, not every core the machine has) that the load
	// average leaves idle, less `busy` that the run's other threads keep
	// busy; at most `most`.  A helper without a core of its own holds up
	// the round whose job it took, so a busy or a small machine gets none.
	static unsigned spare(unsigned busy, unsigned most)
	{
		int cores = static_cast<int>(std::thread::hardware_concurrency());
		if (cpu_set_t set; sched_getaffinity(0, sizeof(set), &set) == 0)
			cores = std::min(cores > 0 ? cores : CPU_SETSIZE, CPU_COUNT(&set));
		double load = 0;
		if (getloadavg(&load, 1) != 1)
			load = cores;
		const int idle = cores - static_cast<int>(busy) - static_cast<int>(std::ceil(load));
		return static_cast<unsigned>(std::clamp(idle, 0, static_cast<int>(most)));
	}

	// Hands fn(0) .. fn(n - 1) to the helpers and returns at once.  One
	// round at a time: finish() before the next start().
	void start(size_t n, std::function<void(size_t)> fn)
	{
		job_ = std::move(fn);
		jobs_.store(n, std::memory_order_relaxed);
		done_.store(0, std::memory_order_relaxed);
		round_++;
		// Publishes job_ and jobs_ to whoever claims a job of the round.
		claim_.store(round_ << kIndexBits, std::memory_order_release);
		if (!threads_.empty()) {
			{
				std::lock_guard<std::mutex> l(lock_);
				posted_ = round_;
			}
			wake_.notify_all();
		}
	}
	// The calling thread takes on what the helpers have not claimed, then
	// waits for the jobs they are still running.
	void finish()
	{
		size_t i;
		while (claim(round_, i)) {
			job_(i);
			done_.fetch_add(1, std::memory_order_acq_rel);
		}
		for (int spin = 0; spin < kSpins && done_.load(std::memory_order_acquire) != jobs_.load(std::memory_order_relaxed); spin++)
			pause();
		if (done_.load(std::memory_order_acquire) != jobs_.load(std::memory_order_relaxed)) {
			std::unique_lock<std::mutex> l(lock_);
			all_done_.wait(l, [this] { return done_.load(std::memory_order_acquire) == jobs_.load(std::memory_order_relaxed); });
		}
	}
	void run(size_t n, std::function<void(size_t)> fn)
	{
		start(n, std::move(fn));
		finish();
	}

private:
	// The next job of `round`, if one is left: claim_ holds the round in
	// its high bits and the next job's index in the low ones, so that a
	// helper late for a round can never claim a job of the next one.
	static constexpr unsigned kIndexBits = 32;
	bool claim(uint64_t round, size_t &i)
	{
		uint64_t c = claim_.load(std::memory_order_acquire);
		for (;;) {
			if (c >> kIndexBits != round || (c & 0xffffffffu) >= jobs_.load(std::memory_order_relaxed))
				return false;
			if (claim_.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
				i = static_cast<size_t>(c & 0xffffffffu);
				return true;
			}
		}
	}
	// A helper waits for the next round spinning a little first: rounds
	// come every few tens of microseconds while a stage is busy, and a
	// sleeping thread takes about as long to wake.
	void help()
	{
		uint64_t seen = 0;
		for (;;) {
			for (int spin = 0; spin < kSpins && claim_.load(std::memory_order_acquire) >> kIndexBits == seen; spin++)
				pause();
			uint64_t round = claim_.load(std::memory_order_acquire) >> kIndexBits;
			if (round == seen) {
				std::unique_lock<std::mutex> l(lock_);
				wake_.wait(l, [&] { return stop_ || posted_ != seen; });
				if (stop_)
					return;
				round = posted_;
			}
			seen = round;
			size_t i;
			while (claim(round, i)) {
				job_(i);
				if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == jobs_.load(std::memory_order_relaxed)) {
					std::lock_guard<std::mutex> l(lock_);
					all_done_.notify_one();
				}
			}
		}
	}
	static void pause()
	{
#if defined(__x86_64__) || defined(__i386__)
		__builtin_ia32_pause();
#elif defined(__aarch64__)
		asm volatile("yield");
#endif
	}
	static constexpr int kSpins = 1000; // some 25 us

	std::vector<std::thread> threads_;
	// The round's jobs: written by start() before claim_ is, read by
	// whoever claims one of them (the claim orders the two); no round
	// starts before every job of the last has returned.
	std::function<void(size_t)> job_;
	std::atomic<size_t> jobs_{0}; // atomic: a helper late for a round may read it as the next starts
	uint64_t round_ = 0; // the owner's alone
	std::atomic<uint64_t> claim_{0};
	std::atomic<size_t> done_{0}; // jobs of the round that have returned
	std::mutex lock_;
	std::condition_variable wake_, all_done_;
	uint64_t posted_ = 0; // guarded by lock_, as stop_: the last round started
	bool stop_ = false;
};

} // namespace tavrik::io

#endif // TAVRIK_TOOLS_IO_CREW_H
