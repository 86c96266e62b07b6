// SPDX-License-Identifier: GPL-2.0
//
// The command-line tools as a user meets them: what they say when the
// command line is wrong, their exit statuses, and what reaches the terminal
// from a hostile file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/tools/fixtures.h"
#include "tools/tavrik/trace/perfetto/reader.h"

namespace {

// Runs the tavrik and tavrikctl binaries through the shell and checks exit status, standard output
// and standard error, each on its own. The cases write their input files into the test's temporary
// directory, build a command line from those paths, and hand it to run(), which returns what the
// tool said as a Ran. Tables of cases hold the varying arguments with the expected status and
// message, and a loop applies the same checks to each row. Status 2 stands for a wrong command
// line, 1 for work that could not be done, 3 for an answer that is not whole.
struct Ran {
	// Stays at -1 when the command did not exit normally; no exit status is negative, so a
	// comparison with an expected status then fails.
	int status = -1;
	std::string out, err;
};

using tavrik::fixtures::slurp;
using tavrik::fixtures::write_file;

// The pid keeps test processes that run at the same time off each other's files. Within one
// process the same name gives the same path, so temp("out") is one file that is used again and
// again. Such a file may be left from an earlier process with the same pid, which is why the cases
// unlink before they create links or FIFOs.
std::string temp(const std::string &name) { return ::testing::TempDir() + "/cli-" + std::to_string(getpid()) + "-" + name; }

// Runs `args` (a shell word list) with the tool; stdout and stderr apart.
Ran run(const std::string &tool, const std::string &args)
{
	// Both files are shared by all calls in the process, and the shell truncates them at the start
	// of each. What a call printed is therefore copied into the Ran before the next call can
	// overwrite it.
	std::string out = temp("out"), err = temp("err");
	// The redirections come last, so `args` may carry a "< file" of its own, but a "> file" in it
	// would be overridden. Paths are not quoted: one with a blank in it would be split into two
	// arguments.
	int st = std::system((tool + " " + args + " > " + out + " 2> " + err).c_str());
	Ran r;
	// std::system() returns a wait status, not the exit code: on Linux an exit with 2 arrives as
	// 512, and WEXITSTATUS gives back the 2.
	r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	r.out = slurp(out);
	r.err = slurp(err);
	return r;
}

// Three swaps of thread 11, 16 ms apart, and one wake-up of it by thread 12 of the same process.
// The header's 4/4 is the number of event lines below it, the count that the convert case looks
// for. Cases that need a sound trace use this one, so a change here shifts expectations across the
// file.
const char kTrace[] =
	"# entries-in-buffer/entries-written: 4/4   #P:1\n"
	"r-11 (10) [000] .... 1.000000: swap: (0x1)\n"
	"w-12 (10) [000] d..2 1.001000: sched_waking: comm=r pid=11 prio=120 target_cpu=000\n"
	"r-11 (10) [000] .... 1.016000: swap: (0x1)\n"
	"r-11 (10) [000] .... 1.032000: swap: (0x1)\n";

// A usage error is one line: what is wrong, and where the command's help
// is; the help itself would scroll the error away.
TEST(TavrikCli, SaysWhatIsWrongInOneLine)
{
	// The trace itself is sound, so whatever the tool complains about comes from the command line.
	const std::string trace = write_file("ok.trace", kTrace);
	// `err` is a fragment that the message has to contain; the command name in front and the
	// pointer to the help behind are worked out from `args` in the loop. `args` is a std::string
	// because most rows splice in the path of the trace.
	struct {
		const char *name;
		std::string args;
		const char *err;
	} const cases[] = {
		{"no command", "", "tavrik: no command given"},
		{"an unknown command", "bogus", "unknown command 'bogus'"},
		{"help on no command", "help bogus", "no command 'bogus'"},
		{"no trace file", "replay", "no trace file given"},
		{"an option without its value", "replay " + trace + " --render-tid", "--render-tid needs a value (TID)"},
		{"a value to an option without one", "replay " + trace + " --quiet=yes", "--quiet takes no value"},
		{"an abbreviation of several", "replay " + trace + " --fr 3",
		 "'--fr' could be any of --frame-event, --frame-period, --frames"},
		{"a thread id that is not a number", "replay " + trace + " --render-tid abc", "--render-tid: 'abc' is not a thread id"},
		{"a thread id beyond pid_max", "replay " + trace + " --render-tid 4194304", "is not a thread id"},
		{"a thread name too long", "replay " + trace + " --render-comm 0123456789abcdefg",
		 "--render-comm: '0123456789abcdefg' is not a thread name (1 to 15 bytes)"},
		{"a period that is not a number", "replay " + trace + " --render-tid 11 --frame-period nan",
		 "--frame-period: 'nan' is not a duration"},
		{"a negative period", "replay " + trace + " --render-tid 11 --frame-period=-5ms", "is not a duration"},
		{"a period in an unknown unit", "replay " + trace + " --render-tid 11 --frame-period 5min", "is not a duration"},
		{"a period below 100 us", "replay " + trace + " --render-tid=11 --frame-period=50us", "below the shortest period"},
		{"a period without a thread", "replay " + trace + " --frame-period 16ms", "needs --render-tid or --render-comm"},
		{"an unknown option", "replay " + trace + " --bogus", "unknown option '--bogus'"},
		{"an unknown short option", "replay " + trace + " -x", "unknown option '-x'"},
		{"an option of another command", "replay " + trace + " --comm etr", "unknown option '--comm'"},
		{"two trace files", "replay " + trace + " " + trace, "one trace file only"},
		{"live: no game", "live --duration 1s", "give the game with one of --comm and --pid"},
		{"live: two games", "live --pid 1 --comm etr", "give the game with one of --comm and --pid"},
		{"live: a process name longer than a kernel keeps", "live --comm 0123456789abcdefg",
		 "--comm: '0123456789abcdefg' is not a process name"},
		{"live: a pid that is not one", "live --pid 0", "--pid: '0' is not a process id"},
		{"live: marker and period", "live --pid 1 --frame-event a:b --frame-period 16ms", "exclude each other"},
		{"live: two render threads", "live --pid 1 --render-tid 2 --render-comm r", "exclude each other"},
		{"live: a duration that is not one", "live --pid 1 --duration soon", "--duration: 'soon' is not a duration"},
		{"live: a tiny ring buffer", "live --pid 1 --buffer-size 4", "--buffer-size: '4' is not a size"},
		{"live: a stray argument", "live --pid 1 extra", "unexpected argument 'extra'"},
		{"live: a replay option", "live --pid 1 --max-frames 3", "unknown option '--max-frames'"},
		{"convert without a format", "convert " + trace + " " + temp("out"), "convert: --to perfetto is needed"},
		{"convert to an unknown format", "convert --to json " + trace + " " + temp("out"),
		 "convert: --to: 'json' is not a format (perfetto)"},
		{"convert without an output", "convert --to perfetto " + trace, "an input and an output file are needed"},
		{"an unknown frame choice", "replay " + trace + " --frames worst",
		 "--frames: 'worst' is not all, none, slow, a frame number or a range N-M"},
		{"a reversed range", "replay " + trace + " --frames 9-3", "--frames: '9-3' is not"},
		{"two outputs on stdout", "replay " + trace + " --json - --trace-json -",
		 "--json and --trace-json cannot both go to standard output"},
		{"the Perfetto trace and another on stdout", "replay " + trace + " --perfetto - --trace-json -",
		 "--trace-json and --perfetto cannot both go to standard output"},
		{"live has no Perfetto output", "live --pid 1 --perfetto x", "unknown option '--perfetto'"},
	};
	for (const auto &c : cases) {
		// The EXPECT checks let the loop go on after a failure, so the row's name is attached to
		// each message to tell which row failed.
		SCOPED_TRACE(c.name);
		Ran r = run(TAVRIK_BIN, c.args);
		// Without a blank in `args`, find() gives npos and substr() takes the whole string:
		// "bogus" stays "bogus", and "" stays empty.
		const std::string word = c.args.substr(0, c.args.find(' '));
		// An error inside a known command is reported under that command, one before it under the
		// bare tool: "live --pid 0" expects "tavrik live: " in front, "help bogus" expects
		// "tavrik: ". A row for a further command needs its word added here, or the loop expects
		// the bare name.
		const std::string cmd = word == "replay" || word == "live" || word == "convert" ? "tavrik " + word : "tavrik";
		EXPECT_EQ(r.status, 2);
		// rfind() with position 0 can match only at the very start, so this is a prefix test; a
		// match further on does not count.
		EXPECT_EQ(r.err.rfind(cmd + ": ", 0), 0u) << r.err;
		EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
		const std::string tail = "; try '" + cmd + " --help'\n";
		// This one is fatal because the subtraction below would wrap around for a shorter message,
		// and substr() would throw instead of reporting the output.
		ASSERT_GE(r.err.size(), tail.size());
		EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
		// The tail already brings one newline, so a count of one means that the message before it
		// has none.
		EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
		EXPECT_EQ(r.out, "");
	}
}

// `tavrik --help` lists the commands; each command's help lists its own
// options, and no other command's; every line fits a terminal.
TEST(TavrikCli, EachCommandHasItsOwnHelp)
{
	// `first` has to open the output, each of `has` has to occur in it and none of `lacks` may.
	// The blank at the end of a fragment such as "--to " keeps it from matching a longer option
	// that begins with the same letters.
	struct {
		std::string args;
		const char *first;
		std::vector<const char *> has, lacks;
	} const cases[] = {
		{"--help", "usage: tavrik COMMAND", {"  replay ", "  live ", "  compare ", "  convert ", "--version"}, {"--render-tid", "--json"}},
		{"replay --help", "usage: tavrik replay TRACE", {"--render-tid TID", "--max-frames N", "--frames WHICH", "--json FILE", "-q, --quiet", "exit status"},
		 {"--comm", "--record", "--buffer-size", "--to ", "--compact"}},
		{"live --help", "usage: tavrik live (--comm NAME | --pid PID)",
		 {"--comm NAME", "--pid PID", "--frame-event LIB:SYMBOL", "--record FILE", "--buffer-size KB", "--json FILE", "--html FILE", "-q, --quiet"},
		 {"--max-frames", "--frames ", "--to ", "--compact"}},
		{"compare --help", "usage: tavrik compare A B",
		 {"--render-tid TID", "--frame-period T", "--max-frames N", "--target-fps N", "the comparison as one JSON object",
		  "--html FILE", "-q, --quiet", "0 compared, whatever the verdict"},
		 {"--frames ", "--trace-json", "--comm", "--record", "--to "}},
		{"convert --help", "usage: tavrik convert --to perfetto", {"--to FORMAT", "--compact"}, {"--json", "--render-tid", "--quiet"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.args);
		Ran r = run(TAVRIK_BIN, c.args);
		EXPECT_EQ(r.status, 0);
		// Help that was asked for is an answer: it goes to standard output with status 0, while a
		// usage error leaves standard output empty.
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.out.rfind(c.first, 0), 0u) << r.out;
		for (const char *h : c.has)
			EXPECT_NE(r.out.find(h), std::string::npos) << h << " in\n" << r.out;
		for (const char *l : c.lacks)
			EXPECT_EQ(r.out.find(l), std::string::npos) << l << " in\n" << r.out;
		// 79 characters leave the last column of an 80-column terminal free. size() counts bytes,
		// so a character outside ASCII would count more than once.
		for (const std::string &line : tavrik::fixtures::lines_of(r.out))
			EXPECT_LE(line.size(), 79u) << line;
	}
	// The two spellings must give the same bytes. The compiler may run the two calls in either
	// order, but one finishes and has its output copied before the other starts, so sharing the
	// output files does no harm.
	EXPECT_EQ(run(TAVRIK_BIN, "help live").out, run(TAVRIK_BIN, "live --help").out);
	EXPECT_EQ(run(TAVRIK_BIN, "replay -h").out, run(TAVRIK_BIN, "replay --help").out);
}

TEST(TavrikCli, VersionAndOptionsWithEquals)
{
	Ran version = run(TAVRIK_BIN, "--version");
	EXPECT_EQ(version.status, 0);
	EXPECT_EQ(version.out.rfind("tavrik ", 0), 0u) << version.out;
	const std::string trace = write_file("eq.trace", kTrace);
	// Here the options stand before the trace and carry their values after "=", where most other
	// cases put them behind it and separate them with a blank. The "-" given to --json means
	// standard output.
	Ran r = run(TAVRIK_BIN, "replay --render-tid=11 --json=- " + trace);
	EXPECT_EQ(r.status, 0) << r.err;
	// The exact count also shows that the text report was not mixed into the JSON Lines.
	EXPECT_EQ(tavrik::fixtures::lines_of(r.out).size(), 3u) << r.out;
}

// Each output to its file, the text report to the terminal unless one of
// them takes standard output, its last line saying where the files went; a
// file that cannot be written fails at once, named by its option.
TEST(TavrikCli, OutputsGoWhereTheyAreAsked)
{
	const std::string trace = write_file("out.trace", kTrace), page = temp("page.html"), events = temp("events.json");
	// Neither report takes standard output, so the text report still goes there.
	Ran r = run(TAVRIK_BIN, "replay " + trace + " --frames none --html " + page + " --trace-json " + events);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out.rfind("tavrik replay of ", 0), 0u) << r.out;
	// The leading newline limits the search to the start of a line, so the word "frame" inside a
	// sentence of the report does not count.
	EXPECT_EQ(r.out.find("\nframe "), std::string::npos) << "--frames none";
	// The newline in front shows that the sentence has a line to itself, and comparing it with the
	// end of the output shows that nothing follows it.
	const std::string last = "\nreports written: " + page + " (HTML), " + events + " (trace-event JSON)\n";
	ASSERT_GT(r.out.size(), last.size());
	EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last) << r.out;
	// The first bytes tell the formats apart, so two reports written to each other's paths would
	// be noticed.
	EXPECT_EQ(slurp(page).rfind("<!DOCTYPE html>", 0), 0u);
	EXPECT_EQ(slurp(events).rfind("{\"traceEvents\":[", 0), 0u);
	// The page exists from the run before, so this also writes over an existing regular file. With
	// the JSON on standard output even the closing "reports written" line has to go, although the
	// page was written.
	Ran to_stdout = run(TAVRIK_BIN, "replay " + trace + " --trace-json - --html " + page);
	EXPECT_EQ(to_stdout.status, 0) << to_stdout.err;
	EXPECT_EQ(to_stdout.out.rfind("{\"traceEvents\":[", 0), 0u) << "no text report mixed in";
	EXPECT_EQ(to_stdout.out.find("reports written"), std::string::npos);
	Ran perfetto = run(TAVRIK_BIN, "replay " + trace + " --perfetto -");
	EXPECT_EQ(perfetto.status, 0) << perfetto.err;
	EXPECT_TRUE(tavrik::trace::is_perfetto(perfetto.out)) << "the trace alone on standard output";

	// The directory is never created, so opening a file in it fails with ENOENT. That holds for
	// root too, whom a mere lack of write permission would not stop.
	const std::string absent = temp("no-such-dir");
	for (const char *option : {"--json", "--html", "--trace-json", "--perfetto"}) {
		SCOPED_TRACE(option);
		const std::string path = absent + "/x";
		Ran unwritable = run(TAVRIK_BIN, "replay " + trace + " " + option + " " + path);
		EXPECT_EQ(unwritable.status, 1);
		// The whole of standard error is compared, so a second message about the same failure
		// would be caught as well.
		EXPECT_EQ(unwritable.err, "tavrik: " + std::string(option) + " " + path + ": No such file or directory\n");
		EXPECT_EQ(unwritable.out, "") << "nothing is replayed";
	}
	// convert takes its output as a plain argument, so its message names only the path and no
	// option.
	Ran convert = run(TAVRIK_BIN, "convert --to perfetto " + trace + " " + absent + "/x.pftrace");
	EXPECT_EQ(convert.status, 1);
	EXPECT_EQ(convert.err, "tavrik: " + absent + "/x.pftrace: No such file or directory\n");
}

