// SPDX-License-Identifier: GPL-2.0
//
// Every file a command writes, in one place: each output is opened before
// the command does any work (a path that cannot be written fails at once,
// before a long replay), written as the work goes, and put in place at the
// end, the text report last, so that its last line can say where the
// others went.  Every message names the output by its option ("--html
// /x/y.html: No such file or directory").
//
// No two outputs may be one file, and none may be the input: one path for
// two reports would leave a mix of both, and a report over its trace would
// lose the user's recording.  Both are refused before any work, naming
// both options (the same file by device and inode, and a new file by its
// name in its directory: io::Destination::same_file()).  A live run's
// recording, which its writer opens itself, is held to the same rules by
// its path.
#ifndef TAVRIK_TOOLS_CLI_OUTPUTS_H
#define TAVRIK_TOOLS_CLI_OUTPUTS_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/tavrik/cli/options.h"
#include "tools/tavrik/io/input.h"
#include "tools/tavrik/io/output.h"
#include "tools/tavrik/report/report.h"

namespace tavrik::cli {

class Outputs {
public:
	// The reports a replay or a live run is asked for: --json, --html,
	// --trace-json, --perfetto, and the text report on standard output
	// unless -q or another report takes it; and live's --record looked up.  False when
	// one cannot be opened or two are one file (said).
	bool open_reports(const Args &a);
	// A file of another kind (`what`, named by `option` or, for an
	// operand, by its path alone); nullptr when it cannot be opened or is
	// an output already (said).
	io::Output *open_file(const char *option, const char *what, const std::string &path);
	// A command's text on standard output (not a report of a replay),
	// put in place last as the text report is; nullptr when it cannot
	// be opened (said).
	io::Output *open_text();
	// False when an output is the file `in` reads (said): before the
	// replay reads it.
	bool not_the_input(const io::Input &in) const;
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
	// False when `d` is one file with an output before it (said).
	bool distinct(const char *option, const char *what, const io::Destination &d) const;

	std::vector<std::unique_ptr<One>> all_;
	One *text_ = nullptr;
	io::Destination record_; // live's --record, which the run writes itself
};

} // namespace tavrik::cli

#endif // TAVRIK_TOOLS_CLI_OUTPUTS_H
