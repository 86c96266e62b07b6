// SPDX-License-Identifier: GPL-2.0
//
// Every file a command writes, in one place: each output is opened before
// the command does any work (a path that cannot be written fails at once,
// before a long replay), written as the work goes, and put in place at the
// end, the text report last, so that its last line can say where the
// others went.  Every message names the output by its option ("--html
// /x/y.html: No such file or directory").
#ifndef TAVRIK_TOOLS_CLI_OUTPUTS_H
#define TAVRIK_TOOLS_CLI_OUTPUTS_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/tavrik/cli/options.h"
#include "tools/tavrik/io/output.h"
#include "tools/tavrik/report/report.h"

namespace tavrik::cli {

class Outputs {
public:
	// The reports a replay or a live run is asked for: --json, --html,
	// --trace-json, and the text report on standard output unless -q or
	// another report takes it.  False when one cannot be opened (said).
	bool open_reports(const Args &a);
	// A file of another kind (`what`, named by `option` or, for an
	// operand, by its path alone); nullptr when it cannot be opened (said).
	io::Output *open_file(const char *option, const char *what, const std::string &path);
	// The reports (which the caller feeds through one report::Reports).
	std::vector<report::Report *> reports() const;
	// Puts every output in place; the text report ends with a line that
	// says where the files are.  False when one could not be written
	// (said).
	bool commit();

private:
	struct One {
		const char *option; // "--html"; nullptr: the text report, or an operand
		const char *what;   // "HTML"
		std::string path;
		io::Output out;
		std::unique_ptr<report::Report> report; // nullptr for a file of another kind
	};
	using Make = std::function<std::unique_ptr<report::Report>(io::Output &)>;
	bool add(const char *option, const char *what, const std::string &path, const Make &make);

	std::vector<std::unique_ptr<One>> all_;
	One *text_ = nullptr;
};

} // namespace tavrik::cli

#endif // TAVRIK_TOOLS_CLI_OUTPUTS_H
