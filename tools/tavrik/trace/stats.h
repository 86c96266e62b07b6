// SPDX-License-Identifier: GPL-2.0
//
// What a reader found out about how its file was read, besides the events:
// the counts, the first few samples of what could not be trusted, and the
// notes for the user.
#ifndef TAVRIK_TOOLS_TRACE_STATS_H
#define TAVRIK_TOOLS_TRACE_STATS_H

#include <cstdint>
#include <string>
#include <vector>

namespace tavrik::trace {

// How a file was read.  Counts a reader has no use for stay 0.
struct ReadStats {
	uint64_t lines = 0;       // text lines read (of the whole file, HTML included)
	uint64_t event_lines = 0; // lines that parsed as events (used or not)
	uint64_t malformed = 0;   // lines (or records) that could not be trusted
	// What `malformed` counts ("line", or "record" in a binary trace) and
	// what Sample::line and Event::line number ("line", or "packet").
	const char *unit = "line";
	const char *at = "line";
	struct Sample {
		uint64_t line;
		std::string text; // escaped for a terminal
	};
	std::vector<Sample> malformed_first; // the first kSamples
	static constexpr size_t kSamples = 10;
	uint64_t names_cut = 0;   // thread names longer than 15 bytes, cut
	uint64_t process_names_cut = 0; // dump process names longer than kMaxProcessName, cut
	bool systrace_html = false;
	bool cr_only = false;     // the line ends were "\r" alone
	int header_cpus = 0;      // "#P:N"; 0 when absent (kMaxCpus + 1: more than modelled)
	bool header_counts = false; // "entries-in-buffer/entries-written: A/B" was seen
	uint64_t header_in_buffer = 0, header_written = 0;
	// Events the trace counts as lost: "CPU:N [LOST M EVENTS]" lines (their
	// M summed), or a Perfetto trace's ftrace_stats (cpu_lost, summed).
	uint64_t lost_lines = 0, lost_events = 0;
	uint64_t buffer_started = 0;              // "##### CPU N buffer started ####" lines
	uint64_t dump_rows = 0, dump_bad_rows = 0;
	int max_cpu = -1;         // highest CPU id of an event (in a Perfetto trace: of a bundle)
	bool live_recording = false; // the header of a live run's recording was read
	// Perfetto traces: packets read, bundles that said data was lost before
	// them, and compact wakings skipped because the task running on their
	// CPU (the waker) was not known yet.
	uint64_t packets = 0, lost_bundles = 0, wakers_unknown = 0;
	// What else a Perfetto trace says of its losses.  Each CPU whose first
	// bundle says the recorder had read its buffer up to a stamp (its
	// previous_bundle_end_timestamp, or last_read_event_timestamp): the
	// trace holds none of what was read before, so the CPU's data is
	// complete from there on.  Only CPUs with a stamp above 0 are listed.
	struct CpuStamp {
		int cpu;
		uint64_t ns;
	};
	std::vector<CpuStamp> data_starts;
	// ftrace_stats: each CPU's events lost during the trace (END_OF_TRACE
	// minus START_OF_TRACE of overrun plus dropped_events), for the CPUs
	// given in both phases with a count above 0 (their sum is in
	// lost_events), and the CPUs given in one phase only (how many they
	// lost during the trace is not known).
	struct CpuCount {
		int cpu;
		uint64_t events;
	};
	std::vector<CpuCount> cpu_lost;
	std::vector<int> stats_start_only, stats_end_only;
	// trace_stats, the tracing service's own losses (its latest counts):
	// chunks of its buffer overwritten (ring-buffer mode: the oldest data)
	// or discarded (a full buffer), and packets its writers lost.
	bool service_stats = false;
	uint64_t chunks_overwritten = 0, chunks_discarded = 0, writer_packets_lost = 0;
	// Packets flagged previous_packet_dropped (not counting the first of
	// each sequence, which the service always flags): those of a sequence
	// that carries ftrace bundles are lost data on every CPU; the others
	// lost other data (process trees, say).
	uint64_t dropped_before_bundles = 0, dropped_before_other = 0;
	// Set when the data ends early or its framing breaks (a truncated or
	// damaged binary trace): what was read before is used, and the answer
	// is incomplete.
	std::string damaged;
	// Set when the reader gave up on the file (binary data before any
	// event, say): the message says why.
	std::string refused;
};

// How a live run's ring-buffer pages were decoded (live/decode.h).
struct DecodeStats {
	uint64_t pages = 0, events = 0;
	uint64_t bad_pages = 0;   // a committed size beyond what was read
	uint64_t bad_records = 0; // a record beyond its page, or too short for its format
	uint64_t other = 0;       // records of events the live run did not enable
	uint64_t missed = 0;      // events the kernel said it lost before a page
	uint64_t missed_unknown = 0; // pages after a loss of unknown size
};

// Messages about the input, the first few kept and the rest counted.
class Notes {
public:
	static constexpr size_t kKept = 10;
	void add(std::string s)
	{
		if (kept_.size() < kKept)
			kept_.push_back(std::move(s));
		count_++;
	}
	const std::vector<std::string> &kept() const { return kept_; }
	uint64_t count() const { return count_; }

private:
	std::vector<std::string> kept_;
	uint64_t count_ = 0;
};

// Why a file that gave no event is no trace (`bytes`: its size,
// decompressed), with what a trace looks like and how to record one.
std::string no_event(const ReadStats &s, uint64_t bytes);

} // namespace tavrik::trace

#endif // TAVRIK_TOOLS_TRACE_STATS_H
