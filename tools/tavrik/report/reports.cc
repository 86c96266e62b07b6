// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/report/report.h"

namespace tavrik::report {

void Reports::begin(const replay::Info &info)
{
	for (Report *r : reports_)
		r->begin(info);
}

void Reports::frame(const replay::Info &info, const replay::Frame &f)
{
	digest_.frame(info, f);
	for (Report *r : reports_)
		r->frame(info, f);
}

void Reports::end(const replay::Info &info)
{
	// Must come before the loop: a report's end reads the digest's figures, as the text report
	// does for its median and budget.
	digest_.finish(info);
	for (Report *r : reports_)
		r->end(info, digest_);
}

void Reports::event_consumers(std::vector<trace::Consumer *> &to)
{
	// Adds to the list without clearing it, skipping reports whose events() is null; the Perfetto
	// report's consumer is its own member, so that report must outlive its use.
	for (Report *r : reports_)
		if (trace::Consumer *c = r->events())
			to.push_back(c);
}

} // namespace tavrik::report
