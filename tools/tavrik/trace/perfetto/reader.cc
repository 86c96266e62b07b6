// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/trace/perfetto/reader.h"

#include <algorithm>
#include <cstring>

#include "tools/tavrik/trace/atrace.h"
#include "tools/tavrik/trace/event_table.h"
#include "tools/tavrik/trace/perfetto/format.h"
#include "tools/tavrik/trace/perfetto/wire.h"

namespace tavrik::trace {

namespace pf = perfetto;
using pb::Field;
using pb::Message;
using pb::Packed;

// ---- detection --------------------------------------------------------------

namespace {

// The fields of `s` parse; with `may_be_cut`, the last may run past its end
// (the head of a file ends anywhere).
bool fields_parse(std::string_view s, bool may_be_cut)
{
	const char *p = s.data(), *e = p + s.size();
	while (p < e) {
		uint64_t tag, v;
		uint32_t number;
		uint8_t wire;
		const char *start = p;
		if (!pb::read_varint(p, e, tag))
			return may_be_cut && e - start < 10;
		if (!pb::split_tag(tag, number, wire))
			return false;
		if (wire == pb::kVarint) {
			start = p;
			if (!pb::read_varint(p, e, v))
				return may_be_cut && e - start < 10;
		} else if (wire == pb::kBytes) {
			start = p;
			if (!pb::read_varint(p, e, v))
				return may_be_cut && e - start < 10;
			if (v > static_cast<uint64_t>(e - p))
				return may_be_cut;
			p += v;
		} else {
			size_t n = wire == pb::kFixed64 ? 8 : 4;
			if (static_cast<size_t>(e - p) < n)
				return may_be_cut;
			p += n;
		}
	}
	return true;
}

bool text_byte(unsigned char c) { return c >= 0x20 ? c != 0x7f : c == '\t' || c == '\n' || c == '\r'; }

} // namespace

bool is_perfetto(std::string_view head)
{
	if (head.size() < 2 || head[0] != 0x0a) // a packet: field 1, length-delimited
		return false;
	std::string_view probe = head.substr(0, 4096);
	if (std::all_of(probe.begin(), probe.end(), [](char c) { return text_byte(static_cast<unsigned char>(c)); }))
		return false;
	// The first packet's fields, as far as the head holds them (what
	// follows may be damage, which is the Perfetto reader's to report).
	const char *p = head.data() + 1, *e = head.data() + head.size();
	uint64_t len;
	if (!pb::read_varint(p, e, len) || len == 0)
		return false;
	size_t have = static_cast<size_t>(e - p);
	return len <= have ? fields_parse(std::string_view(p, len), false) : fields_parse(std::string_view(p, have), true);
}

// ---- the packet stream ---------------------------------------------------------

void PacketStream::reset()
{
	state_ = State::Tag;
	vlen_ = 0;
	remaining_ = 0;
	buf_.clear();
	offset_ = 0;
	why_ = "";
}

bool PacketStream::fail(const char *why)
{
	state_ = State::Broken;
	why_ = why;
	buf_.clear();
	buf_.shrink_to_fit();
	return false;
}

// One more byte of a varint; `done` once it ends.
bool PacketStream::varint_byte(char c, uint64_t &v, bool &done)
{
	vbuf_[vlen_++] = c;
	done = !(static_cast<uint8_t>(c) & 0x80);
	if (!done)
		return vlen_ < sizeof(vbuf_) || fail("a varint longer than ten bytes");
	const char *p = vbuf_;
	bool ok = pb::read_varint(p, vbuf_ + vlen_, v);
	vlen_ = 0;
	return ok || fail("a varint beyond 64 bits");
}

template <class OnPacket, class OnOversized>
bool PacketStream::feed(std::string_view in, OnPacket &&on_packet, OnOversized &&on_oversized)
{
	const char *p = in.data(), *e = p + in.size();
	while (p < e) {
		switch (state_) {
		case State::Broken:
			return false;
		case State::Tag:
		case State::Length: {
			uint64_t v;
			bool done;
			if (!varint_byte(*p++, v, done))
				return false;
			if (!done)
				break;
			if (state_ == State::Tag) {
				uint8_t wire;
				if (!pb::split_tag(v, field_, wire))
					return fail("a field of number 0 or of a wire type this format does not use");
				if (wire == pb::kVarint) {
					state_ = State::SkipVarint;
				} else if (wire == pb::kBytes) {
					state_ = State::Length;
				} else {
					state_ = State::Skip;
					remaining_ = wire == pb::kFixed64 ? 8 : 4;
				}
				break;
			}
			remaining_ = v;
			if (field_ != perfetto::kTracePacket || v > max_packet_) {
				if (field_ == perfetto::kTracePacket)
					on_oversized(v);
				state_ = v ? State::Skip : State::Tag;
			} else {
				state_ = State::Packet;
				if (v == 0) {
					state_ = State::Tag;
					on_packet(std::string_view());
				}
			}
			break;
		}
		case State::SkipVarint: {
			uint64_t v;
			bool done;
			if (!varint_byte(*p++, v, done))
				return false;
			if (done)
				state_ = State::Tag;
			break;
		}
		case State::Skip: {
			uint64_t n = std::min<uint64_t>(remaining_, static_cast<uint64_t>(e - p));
			p += n;
			remaining_ -= n;
			if (remaining_ == 0)
				state_ = State::Tag;
			break;
		}
		case State::Packet: {
			size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, static_cast<uint64_t>(e - p)));
			if (buf_.empty() && n == remaining_) { // whole in this piece: no copy
				state_ = State::Tag;
				remaining_ = 0;
				p += n;
				on_packet(std::string_view(p - n, n));
				break;
			}
			buf_.append(p, n);
			p += n;
			remaining_ -= n;
			if (remaining_ == 0) {
				state_ = State::Tag;
				on_packet(std::string_view(buf_));
				buf_.clear();
			}
			break;
		}
		}
	}
	offset_ += in.size();
	return state_ != State::Broken;
}

