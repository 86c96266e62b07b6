// SPDX-License-Identifier: GPL-2.0
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "tools/recorder/elf_offset.h"

namespace tavrik::recorder {
namespace {

// A small 64-bit image: two PT_LOAD segments, the second mapped 0x2000
// above its file offset (as a library's data or text often is), and a
// dynamic symbol table.
std::vector<unsigned char> image()
{
	// The image is filled with zeros, so gaps, the null symbol and the null section header need no
	// writing. Headers start at 0, section headers at 0x2000, names at 0x2400 and symbols at
	// 0x2500.
	std::vector<unsigned char> img(0x3000, 0);
	Elf64_Ehdr eh{};
	std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
	eh.e_ident[EI_CLASS] = ELFCLASS64;
	eh.e_ident[EI_DATA] = ELFDATA2LSB;
	eh.e_ident[EI_VERSION] = EV_CURRENT;
	eh.e_type = ET_DYN;
	eh.e_machine = EM_X86_64;
	eh.e_phoff = sizeof(Elf64_Ehdr);
	eh.e_phentsize = sizeof(Elf64_Phdr);
	eh.e_phnum = 2;
	eh.e_shoff = 0x2000;
	eh.e_shentsize = sizeof(Elf64_Shdr);
	eh.e_shnum = 3;
	std::memcpy(img.data(), &eh, sizeof(eh));

	Elf64_Phdr ph[2]{};
	ph[0].p_type = PT_LOAD;
	ph[0].p_offset = 0;
	ph[0].p_vaddr = 0;
	ph[0].p_filesz = 0x1000;
	ph[1].p_type = PT_LOAD;
	ph[1].p_offset = 0x1000;
	ph[1].p_vaddr = 0x3000;
	ph[1].p_filesz = 0x1000;
	std::memcpy(img.data() + eh.e_phoff, ph, sizeof(ph));

	// The symbols below refer to names by byte position in this string: 1, 16, 22 and 30. Changing
	// a name shifts those after it, and the numbers have to follow.
	const char strtab[] = "\0glXSwapBuffers\0early\0missing\0floating";
	const size_t str_off = 0x2400, sym_off = 0x2500;
	std::memcpy(img.data() + str_off, strtab, sizeof(strtab));
	Elf64_Sym syms[5]{};
	auto sym = [](Elf64_Sym &s, uint32_t name, uint64_t value, uint16_t shndx) {
		s.st_name = name;
		s.st_value = value;
		s.st_shndx = shndx;
		s.st_info = ELF64_ST_INFO(STB_GLOBAL, STT_FUNC);
	};
	// Its address is 0x100 into the segment mapped at 0x3000, which starts at file offset 0x1000,
	// so the expected file offset is 0x1100.
	sym(syms[1], 1, 0x3100, 1);  // glXSwapBuffers, in the second segment
	sym(syms[2], 16, 0x80, 1);   // early, in the first
	// The address 0x3200 lies inside the second segment, so only the undefined section index can
	// make the lookup fail.
	sym(syms[3], 22, 0x3200, SHN_UNDEF);
	// The second segment ends at 0x4000, well below this address.
	sym(syms[4], 30, 0x9000, 1); // floating: in no segment
	std::memcpy(img.data() + sym_off, syms, sizeof(syms));

	Elf64_Shdr sh[3]{};
	sh[1].sh_type = SHT_DYNSYM;
	sh[1].sh_offset = sym_off;
	sh[1].sh_size = sizeof(syms);
	sh[1].sh_entsize = sizeof(Elf64_Sym);
	// The link holds the index of the section with the symbol names, here sh[2]. Reordering the
	// sections means changing it.
	sh[1].sh_link = 2;
	sh[2].sh_type = SHT_STRTAB;
	sh[2].sh_offset = str_off;
	sh[2].sh_size = sizeof(strtab);
	std::memcpy(img.data() + eh.e_shoff, sh, sizeof(sh));
	return img;
}

TEST(ElfSymbolOffset, MapsTheSymbolThroughItsLoadSegment)
{
	std::vector<unsigned char> img = image();
	// "early" has the same offset as its address because the first segment is mapped at its file
	// position. "glXSwap" is a mere prefix of a stored name and must not match it.
	struct {
		const char *symbol;
		bool ok;
		uint64_t offset;
		const char *error;
	} const cases[] = {
		{"glXSwapBuffers", true, 0x1100, ""},
		{"early", true, 0x80, ""},
		{"missing", false, 0, "no defined symbol"},
		{"floating", false, 0, "no loaded segment"},
		{"glXSwap", false, 0, "no defined symbol"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.symbol);
		ElfLookup r = elf_symbol_offset(img.data(), img.size(), c.symbol);
		EXPECT_EQ(r.ok, c.ok) << r.error;
		if (c.ok)
			EXPECT_EQ(r.offset, c.offset);
		else
			EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
	}
}

TEST(ElfSymbolOffset, RefusesWhatIsNotASoundElfImage)
{
	std::vector<unsigned char> img = image();
	// Offset 0x1100 itself is still inside the shortened image, but the section headers, symbols
	// and names from 0x2000 on are gone.
	std::vector<unsigned char> truncated(img.begin(), img.begin() + 0x1800); // section headers cut off
	const unsigned char text[] = "#!/bin/sh\n";
	EXPECT_FALSE(elf_symbol_offset(text, sizeof(text), "x").ok);
	EXPECT_FALSE(elf_symbol_offset(truncated.data(), truncated.size(), "glXSwapBuffers").ok);
	// Ten bytes hold the right magic number but not a whole ELF header, so the size must be
	// checked before the header is read.
	EXPECT_FALSE(elf_symbol_offset(img.data(), 10, "glXSwapBuffers").ok);
}

TEST(ElfSymbolOffset, ReadsAFile)
{
	std::vector<unsigned char> img = image();
	std::string path = ::testing::TempDir() + "/lib.so";
	FILE *f = std::fopen(path.c_str(), "wb");
	ASSERT_TRUE(f);
	std::fwrite(img.data(), 1, img.size(), f);
	std::fclose(f);
	ElfLookup r = elf_symbol_offset_in_file(path, "glXSwapBuffers");
	ASSERT_TRUE(r.ok) << r.error;
	EXPECT_EQ(r.offset, 0x1100u);
	// A missing file has to come back as a failed lookup, like a bad image.
	EXPECT_FALSE(elf_symbol_offset_in_file(path + ".absent", "glXSwapBuffers").ok);
}

} // namespace
} // namespace tavrik::recorder
