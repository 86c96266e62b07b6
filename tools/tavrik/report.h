// SPDX-License-Identifier: GPL-2.0
//
// The replay's outputs: the text report, JSON Lines and the HTML page.
#ifndef TAVRIK_TOOLS_REPORT_H
#define TAVRIK_TOOLS_REPORT_H

#include <string>
#include <vector>

#include "tools/tavrik/replay.h"
#include "tools/tavrik/trace.h"

namespace tavrik::replay {

// Per thread over all frames: how often it was a direct waker of the render
// thread (depth 1, slots 1-4) or one step further (depth 2, slots 5-20).
struct ThreadSummary {
	pid_t pid = 0;
	uint32_t name = trace::kNoName;
	uint32_t depth0 = 0, depth1 = 0, depth2 = 0; // frames at each depth
	uint64_t util_sum = 0;   // over the frames it appears in
	uint64_t woken_sum = 0;
	uint32_t present = 0;    // frames it appears in
};
// Heaviest presence first.
std::vector<ThreadSummary> summarize(const Report &r);

std::string json_escape(std::string_view s);

// JSON Lines: the header object, then one object per frame.
std::string to_json(const trace::Names &names, const Report &r);
// Per frame a compact tree with the CPU loads and dqb_dur; then a summary.
std::string to_text(const trace::Names &names, const Report &r);
// One self-contained page (no network): util heatmap, CPU loads, frame
// lengths and top wakers.
std::string to_html(const trace::Names &names, const Report &r, const std::string &title);

} // namespace tavrik::replay

#endif // TAVRIK_TOOLS_REPORT_H