// ---- the reader ------------------------------------------------------------------

struct PerfettoReader::Compact {
	std::string_view sw_ts, sw_state, sw_pid, sw_prio, sw_comm;
	std::string_view wk_ts, wk_pid, wk_cpu, wk_prio, wk_comm, wk_flags;
	size_t switches = 0, wakings = 0;
};

PerfettoReader::PerfettoReader(Consumer &c, const Markers &markers, const io::Input *in)
    : c_(c), markers_(markers), in_(in), out_(new char[kOut])
{
	s_.unit = "record";
	s_.at = "packet";
	running_.fill(kUnknown);
}

// Adds `work` to what the file has cost; false once past the bound (then
// the file is damaged there, and nothing more of it is read).
bool PerfettoReader::charge(uint64_t work)
{
	if (exhausted_)
		return false;
	work_ += work;
	// The file's own size: a gzip or zstd file's text, fed here, counts
	// against the bound of the bytes it came in.
	const uint64_t stored = in_ ? in_->stored_bytes() : fed_;
	if (work_ <= io::inflate_bound(stored))
		return true;
	exhausted_ = true;
	s_.damaged = "the trace inflates past the bound at packet " + std::to_string(s_.packets) + ": " +
		     io::inflate_bound_text(stored) + ", each packet counted " + std::to_string(kPacketCost) +
		     " bytes more than its size (a compression bomb?); the rest of the file is not read";
	return false;
}

bool PerfettoReader::feed(std::string_view chunk)
{
	if (outer_.broken() || exhausted_)
		return true; // damaged: the rest is not read
	fed_ += chunk.size();
	if (!charge(chunk.size()))
		return true;
	bool ok = outer_.feed(
		chunk,
		[this](std::string_view p) {
			if (charge(kPacketCost))
				packet(p, 0);
		},
		[this](uint64_t) {
			s_.packets++;
			malformed(s_.packets, "a packet longer than 16 MiB (skipped unread)");
		});
	if (!ok)
		s_.damaged = std::string("the trace's framing breaks after packet ") + std::to_string(s_.packets) + " (" +
			     outer_.why() + "); the rest of the file is not read";
	return true;
}

namespace {

uint64_t add_sat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
// A counter's growth between two phases (one that went back grew by 0).
uint64_t grown(uint64_t from, uint64_t to) { return to > from ? to - from : 0; }

} // namespace

void PerfettoReader::finish()
{
	if (!outer_.broken() && !exhausted_ && !outer_.at_boundary())
		s_.damaged = "the file ends inside packet " + std::to_string(s_.packets + !outer_.skipping_packet()) + ", after " +
			     std::to_string(outer_.offset()) + " bytes (a truncated file?)";
	// ftrace_stats: what each CPU lost between the two phases.
	for (int c = 0; c < kMaxCpus; c++) {
		const Counters &a = start_stats_[static_cast<size_t>(c)], &b = end_stats_[static_cast<size_t>(c)];
		if (a.given && b.given) {
			const uint64_t n = add_sat(grown(a.overrun, b.overrun), grown(a.dropped, b.dropped));
			if (n) {
				s_.cpu_lost.push_back({c, n});
				s_.lost_events = add_sat(s_.lost_events, n);
			}
		} else if (a.given) {
			s_.stats_start_only.push_back(c);
		} else if (b.given) {
			s_.stats_end_only.push_back(c);
		}
	}
}

void PerfettoReader::malformed(uint64_t no, const char *why)
{
	s_.malformed++;
	if (s_.malformed_first.size() < ReadStats::kSamples)
		s_.malformed_first.push_back({no, why});
}

Comm PerfettoReader::comm_of(std::string_view s)
{
	bool cut;
	Comm c(s, &cut);
	s_.names_cut += cut;
	return c;
}

