// SPDX-License-Identifier: GPL-2.0
//
// extract_examples COMMANDS_MD OUT_CC: every ```cpp block of the command
// reference becomes the body of a function (client, tid, render_tid in
// scope), listed with its section and line, so that the documentation test
// compiles every example against the client library and runs those of the
// commands.
#include <cstdio>
#include <fstream>
#include <string>

#include "markdown.h"

int main(int argc, char **argv)
{
	if (argc != 3) {
		std::fputs("usage: extract_examples COMMANDS_MD OUT_CC\n", stderr);
		return 2;
	}
	doc::Document d;
	std::string err;
	if (!doc::parse_file(argv[1], &d, &err)) {
		std::fprintf(stderr, "extract_examples: %s\n", err.c_str());
		return 1;
	}
	std::string out = "// Generated from docs/commands.md by tests/docs/extract_examples.cc.\n"
			  "#include <cstdint>\n#include <cstdio>\n#include <memory>\n#include <vector>\n\n"
			  "#include \"doc_examples.h\"\n\nnamespace doc_examples {\nnamespace {\n";
	std::string table;
	int n = 0;
	for (const doc::CodeBlock &b : d.code) {
		if (b.lang != "cpp")
			continue;
		const std::string fn = "example_" + std::to_string(n++);
		out += "int " + fn + "(tavrik::Client &client, pid_t tid, pid_t render_tid)\n{\n"
		       "\t(void)client;\n\t(void)tid;\n\t(void)render_tid;\n\t{\n#line " + std::to_string(b.line) +
		       " \"" + std::string(argv[1]) + "\"\n" + b.code + "\t}\n\treturn 0;\n}\n\n";
		table += "\t{\"" + b.section + "\", " + std::to_string(b.line) + ", " + fn + "},\n";
	}
	out += "} // namespace\n\nconst std::vector<Example> &examples()\n{\n\tstatic const std::vector<Example> all = {\n" +
	       table + "\t};\n\treturn all;\n}\n\n} // namespace doc_examples\n";
	std::ofstream f(argv[2]);
	f << out;
	if (!f) {
		std::fprintf(stderr, "extract_examples: %s: cannot be written\n", argv[2]);
		return 1;
	}
	return 0;
}