// A report path that is not a regular file is written into, never replaced
// (as root, --json /dev/null once turned /dev/null into a file); a link to
// a file stays a link.
TEST(TavrikCli, ReportsGoIntoWhatIsThereWithoutReplacingIt)
{
	const std::string trace = write_file("into.trace", kTrace);
	// The same replay sent to standard output is the yardstick for the bytes that must arrive
	// through the FIFO and the link.
	const std::string expected = run(TAVRIK_BIN, "replay --quiet --json - " + trace).out;
	// With an empty yardstick the comparisons below would pass even if the tool wrote nothing.
	ASSERT_NE(expected, "");

	const std::string fifo = temp("reports.fifo");
	::unlink(fifo.c_str());
	ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
	// The read side open first (it does not wait for a writer), so that
	// the tool's open does not wait either; the JSON fits the pipe.
	ASSERT_LT(expected.size(), 65536u);
	const int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
	ASSERT_GE(rd, 0);
	// run() returns only after the tool has exited, so the report waits in the pipe until it is
	// read below. That is why its size was checked against the pipe's capacity first.
	Ran r = run(TAVRIK_BIN, "replay --quiet --json " + fifo + " " + trace);
	std::string got;
	char buf[4096];
	// The writer has gone by now, so read() hands out what is buffered and then returns 0, which
	// ends the loop; an error, -1, ends it too.
	for (ssize_t n; (n = ::read(rd, buf, sizeof(buf))) > 0;)
		got.append(buf, static_cast<size_t>(n));
	::close(rd);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(got, expected);
	struct stat st;
	ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
	EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
	::unlink(fifo.c_str());

	// The file starts with other content, so finding the report in it afterwards proves that the
	// write went through the link.
	const std::string file = write_file("linked.json", "old"), link = temp("link.json");
	::unlink(link.c_str());
	ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
	r = run(TAVRIK_BIN, "replay --quiet --json " + link + " " + trace);
	EXPECT_EQ(r.status, 0) << r.err;
	// lstat() looks at the link itself; stat() would follow it and report a regular file whether
	// or not the link had survived.
	ASSERT_EQ(::lstat(link.c_str(), &st), 0);
	EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
	EXPECT_EQ(slurp(file), expected);
	::unlink(link.c_str());

	// The temporary directory itself serves as the report's path. The command line is well formed,
	// so the status is 1 and not 2.
	r = run(TAVRIK_BIN, "replay --quiet --json " + ::testing::TempDir() + " " + trace);
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("is a directory"), std::string::npos) << r.err;
}

