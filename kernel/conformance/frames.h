// SPDX-License-Identifier: GPL-2.0
//
// `conformance frames N DIR`: a game of many threads under a daemon that
// asks the module for every frame's answers, recorded with tracefs, so that
// the replay of the recording can be compared with the module frame by
// frame (scripts/kernel/replay-check).
#ifndef TAVRIK_CONFORMANCE_FRAMES_H
#define TAVRIK_CONFORMANCE_FRAMES_H

namespace conformance {

// Runs the game for N frames after the one at which tracking started and
// writes DIR/answers.jsonl; the trace stays in tracefs, stopped, for the
// caller to save.  0 when the run went as planned.
int frames_main(long frames, const char *dir);

} // namespace conformance

#endif
