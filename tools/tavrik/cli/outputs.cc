// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/cli/outputs.h"

#include <cstdio>

#include "tools/tavrik/io/escape.h"

namespace tavrik::cli {

namespace {

// An output as messages name it: "--html /x/y.html", "the text report
// (standard output)", or an operand's path.
std::string label(const char *option, const char *what, const std::string &path)
{
	// The inner parentheses make a std::string first: option + " " alone would add two pointers
	// and not compile.
	if (option)
		return option + (" " + io::for_terminal(path, 400));
	if (path == "-")
		return std::string(what) == "text" ? "the text report (standard output)" : "standard output";
	return io::for_terminal(path, 400);
}

} // namespace

bool Outputs::add(const char *option, const char *what, const std::string &path, const Make &make)
{
	// The entry joins all_ only once it is opened and checked; a failure before that destroys it
	// here. It lives on the heap, so its address stays the same when all_ grows: text_, the
	// pointers given to callers and the Output a report was made with depend on that.
	auto one = std::make_unique<One>();
	one->option = option;
	one->what = what;
	one->path = path;
	std::string err;
	if (!one->out.open(path, err)) {
		// The message begins with the path.
		std::fprintf(stderr, "tavrik: %s%s\n", option ? (std::string(option) + " ").c_str() : "",
			     io::for_terminal(err, 400).c_str());
		return false;
	}
	// Checked before the entry is in all_, else it would be found to be the same file as itself.
	if (!distinct(option, what, one->out.where()))
		return false;
	if (make)
		one->report = make(one->out);
	all_.push_back(std::move(one));
	return true;
}

bool Outputs::distinct(const char *option, const char *what, const io::Destination &d) const
{
	auto one_file = [&](const std::string &before) {
		std::fprintf(stderr, "tavrik: %s and %s are the same file: give each output its own\n", before.c_str(),
			     label(option, what, d.path()).c_str());
		return false;
	};
	for (const auto &o : all_)
		if (d.same_file(o->out.where()))
			return one_file(label(o->option, o->what, o->path));
	// open_reports() passes record_ itself, which must not be compared with itself. An empty path
	// means that no recording was looked up. Outputs added after the recording, such as the text
	// report, meet it here.
	if (&d != &record_ && !record_.path().empty() && d.same_file(record_))
		return one_file(label("--record", "recording", record_.path()));
	return true;
}

bool Outputs::not_the_input(const io::Input &in) const
{
	const io::FileId input = in.file();
	auto refuse = [&](const std::string &output) {
		std::fprintf(stderr, "tavrik: %s: the same file as the input %s; refused, so that the input is not replaced\n",
			     output.c_str(), io::for_terminal(in.name(), 400).c_str());
		return false;
	};
	// An input without a file identity has nothing to compare, so no output is refused.
	if (!input)
		return true;
	for (const auto &o : all_)
		if (o->out.where().file() == input)
			return refuse(label(o->option, o->what, o->path));
	if (record_.file() == input)
		return refuse(label("--record", "recording", record_.path()));
	return true;
}

bool Outputs::open_reports(const Args &a)
{
	using io::Output;
	using namespace report;
	// An option not given has an empty path and counts as success, so the chain below goes on to
	// the next one.
	auto opt = [&](const char *option, const char *what, const std::string &path, const Make &make) {
		return path.empty() || add(option, what, path, make);
	};
	if (!opt("--json", "JSON Lines", a.json, [](Output &out) { return std::make_unique<JsonLines>(out); }) ||
	    !opt("--html", "HTML", a.html, [](Output &out) { return std::make_unique<HtmlReport>(out); }) ||
	    !opt("--trace-json", "trace-event JSON", a.trace_json, [](Output &out) { return std::make_unique<TraceJson>(out); }) ||
	    !opt("--perfetto", "Perfetto", a.perfetto,
		 [&a](Output &out) { return std::make_unique<PerfettoReport>(out, a.frame_event); }))
		return false;
	// Only looked up, not opened. It comes after the reports, so that distinct() compares it with
	// them all.
	if (!a.record.empty()) {
		std::string err;
		if (!record_.find(a.record, err)) {
			std::fprintf(stderr, "tavrik: --record %s\n", io::for_terminal(err, 400).c_str());
			return false;
		}
		if (!distinct("--record", "recording", record_))
			return false;
	}
	// text_ stays nullptr here, and commit() then writes no closing line.
	if (a.quiet || report_on_stdout(a))
		return true;
	report::FrameChoice frames = a.frames;
	if (!add(nullptr, "text", "-", [frames](Output &out) { return std::make_unique<TextReport>(out, frames); }))
		return false;
	text_ = all_.back().get();
	return true;
}

io::Output *Outputs::open_file(const char *option, const char *what, const std::string &path)
{
	return add(option, what, path, nullptr) ? &all_.back()->out : nullptr;
}

io::Output *Outputs::open_text()
{
	if (!add(nullptr, "text", "-", nullptr))
		return nullptr;
	text_ = all_.back().get();
	return &text_->out;
}

std::vector<report::Report *> Outputs::reports() const
{
	std::vector<report::Report *> v;
	// The pointers are borrowed: all_ keeps the reports. Entries of open_file() and open_text()
	// have none and are skipped.
	for (const auto &o : all_)
		if (o->report)
			v.push_back(o->report.get());
	return v;
}

bool Outputs::commit()
{
	bool written = true;
	std::string where;
	// A failure is said and remembered, but the other outputs are still put in place. Only files
	// that succeeded get into the closing line, as "/tmp/a.html (HTML)"; standard output is not
	// listed.
	auto put = [&](One &o) {
		std::string err;
		if (o.out.commit(err)) {
			if (o.path != "-")
				where += (where.empty() ? "" : ", ") + io::for_terminal(o.path, 400) + " (" + o.what + ")";
			return;
		}
		written = false;
		if (o.out.is_stdout()) // "standard output: write failed"
			std::fprintf(stderr, "tavrik: %s to %s\n", o.option ? o.option : "the text report", err.c_str());
		else
			std::fprintf(stderr, "tavrik: %s%s\n", o.option ? (std::string(o.option) + " ").c_str() : "",
				     io::for_terminal(err, 400).c_str());
	};
	// The text report is held back until the others are done, since its last line needs their
	// results.
	for (const auto &o : all_)
		if (o.get() != text_)
			put(*o);
	if (!text_)
		return written;
	if (!where.empty()) {
		std::string last = "\nreports written: " + where + "\n";
		text_->out.drain(last, true);
	}
	put(*text_);
	return written;
}

} // namespace tavrik::cli
