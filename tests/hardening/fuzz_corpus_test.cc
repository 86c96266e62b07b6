// SPDX-License-Identifier: GPL-2.0
//
// The fuzzer's committed seed inputs, replayed through its harness in every
// build (GCC, the sanitizers, the thread-safety build), so that a change that
// breaks one of the harness's checks shows up in the ordinary test run and
// not only when the fuzzer runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/harness.h"

namespace {

TEST(FuzzCorpus, EverySeedRunsClean)
{
	std::vector<std::filesystem::path> seeds;
	for (const auto &e : std::filesystem::directory_iterator(TAVRIK_FUZZ_CORPUS))
		seeds.push_back(e.path());
	std::sort(seeds.begin(), seeds.end());
	ASSERT_GE(seeds.size(), 13u) << "one seed per command at least";
	for (const auto &p : seeds) {
		SCOPED_TRACE(p.filename().string());
		std::ifstream in(p, std::ios::binary);
		std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		tavrik_fuzz::run_input(data.data(), data.size()); // aborts on a failed check
	}
	EXPECT_EQ(tavrik_fuzz::stats().inputs, seeds.size());
	EXPECT_GT(tavrik_fuzz::stats().ioctl_ok, 0u);
}

} // namespace
