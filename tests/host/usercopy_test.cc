// SPDX-License-Identifier: GPL-2.0
// User copies against the simulated address spaces: exact counts at every
// boundary, zero-fill, and no address ever reaching host memory.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "host/host.h"

namespace {

constexpr unsigned long kPage = host::PAGE_SIZE;

class UserCopyTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		proc_ = host::create_process(0, "proc");
		base_ = host::user_map(proc_, 2 * kPage); // two pages, then the guard page
		pattern_.resize(2 * kPage);
		// Each byte is the one before plus 7, modulo 256, and 7 is odd, so any 256 neighbouring
		// bytes differ. A copy taken from an offset wrong by fewer than 256 bytes therefore cannot
		// match.
		for (size_t i = 0; i < pattern_.size(); i++)
			pattern_[i] = (unsigned char)(i * 7 + 3);
		ASSERT_TRUE(host::user_write(proc_, base_, pattern_.data(), pattern_.size()));
	}

	task_struct *proc_ = nullptr;
	unsigned long base_ = 0;
	std::vector<unsigned char> pattern_;
};

struct CopyCase {
	const char *name;
	// Address relative to the mapping (when relative) or absolute.
	bool relative;
	unsigned long addr;
	unsigned long n;
	// Expected return of both copy directions. The first n - not_copied bytes must arrive, so 40
	// bytes starting 16 before the end give 24.
	unsigned long not_copied;
};

TEST_F(UserCopyTest, CountsBytesNotCopiedAtEveryBoundary)
{
	// Relative addresses are added to base_ and wrap: (unsigned long)-8 means base_ - 8. That row
	// expects all 16 bytes to fail although the last 8 are mapped, because a copy stops at the
	// first byte it cannot reach.
	const std::vector<CopyCase> cases = {
		{"zero length", true, 0, 0, 0},
		{"zero length at address 0", false, 0, 0, 0},
		{"whole mapping", true, 0, 2 * kPage, 0},
		{"across the page boundary inside", true, kPage - 8, 16, 0},
		{"ends exactly at the end", true, 2 * kPage - 16, 16, 0},
		{"straddles the guard page", true, 2 * kPage - 16, 40, 24},
		{"one byte over", true, 2 * kPage - 1, 2, 1},
		{"inside the guard page", true, 2 * kPage, 8, 8},
		{"address 0", false, 0, 8, 8},
		{"just below the mapping", true, (unsigned long)-8, 16, 16},
		{"kernel-like address", false, 0xffff800012345678ul, 8, 8},
		{"top of the address space", false, 0xfffffffffffffff0ul, 8, 8},
		{"address + length overflows", false, ULONG_MAX - 7, 64, 64},
		{"random number", false, 0x5a5a5a5a5a5a5a5aul, 24, 24},
		{"unmapped low address", false, 0x1000, 4, 4},
	};
	// The copy calls take no task, so the current one decides which address space they use.
	host::Current as(proc_);
	for (const CopyCase &c : cases) {
		SCOPED_TRACE(c.name);
		unsigned long addr = c.relative ? base_ + c.addr : c.addr;
		size_t copied = c.n - c.not_copied;

		// Eight extra bytes of 0xAA show a write past n, and keep the buffer non-empty for the
		// zero-length rows.
		std::vector<unsigned char> to(c.n + 8, 0xAA);
		EXPECT_EQ(plat_copy_from_user(to.data(), addr, c.n), c.not_copied);
		if (c.relative && copied) {
			EXPECT_EQ(std::memcmp(to.data(), pattern_.data() + c.addr, copied), 0);
		}
		// A failed or short copy from user space must clear the rest of the destination, so stale
		// bytes never stay there.
		for (size_t i = copied; i < c.n; i++)
			ASSERT_EQ(to[i], 0) << "not zero-filled at " << i;
		for (size_t i = c.n; i < to.size(); i++)
			ASSERT_EQ(to[i], 0xAA) << "written past n at " << i;

		std::vector<unsigned char> from(c.n, 0x5C);
		EXPECT_EQ(plat_copy_to_user(addr, from.data(), c.n), c.not_copied);
		if (c.relative && copied) {
			std::vector<unsigned char> back(copied);
			// Read back by the host's direct access, not by the copy function's own counterpart.
			ASSERT_TRUE(host::user_read(proc_, addr, back.data(), copied));
			EXPECT_EQ(back, std::vector<unsigned char>(copied, 0x5C));
			// Restore the pattern for the next case.
			ASSERT_TRUE(host::user_write(proc_, addr, pattern_.data() + c.addr, copied));
		}
	}
}

TEST_F(UserCopyTest, AddressSpacesArePerProcessAndKernelThreadsHaveNone)
{
	task_struct *thread = host::create_thread(proc_, 0, "worker");
	task_struct *other = host::create_process(0, "other");
	unsigned char b[8];
	{
		host::Current as(thread); // a thread shares its process's memory
		EXPECT_EQ(plat_copy_from_user(b, base_, 8), 0u);
		EXPECT_EQ(std::memcmp(b, pattern_.data(), 8), 0);
	}
	{
		host::Current as(other);
		EXPECT_EQ(plat_copy_from_user(b, base_, 8), 8u);
	}
	// The initial task (the default context) is a kernel thread.
	EXPECT_EQ(plat_copy_from_user(b, base_, 8), 8u);
	// The direction that writes must be refused as well, not only the one that reads.
	EXPECT_EQ(plat_copy_to_user(base_, b, 8), 8u);
}

TEST_F(UserCopyTest, MappingsLeaveAGuardPageAndUnmapFaults)
{
	// 100 bytes still take a whole page, so with the free page after it the next mapping starts at
	// least two pages on.
	unsigned long a = host::user_map(proc_, 100);
	unsigned long b = host::user_map(proc_, kPage);
	EXPECT_EQ(a % kPage, 0u);
	EXPECT_GE(b, a + 2 * kPage) << "a free page after every mapping";
	EXPECT_GE(a, base_ + 3 * kPage);
	unsigned char z[100];
	ASSERT_TRUE(host::user_read(proc_, a, z, sizeof(z)));
	EXPECT_EQ(z[0] | z[99], 0) << "new pages read as zero";
	EXPECT_FALSE(host::user_read(proc_, a + kPage - 4, z, 8)) << "the test's direct access also stops at the guard";

	// The same address was readable after SetUp, so a full count of 8 here comes from the
	// unmapping.
	host::user_unmap(proc_, base_, 2 * kPage);
	host::Current as(proc_);
	EXPECT_EQ(plat_copy_from_user(z, base_, 8), 8u);
}

} // namespace
