// SPDX-License-Identifier: GPL-2.0
//
// The Perfetto reader: a protobuf trace (a `Trace` message, a stream of
// `TracePacket`s, as phones record them) turned into the same Events the
// text reader gives for the same scheduler events, in one streaming pass
// with bounded memory.
//
// What it reads (format.h has the framing's field numbers, the event table
// those of the events' messages): ftrace event bundles, in both of their
// forms (a list of FtraceEvent, each read by its row of the event table,
// and CompactSched, the structure of arrays phones use for sched_switch and
// sched_waking),
// process trees, and compressed packets (zlib or zstd) read as if inline.
// Every other field is skipped by its wire type.  No state is kept per
// packet sequence (trusted_packet_sequence_id): the compact form's comm
// table is its bundle's own, and nothing else read is interned.
//
// How the format maps onto the text reader's model:
//  - a packet is held whole (at most kMaxPacket; a longer one is skipped
//    unread and counted): a bundle's arrays must be read side by side;
//  - a bundle's events, compact switches and compact wakings are each in
//    time order (one CPU's buffer); they are merged by stamp, and at equal
//    stamps events come first, then wakings, then switches.  Bundles of one
//    CPU arrive in order and those of different CPUs overlap by about the
//    recorder's drain period (100 ms by default), so TimeOrder's 1 s merge
//    puts the whole trace in order as it does text whose CPUs interleave;
//  - a compact switch has no prev_pid: it is the task the CPU was running
//    (the previous switch's next_pid there, in either form), read as the
//    idle task before the CPU's first switch (the replay does not use
//    prev_pid); a compact waking's waker is that running task too, and a
//    waking on a CPU whose running task is not known yet is counted and
//    skipped;
//  - the process tree is the trace's process dump (its threads' processes
//    and names, its processes' names), and it is also what a tracefs line
//    header is: each event's task takes the name and TGID the latest tree
//    gave its id (as tracefs takes them from its comm and TGID caches),
//    kept for every id a kernel gives (a tree of any size drops no row);
//  - atrace text in print events is read by the text reader's rule
//    (read_print()); an event of another type is an unnamed event of its
//    task, as an unknown tracefs event is;
//  - a bundle with lost_events, or one that cannot be trusted (arrays of
//    unequal length, a comm index outside its table, a value no kernel
//    gives, a broken nested length), is lost data on its CPU: the CPU's
//    next event carries the loss, and the CPU's running task is unknown
//    until its next switch;
//  - a CPU's first bundle's previous_bundle_end_timestamp (or, from older
//    recorders, last_read_event_timestamp) is where its data starts: the
//    recorder had read the CPU's buffer that far, and the trace holds none
//    of it (a ring buffer that wrapped keeps only its newest data).  The
//    stamps go to stats().data_starts, made losses by the time order at the
//    end (TimeOrder::add_reader_losses()).  Later bundles' stamps say where
//    the previous one ended, which a recorder that filters events leaves
//    behind its last event written: they are not read;
//  - ftrace_stats's START_OF_TRACE and END_OF_TRACE phases count each
//    CPU's lost events (overrun, dropped_events): their difference is the
//    count of the CPU's losses during the trace (stats().cpu_lost), known
//    at the end of the file only;
//  - trace_stats's buffer stats count the tracing service's own losses
//    (chunks overwritten and discarded, packets its writers lost): the
//    largest counts seen are kept;
//  - previous_packet_dropped says its sequence lost packets before this
//    one (the service flags each sequence's first packet too, which is no
//    loss): on a sequence that carries ftrace bundles, of all CPUs at once,
//    so it is lost data on every CPU.
// A file whose framing breaks, that ends inside a packet, or whose
// compressed packets inflate past the bound (kPacketCost) is damaged: what
// came before is used, and stats().damaged says where it stopped.
#ifndef TAVRIK_TOOLS_TRACE_PERFETTO_READER_H
#define TAVRIK_TOOLS_TRACE_PERFETTO_READER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tavrik/io/compress.h"
#include "tools/tavrik/io/input.h"
#include "tools/tavrik/trace/event.h"
#include "tools/tavrik/trace/id_table.h"
#include "tools/tavrik/trace/reader.h"

namespace tavrik::trace {

// Whether a file whose (decompressed) bytes begin with `head` is a Perfetto
// trace: it starts with a packet whose fields parse, and holds a byte no
// trace text has.
bool is_perfetto(std::string_view head);

// A Trace message arriving in pieces: whole packets out, other fields
// skipped by wire type.
class PacketStream {
public:
	// feed() calls on_packet(std::string_view) for each whole packet and
	// on_oversized(uint64_t length) for each packet beyond the limit
	// (skipped unread).  False once the framing is broken (then why()).
	template <class OnPacket, class OnOversized>
	bool feed(std::string_view in, OnPacket &&on_packet, OnOversized &&on_oversized);
	bool broken() const { return state_ == State::Broken; }
	// Between fields: the data may end here.
	bool at_boundary() const { return state_ == State::Tag && vlen_ == 0; }
	// Skipping a packet on_oversized() was told of.
	bool skipping_packet() const { return state_ == State::Skip && field_ == 1; }
	const char *why() const { return why_; }
	uint64_t offset() const { return offset_; } // bytes taken so far
	void reset();
	explicit PacketStream(size_t max_packet) : max_packet_(max_packet) {}

private:
	enum class State { Tag, Length, SkipVarint, Skip, Packet, Broken };
	bool varint_byte(char c, uint64_t &v, bool &done);
	bool fail(const char *why);