// Data lost on `cpu`: its next event says so, and the task it runs is not
// known until its next switch.
void PerfettoReader::lose(int cpu)
{
	pending_lost_[static_cast<size_t>(cpu)] = true;
	running_[static_cast<size_t>(cpu)] = kUnknown;
}

void PerfettoReader::packet(std::string_view p, int depth)
{
	const uint64_t no = ++s_.packets;
	// The packet's own fields are checked whole before any is used.
	if (!fields_parse(p, false)) {
		malformed(no, "a field of the packet runs past its end or has a bad tag");
		return;
	}
	// Its sequence first: packets lost before it come before its events.
	// Compressed packets are a container: each packet in them is of its
	// own sequence.
	uint64_t seq = 0;
	bool dropped = false, has_bundle = false, container = false;
	Field f;
	for (Message m(p); m.next(f);) {
		if (f.number == pf::packet::kSequenceId && f.wire == pb::kVarint)
			seq = f.value;
		else if (f.number == pf::packet::kPreviousPacketDropped && f.wire == pb::kVarint)
			dropped = f.value != 0;
		else if (f.number == pf::packet::kFtraceEvents)
			has_bundle = true;
		else if (f.number == pf::packet::kCompressed || f.number == pf::packet::kZstdCompressed)
			container = true;
	}
	if (!container)
		sequence(seq, dropped, has_bundle);
	for (Message m(p); m.next(f);) {
		const bool bytes = f.wire == pb::kBytes;
		switch (f.number) {
		case pf::packet::kFtraceEvents:
			if (!bytes)
				malformed(no, "ftrace_events is not a message");
			else
				bundle(f.bytes, no);
			break;
		case pf::packet::kFtraceStats:
			if (!bytes)
				malformed(no, "ftrace_stats is not a message");
			else
				ftrace_stats(f.bytes, no);
			break;
		case pf::packet::kTraceStats:
			if (!bytes)
				malformed(no, "trace_stats is not a message");
			else
				trace_stats(f.bytes, no);
			break;
		case pf::packet::kPreviousPacketDropped:
			if (f.wire != pb::kVarint)
				malformed(no, "previous_packet_dropped is not a varint");
			break;
		case pf::packet::kProcessTree:
			if (!bytes)
				malformed(no, "process_tree is not a message");
			else
				process_tree(f.bytes, no);
			break;
		case pf::packet::kCompressed:
		case pf::packet::kZstdCompressed:
			if (!bytes)
				malformed(no, "compressed packets are not bytes");
			else if (depth > 0)
				malformed(no, "compressed packets inside compressed packets");
			else
				decompress(f.bytes, f.number == pf::packet::kZstdCompressed, no);
			break;
		default:
			break;
		}
	}
}

// A packet of sequence `id`, flagged previous_packet_dropped or not.
void PerfettoReader::sequence(uint64_t id, bool dropped, bool has_bundle)
{
	bool first = false, bundles = has_bundle;
	if (auto it = sequences_.find(id); it != sequences_.end()) {
		bundles = it->second = it->second || has_bundle;
	} else if (sequences_.size() < kMaxSequences) {
		sequences_.emplace(id, has_bundle);
		first = true;
	}
	if (!dropped || first)
		return;
	if (!bundles) {
		s_.dropped_before_other++;
		return;
	}
	// The lost packets may have been any CPU's bundles.
	s_.dropped_before_bundles++;
	for (int c = 0; c < kMaxCpus; c++)
		lose(c);
}

// FtraceStats: each CPU's counters, the earliest START_OF_TRACE and the
// latest END_OF_TRACE kept.  A message with a field of the wrong type or
// a CPU beyond the model is not used.
void PerfettoReader::ftrace_stats(std::string_view m, uint64_t no)
{
	namespace fs = pf::ftrace_stats;
	uint64_t phase = 0;
	const char *why = nullptr;
	Field f, g;
	Message msg(m);
	while (!why && msg.next(f)) {
		if (f.number == fs::kPhase && f.wire != pb::kVarint)
			why = "ftrace_stats's phase is not a varint";
		else if (f.number == fs::kPhase)
			phase = f.value;
		else if (f.number == fs::kCpuStats && f.wire != pb::kBytes)
			why = "ftrace_stats's cpu_stats is not a message";
		if (why || f.number != fs::kCpuStats)
			continue;
		Message row(f.bytes);
		while (!why && row.next(g)) {
			const bool counter = g.number == fs::cpu::kCpu || g.number == fs::cpu::kOverrun ||
					     g.number == fs::cpu::kDroppedEvents;
			if (counter && g.wire != pb::kVarint)
				why = "a field of ftrace_stats's cpu_stats is not a varint";
			else if (g.number == fs::cpu::kCpu && g.value >= static_cast<uint64_t>(kMaxCpus))
				why = "ftrace_stats of a CPU beyond 255";
		}
		if (!why && !row.ok())
			why = "a field of ftrace_stats's cpu_stats runs past its end";
	}
	if (!why && !msg.ok())
		why = "a field of ftrace_stats runs past its end";
	if (why) {
		malformed(no, why);
		return;
	}
	if (phase != fs::kStartOfTrace && phase != fs::kEndOfTrace)
		return; // a phase that says nothing of the trace's own losses
	auto &into = phase == fs::kStartOfTrace ? start_stats_ : end_stats_;
	for (Message all(m); all.next(f);) {
		if (f.number != fs::kCpuStats)
			continue;
		Counters c;
		c.given = true;
		uint64_t cpu = 0;
		for (Message row(f.bytes); row.next(g);) {
			if (g.number == fs::cpu::kCpu)
				cpu = g.value;
			else if (g.number == fs::cpu::kOverrun)
				c.overrun = g.value;
			else if (g.number == fs::cpu::kDroppedEvents)
				c.dropped = g.value;
		}
		Counters &k = into[static_cast<size_t>(cpu)];
		if (phase == fs::kEndOfTrace || !k.given)
			k = c;
	}
}

