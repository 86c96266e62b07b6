// SPDX-License-Identifier: GPL-2.0
//
// tavrik-elf-offset FILE SYMBOL: the file offset of SYMBOL, as "0x..." on
// stdout, for a tracefs uprobe "p:GROUP/NAME FILE:OFFSET".
#include <cinttypes>
#include <cstdio>

#include "tools/recorder/elf_offset.h"

int main(int argc, char **argv)
{
	if (argc != 3) {
		std::fputs("usage: tavrik-elf-offset FILE SYMBOL\n", stderr);
		return 2;
	}
	tavrik::recorder::ElfLookup r = tavrik::recorder::elf_symbol_offset_in_file(argv[1], argv[2]);
	if (!r.ok) {
		std::fprintf(stderr, "tavrik-elf-offset: %s\n", r.error.c_str());
		return 1;
	}
	std::printf("0x%" PRIx64 "\n", r.offset);
	return 0;
}