// No output may be the input, and no two outputs one file: either is
// refused before anything is read or written, naming both (a report over
// its trace once replaced the user's recording, exit 0; one path for two
// reports left a mix of both).  Streams may be shared.
TEST(TavrikCli, NoOutputIsTheInputOrAnotherOutput)
{
	// `also_o` is the same file as `o` under another spelling, with "/./" before the name:
	// /tmp/./cli-7-o.json for /tmp/cli-7-o.json, say. Comparing the two paths as text would take
	// them for different files, and neither exists yet when the tool has to decide.
	const std::string trace = write_file("self.trace", kTrace), gz = tavrik::fixtures::gzip(kTrace),
			  gz_trace = write_file("self.trace.gz", gz), link = temp("self-link"), o = temp("o.json"),
			  also_o = ::testing::TempDir() + "/./" + o.substr(o.rfind('/') + 1);
	::unlink(link.c_str());
	ASSERT_EQ(::symlink(trace.c_str(), link.c_str()), 0);
	// The expected messages are put together from these pieces and compared whole, so a change in
	// the tool's wording has to be made here too.
	const std::string is_input = ": the same file as the input ", kept = "; refused, so that the input is not replaced\n";
	const std::string one_file = " are the same file: give each output its own\n";
	struct Case {
		const char *name;
		std::string args, err;
	};
	const Case cases[] = {
		{"the trace as its report", "replay -q " + trace + " --json " + trace,
		 "tavrik: --json " + trace + is_input + trace + kept},
		{"the trace through a link", "replay -q " + trace + " --html " + link,
		 "tavrik: --html " + link + is_input + trace + kept},
		{"a gzip trace", "replay -q " + gz_trace + " --trace-json " + gz_trace,
		 "tavrik: --trace-json " + gz_trace + is_input + gz_trace + kept},
		{"convert's input as its output", "convert --to perfetto " + trace + " " + link,
		 "tavrik: " + link + is_input + trace + kept},
		{"one new file for two reports", "replay " + trace + " --json " + o + " --html " + also_o,
		 "tavrik: --json " + o + " and --html " + also_o + one_file},
		{"live: the recording and a report", "live --pid 1 --json " + o + " --record " + also_o,
		 "tavrik: --json " + o + " and --record " + also_o + one_file},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		::unlink(o.c_str());
		Ran r = run(TAVRIK_BIN, c.args);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, c.err);
		EXPECT_EQ(r.out, "");
		// Both inputs are read back after each row, also where the row uses only one of them,
		// since a later row relies on them being intact.
		EXPECT_EQ(slurp(trace), kTrace);
		EXPECT_EQ(slurp(gz_trace), gz);
		// `o` was unlinked just before the run, so finding it now would mean that this run made
		// it. As `also_o` names the same file, one check covers both.
		EXPECT_NE(::access(o.c_str(), F_OK), 0) << "nothing written";
	}
	// The text report added to the trace it replays: standard output is
	// the input.
	const std::string err = temp("append.err");
	// This goes to std::system() directly because run() would add a redirection of standard output
	// that overrides the ">>". The shell opens the trace, so the tool receives its output as an
	// open descriptor without a name and has to recognise the file by its identity.
	int st = std::system((std::string(TAVRIK_BIN) + " replay " + trace + " >> " + trace + " 2> " + err).c_str());
	EXPECT_EQ(WEXITSTATUS(st), 1);
	EXPECT_EQ(slurp(err), "tavrik: the text report (standard output)" + is_input + trace + kept);
	EXPECT_EQ(slurp(trace), kTrace);

	// Both reports go to one path, which would be refused for a regular file; a device such as
	// /dev/null may be shared.
	Ran null = run(TAVRIK_BIN, "replay " + trace + " --json /dev/null --html /dev/null");
	EXPECT_EQ(null.status, 0) << null.err;
}