	const size_t max_packet_;
	State state_ = State::Tag;
	char vbuf_[10];
	size_t vlen_ = 0;
	uint32_t field_ = 0;
	uint64_t remaining_ = 0;
	std::string buf_; // the packet being gathered across pieces
	uint64_t offset_ = 0;
	const char *why_ = "";
};

class PerfettoReader final : public Reader {
public:
	// A packet is held whole to be read: beyond this it is skipped unread.
	static constexpr size_t kMaxPacket = size_t(16) << 20;
	// A bundle's comm table (a bundle holds one CPU's events of a moment).
	static constexpr size_t kMaxInterned = size_t(1) << 16;
	// zstd frames may ask for a window of at most 2^23 bytes (the
	// decoder's memory); Perfetto's frames ask for far less.
	static constexpr int kZstdWindowLog = 23;
	// Thread ids whose tree name and TGID are kept (ids beyond are read
	// without a header name).
	static constexpr size_t kMaxThreads = size_t(1) << 18;
	// Packet sequences told apart (previous_packet_dropped on a sequence
	// beyond them is taken for a loss: its first packet is not known).
	static constexpr size_t kMaxSequences = size_t(1) << 16;
	// The work a file may make is bounded (io::inflate_bound() of the
	// file's size): the bytes read, those its compressed packets inflate
	// to, and for each packet this much more, which is what a packet
	// costs to read beyond its bytes (so that a bomb of empty packets is
	// bounded too).  Past the bound the rest of the file is not read.
	static constexpr uint64_t kPacketCost = 64;

	// `in`, when given, is the input the bytes come from: its stored size
	// is what the bound is of (else the bytes fed).
	PerfettoReader(Consumer &c, const Markers &markers, const io::Input *in = nullptr);
	PerfettoReader(const PerfettoReader &) = delete;
	PerfettoReader &operator=(const PerfettoReader &) = delete;
	bool feed(std::string_view chunk) override;
	void finish() override;
	const ReadStats &stats() const override { return s_; }

private:
	struct Compact;
	struct Known {
		Comm name;
		pid_t tgid = kNoTgid;
	};
	static constexpr pid_t kUnknown = -1;

	void packet(std::string_view p, int depth);
	void bundle(std::string_view b, uint64_t no);
	bool compact_of(std::string_view c, Compact &out, const char *&why);
	void merge(std::string_view b, const Compact *c, int cpu, uint64_t no);
	bool decode_event(std::string_view ev, Event &e, std::string_view &print, const char *&why);
	void process_tree(std::string_view t, uint64_t no);
	void sequence(uint64_t id, bool dropped, bool has_bundle);
	void ftrace_stats(std::string_view m, uint64_t no);
	void trace_stats(std::string_view m, uint64_t no);
	void decompress(std::string_view data, bool zstd, uint64_t no);
	bool charge(uint64_t work);
	void header(Event &e) const;
	void deliver(Event &e, int cpu, uint64_t no, std::string_view print);
	void lose(int cpu);
	void malformed(uint64_t no, const char *why);
	Comm comm_of(std::string_view s);

	Consumer &c_;
	const Markers &markers_;
	ReadStats s_;
	PacketStream outer_{kMaxPacket}, inner_{kMaxPacket};
	IdTable<Known> threads_; // every id a tree named: it cannot fill
	const io::Input *in_;
	uint64_t fed_ = 0, work_ = 0; // bytes fed, work charged (charge())
	bool exhausted_ = false;      // past the bound: nothing more is read
	std::array<pid_t, kMaxCpus> running_;   // each CPU's task, kUnknown until a switch
	std::array<bool, kMaxCpus> pending_lost_{};
	std::array<bool, kMaxCpus> bundle_seen_{}; // a CPU's first bundle gives its data's start
	// Each CPU's ftrace_stats counters in the two phases.
	struct Counters {
		bool given = false;
		uint64_t overrun = 0, dropped = 0;
	};
	std::array<Counters, kMaxCpus> start_stats_{}, end_stats_{};
	std::unordered_map<uint64_t, bool> sequences_; // seen; whether it carries bundles
	std::vector<std::string_view> intern_;  // the current bundle's comm table
	std::unique_ptr<char[]> out_;           // decompressed bytes, a piece at a time
	static constexpr size_t kOut = size_t(1) << 16;
	io::Inflater zlib_{io::Inflater::Header::ZlibOrGzip};
	io::ZstdDecoder zstd_{kZstdWindowLog};
};

} // namespace tavrik::trace

#endif // TAVRIK_TOOLS_TRACE_PERFETTO_READER_H