// TraceStats: the service's losses over all its buffers; the largest
// counts seen are kept (they only grow while a trace runs).
void PerfettoReader::trace_stats(std::string_view m, uint64_t no)
{
	namespace ts = pf::trace_stats;
	uint64_t overwritten = 0, discarded = 0, packets = 0;
	Field f, g;
	Message msg(m);
	while (msg.next(f)) {
		if (f.number != ts::kBufferStats)
			continue;
		if (f.wire != pb::kBytes) {
			malformed(no, "trace_stats's buffer_stats is not a message");
			return;
		}
		Message row(f.bytes);
		while (row.next(g)) {
			uint64_t *into = g.number == ts::buffer::kChunksOverwritten ? &overwritten
					 : g.number == ts::buffer::kChunksDiscarded ? &discarded
					 : g.number == ts::buffer::kTraceWriterPacketLoss ? &packets
											    : nullptr;
			if (!into)
				continue;
			if (g.wire != pb::kVarint) {
				malformed(no, "a count of trace_stats's buffer_stats is not a varint");
				return;
			}
			*into = add_sat(*into, g.value);
		}
		if (!row.ok()) {
			malformed(no, "a field of trace_stats's buffer_stats runs past its end");
			return;
		}
	}
	if (!msg.ok()) {
		malformed(no, "a field of trace_stats runs past its end");
		return;
	}
	s_.service_stats = true;
	s_.chunks_overwritten = std::max(s_.chunks_overwritten, overwritten);
	s_.chunks_discarded = std::max(s_.chunks_discarded, discarded);
	s_.writer_packets_lost = std::max(s_.writer_packets_lost, packets);
}

void PerfettoReader::bundle(std::string_view b, uint64_t no)
{
	uint64_t cpu = 0, read_to = 0, older_read_to = 0;
	bool lost = false, has_compact = false, has_read_to = false, has_older_read_to = false;
	std::string_view compact;
	const char *why = nullptr;
	Field f;
	Message m(b);
	while (!why && m.next(f)) {
		switch (f.number) {
		case pf::bundle::kCpu:
			if (f.wire != pb::kVarint)
				why = "a bundle's cpu is not a varint";
			cpu = f.value;
			break;
		case pf::bundle::kLostEvents:
			if (f.wire != pb::kVarint)
				why = "a bundle's lost_events is not a varint";
			lost = f.value != 0;
			break;
		case pf::bundle::kEvent:
			if (f.wire != pb::kBytes)
				why = "a bundle's event is not a message";
			break;
		case pf::bundle::kCompactSched:
			if (f.wire != pb::kBytes || has_compact)
				why = "a bundle's compact_sched is not one message";
			has_compact = true;
			compact = f.bytes;
			break;
		case pf::bundle::kPreviousBundleEndTimestamp:
		case pf::bundle::kLastReadEventTimestamp:
			if (f.wire != pb::kVarint || f.value >= kMaxStampNs) {
				why = "a bundle's previous_bundle_end_timestamp or last_read_event_timestamp is not a stamp";
			} else if (f.number == pf::bundle::kPreviousBundleEndTimestamp) {
				read_to = f.value;
				has_read_to = true;
			} else {
				older_read_to = f.value;
				has_older_read_to = true;
			}
			break;
		default:
			break;
		}
	}
	if (!why && !m.ok())
		why = "a field of a bundle runs past its end";
	if (cpu >= static_cast<uint64_t>(kMaxCpus)) {
		malformed(no, "a bundle of a CPU beyond 255");
		return;
	}
	const int c = static_cast<int>(cpu);
	const bool first = !bundle_seen_[static_cast<size_t>(c)];
	bundle_seen_[static_cast<size_t>(c)] = true;
	Compact arrays;
	if (!why && has_compact)
		compact_of(compact, arrays, why);
	if (why) { // its events cannot be trusted: lost data on its CPU
		malformed(no, why);
		lose(c);
		return;
	}
	// Where the CPU's data starts: the recorder had read its buffer that
	// far before the CPU's first bundle in the trace.
	const uint64_t starts = has_read_to ? read_to : has_older_read_to ? older_read_to : 0;
	if (first && starts > 0)
		s_.data_starts.push_back({c, starts});
	s_.max_cpu = std::max(s_.max_cpu, c);
	if (lost) {
		s_.lost_bundles++;
		lose(c);
	}
	merge(b, has_compact ? &arrays : nullptr, c, no);
}

