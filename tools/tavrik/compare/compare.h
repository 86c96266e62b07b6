// SPDX-License-Identifier: GPL-2.0
//
// Two runs side by side: A, the baseline, and B.  The figures are each
// run's own, as one replay's reports give them (report/digest.h), but for
// the frames over budget, which are counted under one budget for both
// (--target-fps, else A's); each difference is B - A with whether it is
// beyond noise (noise.h).  Threads are matched by name, since ids differ
// between runs: threads of one name by their rank among those of the name
// (the render thread with the render thread).
//
// The outputs: the text (answer first: the verdict, the frame times,
// then what moved), one JSON object, and a self-contained HTML page (the
// page itself in page.html, page.css and page.js, embedded at build time
// as the replay's page is).
#ifndef TAVRIK_TOOLS_COMPARE_COMPARE_H
#define TAVRIK_TOOLS_COMPARE_COMPARE_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/tavrik/compare/noise.h"
#include "tools/tavrik/compare/run.h"
#include "tools/tavrik/io/json.h"

namespace tavrik::compare {

enum class Verdict : uint8_t { NoChange, Better, Worse, TooFew, NotTested };
// "no change", "better", "worse", "too few frames", "not tested".
const char *verdict_words(Verdict v);
// "no_change", ...: the JSON's.
const char *verdict_key(Verdict v);

struct FigureRow {
	Figure figure;
	double a = 0, b = 0; // ns, fps, or a share of the frames
	Interval interval;   // of b - a
	uint64_t needs = 0;  // frames in each run for a verdict
	Verdict verdict = Verdict::NoChange;
};
// "p50", "p95", "p99", "p99.9", "max", "1% low", "0.1% low", "over
// budget", "stutters"; and the JSON's keys.
const char *figure_name(Figure f);
const char *figure_key(Figure f);

// A thread of one run or both.
struct ThreadRow {
	std::string name;  // the thread's name, with " #2", ... for the later ones of a name in a run
	bool render = false;
	std::optional<report::ThreadSummary> a, b;
	size_t rank_a = 0, rank_b = 0; // 1-based among the ranked; 0: not in the run
	std::vector<std::string> marks; // what moved: "entered depth 1", "util up", ...
};

// A share or mean of both runs, and its change beyond noise (-1, 0, 1).
struct Pair {
	double a = 0, b = 0;
	int change = 0;
};

struct Comparison {
	const Run *a = nullptr, *b = nullptr;
	report::Budget budget;    // the one budget
	std::string budget_from;  // where it came from
	std::string budget_note;  // B's own budget, when it differs; else empty
	uint64_t over_a = 0, over_b = 0; // frames over it
	uint64_t stutters_a = 0, stutters_b = 0; // stutters against it
	// Where those frames are, "2-5, 7, 21" (frame numbers; a streak of
	// them is one piece of evidence to the bootstrap, not many).
	std::string where_a, where_b;
	std::vector<FigureRow> figures;
	std::vector<ThreadRow> related, heavy;
	std::vector<Pair> cpus;   // the CPUs both runs show
	bool explained = false;   // both runs have the explanation
	std::array<Pair, replay::kThreadStates> states{}; // the render thread's mean share of a window
	std::array<Pair, report::kCauses> causes{};        // shares of the frames
};

// The comparison of two loaded runs.
Comparison compare(const Run &a, const Run &b);

// The method, in a sentence or two, for every output's header.
std::string method();
// The answer in a line: the frame-time figures worse, better, unchanged
// and without a verdict ("worse: p50, p95; no change: ..."); and what
// else moved beyond noise (the render thread's states, the causes, how
// many threads and CPU loads).
std::string verdict_summary(const Comparison &c);
std::string moved_summary(const Comparison &c);

void write_text(const Comparison &c, std::string &out);
// The JSON object (json.cc), with the page's data besides when `page`.
void write_data(const Comparison &c, io::Json &j, bool page);
void write_json(const Comparison &c, std::string &out);
void write_html(const Comparison &c, std::string &out);

} // namespace tavrik::compare

#endif // TAVRIK_TOOLS_COMPARE_COMPARE_H
