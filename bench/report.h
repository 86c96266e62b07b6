// SPDX-License-Identifier: GPL-2.0
//
// What the benchmarks print after their runs: the figures of this one run
// that their targets are stated in, beside the machine's load.
#ifndef TAVRIK_BENCH_REPORT_H
#define TAVRIK_BENCH_REPORT_H

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace tavrik::bench {

// The console report, keeping each run's figures: its time per call (in
// the run's unit; with several threads one thread's, as the library
// reports the wall time over all threads' iterations) and, where it counts
// items, its ns per item; with --benchmark_repetitions, the median's.  In
// colour on a terminal only, as the library's own report.
class KeepingReporter : public benchmark::ConsoleReporter {
public:
	KeepingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

	void ReportRuns(const std::vector<Run> &runs) override
	{
		for (const Run &r : runs) {
			if (r.error_occurred || (r.run_type != Run::RT_Iteration && r.aggregate_name != "median"))
				continue;
			const std::string name = r.run_name.str();
			per_call_[name] = r.GetAdjustedRealTime() * static_cast<double>(r.threads);
			auto items = r.counters.find("items_per_second");
			if (items != r.counters.end() && items->second.value > 0)
				per_item_ns_[name] = 1e9 / items->second.value;
		}
		ConsoleReporter::ReportRuns(runs);
	}
	// A run's figure; 0 when it did not run (filtered out).
	double per_call(const std::string &name) const { return find(per_call_, name); }
	double per_item_ns(const std::string &name) const { return find(per_item_ns_, name); }

private:
	static double find(const std::map<std::string, double> &m, const std::string &name)
	{
		auto it = m.find(name);
		return it == m.end() ? 0 : it->second;
	}
	std::map<std::string, double> per_call_, per_item_ns_;
};

// /proc/loadavg, as it reads.
inline std::string load_average()
{
	char buf[128] = "";
	if (FILE *f = std::fopen("/proc/loadavg", "r")) {
		if (!std::fgets(buf, sizeof(buf), f))
			buf[0] = 0;
		std::fclose(f);
	}
	std::string s(buf);
	while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
		s.pop_back();
	return s.empty() ? "unknown" : s;
}

} // namespace tavrik::bench

#endif // TAVRIK_BENCH_REPORT_H
