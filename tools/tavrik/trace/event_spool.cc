// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/trace/event_spool.h"

#include <cstring>
#include <vector>

#include "tools/tavrik/io/handoff.h"

namespace tavrik::trace {

// Decoded events, read back ahead of the caller.
struct EventSpool::Batch {
	static constexpr size_t kEvents = 2048;
	std::vector<Event> events;
	uint64_t bytes = 0;  // of the records they were decoded from
	bool end = false;    // the last: nothing follows
	std::string error;   // with the last, when the file could not be read back
};

// The thread that reads the file back: it alone touches the file, the
// buffer and the codec until it has handed on the last batch.
class EventSpool::Ahead {
public:
	static constexpr size_t kDepth = 4;
	explicit Ahead(EventSpool &s) : s_(s), beside_(kDepth, [this](Handoff &h) { run(h); }) {}
	// The next batch (the one before given back).
	Batch &take()
	{
		Handoff &h = beside_.handoff();
		if (held_)
			h.give_back(std::move(held_));
		held_ = h.take();
		return *held_;
	}

private:
	using Handoff = io::Handoff<std::unique_ptr<Batch>>;
	void run(Handoff &h)
	{
		for (bool end = false; !end;) {
			std::unique_ptr<Batch> b = h.fresh();
			if (!b)
				b = std::make_unique<Batch>();
			b->events.resize(Batch::kEvents);
			b->bytes = 0;
			size_t n = 0;
			for (; n < Batch::kEvents; n++) {
				uint64_t bytes;
				if (!s_.read_one(b->events[n], bytes, b->error)) {
					end = true;
					break;
				}
				b->bytes += bytes;
			}
			b->events.resize(n);
			b->end = end;
			if (!h.put(std::move(b)))
				return;
		}
	}

	EventSpool &s_;
	std::unique_ptr<Batch> held_;
	io::Beside<std::unique_ptr<Batch>> beside_; // last: its thread starts once the rest is made
};

EventSpool::EventSpool() : buf_(new unsigned char[kBlock]) {}

EventSpool::~EventSpool() = default;

void EventSpool::fail(const std::string &why)
{
	if (error_.empty())
		error_ = why;
}

void EventSpool::put(const Event &e)
{
	if (!writing_ || failed())
		return;
	if (len_ + EventCodec::kMaxRecord > kBlock && !flush())
		return;
	len_ = static_cast<size_t>(codec_.encode(e, 0, buf_.get() + len_) - buf_.get());
	events_++;
}

// A full buffer to the file, behind its length.
bool EventSpool::flush()
{
	const uint32_t n = static_cast<uint32_t>(len_);
	if (!file_.put(&n, sizeof(n)) || !file_.put(buf_.get(), len_)) {
		fail(file_.error());
		return false;
	}
	bytes_ += len_;
	blocks_++;
	len_ = 0;
	return true;
}

bool EventSpool::end_writing()
{
	if (!writing_)
		return !failed();
	writing_ = false;
	if (!failed() && blocks_ > 0 && len_ > 0 && !flush())
		return false;
	if (failed())
		return false;
	if (blocks_ == 0) { // all in the buffer: read it from there
		bytes_ += len_;
	} else if (!file_.rewind()) {
		fail(file_.error());
		return false;
	}
	pos_ = 0;
	codec_.reset();
	if (blocks_ > 0)
		ahead_ = std::make_unique<Ahead>(*this);
	return true;
}

// The next block from the file.
bool EventSpool::fill(std::string &why)
{
	if (blocks_read_ == blocks_)
		return false;
	uint32_t n = 0;
	if (!file_.get(&n, sizeof(n)) || n > kBlock || !file_.get(buf_.get(), n)) {
		why = file_.failed() ? file_.error() : "a block of the temporary file is longer than any written";
		return false;
	}
	blocks_read_++;
	len_ = n;
	pos_ = 0;
	return true;
}

// The next record, decoded, and its size; false at the end, or with `why`.
bool EventSpool::read_one(Event &e, uint64_t &bytes, std::string &why)
{
	if (pos_ == len_ && !fill(why))
		return false;
	uint64_t seq;
	const unsigned char *start = buf_.get() + pos_;
	const unsigned char *end = codec_.decode(start, buf_.get() + len_, e, seq);
	if (!end) {
		why = "a record of the temporary file does not read back as it was written";
		return false;
	}
	bytes = static_cast<uint64_t>(end - start);
	pos_ = static_cast<size_t>(end - buf_.get());
	return true;
}

bool EventSpool::next(Event &e)
{
	if (writing_ || failed())
		return false;
	if (!ahead_) {
		uint64_t bytes;
		std::string why;
		if (!read_one(e, bytes, why)) {
			if (!why.empty())
				fail(why);
			return false;
		}
		bytes_read_ += bytes;
		return true;
	}
	while (!batch_ || at_ == batch_->events.size()) {
		if (batch_ && batch_->end) {
			if (!batch_->error.empty())
				fail(batch_->error);
			return false;
		}
		batch_ = &ahead_->take();
		at_ = 0;
		bytes_read_ += batch_->bytes;
	}
	e = batch_->events[at_++];
	return true;
}

} // namespace tavrik::trace
