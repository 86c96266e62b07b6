// SPDX-License-Identifier: GPL-2.0
//
// Frame sinks that report what a whole run knew, fed by a one-pass replay.
//
// A two-pass replay knows the whole trace when tracking starts: its sinks'
// begin() already has every loss, the event and marker counts, and each
// frame's `lost` mark covers losses found later in the trace.  A live run
// learns these as it goes.  DeferredSinks keeps the frames in a spool file
// (bounded memory: a frame's bytes, on disk) and hands them to its sinks
// only at the end, with the run's final Info, each frame marked again from
// every loss, as the replay of the run's recording hands them on.
#ifndef TAVRIK_TOOLS_REPORT_DEFERRED_H
#define TAVRIK_TOOLS_REPORT_DEFERRED_H

#include <string>
#include <vector>

#include "tools/tavrik/replay/replay.h"

namespace tavrik::replay {

class DeferredSinks : public FrameSink {
public:
	explicit DeferredSinks(std::vector<FrameSink *> sinks) : sinks_(std::move(sinks)) {}
	~DeferredSinks() override;
	DeferredSinks(const DeferredSinks &) = delete;
	DeferredSinks &operator=(const DeferredSinks &) = delete;
	void frame(const Info &info, const Frame &f) override;
	void end(const Info &info) override;
	// The spool could not be written or read back (the disk is full).
	const std::string &error() const { return error_; }

private:
	bool spool(const void *p, size_t n);
	bool unspool(void *p, size_t n);

	std::vector<FrameSink *> sinks_;
	int fd_ = -1; // the spool, made at the first frame
	uint64_t frames_ = 0;
	std::string error_;
};

// Whether data was lost within (from, to]: windows are asked in time order,
// and `cursor` (0 at first) skips the losses that end before them.
bool window_has_loss(const std::vector<trace::Loss> &losses, size_t &cursor, uint64_t from, uint64_t to);

} // namespace tavrik::replay

#endif // TAVRIK_TOOLS_REPORT_DEFERRED_H
