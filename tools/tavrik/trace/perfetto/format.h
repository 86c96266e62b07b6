// SPDX-License-Identifier: GPL-2.0
//
// The parts of a Perfetto trace the replay reads and tavrik writes
// (`tavrik convert`, `tavrik replay --perfetto`): field numbers of the
// format's published message definitions, in one place for the reader and
// the writers.  The reader skips every other field by its wire type (the
// track events among them: they are tavrik's answers, not the trace's).
#ifndef TAVRIK_TOOLS_TRACE_PERFETTO_FORMAT_H
#define TAVRIK_TOOLS_TRACE_PERFETTO_FORMAT_H

#include <cstdint>

namespace tavrik::trace::perfetto {

// Trace: a stream of packets.
constexpr uint32_t kTracePacket = 1;

namespace packet {
constexpr uint32_t kFtraceEvents = 1;          // FtraceEventBundle
constexpr uint32_t kProcessTree = 2;           // ProcessTree
constexpr uint32_t kTimestamp = 8;             // uint64 ns
constexpr uint32_t kSequenceId = 10;           // trusted_packet_sequence_id
constexpr uint32_t kTrackEvent = 11;           // TrackEvent
constexpr uint32_t kSequenceFlags = 13;        // uint32: kIncrementalStateCleared, ...
constexpr uint32_t kTrackDescriptor = 60;      // TrackDescriptor
constexpr uint32_t kFtraceStats = 34;          // FtraceStats
constexpr uint32_t kTraceStats = 35;           // TraceStats
constexpr uint32_t kPreviousPacketDropped = 42; // bool: its sequence lost packets before it
constexpr uint32_t kCompressed = 50;           // bytes: deflate (zlib header) of more packets
constexpr uint32_t kZstdCompressed = 133;      // bytes: zstd frames of more packets
} // namespace packet

// sequence_flags: the packet's sequence starts afresh (its first packet).
constexpr uint64_t kIncrementalStateCleared = 1;

// The packet sequences tavrik writes: the scheduler events', and the
// replay's track events.
constexpr uint64_t kSchedSequence = 1, kTrackSequence = 2;

namespace bundle {
constexpr uint32_t kCpu = 1;
constexpr uint32_t kEvent = 2;        // repeated FtraceEvent
constexpr uint32_t kLostEvents = 3;   // bool: data was lost on this CPU before this bundle
constexpr uint32_t kCompactSched = 4; // CompactSched
// uint64 ns: how far the recorder had read the CPU's buffer before this
// bundle (older recorders write the first).
constexpr uint32_t kLastReadEventTimestamp = 9;
constexpr uint32_t kPreviousBundleEndTimestamp = 10;
} // namespace bundle

// FtraceStats: the kernel buffers' counters at the trace's start and end.
namespace ftrace_stats {
constexpr uint32_t kPhase = 1;    // enum
constexpr uint32_t kCpuStats = 2; // repeated FtraceCpuStats
constexpr uint64_t kStartOfTrace = 1, kEndOfTrace = 2;
namespace cpu {
constexpr uint32_t kCpu = 1;
constexpr uint32_t kOverrun = 3;       // events lost to the buffer wrapping
constexpr uint32_t kDroppedEvents = 8; // events lost to a full buffer that does not overwrite
} // namespace cpu
} // namespace ftrace_stats

// TraceStats: the tracing service's counters.
namespace trace_stats {
constexpr uint32_t kBufferStats = 1; // repeated BufferStats
namespace buffer {
constexpr uint32_t kChunksOverwritten = 3;
constexpr uint32_t kChunksDiscarded = 18;
constexpr uint32_t kTraceWriterPacketLoss = 19;
} // namespace buffer
} // namespace trace_stats

// CompactSched: structure of arrays, every array packed.
namespace compact {
constexpr uint32_t kSwitchTimestamp = 1; // delta-encoded
constexpr uint32_t kSwitchPrevState = 2;
constexpr uint32_t kSwitchNextPid = 3;
constexpr uint32_t kSwitchNextPrio = 4;
constexpr uint32_t kInternTable = 5;     // repeated string (not packed)
constexpr uint32_t kSwitchNextCommIndex = 6;
constexpr uint32_t kWakingTimestamp = 7; // delta-encoded
constexpr uint32_t kWakingPid = 8;
constexpr uint32_t kWakingTargetCpu = 9;
constexpr uint32_t kWakingPrio = 10;
constexpr uint32_t kWakingCommIndex = 11;
constexpr uint32_t kWakingCommonFlags = 12; // optional
} // namespace compact

// FtraceEvent.  The messages of the scheduler events and their fields are
// the event table's (trace/event_table.h: EventDef::perfetto, FieldDef::perfetto).
namespace event {
constexpr uint32_t kTimestamp = 1;
constexpr uint32_t kPid = 2; // the task that emitted the event
constexpr uint32_t kPrint = 3;
constexpr uint32_t kCommonFlags = 5; // the kernel's common_flags: the interrupt context
} // namespace event

namespace print {
constexpr uint32_t kIp = 1;
constexpr uint32_t kBuf = 2;
} // namespace print

namespace tree {
constexpr uint32_t kProcesses = 1; // Process
constexpr uint32_t kThreads = 2;   // Thread
namespace process {
constexpr uint32_t kPid = 1, kPpid = 2, kCmdline = 3; // cmdline: repeated string
}
namespace thread {
constexpr uint32_t kTid = 1, kName = 2, kTgid = 3;
}
} // namespace tree

// TrackDescriptor: a track of track events, in a process, a thread or
// the trace as a whole; a counter track has a CounterDescriptor.
namespace track {
constexpr uint32_t kUuid = 1;
constexpr uint32_t kName = 2;
constexpr uint32_t kProcess = 3;    // ProcessDescriptor
constexpr uint32_t kThread = 4;     // ThreadDescriptor
constexpr uint32_t kParentUuid = 5;
constexpr uint32_t kCounter = 8;    // CounterDescriptor
namespace process {
constexpr uint32_t kPid = 1, kProcessName = 6;
}
namespace thread {
constexpr uint32_t kPid = 1, kTid = 2, kThreadName = 5;
}
} // namespace track

// TrackEvent: a slice's begin or end, an instant or a counter's value, on
// a track (its uuid), at its packet's timestamp.
namespace track_event {
constexpr uint32_t kDebugAnnotations = 4; // repeated DebugAnnotation
constexpr uint32_t kType = 9;
constexpr uint32_t kTrackUuid = 11;
constexpr uint32_t kCategories = 22;      // repeated string
constexpr uint32_t kName = 23;
constexpr uint32_t kCounterValue = 30;    // int64
constexpr uint32_t kFlowIds = 47;         // repeated fixed64: a flow from this slice, or on to it
constexpr uint32_t kTerminatingFlowIds = 48; // repeated fixed64: a flow that ends at this slice
// Type
constexpr uint64_t kSliceBegin = 1, kSliceEnd = 2, kInstant = 3, kCounter = 4;
} // namespace track_event

// DebugAnnotation: a named argument of a track event.
namespace annotation {
constexpr uint32_t kBoolValue = 2;
constexpr uint32_t kUintValue = 3;
constexpr uint32_t kIntValue = 4;
constexpr uint32_t kStringValue = 6;
constexpr uint32_t kName = 10;
constexpr uint32_t kDictEntries = 11; // repeated DebugAnnotation: a dictionary
constexpr uint32_t kArrayValues = 12; // repeated DebugAnnotation: an array
} // namespace annotation

} // namespace tavrik::trace::perfetto

#endif // TAVRIK_TOOLS_TRACE_PERFETTO_FORMAT_H
