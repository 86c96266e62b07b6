// SPDX-License-Identifier: GPL-2.0
//
// A few threads that help the thread owning them through a loop of
// independent jobs: run(n, fn) calls fn(0) .. fn(n - 1), each once, spread
// over the helpers and the calling thread, and returns when every call has
// returned (start() and finish() are its two halves, for a caller that has
// other work to do meanwhile).  The jobs may run in any order and at the same time: each must
// touch only what is its own (or read what nobody writes during run()).
//
// Used where one stage's work splits into pieces that need no order among
// them (decoding a batch of text lines, trace/text/reader.cc); the stage
// keeps its own order by where each job puts its result.  With no helpers
// run() is a plain loop on the calling thread.
#ifndef TAVRIK_TOOLS_IO_CREW_H
#define TAVRIK_TOOLS_IO_CREW_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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

	// Hands fn(0) .. fn(n - 1) to the helpers and returns at once; the
	// calling thread may do other work meanwhile, then calls finish().
	// One round at a time.
	void start(size_t n, std::function<void(size_t)> fn)
	{
		{
			std::lock_guard<std::mutex> l(lock_);
			job_ = std::move(fn);
			jobs_ = n;
			next_.store(0, std::memory_order_relaxed);
			busy_ = threads_.size();
			busy_left_.store(busy_, std::memory_order_relaxed);
			round_.store(round_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
		}
		if (!threads_.empty())
			wake_.notify_all();
	}
	// The calling thread takes on what the helpers have not claimed yet,
	// then waits until every job of the round has returned.
	void finish()
	{
		work();
		for (int spin = 0; spin < kSpins && busy_left_.load(std::memory_order_acquire) != 0; spin++)
			pause();
		std::unique_lock<std::mutex> l(lock_);
		done_.wait(l, [this] { return busy_ == 0; });
		job_ = nullptr;
	}
	void run(size_t n, std::function<void(size_t)> fn)
	{
		start(n, std::move(fn));
		finish();
	}

private:
	// Jobs of the round until none is left to claim.  job_ and jobs_ are
	// set before the round starts and stay until it has finished.
	void work()
	{
		for (size_t i; (i = next_.fetch_add(1, std::memory_order_relaxed)) < jobs_;)
			job_(i);
	}
	// A helper waits for the next round spinning a little first: rounds
	// come every few tens of microseconds while a stage is busy, and a
	// sleeping thread takes about as long to wake.
	void help()
	{
		uint64_t seen = 0;
		for (;;) {
			for (int spin = 0; spin < kSpins && round_.load(std::memory_order_acquire) == seen; spin++)
				pause();
			{
				std::unique_lock<std::mutex> l(lock_);
				wake_.wait(l, [&] { return stop_ || round_.load(std::memory_order_relaxed) != seen; });
				if (stop_)
					return;
				seen = round_.load(std::memory_order_relaxed);
			}
			work();
			std::lock_guard<std::mutex> l(lock_);
			busy_left_.store(busy_ - 1, std::memory_order_release);
			if (--busy_ == 0)
				done_.notify_one();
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
	// Some 50 us of spinning.
	static constexpr int kSpins = 20000;

	std::vector<std::thread> threads_;
	std::mutex lock_;
	std::condition_variable wake_, done_;
	// Guarded by lock_: the round's jobs (set before its round_ is, read
	// without the lock during the round), the helpers still in it, and
	// stop_.
	std::function<void(size_t)> job_;
	size_t jobs_ = 0;
	size_t busy_ = 0;
	bool stop_ = false;
	// Written under lock_, read without it by the spinning side: the
	// round's number and, mirroring busy_, the helpers still in it.
	std::atomic<uint64_t> round_{0};
	std::atomic<size_t> busy_left_{0};
	std::atomic<size_t> next_{0}; // the next job of the round to claim
};

} // namespace tavrik::io

#endif // TAVRIK_TOOLS_IO_CREW_H