// Checks a CompactSched whole: every array packed, given once, the
// switches' arrays of one length and the wakings' of another, every comm
// index inside the table, every id one a kernel gives and every stamp below
// kMaxStampNs.
bool PerfettoReader::compact_of(std::string_view cs, Compact &c, const char *&why)
{
	intern_.clear();
	std::string_view *arrays[] = {
		nullptr,     &c.sw_ts,   &c.sw_state, &c.sw_pid,  &c.sw_prio, nullptr,    &c.sw_comm,
		&c.wk_ts,    &c.wk_pid,  &c.wk_cpu,   &c.wk_prio, &c.wk_comm, &c.wk_flags,
	};
	bool seen[13] = {};
	Field f;
	Message m(cs);
	while (m.next(f)) {
		if (f.number == pf::compact::kInternTable) {
			if (f.wire != pb::kBytes || intern_.size() >= kMaxInterned) {
				why = f.wire != pb::kBytes ? "a compact comm is not a string" : "a compact comm table beyond 65536 names";
				return false;
			}
			intern_.push_back(f.bytes);
		} else if (f.number < 13 && arrays[f.number]) {
			if (f.wire != pb::kBytes || seen[f.number]) {
				why = "a compact array is not one packed field";
				return false;
			}
			seen[f.number] = true;
			*arrays[f.number] = f.bytes;
		}
	}
	if (!m.ok()) {
		why = "a field of compact_sched runs past its end";
		return false;
	}
	size_t n[13] = {};
	for (int i = 1; i < 13; i++) {
		if (arrays[i] && !pb::packed_count(*arrays[i], n[i])) {
			why = "a compact array is not whole varints";
			return false;
		}
	}
	c.switches = n[pf::compact::kSwitchTimestamp];
	c.wakings = n[pf::compact::kWakingTimestamp];
	for (uint32_t i : {pf::compact::kSwitchPrevState, pf::compact::kSwitchNextPid, pf::compact::kSwitchNextPrio,
			   pf::compact::kSwitchNextCommIndex}) {
		if (n[i] != c.switches) {
			why = "compact switch arrays of unequal length";
			return false;
		}
	}
	for (uint32_t i : {pf::compact::kWakingPid, pf::compact::kWakingTargetCpu, pf::compact::kWakingPrio,
			   pf::compact::kWakingCommIndex}) {
		if (n[i] != c.wakings) {
			why = "compact waking arrays of unequal length";
			return false;
		}
	}
	if (seen[pf::compact::kWakingCommonFlags] && n[pf::compact::kWakingCommonFlags] != c.wakings) {
		why = "compact waking arrays of unequal length";
		return false;
	}
	// The values the replay uses.
	auto check = [&](std::string_view ts, std::string_view pid, std::string_view comm) {
		Packed t(ts), p(pid), k(comm);
		uint64_t at = 0, d, v, idx;
		while (t.next(d) && p.next(v) && k.next(idx)) {
			if (d >= kMaxStampNs - at) {
				why = "a compact stamp beyond 2^62 ns";
				return false;
			}
			at += d;
			if (static_cast<int64_t>(v) < 0 || static_cast<int64_t>(v) > kMaxPid) {
				why = "a compact task id beyond the kernel's limit";
				return false;
			}
			if (idx >= intern_.size()) {
				why = "a compact comm index outside its table";
				return false;
			}
		}
		return true;
	};
	return check(c.sw_ts, c.sw_pid, c.sw_comm) && check(c.wk_ts, c.wk_pid, c.wk_comm);
}

void PerfettoReader::header(Event &e) const
{
	e.comm = Comm();
	e.tgid = kNoTgid;
	if (e.pid == 0)
		return;
	if (const Known *k = threads_.find(e.pid)) {
		e.comm = k->name;
		e.tgid = k->tgid;
	}
}

void PerfettoReader::deliver(Event &e, int cpu, uint64_t no, std::string_view print)
{
	header(e);
	e.cpu = cpu;
	e.line = no;
	e.lost_unknown = pending_lost_[static_cast<size_t>(cpu)];
	pending_lost_[static_cast<size_t>(cpu)] = false;
	s_.event_lines++;
	if (!c_.reads_text()) {
		c_.event(e);
		return;
	}
	// A print holds its text; another event is named by its row (an
	// event of a type no row has is unnamed).
	const bool is_print = print.data() != nullptr;
	c_.event_with_text(e, EventText{is_print ? std::string_view("print") : event_def(e.type).name, print, is_print});
}

