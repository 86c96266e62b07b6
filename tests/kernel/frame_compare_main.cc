// SPDX-License-Identifier: GPL-2.0
//
// tavrik-frame-compare MODULE.jsonl REPLAY.jsonl TRACE
//
// The kernel replay lane's judge (frame_compare.h): prints what it
// compared and every difference; exit 0 when the answers agree, 1 when
// they differ, 2 when an input cannot be read or is not what the lane
// writes.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tests/kernel/frame_compare.h"

int main(int argc, char **argv)
{
	if (argc != 4) {
		std::fprintf(stderr, "usage: tavrik-frame-compare MODULE.jsonl REPLAY.jsonl TRACE\n");
		return 2;
	}
	std::FILE *m = std::fopen(argv[1], "rb");
	std::FILE *p = m ? std::fopen(argv[2], "rb") : nullptr;
	if (!m || !p) {
		std::fprintf(stderr, "tavrik-frame-compare: %s: %s\n", m ? argv[2] : argv[1], std::strerror(errno));
		return 2;
	}
	tavrik::kcompare::Bounds b;
	tavrik::kcompare::Report r;
	std::string err;
	const bool ok = tavrik::kcompare::compare(m, p, argv[3], b, r, err);
	std::fclose(m);
	std::fclose(p);
	if (!ok) {
		std::fprintf(stderr, "tavrik-frame-compare: %s\n", err.c_str());
		return 2;
	}
	std::fputs(tavrik::kcompare::summary(r, b).c_str(), stdout);
	return r.mismatches ? 1 : 0;
}
