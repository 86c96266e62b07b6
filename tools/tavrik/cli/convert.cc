// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/cli/convert.h"

#include <getopt.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/tavrik/cli/diagnostics.h"
#include "tools/tavrik/cli/options.h"
#include "tools/tavrik/io/escape.h"
#include "tools/tavrik/io/input.h"
#include "tools/tavrik/io/output.h"
#include "tools/tavrik/trace/perfetto/writer.h"

namespace tavrik::cli {

int cmd_convert(int argc, char **argv)
{
	enum { kTo = 256, kCompact };
	static const option kLong[] = {
		{"to", required_argument, nullptr, kTo},
		{"compact", no_argument, nullptr, kCompact},
		{"help", no_argument, nullptr, 'h'},
		{nullptr, 0, nullptr, 0},
	};
	CommandArgs ca(argc, argv, "convert");
	std::vector<char *> &args = ca.args;
	std::string to;
	trace::ConvertOptions o;
	for (int c; (c = getopt_long(argc, args.data(), "h", kLong, nullptr)) != -1;) {
		switch (c) {
		case kTo:
			to = optarg;
			break;
		case kCompact:
			o.compact = true;
			break;
		case 'h':
			std::fputs(kUsage, stdout);
			return kExitOk;
		default:
			return usage_error("");
		}
	}
	if (to != "perfetto")
		return usage_error(to.empty() ? "convert: --to perfetto is needed"
					      : "convert: --to: '" + io::for_terminal(to) + "' is not a format (perfetto)");
	if (argc - optind != 2)
		return usage_error("convert: an input and an output file are needed");
	const std::string in_path = args[optind], out_path = args[optind + 1];

	std::string err;
	io::Output out;
	if (!out.open(out_path, err))
		return std::fprintf(stderr, "tavrik: %s\n", io::for_terminal(err, 400).c_str()), kExitFailed;
	io::Input in;
	if (!in.open(in_path, err))
		return std::fprintf(stderr, "tavrik: %s\n", io::for_terminal(err, 400).c_str()), kExitFailed;
	std::string buf;
	trace::ConvertStats st;
	bool ok = trace::convert_to_perfetto(
		in, o,
		[&](std::string_view piece) {
			buf.append(piece);
			out.drain(buf, true);
		},
		st, err);
	const std::string name = io::for_terminal(in.name(), 400);
	report_reading(name, st.read);
	if (!ok) {
		std::fprintf(stderr, "tavrik: %s: %s\n", name.c_str(), io::for_terminal(err, 400).c_str());
		return kExitFailed;
	}
	if (!out.commit(err))
		return std::fprintf(stderr, "tavrik: %s\n", err.c_str()), kExitFailed;
	std::fprintf(stderr, "tavrik: %s: %" PRIu64 " events in %" PRIu64 " packets", name.c_str(), st.events, st.packets);
	if (o.compact)
		std::fprintf(stderr, " (%" PRIu64 " switches and %" PRIu64 " wakings in the compact form)", st.compact_switches,
			     st.compact_wakings);
	std::fputs("\n", stderr);
	if (st.yields)
		std::fprintf(stderr,
			     "tavrik: %s: %" PRIu64 " sched_yield entries have no event of their own in a Perfetto trace: "
			     "written as atrace instants, they do not replay as yields\n",
			     name.c_str(), st.yields);
	if (st.lost_counted || st.overwritten)
		std::fprintf(stderr,
			     "tavrik: %s: the trace counts %" PRIu64 " lost and %" PRIu64
			     " overwritten events; a Perfetto bundle says only that data was lost\n",
			     name.c_str(), st.lost_counted, st.overwritten);
	if (!st.complete) {
		std::fprintf(stderr, "tavrik: %s: %s; what came before is converted\n", name.c_str(),
			     io::for_terminal(st.problem, 400).c_str());
		return kExitIncomplete;
	}
	return kExitOk;
}

} // namespace tavrik::cli
