// SPDX-License-Identifier: GPL-2.0
//
// Work handed from a thread that makes it to one that uses it, in order,
// with at most `depth` items waiting between them: the maker's put() waits
// for room, the user's take() for an item.  Items the user gives back are
// made again (their memory kept), so a steady stream allocates nothing.
// The user may stop() wanting more: the maker's put() says so, and stops
// waiting.
//
// Used where a stage runs beside the replay's own work: decompressing a
// file ahead (Input), reading and decoding it (trace::read_beside).
#ifndef TAVRIK_TOOLS_IO_HANDOFF_H
#define TAVRIK_TOOLS_IO_HANDOFF_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tavrik::io {

template <class T> class Handoff {
public:
	explicit Handoff(size_t depth) : depth_(depth) {}

	// The maker: an item given back (or a new one: T{}).
	T fresh()
	{
		std::lock_guard<std::mutex> l(lock_);
		if (spare_.empty())
			return T{};
		T t = std::move(spare_.back());
		spare_.pop_back();
		return t;
	}
	// Hands `t` on once there is room; false when the user has stopped
	// (the item is dropped).
	bool put(T t)
	{
		std::unique_lock<std::mutex> l(lock_);
		room_.wait(l, [this] { return waiting_.size() < depth_ || stopped_; });
		if (stopped_)
			return false;
		waiting_.push_back(std::move(t));
		ready_.notify_one();
		return true;
	}

	// The user: the next item, once there is one.
	T take()
	{
		std::unique_lock<std::mutex> l(lock_);
		ready_.wait(l, [this] { return !waiting_.empty(); });
		T t = std::move(waiting_.front());
		waiting_.pop_front();
		room_.notify_one();
		return t;
	}
	void give_back(T t)
	{
		std::lock_guard<std::mutex> l(lock_);
		spare_.push_back(std::move(t));
	}
	// No more is wanted: the maker's put() returns false from now on.
	void stop()
	{
		std::lock_guard<std::mutex> l(lock_);
		stopped_ = true;
		room_.notify_all();
	}

private:
	const size_t depth_;
	std::mutex lock_;
	std::condition_variable room_, ready_;
	std::deque<T> waiting_; // guarded by lock_, as the rest
	std::vector<T> spare_;
	bool stopped_ = false;
};

// A Handoff whose maker is a thread of its own, running make(handoff)
// until it returns.  When this goes, the user stops wanting more and the
// thread is joined.
template <class T> class Beside {
public:
	template <class Fn>
	Beside(size_t depth, Fn &&make) : h_(depth), thread_([this, make = std::forward<Fn>(make)]() mutable { make(h_); })
	{
	}
	~Beside()
	{
		h_.stop();
		thread_.join();
	}
	Beside(const Beside &) = delete;
	Beside &operator=(const Beside &) = delete;
	Handoff<T> &handoff() { return h_; }

private:
	Handoff<T> h_;
	std::thread thread_; // after h_: it starts once h_ is made
};

} // namespace tavrik::io

#endif // TAVRIK_TOOLS_IO_HANDOFF_H