// A write that fails says which file and why, once ("write failed" said
// neither).  /dev/full fails every write with ENOSPC.
TEST(TavrikCli, AFailedWriteSaysWhichFileAndWhy)
{
	const std::string trace = write_file("full.trace", kTrace), err = temp("full.err");
	Ran r = run(TAVRIK_BIN, "replay -q " + trace + " --json /dev/full");
	EXPECT_EQ(r.status, 1);
	// Comparing all of standard error, not a fragment, is what shows that the failure is reported
	// once.
	EXPECT_EQ(r.err, "tavrik: --json /dev/full: No space left on device\n");
	// Standard output itself has to be /dev/full here, so the command bypasses run() and its
	// redirection.
	int st = std::system((std::string(TAVRIK_BIN) + " replay " + trace + " > /dev/full 2> " + err).c_str());
	EXPECT_EQ(WEXITSTATUS(st), 1);
	EXPECT_EQ(slurp(err), "tavrik: the text report to standard output: No space left on device\n");
}

// Exit status 3: the replay ran, but its answer is not whole; the message
// says why and names the file.
TEST(TavrikCli, AnIncompleteAnswerExitsThree)
{
	std::string big;
	// Swaps come 1 ms apart in groups of a hundred, one group a second: i = 0 gives 1.100000, i =
	// 99 gives 1.199000 and i = 100 gives 2.100000. The fraction runs from 100000 to 199000,
	// always six digits, so it needs no zero padding.
	for (int i = 0; i < 4000; i++)
		big += "r-11 (10) [000] .... " + std::to_string(1 + i / 100) + "." + std::to_string(100000 + i % 100 * 1000) +
		       ": swap: (0x1)\n";
	std::string gz = tavrik::fixtures::gzip(big);
	// The rows with status 3 still yield a replay, only not a whole one; those with status 1 have
	// nothing to replay. For "tracking never started" the chosen thread 12 exists in the trace but
	// only wakes thread 11 and never swaps.
	struct {
		const char *name;
		std::string file, args;
		int status;
		const char *err;
	} const cases[] = {
		{"a truncated gzip file", write_file("cut.trace.gz", gz.substr(0, gz.size() / 2)), "", 3, "cut.trace.gz: the gzip data ends early"},
		{"tracking never started", write_file("never.trace", kTrace), "--render-tid 12", 3, "never started tracking"},
		{"a reversed trace", write_file("reversed.trace",
						"r-11 (10) [000] .... 9.0: swap: (0x1)\n"
						"r-11 (10) [000] .... 7.5: swap: (0x1)\n"
						"r-11 (10) [000] .... 6.0: swap: (0x1)\n"
						"r-11 (10) [000] .... 4.5: swap: (0x1)\n"
						"r-11 (10) [000] .... 3.0: swap: (0x1)\n"),
		 "", 3, "not in time order"},
		{"binary data", write_file("zeros.trace", std::string(5000, '\0')), "", 1, "binary data"},
		{"no such file", temp("absent.trace"), "", 1, "absent.trace: No such file or directory"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Rows without extra arguments leave two blanks in a row here, which the shell treats as
		// one.
		Ran r = run(TAVRIK_BIN, "replay --quiet " + c.args + " " + c.file);
		EXPECT_EQ(r.status, c.status);
		EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
	}
}

// A file that holds no event says what a trace looks like and how to
// record one, whatever form it has, replayed or converted.
TEST(TavrikCli, NoEventSaysWhatATraceIsAndHowToRecordOne)
{
	namespace pf = tavrik::fixtures::pf;
	// `why` names the file and what was found in it. The counts take in comment lines: "# tracer:
	// nop" and "#" make the 2 lines of the third row.
	struct {
		const char *name;
		std::string cmd, why;
	} const cases[] = {
		{"an empty file", "replay " + write_file("empty.trace", ""), "empty.trace: the file is empty"},
		{"an empty gzip file", "replay " + write_file("empty.gz", tavrik::fixtures::gzip("")), "empty.gz: the file is empty"},
		{"text without an event", "replay " + write_file("comments.trace", "# tracer: nop\n#\n"),
		 "comments.trace: none of its 2 lines is a scheduler event"},
		{"a Perfetto trace without an event", "replay " + write_file("tree.pftrace", pf::trace({pf::threads({{5, "a", 5}})})),
		 "tree.pftrace: its 1 packets hold no scheduler event"},
		{"converted", "convert --to perfetto " + write_file("nop.trace", "# tracer: nop\n") + " " + temp("nop.pf"),
		 "nop.trace: none of its 1 lines is a scheduler event"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Ran r = run(TAVRIK_BIN, c.cmd);
		EXPECT_EQ(r.status, 1);
		// Joining `why` to the explanation in one search string demands that the two stand next to
		// each other, not merely that both occur.
		EXPECT_NE(r.err.find(c.why + ": a trace is tracefs text (lines such as 'game-4321 (4300) [002] d..2"),
			  std::string::npos)
			<< r.err;
		EXPECT_NE(r.err.find("record one with 'tavrik-record -- GAME' or 'tavrik live --comm GAME --record FILE'"),
			  std::string::npos)
			<< r.err;
	}
}

// convert writes a text trace as Perfetto (to a file or standard output)
// that replays to the same answer; what it cannot convert it says.
TEST(TavrikCli, ConvertWritesAPerfettoTraceOfTheSameAnswer)
{
	const std::string trace = write_file("conv.trace", kTrace), pf = temp("conv.pftrace");
	Ran c = run(TAVRIK_BIN, "convert --to perfetto --compact " + trace + " " + pf);
	EXPECT_EQ(c.status, 0) << c.err;
	// The summary is on standard error, which leaves standard output free for the trace itself
	// when the output is "-". The 4 are the events of kTrace.
	EXPECT_NE(c.err.find("4 events in"), std::string::npos) << c.err;
	Ran text = run(TAVRIK_BIN, "replay --json - " + trace), perfetto = run(TAVRIK_BIN, "replay --json - " + pf);
	EXPECT_EQ(text.status, 0) << text.err;
	EXPECT_EQ(perfetto.status, 0) << perfetto.err;
	// Byte equality works only as long as the JSON says nothing of the input's name or format.
	EXPECT_EQ(text.out, perfetto.out);
	Ran piped = run(TAVRIK_BIN, "convert --to perfetto - - < " + trace);
	EXPECT_EQ(piped.status, 0) << piped.err;
	// Two empty outputs would also be equal in the comparison below.
	EXPECT_FALSE(piped.out.empty());
	EXPECT_EQ(piped.out, run(TAVRIK_BIN, "convert --to perfetto " + trace + " -").out);

	const std::string bytes = slurp(pf);
	struct {
		const char *name;
		std::string cmd;
		int status;
		const char *err;
	} const cases[] = {
		{"a Perfetto trace already", "convert --to perfetto " + pf + " " + temp("again"), 1, "a Perfetto trace already"},
		{"binary data", "convert --to perfetto " + write_file("zeros", std::string(100, '\0')) + " " + temp("z"), 1,
		 "binary data"},
		{"a truncated gzip input",
		 "convert --to perfetto " + write_file("cut.gz", [] {
			 // The last 8 bytes of a gzip file are its checksum and length. Without them all the
			 // text still unpacks, yet the end cannot be verified, so the input has to count as
			 // cut short.
			 std::string gz = tavrik::fixtures::gzip(kTrace);
			 return gz.substr(0, gz.size() - 8); // no trailer
		 }()) + " " + temp("c"), 3,
		 "the gzip data ends early"},
		{"a Perfetto trace cut short", "replay --quiet " + write_file("cut.pftrace", bytes.substr(0, bytes.size() - 5)), 3,
		 "the file ends inside packet"},
	};
	for (const auto &k : cases) {
		SCOPED_TRACE(k.name);
		Ran r = run(TAVRIK_BIN, k.cmd);
		EXPECT_EQ(r.status, k.status);
		EXPECT_NE(r.err.find(k.err), std::string::npos) << r.err;
	}
}

// Bytes of a hostile file reach the terminal escaped, and a warning that
// repeats per task is said a few times, then counted.
TEST(TavrikCli, WhatReachesTheTerminalIsSafeAndShort)
{
	std::string text = kTrace;
	// ESC ] 0 ; starts the sequence that sets a terminal's title, and BEL ends it. In the literal
	// a hex escape runs on over any hex digits that follow, so the "]" and the blank after \x07
	// also serve to end the escapes.
	text += "evil\x1b]0;pwned\x07 line\n";
	// For i = 0, thread 2000 claims process 3000, and then thread 3000 shows up as a member of
	// process 4000, so 3000 cannot lead a process. The three ranges of 500 ids do not overlap,
	// which gives every round a contradiction of its own.
	for (int i = 0; i < 500; i++) // each claims a process whose leader is not one
		text += "t-" + std::to_string(2000 + i) + " (" + std::to_string(3000 + i) + ") [000] .... 1.040000: x: y\n" +
			"t-" + std::to_string(3000 + i) + " (" + std::to_string(4000 + i) + ") [000] .... 1.040000: x: y\n";
	Ran r = run(TAVRIK_BIN, "replay " + write_file("evil.trace", text));
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "no escape sequence reaches the terminal";
	EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
	// The doubled backslashes look for the printed characters \x1b, not for the control byte
	// itself.
	EXPECT_NE(r.err.find("evil\\x1b]0;pwned\\x07 line"), std::string::npos) << r.err;
	// Of the 500 contradictions 490 are only counted, which leaves ten spelled out.
	EXPECT_NE(r.err.find("and 490 more like these"), std::string::npos) << r.err;
	// 500 warnings in full would pass this bound even at 9 bytes each, so it catches a limit that
	// no longer holds.
	EXPECT_LT(r.err.size(), 4000u) << r.err;
}

TEST(TavrikctlCli, HelpNeedsNoDeviceAndNumbersAreChecked)
{
	// The device does not exist, so the status shows how far the tool came: 2 means that an
	// argument was refused before the device was opened, 1 that the arguments passed and opening
	// it failed.
	const std::string absent = "-d " + temp("no-such-device");
	Ran help = run(TAVRIKCTL_BIN, absent + " --help");
	EXPECT_EQ(help.status, 0);
	EXPECT_NE(help.out.find("usage: tavrikctl"), std::string::npos);
	// 4294967297 is 2^32 + 1 and would become thread 1 if it were cut to 32 bits, so it has to be
	// refused while still wide. "010" must pass as a number, and its row shows this by reaching
	// the failure to open the device.
	struct {
		const char *name;
		std::string args;
		int status;
		const char *err;
	} const cases[] = {
		{"a thread id too large for pid_t", absent + " render-rt 4294967297", 2, "'4294967297' is not a thread id"},
		{"a thread id that is not decimal", absent + " render-rt 0x10", 2, "'0x10' is not a thread id"},
		{"a leading zero is still decimal: the device is opened", absent + " render-rt 010", 1, "no-such-device"},
		{"an unknown command", absent + " bogus", 2, "unknown command 'bogus'"},
		{"a bad PID:CLUSTER pair", absent + " select-pipeline 1 5:x", 2, "'5:x' is not PID:CLUSTER"},
		{"stop takes 0 or 1", absent + " stop 5 2", 2, "'2' is not 0 or 1"},
		{"the device's error goes to stderr", absent + " frame-info", 1, "No such file or directory"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Ran r = run(TAVRIKCTL_BIN, c.args);
		EXPECT_EQ(r.status, c.status);
		EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
		EXPECT_EQ(r.out, "");
	}
}

} // namespace
