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

#include "tools/tavrik/io/spool.h"
#include "tools/tavrik/replay/frame.h"

namespace tavrik::report {

class DeferredSinks : public replay::FrameSink {
public:
	explicit DeferredSinks(std::vector<replay::FrameSink *> sinks) : sinks_(std::move(sinks)) {}
	void frame(const replay::Info &info, const replay::Frame &f) override;
	void end(const replay::Info &info) override;
	// The spool could not be made, written or read back (the disk is
	// full): what failed; empty when every frame was handed on.
	const std::string &error() const { return spool_.error(); }

private:
	std::vector<replay::FrameSink *> sinks_;
	io::Spool spool_{"frames"}; // made at the first frame
	uint64_t frames_ = 0;
};

} // namespace tavrik::report

#endif // TAVRIK_TOOLS_REPORT_DEFERRED_H
