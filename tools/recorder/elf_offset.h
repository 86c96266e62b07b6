// SPDX-License-Identifier: GPL-2.0
#ifndef TAVRIK_TOOLS_RECORDER_ELF_OFFSET_H
#define TAVRIK_TOOLS_RECORDER_ELF_OFFSET_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavrik::recorder {

struct ElfLookup {
	bool ok = false;
	uint64_t vaddr = 0;  // the symbol's value
	uint64_t offset = 0; // where its code lies in the file
	std::string error;
};

// The file offset of a defined symbol of an ELF image (32 or 64 bit,
// little-endian): value - p_vaddr + p_offset of its PT_LOAD segment.
ElfLookup elf_symbol_offset(const unsigned char *data, size_t size, const std::string &symbol);
ElfLookup elf_symbol_offset_in_file(const std::string &path, const std::string &symbol);

} // namespace tavrik::recorder

#endif
