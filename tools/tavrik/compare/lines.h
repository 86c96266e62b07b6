// SPDX-License-Identifier: GPL-2.0
//
// The JSON Lines a replay wrote (report/json_lines.cc), read back as the
// replay's frames: the header as the run's Info, each line after it as a
// Frame with its explanation, handed to frame sinks as the replay hands
// them, so that a comparison of a file and of a trace is one comparison.
//
// The file is hostile input.  It streams: one line is parsed at a time,
// by events (nlohmann's SAX parser), into what a Frame holds, never into a
// tree of the line, and a line is cut off at kMaxLine bytes.  What a frame
// holds is bounded by what the module and the replay write: the slots of
// GET_RENDER_RT and GET_RENDER_HT, eight CPU loads, names of 15 bytes, a
// critical path of at most kMaxPathSegments.  Any line that breaks these
// rules, is not JSON, lacks a field the comparison needs, or numbers its
// frames out of order ends the reading with its line number: a run read in
// part is not compared.
#ifndef TAVRIK_TOOLS_COMPARE_LINES_H
#define TAVRIK_TOOLS_COMPARE_LINES_H

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/tavrik/io/input.h"
#include "tools/tavrik/replay/frame.h"

namespace tavrik::compare {

// The longest line read: the longest frame a replay writes (a window of
// the explanation's whole history, kMaxWindowHistory changes) takes some
// 50 MB.
constexpr uint64_t kMaxLine = uint64_t(128) << 20;
// The most critical-path segments a frame may have: the changes a window
// keeps, and one more for the state it started in.
constexpr size_t kMaxPathSegments = (size_t(1) << 18) + 1;

// Whether a file's first chunk is JSON, to be read as a replay's JSON
// Lines (and refused at its first line when it is JSON of another kind).
bool is_json_lines(std::string_view head);

// Reads `in` to its end into `info` (its `input` is in.name()) and `sink`
// (begin after the header, each frame, end).  False with a message
// ("line 12: ...") when the file is not whole and sound.
bool read_json_lines(io::Input &in, replay::Info &info, replay::FrameSink &sink, std::string &err);

} // namespace tavrik::compare

#endif // TAVRIK_TOOLS_COMPARE_LINES_H
