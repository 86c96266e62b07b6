// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/cli/outputs.h"

#include <cstdio>

#include "tools/tavrik/io/escape.h"

namespace tavrik::cli {

bool Outputs::add(const char *option, const char *what, const std::string &path, const Make &make)
{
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
	if (make)
		one->report = make(one->out);
	all_.push_back(std::move(one));
	return true;
}

bool Outputs::open_reports(const Args &a)
{
	using io::Output;
	using namespace report;
	auto opt = [&](const char *option, const char *what, const std::string &path, const Make &make) {
		return path.empty() || add(option, what, path, make);
	};
	if (!opt("--json", "JSON Lines", a.json, [](Output &out) { return std::make_unique<JsonLines>(out); }) ||
	    !opt("--html", "HTML", a.html, [](Output &out) { return std::make_unique<HtmlReport>(out); }) ||
	    !opt("--trace-json", "trace-event JSON", a.trace_json, [](Output &out) { return std::make_unique<TraceJson>(out); }))
		return false;
	if (a.quiet || a.json == "-" || a.trace_json == "-")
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

std::vector<report::Report *> Outputs::reports() const
{
	std::vector<report::Report *> v;
	for (const auto &o : all_)
		if (o->report)
			v.push_back(o->report.get());
	return v;
}

bool Outputs::commit()
{
	bool written = true;
	std::string where;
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