// A bundle's three streams, each in time order, merged by stamp; at equal
// stamps events first, then wakings, then switches.
void PerfettoReader::merge(std::string_view b, const Compact *c, int cpu, uint64_t no)
{
	pid_t &running = running_[static_cast<size_t>(cpu)];
	Message events(b);
	Event ev;
	std::string_view ev_print;
	auto next_event = [&] {
		Field f;
		while (events.next(f)) {
			if (f.number != pf::bundle::kEvent)
				continue;
			const char *why = "";
			if (decode_event(f.bytes, ev, ev_print, why))
				return true;
			malformed(no, why);
		}
		return false;
	};
	// A compact stream: its stamps, ids and comm indexes, and two more
	// arrays of the same length (a switch's prev_state and next_prio, a
	// waking's target_cpu and prio), and the wakings' common flags when
	// the bundle has them.
	struct Stream {
		Packed ts, pid, comm, x, y, flags;
		size_t left = 0;
		bool carried = false; // x, y and flags are read
		uint64_t at = 0;
		uint64_t p = 0, k = 0, vx = 0, vy = 0, vf = 0;
		bool has_flags = false;
		bool next()
		{
			uint64_t d;
			if (left == 0 || !ts.next(d) || !pid.next(p) || !comm.next(k) || (carried && (!x.next(vx) || !y.next(vy))))
				return false;
			has_flags = carried && flags.next(vf);
			left--;
			at += d;
			return true;
		}
	};
	Stream sw, wk;
	if (c) {
		const bool carried = c_.reads_carried();
		sw = Stream{Packed(c->sw_ts),    Packed(c->sw_pid),  Packed(c->sw_comm), Packed(c->sw_state),
			    Packed(c->sw_prio),  Packed(),           c->switches,        carried};
		wk = Stream{Packed(c->wk_ts),   Packed(c->wk_pid),   Packed(c->wk_comm), Packed(c->wk_cpu),
			    Packed(c->wk_prio), Packed(c->wk_flags), c->wakings,         carried};
	}
	// A compact number where it fits its field (else it is not given).
	auto number = [](Event &e, Slot slot, Kind kind, uint64_t v) {
		if (fits(kind, static_cast<int64_t>(v)))
			e.set_value(slot, static_cast<int64_t>(v));
	};
	bool have_ev = next_event(), have_sw = sw.next(), have_wk = wk.next();
	while (have_ev || have_sw || have_wk) {
		const uint64_t t_ev = have_ev ? ev.ts_ns : UINT64_MAX, t_wk = have_wk ? wk.at : UINT64_MAX,
			       t_sw = have_sw ? sw.at : UINT64_MAX;
		if (have_ev && t_ev <= t_wk && t_ev <= t_sw) {
			deliver(ev, cpu, no, ev_print);
			if (ev.type == EventType::Switch)
				running = ev.b;
			have_ev = next_event();
		} else if (have_wk && t_wk <= t_sw) {
			if (running == kUnknown) {
				s_.wakers_unknown++;
			} else {
				Event e;
				e.ts_ns = t_wk;
				e.type = EventType::Waking;
				e.pid = running;
				e.a = static_cast<pid_t>(wk.p);
				e.name_a = comm_of(intern_[wk.k]);
				e.given |= bit(Slot::NameA);
				if (wk.carried) {
					number(e, Slot::TargetCpu, Kind::Int, wk.vx);
					number(e, Slot::Prio, Kind::Int, wk.vy);
				}
				if (wk.has_flags)
					e.set_context(static_cast<unsigned>(wk.vf));
				deliver(e, cpu, no, {});
			}
			have_wk = wk.next();
		} else {
			Event e;
			e.ts_ns = t_sw;
			e.type = EventType::Switch;
			e.pid = e.a = running == kUnknown ? 0 : running;
			e.b = static_cast<pid_t>(sw.p);
			e.name_b = comm_of(intern_[sw.k]);
			e.given |= bit(Slot::NameB);
			if (sw.carried) {
				number(e, Slot::PrevState, Kind::State, sw.vx);
				number(e, Slot::NextPrio, Kind::Int, sw.vy);
			}
			deliver(e, cpu, no, {});
			running = e.b;
			have_sw = sw.next();
		}
	}
}

