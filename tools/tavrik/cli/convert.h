// SPDX-License-Identifier: GPL-2.0
//
// `tavrik convert --to perfetto [--compact] IN OUT`: a text trace written as
// a Perfetto protobuf trace (trace/perfetto/writer.h).
#ifndef TAVRIK_TOOLS_CLI_CONVERT_H
#define TAVRIK_TOOLS_CLI_CONVERT_H

namespace tavrik::cli {

// The command's arguments (argv[0] is "convert"); the exit status.
int cmd_convert(int argc, char **argv);

} // namespace tavrik::cli

#endif // TAVRIK_TOOLS_CLI_CONVERT_H
