// SPDX-License-Identifier: GPL-2.0
//
// tavrik-frame-compare [--run-ns N] MODULE.jsonl REPLAY.jsonl TRACE
//
// The kernel replay lane's judge (frame_compare.h): prints what it
// compared and every difference; exit 0 when the answers agree, 1 when
// they differ, 2 when an input cannot be read or is not what the lane
// writes.  --run-ns sets the bound of a run's clock difference (Bounds),
// for a kernel whose switch path between the stand-in's clock read and the
// trace's stamp is longer than the stock kernel's.
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/kernel/frame_compare.h"

int main(int argc, char **argv)
{
	static const option options[] = {
		{"run-ns", required_argument, nullptr, 'r'},
		{nullptr, 0, nullptr, 0},
	};
	const char *usage = "usage: tavrik-frame-compare [--run-ns N] MODULE.jsonl REPLAY.jsonl TRACE\n";
	tavrik::kcompare::Bounds b;
	for (int c; (c = getopt_long(argc, argv, "", options, nullptr)) != -1;) {
		char *end = nullptr;
		errno = 0;
		const unsigned long long v = c == 'r' ? std::strtoull(optarg, &end, 10) : 0;
		if (c != 'r' || *optarg < '1' || *optarg > '9' || *end || errno) {
			if (c == 'r')
				std::fprintf(stderr, "tavrik-frame-compare: --run-ns wants a number of ns above 0, not '%s'\n", optarg);
			std::fputs(usage, stderr);
			return 2;
		}
		b.run_ns = v;
	}
	if (argc - optind != 3) {
		std::fputs(usage, stderr);
		return 2;
	}
	argv += optind;
	std::FILE *m = std::fopen(argv[0], "rb");
	std::FILE *p = m ? std::fopen(argv[1], "rb") : nullptr;
	if (!m || !p) {
		std::fprintf(stderr, "tavrik-frame-compare: %s: %s\n", m ? argv[1] : argv[0], std::strerror(errno));
		return 2;
	}
	tavrik::kcompare::Report r;
	std::string err;
	const bool ok = tavrik::kcompare::compare(m, p, argv[2], b, r, err);
	std::fclose(m);
	std::fclose(p);
	if (!ok) {
		std::fprintf(stderr, "tavrik-frame-compare: %s\n", err.c_str());
		return 2;
	}
	std::fputs(tavrik::kcompare::summary(r, b).c_str(), stdout);
	return r.mismatches ? 1 : 0;
}