namespace {

// A task id field: a varint no kernel exceeds (int32 fields hold a negative
// id as a ten-byte varint, which is refused too).
bool pid_of(const Field &f, pid_t &out)
{
	if (f.wire != pb::kVarint || static_cast<int64_t>(f.value) < 0 || static_cast<int64_t>(f.value) > kMaxPid)
		return false;
	out = static_cast<pid_t>(f.value);
	return true;
}

// The rows an FtraceEvent's message is read by, by the message's field.
constexpr size_t kMessages = 256;
constexpr std::array<int8_t, kMessages> kRowOfMessage = [] {
	std::array<int8_t, kMessages> m{};
	m.fill(-1);
	for (const EventDef &d : kEvents)
		if (d.form == Form::Fields && d.perfetto)
			m[d.perfetto] = static_cast<int8_t>(d.type);
	return m;
}();

const EventDef *row_of_message(uint32_t number)
{
	return number < kMessages && kRowOfMessage[number] >= 0 ? &kEvents[static_cast<size_t>(kRowOfMessage[number])]
								 : nullptr;
}

// Each row's fields by their numbers in its message (all below kNumbers).
constexpr uint32_t kNumbers = 16;
constexpr auto kFieldOfNumber = [] {
	std::array<std::array<int8_t, kNumbers>, kEvents.size()> m{};
	for (size_t r = 0; r < kEvents.size(); r++) {
		m[r].fill(-1);
		for (size_t i = 0; i < kEvents[r].fields.size(); i++) {
			const FieldDef &f = kEvents[r].fields[i];
			if (f.perfetto && f.slot != Slot::None)
				m[r][f.perfetto] = static_cast<int8_t>(i);
		}
	}
	return m;
}();
static_assert([] {
	for (const EventDef &d : kEvents)
		for (const FieldDef &f : d.fields)
			if (f.perfetto >= kNumbers)
				return false;
	return true;
}());

// An event's message by its row: each field by its number into its slot
// (those the replay does not read when `carried`); the names as the trace
// has them.  Why not, when a field the replay
// keeps has the wrong type or an id beyond the kernel's limit, or the
// message runs past its end; a field the replay does not keep is given
// only when it is sound.
const char *decode_message(const EventDef &d, std::string_view payload, bool carried, Event &e,
			   std::string_view (&names)[2])
{
	const auto &by_number = kFieldOfNumber[static_cast<size_t>(d.type)];
	Field f;
	Message pm(payload);
	while (pm.next(f)) {
		if (f.number >= kNumbers || by_number[f.number] < 0)
			continue;
		const FieldDef *fd = &d.fields[static_cast<size_t>(by_number[f.number])];
		if (!carried && fd->use == Use::Given)
			continue;
		bool ok = true;
		pid_t id = 0;
		switch (fd->kind) {
		case Kind::Name:
			if ((ok = f.wire == pb::kBytes)) {
				names[fd->slot == Slot::NameB] = f.bytes;
				e.given |= bit(fd->slot);
			}
			break;
		case Kind::Id:
			if ((ok = pid_of(f, id)))
				e.set_value(fd->slot, id);
			break;
		case Kind::Hex:
		case Kind::Int:
		case Kind::State:
			if ((ok = f.wire == pb::kVarint && fits(fd->kind, static_cast<int64_t>(f.value))))
				e.set_value(fd->slot, static_cast<int64_t>(f.value));
			break;
		}
		if (!ok && fd->use != Use::Given)
			return "a field of an event's payload has a wrong type or an id beyond the kernel's limit";
	}
	return pm.ok() ? nullptr : "a field of an event's payload runs past its end";
}

} // namespace

// One FtraceEvent into `e` (all but its CPU and header; an event of a type
// no row reads is an unnamed one) and a print's text into `print` (else a
// null view).  False with `why` when it cannot be trusted.
bool PerfettoReader::decode_event(std::string_view evb, Event &e, std::string_view &print, const char *&why)
{
	auto bad = [&why](const char *what) {
		why = what;
		return false;
	};
	e = Event();
	print = {};
	bool has_ts = false;
	uint32_t kind = 0;
	std::string_view payload;
	Field f;
	Message m(evb);
	while (m.next(f)) {
		if (f.number == pf::event::kTimestamp) {
			if (f.wire != pb::kVarint)
				return bad("an event's timestamp is not a varint");
			e.ts_ns = f.value;
			has_ts = true;
		} else if (f.number == pf::event::kPid) {
			if (!pid_of(f, e.pid))
				return bad("an event's task id is beyond the kernel's limit");
		} else if (f.number == pf::event::kCommonFlags) {
			if (f.wire == pb::kVarint && c_.reads_carried())
				e.set_context(static_cast<unsigned>(f.value));
		} else if (const EventDef *d = row_of_message(f.number); d || f.number == pf::event::kPrint) {
			if (f.wire == pb::kBytes) {
				kind = f.number;
				payload = f.bytes;
			} else if (!d || !decodes_leniently(*d)) {
				return bad("an event's payload is not a message");
			}
		}
	}
	if (!m.ok())
		return bad("a field of an event runs past its end");
	if (!has_ts)
		return bad("an event without a timestamp");
	if (e.ts_ns >= kMaxStampNs)
		return bad("an event's stamp is beyond 2^62 ns");

	std::string_view names[2];
	if (kind == pf::event::kPrint) {
		std::string_view text;
		Message pm(payload);
		while (pm.next(f)) {
			if (f.number != pf::print::kBuf)
				continue;
			if (f.wire != pb::kBytes)
				return bad("a field of an event's payload has a wrong type or an id beyond the kernel's limit");
			text = f.bytes;
		}
		if (!pm.ok())
			return bad("a field of an event's payload runs past its end");
		// The kernel ends the text with a line end; a text line holds none.
		while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t'))
			text.remove_suffix(1);
		if (!read_print(text, "print", markers_, e))
			return bad("an atrace begin or instant without a valid tgid");
		print = text.data() ? text : std::string_view("", 0);
	} else if (const EventDef *d = row_of_message(kind)) {
		e.type = d->type;
		if (!decodes_leniently(*d)) {
			if (const char *w = decode_message(*d, payload, c_.reads_carried(), e, names))
				return bad(w);
		} else if (Event as_row = e; !decode_message(*d, payload, c_.reads_carried(), as_row, names)) {
			e = as_row;
		} else { // the unnamed event it also is
			e.type = EventType::Named;
			names[0] = names[1] = {};
		}
	} else { // another event: its task's, unnamed
		e.type = EventType::Named;
	}
	e.name_a = comm_of(names[0]);
	e.name_b = comm_of(names[1]);
	return true;
}

