// SPDX-License-Identifier: GPL-2.0
//
// Which file a path or a descriptor is, as the kernel tells files apart:
// its device and inode, whatever names and links lead to it.
#ifndef TAVRIK_TOOLS_IO_FILE_ID_H
#define TAVRIK_TOOLS_IO_FILE_ID_H

#include <sys/stat.h>

namespace tavrik::io {

struct FileId {
	dev_t dev = 0;
	ino_t ino = 0; // 0: no file

	static FileId of(const struct stat &st) { return {st.st_dev, st.st_ino}; }
	explicit operator bool() const { return ino != 0; }
	bool operator==(const FileId &) const = default;
};

} // namespace tavrik::io

#endif // TAVRIK_TOOLS_IO_FILE_ID_H
