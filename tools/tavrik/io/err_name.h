// SPDX-License-Identifier: GPL-2.0
//
// The module's errno results as people read them.
#ifndef TAVRIK_TOOLS_IO_ERR_NAME_H
#define TAVRIK_TOOLS_IO_ERR_NAME_H

#include <string>

namespace tavrik::io {

// An errno value as the kernel names it: "-ESRCH" (and "0" for success).
std::string err_name(int err);
// A command's result for people: "ok" or "-ESRCH".
std::string result_name(int err);

} // namespace tavrik::io

#endif // TAVRIK_TOOLS_IO_ERR_NAME_H
