// SPDX-License-Identifier: GPL-2.0
//
// The fuzzer's input language: a byte string read as a sequence of
// operations on the host kernel and the module.  The reader never fails: an
// exhausted input reads as zeros, so every byte string is a valid program
// and libFuzzer's mutations always decode to something.
//
// Each operation is one opcode byte (taken modulo kOpCount) followed by its
// own arguments, in the order the decoder in harness.cc reads them.  The seed
// generator (make_seeds.cc) writes inputs through Encoder, which mirrors the
// decoder field by field; keep the two in step when an operation changes.
#ifndef TAVRIK_FUZZ_OPS_H
#define TAVRIK_FUZZ_OPS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tavrik_fuzz {

enum Op : uint8_t {
	kIoctl = 0,      // cmd-mode, cmd, arg-mode, arg, rec-mode, record
	kMap,            // u16 length
	kUnmap,          // u8 region
	kSpawnThread,    // u8 creator, u16 tid, u8 comm
	kSpawnProcess,   // u8 creator, u16 tid, u8 comm
	kCreateThread,   // u8 in-process-of, u16 tid, u8 comm (no hook)
	kWakeNewTask,    // u8 creator, u8 unhooked child
	kWakeUp,         // u8 waker, u8 woken, u8 cpu
	kYield,          // u8 task, u8 cpu
	kExit,           // u8 task (whole, or the rest of a split exit)
	kExitProbe,      // u8 task (first half of do_exit)
	kExitFinish,     // u8 probed task
	kClock,          // u8 scale, u32 amount
	kWaltTask,       // u8 task, u8 mode, u32 amount
	kWaltCpu,        // u8 cpu, u8 mode, u32 amount
	kDequeue,        // pid, u64 stamp, u8 state
	kGpuLoad,        // u64 a, u64 b, u32 level
	kSetComm,        // u8 task, u8 comm
	kSetUtilAvg,     // u8 task, u16 util
	kSetSched,       // u8 task, u8 policy, u8 prio, u16 uclamp max
	kCgroup,         // u8 task, u8 group
	kTopology,       // u8 kind, u8 value
	kFailAlloc,      // u8 count
	kFailSetattr,    // u8 err, u8 times
	kOops,           // u8 value
	kGrow,           // u8 in-process-of, u16 count, u8 how (1 hooked, 2 WALT sums, 4 util_avg), u16 id
	kFrame,          // u8 render: INIT + wake-ups + GET_RENDER_RT + GET_RENDER_HT
	kIoctlNs,        // as kIoctl, from a daemon in a child pid namespace
	kOpCount
};

// Command-word modes (first byte of kIoctl), by range.
constexpr uint8_t kCmdImplemented = 0;    // [0, 200): an implemented command, usual word
constexpr uint8_t kCmdImplementedHi = 200; // [200, 220): implemented, bits 16-31 from input
constexpr uint8_t kCmdAnyNr = 220;        // [220, 240): type 'x', nr from input
constexpr uint8_t kCmdRaw = 240;          // [240, 256): the whole word from input

// The implemented commands in the order the decoder indexes them (the
// command-mode byte modulo kCmdCount picks one).
enum CmdIndex : uint8_t {
	kCmdGetSchedStat = 0,
	kCmdInitRenderPid,
	kCmdGetRenderRt,
	kCmdStopRenderRt,
	kCmdGetRenderHt,
	kCmdDestroyRenderRt,
	kCmdSetVipPrio,
	kCmdGetTaskYieldTime,
	kCmdGetTidByName,
	kCmdGetFrameInfo,
	kCmdSelectPipelineCpu,
	kCmdPipelineTaskBoost,
	kCmdGetGpuData,
	kCmdCount
};

// Argument modes (modulo kArgCount).
enum ArgMode : uint8_t {
	kArgFull = 0,   // the record in a fresh mapping, all of it mapped
	kArgPartial,    // u16 k: only the first k bytes mapped, then a hole
	kArgZero,       // arg 0
	kArgRaw,        // u64 from input
	kArgStale,      // an address that was unmapped earlier, u16 offset
	kArgRegion,     // u8 region, u16 offset: whatever an existing mapping holds
	kArgFull2,      // weights kArgFull
	kArgReadOnly,   // u16 k: all of the record readable, only its first k bytes writable
	kArgCount
};

// Record modes: below kRecRaw the record is built field by field with live
// pids; from kRecRaw on its bytes are copied from the input.
constexpr uint8_t kRecRaw = 160;

// pid picks (first byte of a pid), by range.
constexpr uint8_t kPidTask = 0;      // [0, 160): a live task, next byte chooses
constexpr uint8_t kPidRender = 160;  // [160, 192): the last render pid named
constexpr uint8_t kPidDaemon = 192;  // [192, 208): the daemon
constexpr uint8_t kPidExited = 208;  // [208, 224): a pid that exited
constexpr uint8_t kPidSmall = 224;   // [224, 240): -1, 0, 1 or 2, next byte chooses
constexpr uint8_t kPidRaw = 240;     // [240, 256): int32 from input

// Byte reader over a fuzz input; reads past the end give zeros.
class Reader {
public:
	Reader(const uint8_t *data, size_t size) : p_(data), n_(size) {}
	bool empty() const { return n_ == 0; }
	uint8_t u8()
	{
		if (!n_)
			return 0;
		--n_;
		return *p_++;
	}
	uint16_t u16() { return (uint16_t)(u8() | (uint16_t)u8() << 8); }
	uint32_t u32() { return (uint32_t)u16() | (uint32_t)u16() << 16; }
	uint64_t u64() { return (uint64_t)u32() | (uint64_t)u32() << 32; }
	// Fills n bytes; what the input lacks is zero.
	void bytes(void *dst, size_t n)
	{
		if (!n)
			return;
		size_t k = n < n_ ? n : n_;
		if (k)
			std::memcpy(dst, p_, k);
		std::memset((uint8_t *)dst + k, 0, n - k);
		p_ += k;
		n_ -= k;
	}

private:
	const uint8_t *p_;
	size_t n_;
};

// Writes inputs that the decoder reads back as the intended operations.
class Encoder {
public:
	Encoder &u8(uint8_t v)
	{
		buf_.push_back(v);
		return *this;
	}
	Encoder &u16(uint16_t v) { return u8((uint8_t)v).u8((uint8_t)(v >> 8)); }
	Encoder &u32(uint32_t v) { return u16((uint16_t)v).u16((uint16_t)(v >> 16)); }
	Encoder &u64(uint64_t v) { return u32((uint32_t)v).u32((uint32_t)(v >> 32)); }
	Encoder &bytes(const void *src, size_t n)
	{
		const uint8_t *b = (const uint8_t *)src;
		buf_.insert(buf_.end(), b, b + n);
		return *this;
	}
	Encoder &op(Op o) { return u8((uint8_t)o); }
	// A pid that names live task i (index into the harness's task list).
	Encoder &pid_task(uint8_t i) { return u8(kPidTask).u8(i); }
	Encoder &pid_render() { return u8(kPidRender); }
	Encoder &pid_daemon() { return u8(kPidDaemon); }
	Encoder &pid_raw(int32_t v) { return u8(kPidRaw).u32((uint32_t)v); }
	const std::vector<uint8_t> &data() const { return buf_; }

private:
	std::vector<uint8_t> buf_;
};

} // namespace tavrik_fuzz

#endif // TAVRIK_FUZZ_OPS_H
