// SPDX-License-Identifier: GPL-2.0
//
// The text reader: tracefs `trace` text (with or without the TGID column)
// and Android systrace (the legacy HTML with the ftrace text in
// <script class="trace-data"> blocks, or that text on its own), turned into
// Events for a Consumer, one line at a time.
//
// Two layers, both usable on their own:
//  - parse_line() splits one line into its header fields, its event name and
//    its payload, without allocating and in time linear in the line;
//  - TextReader feeds whole chunks of a file through the line splitter and
//    decodes the events the replay uses, the header facts (#P:N, entries
//    written and kept), lost data ("CPU:N [LOST M EVENTS]", "##### CPU N
//    buffer started ####") and the PROCESS DUMP tables.
//
// Every line that cannot be trusted is counted as malformed and skipped,
// with the first few kept (escaped) for the report.
#ifndef TAVRIK_TOOLS_TRACE_TEXT_READER_H
#define TAVRIK_TOOLS_TRACE_TEXT_READER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tavrik/io/crew.h"
#include "tools/tavrik/trace/event.h"
#include "tools/tavrik/trace/reader.h"
#include "tools/tavrik/trace/text/lines.h"
#include "tools/tavrik/trace/text/systrace.h"

namespace tavrik::trace {

// ---- one line -------------------------------------------------------------

struct Line {
	std::string_view comm; // "<...>" when the tracer did not know the name
	pid_t pid = 0;
	pid_t tgid = kNoTgid; // the TGID column; kNoTgid when absent or "-----"
	int cpu = 0;
	std::string_view flags; // the column before the stamp ("d..2."); empty when there is none
	uint64_t ts_ns = 0;
	std::string_view event;
	std::string_view payload;
};

enum class LineKind {
	Event,     // `out` holds the line
	Ignored,   // empty, a comment, or a known non-event line
	Malformed, // looked like an event line but did not parse
};

// Ids above kMaxPid, CPUs at or above kMaxCpus and stamps at or beyond
// kMaxStampNs make a line malformed.
LineKind parse_line(std::string_view text, Line &out);

// The key=value fields of a payload, split once.  A value runs up to the
// blank before the next "ident=", so names with blanks ("Thread Pool") come
// out whole; the sched_switch arrow "==>" is not part of any value.
class Fields {
public:
	explicit Fields(std::string_view payload) : Fields(payload, nullptr, 0) {}
	// The same split, faster when the payload's keys are expect[0..n) in
	// this order (the event's usual format); any payload splits alike.
	Fields(std::string_view payload, const std::string_view *expect, int n_expect);
	bool get(std::string_view key, std::string_view &value) const;
	bool get_int(std::string_view key, int64_t &value) const;
	// get(expect[i]), straight from field i when the payload's first
	// fields were the expected ones (no earlier field can have that key).
	bool get_expected(int i, std::string_view &value) const;

private:
	static constexpr int kMax = 12;
	struct Span {
		uint32_t key, key_len, value, value_len; // offsets into the payload
	};
	std::string_view value_of(const Span &f) const; // trimmed, without a trailing "==>"

	std::string_view p_;
	const std::string_view *expect_;
	Span f_[kMax]; // not zeroed: only the first n_ are set
	int n_ = 0;
	int matched_ = 0; // fields [0, matched_) have the keys expect_[0, matched_)
};

// The value of `key=` in a payload (Fields' rules); false when absent.
bool payload_field(std::string_view payload, std::string_view key, std::string_view &value);
bool payload_int(std::string_view payload, std::string_view key, int64_t &value);

// ---- whole files ------------------------------------------------------------

// Reads tracefs and systrace text into a Consumer.
//
// A file's lines are decoded in batches, each in two steps: first every
// line of the batch on its own (what its event is, as far as the line
// alone says: decode_line()), spread over a few helper threads (io::Crew)
// when the batch is long enough; then, in file order on the calling
// thread, what depends on the lines before (the header's CPU count, the
// losses handed on with a CPU's next event, a process dump, the first
// lines' checks, the counts and the malformed samples).  A line that the
// first step cannot judge alone (a header, a loss, a dump, a NUL byte, a
// line too long) is read whole in the second, as is every line of a
// systrace page and of a file's first chunk.  The events, their order and
// every figure are the same whatever the number of helpers.
class TextReader final : public Reader {
public:
	// `helpers`: the threads that decode beside the caller (kAuto: as
	// many as the process has idle cores to spare, io::Crew::spare(), up
	// to kMaxHelpers).
	static constexpr int kAuto = -1, kMaxHelpers = 6;
	TextReader(Consumer &c, const Markers &markers, int helpers = kAuto);
	~TextReader() override;
	bool feed(std::string_view chunk) override;
	void finish() override;
	const ReadStats &stats() const override { return s_; }

	// A line decoded on its own (decode_line()), waiting for its turn.
	struct Decoded;

private:
	void line(std::string_view text, uint64_t no, bool too_long);
	void trace_line(std::string_view text, uint64_t no);
	// The two steps (see the class comment), for a batch of lines.
	void predecode(std::string_view text, bool too_long, Decoded &d) const;
	void decode_line(std::string_view text, Decoded &d) const;
	void commit(std::string_view text, uint64_t no, bool too_long, Decoded &d);
	void finish_line(std::string_view text, uint64_t no, Decoded &d);
	void feed_batched(std::string_view chunk);
	void next_batch();
	void hand_on_decoding();
	void commit_batch(int b);
	bool binary(std::string_view text, uint64_t no);
	void refuse(std::string why);
	// A line longer than this without a line end: the file is refused (the
	// reader would otherwise read on through an endless stream).
	static constexpr uint64_t kMaxRunaway = uint64_t(16) << 20;
	bool special_line(std::string_view trimmed, uint64_t no);
	void header_line(std::string_view trimmed, uint64_t no);
	bool live_line(std::string_view trimmed);
	void dump_line(std::string_view text, uint64_t no);
	void malformed(uint64_t no, std::string_view text);
	Comm comm_of(std::string_view s);

	Consumer &c_;
	const Markers &markers_;
	ReadStats s_;
	LineSplitter split_;
	bool refused_ = false;

	Systrace systrace_; // whether the file is a systrace page, and where in it the reader is

	// PROCESS DUMP: the columns of the last heading row.
	enum class Dump { Off, Heading, Rows } dump_ = Dump::Off;
	int dump_pid_col_ = -1, dump_tid_col_ = -1, dump_name_col_ = -1;
	bool dump_name_word_ = false; // the name is one word, not the rest of the row

	// Losses noticed on a CPU, handed on with its next event.
	std::array<uint64_t, kMaxCpus> lost_{};
	std::array<bool, kMaxCpus> started_{};
	std::array<bool, kMaxCpus> lost_unknown_{};

	// The batches being read: their lines (views into the chunk, or into
	// carried_ for the one line a chunk completes from the one before),
	// and each one's first step; one is filled while the other, when
	// decoding_, takes its first step in the crew's threads.  At most
	// kBatch lines each, whatever a chunk holds.
	static constexpr size_t kBatch = 512, kJob = 64;
	struct Pending {
		std::string_view text;
		uint64_t no;
		bool too_long;
	};
	int helpers_;
	std::unique_ptr<io::Crew> crew_; // made at the first batch worth it
	std::vector<Pending> batch_[2];
	std::unique_ptr<Decoded[]> decoded_[2];
	int filling_ = 0;
	bool decoding_ = false;
	std::string carried_;
};

} // namespace tavrik::trace

#endif // TAVRIK_TOOLS_TRACE_TEXT_READER_H
