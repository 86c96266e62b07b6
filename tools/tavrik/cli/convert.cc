// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/cli/convert.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "tools/tavrik/cli/diagnostics.h"
#include "tools/tavrik/cli/options.h"
#include "tools/tavrik/cli/outputs.h"
#include "tools/tavrik/io/escape.h"
#include "tools/tavrik/io/input.h"
#include "tools/tavrik/io/output.h"
#include "tools/tavrik/replay/stats.h"
#include "tools/tavrik/trace/perfetto/writer.h"

namespace tavrik::cli {

// Streams the input through trace::convert_to_perfetto() into a single output, which is committed
// only when the conversion returns true. The output is opened before the input, and the two are
// compared before any conversion starts. An input that breaks off still gives a committed file;
// Exit::Incomplete tells it from a whole one.
int cmd_convert(int argc, char **argv)
{
	Args a;
	// A value here ends the command, and that includes --help with Exit::Ok. Past this point
	// kConvert's check has ensured exactly two operands, which the indexing below relies on.
	if (std::optional<Exit> st = parse_args(kConvert, argc, argv, a))
		return status(*st);
	trace::ConvertOptions o;
	o.compact = a.compact;
	const std::string &in_path = a.operands[0], &out_path = a.operands[1];

	std::string err;
	Outputs outputs;
	io::Output *out = outputs.open_file(nullptr, "Perfetto", out_path);
	if (!out)
		return status(Exit::Failed);
	io::Input in;
	if (!in.open(in_path, err))
		return std::fprintf(stderr, "tavrik: %s\n", io::for_terminal(err, 400).c_str()), status(Exit::Failed);
	if (!outputs.not_the_input(in))
		return status(Exit::Failed);
	std::string buf;
	trace::ConvertStats st;
	bool ok = trace::convert_to_perfetto(
		in, o,
		[&](std::string_view piece) {
			buf.append(piece);
			out->drain(buf, true);
		},
		st, err);
	// No replay ran, so diagnostics() stops after the figures and prints no warnings.
	const replay::Figures figures{&st.read, nullptr, nullptr, &st};
	const std::string name = io::for_terminal(in.name(), 400);
	if (!ok) {
		print_diagnostics(in.name(), figures);
		std::fprintf(stderr, "tavrik: %s: %s\n", name.c_str(), io::for_terminal(err, 400).c_str());
		return status(Exit::Failed);
	}
	if (!outputs.commit())
		return status(Exit::Failed);
	std::fprintf(stderr, "tavrik: %s: %" PRIu64 " events in %" PRIu64 " packets", name.c_str(), st.events, st.packets);
	if (o.compact)
		std::fprintf(stderr, " (%" PRIu64 " switches and %" PRIu64 " wakings in the compact form)", st.compact_switches,
			     st.compact_wakings);
	std::fputs("\n", stderr);
	print_diagnostics(in.name(), figures);
	// Unlike a failed conversion, this case comes after commit(), so the output stays.
	if (!st.complete) {
		std::fprintf(stderr, "tavrik: %s: %s; what came before is converted\n", name.c_str(),
			     io::for_terminal(st.problem, 400).c_str());
		return status(Exit::Incomplete);
	}
	return status(Exit::Ok);
}

} // namespace tavrik::cli
