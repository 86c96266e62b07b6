// SPDX-License-Identifier: GPL-2.0
//
// The fuzz harness: a world on the host kernel (a game process, a daemon,
// user mappings, CPUs) that the operations of ops.h act on, and the checks
// run after every operation.
//
// One Harness lives per process, because the module is loaded once and keeps
// its state across inputs.  Each input still starts from a fresh world: the
// tasks and mappings that an input creates are exited and unmapped at its
// end, so tracking (which ends when its render thread exits) does not carry
// over and memory stays flat however long the fuzzer runs.  What does carry
// over is the module's own long-lived state (the learnt "game" group id, the
// last pipeline and boost lists, the GPU sums, the frame record), as it
// would on a phone.
#ifndef TAVRIK_FUZZ_HARNESS_H
#define TAVRIK_FUZZ_HARNESS_H

#include <cstddef>
#include <cstdint>

namespace tavrik_fuzz {

struct Stats {
	uint64_t inputs = 0;
	uint64_t ops = 0;
	uint64_t ioctls = 0;
	uint64_t ioctl_ok = 0;
};

// Runs one input through the harness (loading the module and building the
// long-lived parts of the world on first use).  Aborts, with a message on
// stderr, when a check fails.
void run_input(const uint8_t *data, size_t size);
const Stats &stats();

} // namespace tavrik_fuzz

#endif // TAVRIK_FUZZ_HARNESS_H
