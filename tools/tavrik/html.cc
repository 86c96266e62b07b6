// SPDX-License-Identifier: GPL-2.0
//
// The HTML report: one file with its data and its drawing code inline, so it
// opens anywhere without a network.
#include <cinttypes>
#include <cstdio>
#include <map>
#include <string>

#include "tools/tavrik/report.h"

namespace tavrik::replay {

namespace {

// The text stops inside an open script element of type application/json, so that what begin(),
// frame() and end() write next becomes the data the page parses. Nothing but JSON may come between
// this and kTail. The title's placeholder stands in the head and in the heading, and the body's
// status stays "loading" until the script in kTail has run.
constexpr const char *kHead = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>@TITLE@</title>
<style>
body { font: 13px/1.4 system-ui, sans-serif; margin: 16px 24px; color: #222; background: #fafafa; }
h1 { font-size: 18px; margin: 0 0 4px; }
h2 { font-size: 15px; margin: 20px 0 6px; }
.meta { color: #555; }
.scroll { overflow-x: auto; border: 1px solid #ddd; background: #fff; }
canvas { display: block; }
table { border-collapse: collapse; background: #fff; }
td, th { border: 1px solid #ddd; padding: 2px 8px; text-align: right; }
td:first-child, th:first-child { text-align: left; }
#tip { position: fixed; pointer-events: none; background: #222; color: #fff; padding: 3px 6px;
	border-radius: 3px; font-size: 12px; display: none; white-space: pre; }
.legend span { display: inline-block; width: 14px; height: 10px; vertical-align: middle; margin: 0 2px 0 8px; }
</style>
</head>
<body data-status="loading">
<h1>@TITLE@</h1>
<div class="meta" id="meta"></div>
<h2>Related threads by frame</h2>
<div class="legend">util 0 <span style="background:hsl(30,90%,92%)"></span> &hellip;
<span style="background:hsl(10,90%,35%)"></span> 1024;
<span style="background:#1f5fbf"></span> render thread (slot 0)
<span style="border:2px solid #000;width:10px;height:6px"></span> woke the render thread (depth 1)
<span style="border:1px dashed #777;width:12px;height:8px"></span> one step further (depth 2)</div>
<div class="scroll"><canvas id="heat"></canvas></div>
<h2>CPU load by frame (GET_FRAME_INFO)</h2>
<div class="scroll"><canvas id="cpu"></canvas></div>
<h2>Frame lengths (ms) and dequeue durations</h2>
<div class="scroll"><canvas id="len"></canvas></div>
<h2>Top wakers</h2>
<table id="wakers"><thead><tr><th>thread</th><th>depth 1 frames</th><th>depth 2 frames</th>
<th>mean util</th><th>mean woken_count</th></tr></thead><tbody></tbody></table>
<div id="tip"></div>
<script type="application/json" id="data">
)HTML";

// Closes the data element, then draws from it. Columns are frames, 3 to 14 pixels wide: 200 frames
// get 7 pixels each. `order` gives the heat map's rows as indices into `threads`, and `cells`
// finds a frame's row for a thread. Rows are read by position: slot, thread, util, woken_count.
// Slot 0 is the render thread, slots 1 to 4 are depth 1 and higher ones depth 2. Names are set as
// text, not as markup. The status becomes "ok" at the end unless the error listener has already
// changed it.
constexpr const char *kTail = R"HTML(
</script>
<script>
"use strict";
window.addEventListener("error", function (e) { document.body.dataset.status = "error: " + e.message; });
(function () {
	const D = JSON.parse(document.getElementById("data").textContent);
	const frames = D.frames, threads = D.threads;
	const NF = frames.length;
	const tip = document.getElementById("tip");
	const cw = Math.max(3, Math.min(14, Math.floor(1400 / Math.max(1, NF))));
	const label = 190, rh = 15, top = 18;

	document.getElementById("meta").textContent =
		"render thread " + D.render.comm + "/" + D.render.pid + " (process " + D.render.tgid + "), " +
		"INIT_RENDER_PID " + D.render.init_ret + ", " + D.render.threads + " threads loaded, " +
		D.cpus + " CPUs, " + NF + " frames" +
		(D.lost.events || D.lost.losses.length ? "; " + D.lost.events + " events lost (" +
			D.lost.losses.slice(0, 5).map(function (l) {
				return (l.cpu < 0 ? "several CPUs" : "CPU " + l.cpu) + " at " + (l.from_ns / 1e9).toFixed(3) + " s";
			}).join(", ") + (D.lost.losses.length > 5 ? ", ..." : "") + "); frames with lost data are marked red" : "");

	function heat(u) {
		if (u <= 0) return "#f4f4f4";
		const f = Math.min(1, u / 1024);
		return "hsl(" + (30 - 20 * f) + ",90%," + (92 - 57 * f) + "%)";
	}
	function setup(canvas, rows) {
		const w = label + NF * cw + 10, h = top + rows * rh + 4;
		const r = window.devicePixelRatio || 1;
		canvas.width = w * r; canvas.height = h * r;
		canvas.style.width = w + "px"; canvas.style.height = h + "px";
		const g = canvas.getContext("2d");
		g.scale(r, r);
		g.font = "12px system-ui, sans-serif";
		g.fillStyle = "#666";
		for (let i = 0; i < NF; i += Math.max(1, Math.round(60 / cw)))
			g.fillText(String(frames[i].n), label + i * cw, 12);
		return g;
	}
	function hover(canvas, rows, text) {
		canvas.addEventListener("mousemove", function (ev) {
			const b = canvas.getBoundingClientRect();
			const fi = Math.floor((ev.clientX - b.left - label) / cw), ri = Math.floor((ev.clientY - b.top - top) / rh);
			const t = fi >= 0 && fi < NF && ri >= 0 && ri < rows ? text(fi, ri) : "";
			tip.style.display = t ? "block" : "none";
			tip.textContent = t;
			tip.style.left = (ev.clientX + 12) + "px";
			tip.style.top = (ev.clientY + 12) + "px";
		});
		canvas.addEventListener("mouseleave", function () { tip.style.display = "none"; });
	}

	// Threads by frames.
	const cells = new Map(); // "frame,thread" -> row
	for (let f = 0; f < NF; f++)
		for (const row of frames[f].rt) cells.set(f + "," + row[1], row);
	const order = D.order;
	{
		const c = document.getElementById("heat"), g = setup(c, order.length);
		order.forEach(function (ti, y) {
			const th = threads[ti];
			g.fillStyle = "#222";
			g.fillText((th.comm + "/" + th.pid).slice(0, 28), 4, top + y * rh + 11);
			for (let f = 0; f < NF; f++) {
				const row = cells.get(f + "," + ti);
				if (!row) continue;
				const x = label + f * cw, yy = top + y * rh, slot = row[0];
				g.fillStyle = heat(row[2]);
				g.fillRect(x, yy, cw - 1, rh - 2);
				if (slot === 0) { g.fillStyle = "#1f5fbf"; g.fillRect(x, yy, cw - 1, 3); }
				else if (slot <= 4) { g.strokeStyle = "#000"; g.lineWidth = 1.5; g.strokeRect(x + 0.75, yy + 0.75, cw - 2.5, rh - 3.5); }
				else { g.setLineDash([2, 2]); g.strokeStyle = "#777"; g.lineWidth = 1; g.strokeRect(x + 0.5, yy + 0.5, cw - 2, rh - 3); g.setLineDash([]); }
			}
		});
		hover(c, order.length, function (f, y) {
			const ti = order[y], row = cells.get(f + "," + ti), th = threads[ti];
			if (!row) return "frame " + frames[f].n + "\n" + th.comm + "/" + th.pid + ": not related";
			const depth = row[0] === 0 ? "render thread" : row[0] <= 4 ? "depth 1" : "depth 2";
			return "frame " + frames[f].n + "\n" + th.comm + "/" + th.pid + "\nslot " + row[0] + " (" + depth + ")\nutil " +
				row[2] + "\nwoken_count " + row[3];
		});
	}
	// CPUs by frames.
	{
		const n = frames.length ? frames[0].cpu.length : 8;
		const c = document.getElementById("cpu"), g = setup(c, n);
		for (let cpu = 0; cpu < n; cpu++) {
			g.fillStyle = "#222";
			g.fillText("CPU " + cpu, 4, top + cpu * rh + 11);
			for (let f = 0; f < NF; f++) {
				g.fillStyle = heat(frames[f].cpu[cpu]);
				g.fillRect(label + f * cw, top + cpu * rh, cw - 1, rh - 2);
			}
		}
		hover(c, n, function (f, cpu) { return "frame " + frames[f].n + "\nCPU " + cpu + " util " + frames[f].cpu[cpu]; });
	}
	// Frame lengths.
	{
		const c = document.getElementById("len"), rows = 8, g = setup(c, rows);
		const hpx = rows * rh;
		// The scale follows the 95th percentile, so that one long frame
		// (the first, say) does not flatten the others; longer bars are cut.
		const ms = frames.map(function (f) { return f.w / 1e6; }).sort(function (a, b) { return a - b; });
		let max = Math.max(1, ms.length ? 1.5 * ms[Math.floor(0.95 * (ms.length - 1))] : 1);
		g.fillStyle = "#222";
		g.fillText(max.toFixed(1) + " ms", 4, top + 11);
		g.fillText("0 ms", 4, top + hpx - 2);
		for (let f = 0; f < NF; f++) {
			const len = frames[f].w / 1e6, bh = Math.max(1, Math.min(hpx, hpx * len / max));
			g.fillStyle = frames[f].lost ? "#c0392b" : "#4a7fc1";
			g.fillRect(label + f * cw, top + hpx - bh, cw - 1, bh);
			const dq = frames[f].dqb / 1e6;
			if (dq > 0) {
				g.fillStyle = "#d2452b";
				g.fillRect(label + f * cw, top + hpx - Math.max(1, Math.min(hpx, hpx * dq / max)), cw - 1, 2);
			}
		}
		hover(c, rows, function (f) {
			return "frame " + frames[f].n + "\nlength " + (frames[f].w / 1e6).toFixed(3) + " ms\ndqb_dur " + frames[f].dqb +
				(frames[f].lost ? "\ndata lost in this window" : "");
		});
	}
	// Top wakers.
	{
		const body = document.querySelector("#wakers tbody");
		for (const s of D.wakers) {
			const tr = document.createElement("tr");
			const th = threads[s.t];
			for (const v of [th.comm + "/" + th.pid, s.d1 + " (" + (NF ? (100 * s.d1 / NF).toFixed(1) : "0") + "%)",
				s.d2 + " (" + (NF ? (100 * s.d2 / NF).toFixed(1) : "0") + "%)", s.u.toFixed(1), s.w.toFixed(2)]) {
				const td = document.createElement("td");
				td.textContent = v;
				tr.appendChild(td);
			}
			body.appendChild(tr);
		}
	}
	if (document.body.dataset.status === "loading") document.body.dataset.status = "ok";
})();
</script>
</body>
</html>
)HTML";

std::string html_escape(std::string_view in)
{
	std::string s;
	for (char c : in) {
		// Each character is replaced once, in a single pass, so the ampersand of a new entity is
		// not escaped again: "a<b" becomes "a&lt;b". Single quotes pass unchanged, so the result
		// suits element text and double-quoted attributes.
		switch (c) {
		case '<': s += "&lt;"; break;
		case '>': s += "&gt;"; break;
		case '&': s += "&amp;"; break;
		case '"': s += "&quot;"; break;
		default: s += c;
		}
	}
	return s;
}

std::string replace_all(std::string s, std::string_view from, const std::string &to)
{
	// The search goes on behind the inserted text, so a title that itself contains the placeholder
	// is not replaced again, which would never end. `from` must not be empty, as an empty string
	// is found at every position.
	for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size())
		s.replace(p, from.size(), to);
	return s;
}

} // namespace

// json_ writes into buf_, which is also filled directly with the page's fixed text, so the two
// kinds of output keep the order in which they are made.
HtmlReport::HtmlReport(Output &out, std::string title) : out_(out), title_(std::move(title)), json_(buf_) {}

// The run's Info is not used yet: what the page says of the run is written in end(), after the
// frames. begin(), the frames and end() must come in this order, because together they write one
// JSON object.
void HtmlReport::begin(const Info &)
{
	// Escaping comes last, so that it covers whatever for_terminal() returns and no entity is cut
	// by the limit of 1000.
	buf_ = replace_all(kHead, "@TITLE@", html_escape(text::for_terminal(title_, 1000)));
	// The object and its "frames" array stay open: frame() adds elements to the array, and end()
	// closes both.
	json_.object().key("frames").array();
	// The buffer is handed over here and again after each frame, so the page is written along with
	// the replay.
	out_.drain(buf_);
}

void HtmlReport::frame(const Info &info, const Frame &f)
{
	// The digest needs all the frames before it can rank the threads, and end() takes the ranking
	// from it.
	digest_.frame(info, f);
	text::Json &j = json_;
	// The short keys are the ones the page's script reads. `w` and `dqb` are divided by 1e6 there
	// to give milliseconds, so they must stay in nanoseconds.
	j.object().member("n", f.n).member("w", f.window_ns).member("dqb", f.dqb_dur).member("lost", f.lost);
	// The place in the array is the CPU's number. The script takes its number of rows from the
	// first frame, so later frames should have as many values.
	j.key("cpu").array();
	for (int c = 0; c < static_cast<int>(f.cpu_util.size()); c++)
		j.num(f.cpu_util[c]);
	j.end().key("rt").array();
	// An array without keys keeps the many rows short, but the script reads them by position, so a
	// change of this order needs the same change in kTail. The second number is the thread's index
	// in the "threads" table, which saves repeating pid and name in every row.
	for (const Row &row : f.rt)
		j.array().num(row.slot).num(threads_.of(row.pid, row.name)).num(row.util).num(row.woken_count).end();
	// Closes the "rt" array, then the frame's object; the "frames" array stays open for the next
	// one.
	j.end().end();
	out_.drain(buf_);
}

void HtmlReport::end(const Info &info)
{
	text::Json &j = json_;
	j.end(); // frames
	// These values fill the line under the page's heading, as do the CPU count and the losses
	// below.
	j.key("render").object().member("pid", info.render_tid).member("tgid", info.tgid).member("comm", info.render_name.view());
	j.member("init_ret", info.init_ret).member("threads", info.threads).end();
	j.member("cpus", info.cpus);
	j.key("lost").object().member("events", info.lost_events).key("losses").array();
	// All the losses are written, though the script names just the first five. A negative `cpu` is
	// shown as "several CPUs".
	for (const trace::Loss &l : info.losses)
		j.object().member("cpu", l.cpu).member("from_ns", l.from_ns).member("to_ns", l.to_ns).member("events", l.events).end();
	// Two levels end here, the "losses" array and the "lost" object, so that "order" becomes a key
	// of the root.
	j.end().end();
	// Ranked once and used twice, so the heat map's rows and the table of wakers list the threads
	// in the same order.
	std::vector<ThreadSummary> sum = digest_.related.ranked();
	j.key("order").array();
	for (const ThreadSummary &s : sum)
		j.num(threads_.of(s.pid, s.name));
	j.end().key("wakers").array();
	for (const ThreadSummary &s : sum) {
		// A thread that was at neither depth in any frame keeps its row in the heat map but has no
		// place among the wakers.
		if (s.depth1 + s.depth2 == 0)
			continue;
		j.object().member("t", threads_.of(s.pid, s.name)).member("d1", s.depth1).member("d2", s.depth2);
		// Both means are over the frames the thread was present in: a util_sum of 900 in 3 frames
		// gives 300.00. With no such frame the mean is 0, not a division by zero.
		j.key("u").fixed(s.present ? double(s.util_sum) / s.present : 0.0, 2);
		j.key("w").fixed(s.present ? double(s.woken_sum) / s.present : 0.0, 3);
		j.end();
	}
	// The table comes after the last call of threads_.of(), since a thread may first turn up in
	// the last frame. The script looks threads up by the indices of() returned, so all() has to
	// list them in that order.
	j.end().key("threads").array();
	for (const auto &[pid, name] : threads_.all())
		j.object().member("pid", pid).member("comm", name.view()).end();
	// Closes the "threads" array and the root object that begin() opened; the JSON is complete
	// here.
	j.end().end();
	// Appended past json_, as this is page text, and its first tag ends the data element. It may
	// follow only once the root object is closed, or the script's JSON.parse would fail.
	buf_ += kTail;
	// The one drain that passes true, as nothing is written after it.
	out_.drain(buf_, true);
}

} // namespace tavrik::replay
