// SPDX-License-Identifier: GPL-2.0
//
// Temporary files that no one else can reach, and whole reads and writes.
#ifndef TAVRIK_TOOLS_IO_SPOOL_H
#define TAVRIK_TOOLS_IO_SPOOL_H

#include <cstddef>
#include <string>

namespace tavrik::io {

// An unlinked file in $TMPDIR (or /tmp), open for reading and writing: gone
// when it is closed, however the program ends.  `what` names it if the
// file system cannot make one unlinked from the start.  -1 with a message.
int unlinked_temp_file(const char *what, std::string &err);
// All n bytes, through short writes and reads and EINTR; false on an error
// or (reading) an early end.
bool write_all(int fd, const void *buf, size_t n);
bool read_all(int fd, void *buf, size_t n);

} // namespace tavrik::io

#endif // TAVRIK_TOOLS_IO_SPOOL_H
