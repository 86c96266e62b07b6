// SPDX-License-Identifier: GPL-2.0
//
// tavrik-elf-offset FILE SYMBOL: prints the file offset of SYMBOL in the ELF
// file FILE, in hex, as tracefs uprobes want it (PATH:OFFSET).
//
// The offset is not the symbol's value: the value is a virtual address, and
// the file offset is value - p_vaddr + p_offset of the PT_LOAD segment that
// holds it.  The dynamic symbols are searched first, then the full table.
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/recorder/elf_offset.h"

namespace tavrik::recorder {

namespace {

// Finds a named symbol in an ELF image held in memory and turns its address into a file offset.
// The two entry points check the file and its ident bytes, then choose the 32-bit or 64-bit
// instance of this template, which walks section headers, symbols and program headers. Failures
// come back as text in the result's error, with ok set only on success. Headers are copied out
// with memcpy, since their offsets in the file need not be aligned.
template <class Ehdr, class Phdr, class Shdr, class Sym>
ElfLookup lookup(const unsigned char *data, size_t size, const std::string &symbol)
{
	ElfLookup r;
	if (size < sizeof(Ehdr)) {
		r.error = "truncated ELF header";
		return r;
	}
	Ehdr eh;
	std::memcpy(&eh, data, sizeof(eh));
	// Compares len with the room left after off instead of adding the two, as a sum of large
	// header values could wrap. With size 100 and off 90, a len of 20 fails against 10.
	auto in_file = [size](uint64_t off, uint64_t len) { return off <= size && len <= size - off; };
	if (!in_file(eh.e_shoff, uint64_t(eh.e_shnum) * sizeof(Shdr)) || !in_file(eh.e_phoff, uint64_t(eh.e_phnum) * sizeof(Phdr))) {
		r.error = "section or program headers outside the file";
		return r;
	}
	uint64_t value = 0;
	bool found = false;
	for (uint32_t want : {uint32_t(SHT_DYNSYM), uint32_t(SHT_SYMTAB)}) {
		for (unsigned i = 0; i < eh.e_shnum && !found; i++) {
			Shdr sh;
			std::memcpy(&sh, data + eh.e_shoff + i * sizeof(Shdr), sizeof(sh));
			// sh_link is the index of the string table that holds this table's names, so it is
			// checked before it is used to find that header.
			if (sh.sh_type != want || sh.sh_entsize != sizeof(Sym) || sh.sh_link >= eh.e_shnum)
				continue;
			Shdr str;
			std::memcpy(&str, data + eh.e_shoff + sh.sh_link * sizeof(Shdr), sizeof(str));
			if (!in_file(sh.sh_offset, sh.sh_size) || !in_file(str.sh_offset, str.sh_size))
				continue;
			for (uint64_t k = 0; k < sh.sh_size / sizeof(Sym); k++) {
				Sym s;
				std::memcpy(&s, data + sh.sh_offset + k * sizeof(Sym), sizeof(s));
				// Undefined entries are imports whose code lies in another file, so they have no
				// offset here.
				if (s.st_name >= str.sh_size || s.st_shndx == SHN_UNDEF || s.st_value == 0)
					continue;
				const char *name = reinterpret_cast<const char *>(data + str.sh_offset + s.st_name);
				// The name may run only to the end of the string table. Comparing lengths first
				// keeps "foo" from matching "foobar".
				size_t max = str.sh_size - s.st_name;
				if (strnlen(name, max) == symbol.size() && std::memcmp(name, symbol.data(), symbol.size()) == 0) {
					value = s.st_value;
					found = true;
					break;
				}
			}
		}
		if (found)
			break;
	}
	if (!found) {
		r.error = "no defined symbol " + symbol;
		return r;
	}
	for (unsigned i = 0; i < eh.e_phnum; i++) {
		Phdr ph;
		std::memcpy(&ph, data + eh.e_phoff + i * sizeof(Phdr), sizeof(ph));
		// The limit is p_filesz, not p_memsz: the part beyond it, such as .bss, exists only in
		// memory and has no file offset.
		if (ph.p_type == PT_LOAD && value >= ph.p_vaddr && value < ph.p_vaddr + ph.p_filesz) {
			r.ok = true;
			r.vaddr = value;
			// For a segment at address 0x2000 and offset 0x1000, the value 0x2450 gives 0x1450.
			r.offset = value - ph.p_vaddr + ph.p_offset;
			return r;
		}
	}
	r.error = "symbol " + symbol + " lies in no loaded segment";
	return r;
}

} // namespace

ElfLookup elf_symbol_offset(const unsigned char *data, size_t size, const std::string &symbol)
{
	if (size < EI_NIDENT || std::memcmp(data, ELFMAG, SELFMAG) != 0) {
		ElfLookup r;
		r.error = "not an ELF file";
		return r;
	}
	// The headers are copied into host structs without swapping bytes, so the other byte order
	// would be misread.
	if (data[EI_DATA] != ELFDATA2LSB) {
		ElfLookup r;
		r.error = "only little-endian ELF files are read";
		return r;
	}
	if (data[EI_CLASS] == ELFCLASS64)
		return lookup<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr, Elf64_Sym>(data, size, symbol);
	if (data[EI_CLASS] == ELFCLASS32)
		return lookup<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr, Elf32_Sym>(data, size, symbol);
	ElfLookup r;
	r.error = "unknown ELF class";
	return r;
}

ElfLookup elf_symbol_offset_in_file(const std::string &path, const std::string &symbol)
{
	ElfLookup r;
	int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		r.error = path + ": " + std::strerror(errno);
		return r;
	}
	struct stat st;
	// An empty file is refused here because mmap rejects a length of 0.
	if (fstat(fd, &st) != 0 || st.st_size <= 0) {
		r.error = path + ": cannot stat or empty";
		::close(fd);
		return r;
	}
	// The mapping outlives the descriptor, which can therefore be closed at once on both paths.
	void *p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
	::close(fd);
	if (p == MAP_FAILED) {
		r.error = path + ": " + std::strerror(errno);
		return r;
	}
	// The result holds numbers and its own strings, no pointers into the image, so it stays valid
	// after munmap.
	r = elf_symbol_offset(static_cast<const unsigned char *>(p), static_cast<size_t>(st.st_size), symbol);
	munmap(p, static_cast<size_t>(st.st_size));
	if (!r.ok)
		r.error = path + ": " + r.error;
	return r;
}

} // namespace tavrik::recorder