// A process tree: a process dump whose thread rows are also what a tracefs
// header gives: the name and TGID of the thread's later events.
void PerfettoReader::process_tree(std::string_view t, uint64_t no)
{
	if (!fields_parse(t, false)) {
		malformed(no, "a field of a process tree runs past its end");
		return;
	}
	Field f, g;
	for (Message m(t); m.next(f);) {
		if (f.number != pf::tree::kProcesses && f.number != pf::tree::kThreads)
			continue;
		s_.dump_rows++;
		bool ok = f.wire == pb::kBytes;
		pid_t id = 0, tgid = 0;
		bool has_name = false, has_tgid = false, has_cmdline = false;
		std::string_view name;
		Message row(f.bytes);
		const bool thread = f.number == pf::tree::kThreads;
		while (ok && row.next(g)) {
			if (g.number == 1) { // pid, tid
				ok = pid_of(g, id);
			} else if (thread && g.number == pf::tree::thread::kName) {
				ok = g.wire == pb::kBytes;
				name = g.bytes;
				has_name = true;
			} else if (thread && g.number == pf::tree::thread::kTgid) {
				ok = pid_of(g, tgid);
				has_tgid = true;
			} else if (!thread && g.number == pf::tree::process::kCmdline && !has_cmdline) {
				ok = g.wire == pb::kBytes;
				name = g.bytes;
				has_cmdline = true;
			}
		}
		if (!ok || !row.ok() || id == 0) {
			s_.dump_bad_rows++;
			continue;
		}
		if (!thread) {
			s_.process_names_cut += name.size() > kMaxProcessName;
			c_.dump_process(id, name.substr(0, std::min(name.size(), kMaxProcessName)));
			continue;
		}
		// A name or TGID the row leaves out stays as it was; a TGID of 0
		// is unknown.
		Known &k = *threads_.get(id); // pid_of() took only ids a kernel gives
		if (has_name)
			k.name = comm_of(name);
		if (has_tgid)
			k.tgid = tgid > 0 ? tgid : kNoTgid;
		if (k.tgid != kNoTgid && has_tgid)
			c_.dump_thread(id, tgid, k.name);
	}
}

// Compressed packets: inflated a piece at a time into a packet stream of
// their own, each packet read as if it stood in the file here.
void PerfettoReader::decompress(std::string_view data, bool zstd, uint64_t no)
{
	inner_.reset();
	const char *why = nullptr;
	bool oversized = false;
	auto take = [&](size_t n) {
		if (!charge(n))
			return false;
		bool ok = inner_.feed(
			std::string_view(out_.get(), n),
			[this](std::string_view p) {
				if (charge(kPacketCost))
					packet(p, 1);
			},
			[&](uint64_t) { oversized = true; });
		if (oversized) {
			oversized = false;
			malformed(no, "a compressed packet longer than 16 MiB (skipped unread)");
		}
		if (exhausted_)
			return false;
		if (!ok)
			why = "compressed packets whose framing breaks";
		return ok;
	};
	io::Decompressor &d = zstd ? static_cast<io::Decompressor &>(zstd_) : zlib_;
	if (!d.start()) {
		malformed(no, zstd ? "cannot start zstd decompression" : "cannot start zlib decompression");
		return;
	}
	d.feed(data.data(), data.size());
	bool ended = false;
	for (;;) {
		size_t n;
		io::Decompressor::Step step = d.read(out_.get(), kOut, n);
		if (n && !take(n))
			break;
		if (step != io::Decompressor::Step::Again) {
			ended = step == io::Decompressor::Step::End;
			break;
		}
	}
	if (exhausted_) // the file is damaged from here (charge())
		return;
	if (!why && !ended)
		why = zstd ? "zstd-compressed packets that are corrupt or end early"
			   : "zlib-compressed packets that are corrupt or end early";
	if (!why && !inner_.at_boundary())
		why = "compressed packets that end inside a packet";
	if (why)
		malformed(no, why);
}

} // namespace tavrik::trace
