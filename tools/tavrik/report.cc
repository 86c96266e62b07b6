// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/report.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <map>

namespace tavrik::replay {

namespace {

void append_int(std::string &s, int64_t v)
{
	char buf[24];
	int n = std::snprintf(buf, sizeof(buf), "%" PRId64, v);
	s.append(buf, static_cast<size_t>(n));
}

void append_uint(std::string &s, uint64_t v)
{
	char buf[24];
	int n = std::snprintf(buf, sizeof(buf), "%" PRIu64, v);
	s.append(buf, static_cast<size_t>(n));
}

void appendf(std::string &s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string &s, const char *fmt, ...)
{
	char buf[512];
	va_list ap;
	va_start(ap, fmt);
	int n = std::vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	if (n > 0)
		s.append(buf, std::min(static_cast<size_t>(n), sizeof(buf) - 1));
}

int depth_of_slot(int slot) { return slot == 0 ? 0 : slot <= 4 ? 1 : 2; }

void json_row(std::string &s, const trace::Names &names, const Row &row, bool slot)
{
	s += '{';
	if (slot) {
		s += "\"slot\":";
		append_int(s, row.slot);
		s += ',';
	}
	s += "\"pid\":";
	append_int(s, row.pid);
	s += ",\"comm\":\"";
	s += json_escape(names[row.name]);
	s += "\",\"util\":";
	append_uint(s, row.util);
	s += ",\"woken_count\":";
	append_uint(s, row.woken_count);
	s += '}';
}

} // namespace

std::string json_escape(std::string_view in)
{
	std::string s;
	for (unsigned char c : in) {
		switch (c) {
		case '"': s += "\\\""; break;
		case '\\': s += "\\\\"; break;
		case '\n': s += "\\n"; break;
		case '\t': s += "\\t"; break;
		case '\r': s += "\\r"; break;
		default:
			if (c < 0x20) {
				appendf(s, "\\u%04x", c);
			} else if (c == '<') { // safe inside an HTML <script> as well
				s += "\\u003c";
			} else {
				s += static_cast<char>(c);
			}
		}
	}
	return s;
}

std::vector<ThreadSummary> summarize(const Report &r)
{
	std::map<pid_t, ThreadSummary> by_pid;
	for (const Frame &f : r.frames) {
		for (const Row &row : f.rt) {
			ThreadSummary &t = by_pid[row.pid];
			t.pid = row.pid;
			t.name = row.name;
			int d = depth_of_slot(row.slot);
			(d == 0 ? t.depth0 : d == 1 ? t.depth1 : t.depth2)++;
			t.util_sum += row.util;
			t.woken_sum += row.woken_count;
			t.present++;
		}
	}
	std::vector<ThreadSummary> v;
	for (auto &[pid, t] : by_pid)
		v.push_back(t);
	std::stable_sort(v.begin(), v.end(), [](const ThreadSummary &a, const ThreadSummary &b) {
		if (a.depth0 != b.depth0)
			return a.depth0 > b.depth0;
		if (a.depth1 != b.depth1)
			return a.depth1 > b.depth1;
		return a.depth2 > b.depth2;
	});
	return v;
}

std::string to_json(const trace::Names &names, const Report &r)
{
	std::string s;
	s += "{\"type\":\"replay\",\"render_tid\":";
	append_int(s, r.render_tid);
	s += ",\"tgid\":";
	append_int(s, r.tgid);
	s += ",\"init_ret\":";
	append_int(s, r.init_ret);
	s += ",\"threads\":";
	append_int(s, r.threads);
	s += ",\"cpus\":";
	append_int(s, r.cpus);
	s += "}\n";
	for (const Frame &f : r.frames) {
		s += "{\"frame\":";
		append_uint(s, f.n);
		s += ",\"ts_ns\":";
		append_uint(s, f.ts_ns);
		s += ",\"window_ns\":";
		append_uint(s, f.window_ns);
		s += ",\"render_rt\":{\"ret\":";
		append_int(s, f.rt_ret);
		s += ",\"related_thread_nr\":";
		append_int(s, f.related_thread_nr);
		s += ",\"rows\":[";
		for (size_t i = 0; i < f.rt.size(); i++) {
			if (i)
				s += ',';
			json_row(s, names, f.rt[i], true);
		}
		s += "]},\"frame_info\":{\"ret\":";
		append_int(s, f.fi_ret);
		s += ",\"dqb_dur\":";
		append_uint(s, f.dqb_dur);
		s += ",\"cpu_util\":[";
		for (size_t c = 0; c < f.cpu_util.size(); c++) {
			if (c)
				s += ',';
			append_uint(s, f.cpu_util[c]);
		}
		s += "]},\"render_ht\":{\"ret\":";
		append_int(s, f.ht_ret);
		s += ",\"rows\":[";
		for (size_t i = 0; i < f.ht.size(); i++) {
			if (i)
				s += ',';
			json_row(s, names, f.ht[i], false);
		}
		s += "]}}\n";
	}
	return s;
}

std::string to_text(const trace::Names &names, const Report &r)
{
	std::string s;
	appendf(s, "render thread %.*s/%d (process %d): INIT_RENDER_PID %s, %d threads, %d CPUs, %" PRIu64 " markers\n",
		static_cast<int>(names[r.render_name].size()), names[r.render_name].data(), r.render_tid, r.tgid,
		r.initialised ? (r.init_ret == 0 ? "ok" : ("failed " + std::to_string(r.init_ret)).c_str()) : "never issued",
		r.threads, r.cpus, r.markers);
	for (const Frame &f : r.frames) {
		appendf(s, "\nframe %u  t=%.6f s  window %.3f ms  dqb_dur %" PRIu64, f.n, f.ts_ns / 1e9, f.window_ns / 1e6,
			f.dqb_dur);
		if (f.rt_ret || f.fi_ret || f.ht_ret)
			appendf(s, "  (GET_RENDER_RT %d, GET_FRAME_INFO %d, GET_RENDER_HT %d)", f.rt_ret, f.fi_ret, f.ht_ret);
		s += "\n  cpu util";
		for (uint64_t u : f.cpu_util)
			appendf(s, " %4" PRIu64, u);
		s += '\n';
		for (const Row &row : f.rt) {
			int d = depth_of_slot(row.slot);
			std::string who = std::string(names[row.name]) + "/" + std::to_string(row.pid);
			appendf(s, "  [%2d] %*s%-*s util %4" PRIu64 "  woken %u\n", row.slot, 2 * d, "", 28 - 2 * d, who.c_str(),
				row.util, row.woken_count);
		}
	}
	std::vector<ThreadSummary> sum = summarize(r);
	size_t nf = r.frames.size();
	appendf(s, "\nsummary over %zu frames (share of frames at depth 1 = woke the render thread, depth 2 = woke one of those)\n", nf);
	appendf(s, "  %-28s %8s %8s %10s %11s\n", "thread", "depth 1", "depth 2", "mean util", "mean woken");
	for (const ThreadSummary &t : sum) {
		std::string who = std::string(names[t.name]) + "/" + std::to_string(t.pid);
		double p = t.present ? t.present : 1;
		appendf(s, "  %-28s %7.1f%% %7.1f%% %10.1f %11.2f%s\n", who.c_str(), nf ? 100.0 * t.depth1 / nf : 0.0,
			nf ? 100.0 * t.depth2 / nf : 0.0, t.util_sum / p, t.woken_sum / p, t.depth0 ? "  (render thread)" : "");
	}
	return s;
}

} // namespace tavrik::replay
