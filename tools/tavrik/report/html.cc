// SPDX-License-Identifier: GPL-2.0
//
// The HTML report: one file with its data and its drawing code inline, so it
// opens anywhere without a network.
//
// The data is a JSON value inside a <script type="application/json">
// element, written as the frames come (the writer escapes '<', so no text
// from the trace can end the element); the page's script reads it and
// draws on canvases, so that a replay of 10,000 frames is as quick to look
// at as one of 100.  Every text that comes from the trace reaches the page
// through textContent or a canvas, never as markup.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "tools/tavrik/io/err_name.h"
#include "tools/tavrik/io/escape.h"
#include "tools/tavrik/replay/stats.h"
#include "tools/tavrik/report/report.h"

namespace tavrik::report {

namespace {

constexpr const char *kHead = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<link rel="icon" href="data:,">
<title>@TITLE@</title>
<style>
:root { --fg: #1d2330; --muted: #5c6577; --line: #d9dde5; --bg: #f7f8fa; }
body { font: 13px/1.45 system-ui, sans-serif; margin: 0; color: var(--fg); background: var(--bg); }
header, section { margin: 0 24px; }
h1 { font-size: 18px; margin: 16px 0 6px; font-weight: 600; }
h2 { font-size: 15px; margin: 22px 0 8px; font-weight: 600; }
.facts { display: grid; grid-template-columns: max-content 1fr; gap: 2px 14px; }
.facts dt { color: var(--muted); }
.facts dd { margin: 0; }
.legend { color: var(--muted); margin: 6px 0 0; }
.panel { background: #fff; border: 1px solid var(--line); border-radius: 4px; padding: 8px; }
.toolbar { display: flex; gap: 8px; align-items: center; flex-wrap: wrap; margin-bottom: 6px; }
.toolbar button { font: inherit; padding: 1px 9px; border: 1px solid var(--line); background: #fff; border-radius: 3px; cursor: pointer; }
.toolbar .hint { color: var(--muted); }
#range { font-variant-numeric: tabular-nums; }
canvas { display: block; }
#main { cursor: grab; }
#scale { margin-top: 6px; }
.frame-view { display: flex; gap: 16px; flex-wrap: wrap; align-items: flex-start; }
#frame-title { font-weight: 600; margin-bottom: 6px; }
table { border-collapse: collapse; background: #fff; }
td, th { border: 1px solid var(--line); padding: 2px 8px; text-align: right; font-variant-numeric: tabular-nums; }
td:first-child, th:first-child, td.name, th.name { text-align: left; }
th { background: #f0f2f5; font-weight: 600; }
.slow-list button { font: inherit; margin: 0 4px 4px 0; padding: 0 6px; border: 1px solid var(--line); background: #fff; border-radius: 3px; cursor: pointer; }
#tip { position: fixed; pointer-events: none; background: #1d2330; color: #fff; padding: 4px 7px; border-radius: 3px;
	font-size: 12px; display: none; white-space: pre; z-index: 10; }
.note { color: var(--muted); }
</style>
</head>
<body data-status="loading">
<header>
<h1 id="title">@TITLE@</h1>
<dl class="facts" id="facts"></dl>
<p class="legend" id="legend"></p>
</header>
<section>
<h2>The replay over time</h2>
<div class="panel">
<div class="toolbar">
<button id="zoom-in" title="zoom in (+)">+</button><button id="zoom-out" title="zoom out (-)">&minus;</button>
<button id="zoom-reset" title="the whole replay (0)">whole replay</button>
<span id="range"></span>
<span class="hint">wheel: zoom &middot; drag: pan &middot; drag on the overview: choose a range &middot;
click: a frame &middot; &larr;/&rarr;: previous/next frame &middot; shift+&larr;/&rarr;: slow frames</span>
</div>
<canvas id="overview" aria-label="overview of the whole replay"></canvas>
<canvas id="main" tabindex="0" aria-label="frame lengths, related threads and CPU loads over time"></canvas>
<canvas id="scale" aria-label="colour scale"></canvas>
<p class="note" id="rows-note"></p>
</div>
</section>
<section>
<h2>Selected frame</h2>
<div class="panel">
<div id="frame-title"></div>
<div class="frame-view">
<div><canvas id="tree" aria-label="the frame's wake tree"></canvas></div>
<div><canvas id="fcpu" aria-label="the frame's CPU loads"></canvas>
<h2>GET_RENDER_HT</h2>
<table id="fheavy"><thead><tr><th class="name">thread</th><th>util</th><th>woken_count</th></tr></thead><tbody></tbody></table></div>
</div>
<div class="slow-list" id="slow-list"></div>
</div>
</section>
<section>
<h2>Related threads (GET_RENDER_RT), ranked</h2>
<table id="related"><thead><tr><th>rank</th><th class="name">thread</th><th>depth 1 frames</th><th>depth 2 frames</th>
<th>mean util</th><th>mean woken_count</th></tr></thead><tbody></tbody></table>
<h2>Heavy threads (GET_RENDER_HT), ranked</h2>
<table id="heavy"><thead><tr><th>rank</th><th class="name">thread</th><th>frames listed</th><th>mean util</th><th>max util</th></tr></thead>
<tbody></tbody></table>
<p></p>
</section>
<div id="tip"></div>
<script type="application/json" id="data">
)HTML";

constexpr const char *kTail = R"HTML(
</script>
<script>
"use strict";
window.addEventListener("error", function (e) { document.body.dataset.status = "error: " + e.message; });
(function () {
const D = JSON.parse(document.getElementById("data").textContent);
const F = D.frames, T = D.threads, S = D.stats, I = D.info;
const NF = F.length;
const dpr = window.devicePixelRatio || 1;
const $ = function (id) { return document.getElementById(id); };
const tip = $("tip");

// ---- formatting --------------------------------------------------------------
function name(ti) { const t = T[ti]; return (t.comm === "" ? "<...>" : t.comm) + "/" + t.pid; }
function ms(ns) { return (ns / 1e6).toFixed(3) + " ms"; }
function sec(ns, digits) { return (ns / 1e9).toFixed(digits) + " s"; }
function span(ns) { return ns >= 1e9 ? (ns / 1e9).toFixed(3) + " s" : ns >= 1e6 ? (ns / 1e6).toFixed(ns >= 1e8 ? 0 : 1) + " ms" : (ns / 1e3).toFixed(0) + " \u00b5s"; }
function depthOf(slot) { return slot === 0 ? 0 : slot <= 4 ? 1 : 2; }
function parentOf(slot) { return slot <= 0 ? -1 : Math.floor((slot - 1) / 4); }
function pct(a, b) { return b ? (100 * a / b).toFixed(0) + "%" : "0%"; }
function count(n, what) { return n + " " + what + (n === 1 ? "" : "s"); }

// ---- the util colour scale: 0..1024, light yellow to dark red -----------
const STOPS = [[0, [255, 247, 188]], [128, [254, 217, 118]], [256, [254, 178, 76]], [512, [253, 141, 60]],
	[768, [227, 26, 28]], [1024, [128, 0, 38]]];
function heat(u) {
	u = Math.max(0, Math.min(1024, u));
	for (let i = 1; i < STOPS.length; i++) {
		if (u <= STOPS[i][0]) {
			const a = STOPS[i - 1], b = STOPS[i], f = (u - a[0]) / (b[0] - a[0]);
			const c = [0, 1, 2].map(function (k) { return Math.round(a[1][k] + f * (b[1][k] - a[1][k])); });
			return "rgb(" + c.join(",") + ")";
		}
	}
	return "rgb(128,0,38)";
}
const DEPTH_MARK = ["#2f6fd0", "#1d2330", "#9aa3b5"]; // render thread, depth 1, depth 2
const EMPTY = "#eef0f4";

// ---- the summary ------------------------------------------------------------
function fact(k, v) {
	const dt = document.createElement("dt"), dd = document.createElement("dd");
	dt.textContent = k; dd.textContent = v;
	$("facts").appendChild(dt); $("facts").appendChild(dd);
}
(function () {
	fact("trace", I.input + ": " + span(I.span_ns) + ", " + I.events + " events on " + I.cpus + " CPUs, " +
		(I.period_ns ? "a frame every " + ms(I.period_ns) : I.markers + " frame markers of the render thread"));
	fact("lost data", I.lost_events || I.losses.length ? count(I.lost_events, "event") + " lost in " +
		count(I.losses.length, "place") + "; " + count(D.lost_frames, "frame") + (D.lost_frames === 1 ? " holds" : " hold") +
		" a loss (red on the time axis and in the frame lengths)" : "none: the trace reports no lost events");
	if (!I.complete) fact("input", "incomplete: " + I.problem);
	for (const n of D.notes) fact(n.severity, n.text);
	fact("render thread", I.render.comm + "/" + I.render.pid + ", process " + I.render.tgid +
		(I.render.process ? " (" + I.render.process + ")" : ""));
	fact("start", I.tracked ? "INIT_RENDER_PID ok at marker " + I.init_attempts + ", t=" + sec(I.init_t, 6) + ": " +
		I.threads + " threads tracked" : I.init_attempts ? "INIT_RENDER_PID " + I.init_ret + " at all " +
		I.init_attempts + " markers: tracking never started" : "never: the render thread has no frame marker");
	fact("frames", NF + (I.stopped ? " (stopped as asked: --max-frames)" : ""));
	fact("frame time", S.frames ? "p50 " + ms(S.p50) + ", p95 " + ms(S.p95) + ", p99 " + ms(S.p99) + ", max " +
		ms(S.max) + " over " + S.frames + " frames; " + S.slow + " above 1.5\u00d7 the median (" + ms(S.slow_over) +
		")" + (S.has_first ? "; frame 1 (" + ms(S.first) + ") is left out: its window runs from the first marker, " +
		"where tracking started" : "") : "no figures: no frame after the first");
	fact("dequeue", I.dequeue_marks ? I.dequeue_marks + " dequeueBuffer slices of the render thread: each frame's " +
		"last dequeue is drawn in its bar" : "none: the trace has no dequeueBuffer slices of the render thread");
	$("legend").textContent = "util: share of the frame window a thread (or CPU) ran, in 1/1024 (1024 = all of it); " +
		"woken_count: wake-ups of it by tracked threads in the frame; depth 1: woke the render thread; depth 2: woke " +
		"a depth-1 thread.  Times are from the replay's first event.";
})();

// ---- per-row arrays for the heat map ----------------------------------------
const start = new Float64Array(NF), end = new Float64Array(NF);
for (let i = 0; i < NF; i++) { end[i] = F[i].t; start[i] = F[i].t - F[i].w; }
const MAX_ROWS = 30;
const rows = D.related.slice(0, MAX_ROWS).map(function (r) { return r.t; });
const rowOf = new Map(rows.map(function (t, i) { return [t, i]; }));
const cellU = rows.map(function () { return new Int16Array(NF).fill(-1); });
const cellD = rows.map(function () { return new Int8Array(NF); });
for (let i = 0; i < NF; i++) {
	for (const r of F[i].rt) {
		const y = rowOf.get(r[1]);
		if (y === undefined) continue;
		cellU[y][i] = r[2]; cellD[y][i] = depthOf(r[0]);
	}
}
if (D.related.length > MAX_ROWS)
	$("rows-note").textContent = "The heat map shows the " + MAX_ROWS + " highest-ranked of " + D.related.length +
		" related threads; the table below ranks them all.";
const NCPU = I.shown_cpus;
if (I.cpus > NCPU)
	$("rows-note").textContent += (($("rows-note").textContent ? " " : "") + "GET_FRAME_INFO holds CPUs 0-" +
		(NCPU - 1) + " only; the machine has " + I.cpus + ".");
const slowSet = new Set();
for (let i = 0; i < NF; i++) if (F[i].n >= 2 && S.frames && F[i].w > S.slow_over) slowSet.add(i);

// ---- the view: a time range over the whole replay ---------------------------
const full0 = 0, full1 = Math.max(I.span_ns, NF ? end[NF - 1] : 1, 1);
let v0 = full0, v1 = full1;
let selected = -1;
const LABEL = 190, AXIS = 26, LEN_H = 110, ROW_H = 16, GAP = 14;
const main = $("main"), over = $("overview"), scaleC = $("scale");
let W = 800;
const lanes = {};
function layout() {
	W = Math.max(480, main.parentElement.clientWidth - 16);
	let y = AXIS;
	lanes.len = [y, LEN_H]; y += LEN_H + GAP;
	lanes.heat = [y, rows.length * ROW_H]; y += rows.length * ROW_H + GAP;
	lanes.cpu = [y, NCPU * ROW_H]; y += NCPU * ROW_H + 4;
	lanes.h = y;
	size(main, W, lanes.h); size(over, W, 46); size(scaleC, W, 34);
	// Where each lane is, for whoever looks at the page from outside
	// (its tests): "top,height" in CSS pixels, and the label column.
	main.dataset.label = String(LABEL);
	for (const k of ["len", "heat", "cpu"]) main.dataset[k] = lanes[k].join(",");
}
function size(c, w, h) {
	c.width = Math.round(w * dpr); c.height = Math.round(h * dpr);
	c.style.width = w + "px"; c.style.height = h + "px";
}
function ctx(c) {
	const g = c.getContext("2d");
	g.setTransform(dpr, 0, 0, dpr, 0, 0);
	g.font = "12px system-ui, sans-serif";
	g.textBaseline = "middle";
	return g;
}
const plotW = function () { return W - LABEL - 8; };
function X(t) { return LABEL + (t - v0) / (v1 - v0) * plotW(); }
function tAt(x) { return v0 + (x - LABEL) / plotW() * (v1 - v0); }
function firstVisible() { // the first frame that ends after v0
	let lo = 0, hi = NF;
	while (lo < hi) { const m = (lo + hi) >> 1; if (end[m] <= v0) lo = m + 1; else hi = m; }
	return lo;
}
// Frames at pixel columns: for each visible frame, the columns it covers
// (at least one), so that no frame vanishes however far out the view is.
function columns(each) {
	const pw = plotW();
	for (let i = firstVisible(); i < NF && start[i] < v1; i++) {
		let a = (start[i] - v0) / (v1 - v0) * pw, b = (end[i] - v0) / (v1 - v0) * pw;
		const wide = b - a >= 6;
		a = Math.max(0, Math.floor(a)); b = Math.min(pw, Math.max(a + 1, Math.ceil(b) - (wide ? 1 : 0)));
		each(i, a, b);
	}
}
// Draws runs of equal values of one row as rectangles.
function runs(g, vals, colour, y, h) {
	const pw = vals.length;
	for (let x = 0; x < pw;) {
		const v = vals[x];
		let e = x + 1;
		while (e < pw && vals[e] === v) e++;
		if (v >= 0) { g.fillStyle = colour(v); g.fillRect(LABEL + x, y, e - x, h); }
		x = e;
	}
}

// ---- the time axis ------------------------------------------------------------
function step(range, px) {
	const want = range / Math.max(1, px / 90);
	const p = Math.pow(10, Math.floor(Math.log10(want)));
	for (const m of [1, 2, 5, 10]) if (m * p >= want) return m * p;
	return 10 * p;
}
function tickLabel(t, st) {
	const digits = Math.max(0, Math.min(9, Math.ceil(-Math.log10(st / 1e9) - 1e-9)));
	return sec(t, digits);
}
function axis(g, a, b, x0, w, y, h, labels) {
	const st = step(b - a, w);
	g.strokeStyle = "#c9ced8"; g.fillStyle = "#5c6577"; g.lineWidth = 1;
	g.beginPath(); g.moveTo(x0, y + h - 0.5); g.lineTo(x0 + w, y + h - 0.5); g.stroke();
	for (let t = Math.ceil(a / st) * st; t <= b; t += st) {
		const x = Math.round(x0 + (t - a) / (b - a) * w) + 0.5;
		g.beginPath(); g.moveTo(x, y + h - 6); g.lineTo(x, y + h); g.stroke();
		const text = tickLabel(t, st);
		if (labels && x + 3 + g.measureText(text).width <= x0 + w) g.fillText(text, x + 3, y + h - 12);
	}
}
function lossMarks(g, a, b, x0, w, y, h) {
	g.fillStyle = "#d62728";
	for (const l of I.losses) {
		const xa = x0 + (l.from - a) / (b - a) * w, xb = x0 + (l.to - a) / (b - a) * w;
		if (xb < x0 || xa > x0 + w) continue;
		const l0 = Math.max(x0, xa), l1 = Math.min(x0 + w, Math.max(xb, xa + 3));
		g.fillRect(l0, y, l1 - l0, h);
	}
}

// ---- the main view ---------------------------------------------------------------
function draw() {
	const g = ctx(main), pw = plotW();
	g.clearRect(0, 0, W, lanes.h);
	g.fillStyle = "#1d2330";
	g.fillText("time", 4, AXIS / 2);
	axis(g, v0, v1, LABEL, pw, 0, AXIS, true);
	lossMarks(g, v0, v1, LABEL, pw, AXIS - 5, 5);
	drawLengths(g, pw);
	drawHeat(g, pw);
	drawCpus(g, pw);
	main.dataset.selectedX = "";
	if (selected >= 0 && end[selected] > v0 && start[selected] < v1) {
		const a = Math.max(LABEL, X(start[selected])), b = Math.min(LABEL + pw, Math.max(X(end[selected]), a + 2));
		g.strokeStyle = "#2f6fd0"; g.lineWidth = 2;
		g.strokeRect(a - 1, AXIS, b - a + 2, lanes.h - AXIS - 2);
		main.dataset.selectedX = a + "," + b;
	}
	$("range").textContent = "view " + sec(v0, 3) + " to " + sec(v1, 3) + " (" + span(v1 - v0) + ")";
	main.dataset.view = v0 + "," + v1;
	drawOverview();
}
function lenScale() {
	const top = S.frames ? Math.max(S.p99 * 1.25, S.p50 * 2) : Math.max(1, ...F.map(function (f) { return f.w; }));
	return Math.max(top, 1);
}
function drawLengths(g, pw) {
	const [y, h] = lanes.len, top = lenScale();
	g.fillStyle = "#1d2330";
	g.fillText("frame length", 4, y + 10);
	g.fillStyle = "#5c6577";
	g.fillText("0 \u2013 " + ms(top), 4, y + 26);
	g.fillStyle = "#fbfbfd"; g.fillRect(LABEL, y, pw, h);
	const lenAt = new Float64Array(pw).fill(-1), idx = new Int32Array(pw).fill(-1), dq = new Float64Array(pw);
	columns(function (i, a, b) {
		for (let x = a; x < b; x++) {
			if (F[i].w > lenAt[x]) { lenAt[x] = F[i].w; idx[x] = i; }
			dq[x] = Math.max(dq[x], F[i].dqb);
		}
	});
	for (let x = 0; x < pw; x++) {
		const i = idx[x];
		if (i < 0) continue;
		const bh = Math.max(1, Math.min(h, h * F[i].w / top));
		g.fillStyle = F[i].lost ? "#d62728" : slowSet.has(i) ? "#ef8a17" : F[i].n === 1 ? "#b8bfcc" : "#4a7fc1";
		g.fillRect(LABEL + x, y + h - bh, 1, bh);
		if (F[i].w > top) { g.fillStyle = "#1d2330"; g.fillRect(LABEL + x, y, 1, 2); }
		if (I.dequeue_marks && dq[x] > 0) {
			const dh = Math.max(1, Math.min(h, h * dq[x] / top));
			g.fillStyle = "rgba(90,40,140,0.85)"; g.fillRect(LABEL + x, y + h - dh, 1, dh);
		}
	}
	g.setLineDash([4, 3]); g.lineWidth = 1;
	for (const [v, label, colour] of [[S.p50, "p50", "#1d7a46"], [S.p99, "p99", "#b03a2e"]]) {
		if (!S.frames) break;
		const yy = Math.round(y + h - h * v / top) + 0.5;
		g.strokeStyle = colour; g.beginPath(); g.moveTo(LABEL, yy); g.lineTo(LABEL + pw, yy); g.stroke();
		const text = label + " " + ms(v), tw = g.measureText(text).width;
		g.fillStyle = "rgba(255,255,255,0.85)"; g.fillRect(LABEL + pw - tw - 8, yy - 7, tw + 6, 14);
		g.fillStyle = colour; g.fillText(text, LABEL + pw - tw - 5, yy);
	}
	g.setLineDash([]);
}
function drawHeat(g, pw) {
	const [y] = lanes.heat;
	for (let r = 0; r < rows.length; r++) {
		const yy = y + r * ROW_H;
		g.fillStyle = "#1d2330";
		g.fillText(clip(g, name(rows[r]), LABEL - 10), 4, yy + ROW_H / 2);
		g.fillStyle = EMPTY; g.fillRect(LABEL, yy, pw, ROW_H - 4);
		const u = new Int16Array(pw).fill(-1), d = new Int8Array(pw).fill(9);
		columns(function (i, a, b) {
			const cu = cellU[r][i];
			if (cu < 0) return;
			for (let x = a; x < b; x++) { if (cu > u[x]) u[x] = cu; if (cellD[r][i] < d[x]) d[x] = cellD[r][i]; }
		});
		runs(g, u, heat, yy, ROW_H - 5);
		// The depth mark: a band under the colour, never over it.
		runs(g, Array.from(d, function (v) { return v === 9 ? -1 : v; }), function (v) { return DEPTH_MARK[v]; },
			yy + ROW_H - 4, 2);
	}
}
function drawCpus(g, pw) {
	const [y] = lanes.cpu;
	for (let c = 0; c < NCPU; c++) {
		const yy = y + c * ROW_H;
		g.fillStyle = "#1d2330";
		g.fillText("CPU " + c, 4, yy + ROW_H / 2);
		g.fillStyle = EMPTY; g.fillRect(LABEL, yy, pw, ROW_H - 3);
		const u = new Int16Array(pw).fill(-1);
		columns(function (i, a, b) { for (let x = a; x < b; x++) u[x] = Math.max(u[x], F[i].cpu[c]); });
		runs(g, u, heat, yy, ROW_H - 3);
	}
}
function clip(g, s, w) {
	if (g.measureText(s).width <= w) return s;
	while (s.length > 1 && g.measureText(s + "\u2026").width > w) s = s.slice(0, -1);
	return s + "\u2026";
}

// ---- the overview and its brush ---------------------------------------------------
function drawOverview() {
	const g = ctx(over), pw = plotW(), h = 46;
	g.clearRect(0, 0, W, h);
	g.fillStyle = "#1d2330"; g.fillText("whole replay", 4, 12);
	g.fillStyle = "#fbfbfd"; g.fillRect(LABEL, 0, pw, h - 16);
	const top = lenScale(), col = new Float64Array(pw).fill(-1), slow = new Uint8Array(pw);
	for (let i = 0; i < NF; i++) {
		const x = Math.min(pw - 1, Math.max(0, Math.floor((end[i] - full0) / (full1 - full0) * pw)));
		col[x] = Math.max(col[x], F[i].w); if (slowSet.has(i)) slow[x] = 1;
	}
	for (let x = 0; x < pw; x++) {
		if (col[x] < 0) continue;
		const bh = Math.max(1, Math.min(h - 16, (h - 16) * col[x] / top));
		g.fillStyle = slow[x] ? "#ef8a17" : "#8aa9d6"; g.fillRect(LABEL + x, h - 16 - bh, 1, bh);
	}
	axis(g, full0, full1, LABEL, pw, h - 16, 16, false);
	lossMarks(g, full0, full1, LABEL, pw, h - 20, 4);
	const a = LABEL + (v0 - full0) / (full1 - full0) * pw, b = LABEL + (v1 - full0) / (full1 - full0) * pw;
	g.fillStyle = "rgba(47,111,208,0.15)"; g.fillRect(a, 0, Math.max(2, b - a), h - 16);
	g.strokeStyle = "#2f6fd0"; g.lineWidth = 1; g.strokeRect(a + 0.5, 0.5, Math.max(2, b - a) - 1, h - 17);
}

// ---- the colour scale ------------------------------------------------------------------
function drawScale() {
	const g = ctx(scaleC), x0 = LABEL, w = Math.min(420, plotW() - 260);
	g.clearRect(0, 0, W, 34);
	g.fillStyle = "#1d2330"; g.fillText("util (1/1024)", 4, 10);
	for (let x = 0; x < w; x++) { g.fillStyle = heat(1024 * x / (w - 1)); g.fillRect(x0 + x, 2, 1, 14); }
	g.fillStyle = "#5c6577"; g.strokeStyle = "#5c6577";
	for (const v of [0, 128, 256, 512, 768, 1024]) {
		const x = x0 + Math.round(v / 1024 * (w - 1)) + 0.5;
		g.beginPath(); g.moveTo(x, 16); g.lineTo(x, 20); g.stroke();
		g.fillText(String(v), x - g.measureText(String(v)).width / 2, 27);
	}
	let x = x0 + w + 24;
	g.fillStyle = EMPTY; g.fillRect(x, 2, 14, 14); g.fillStyle = "#1d2330"; g.fillText("not related", x + 18, 9); x += 100;
	for (const [i, label] of [[0, "render thread"], [1, "depth 1"], [2, "depth 2"]]) {
		g.fillStyle = DEPTH_MARK[i]; g.fillRect(x, 12, 14, 3);
		g.fillStyle = "#1d2330"; g.fillText(label, x + 18, 9); x += g.measureText(label).width + 34;
	}
}

// ---- the selected frame: its wake tree, CPU loads and heavy threads ----------
const NODE_W = 178, NODE_H = 38, COL_GAP = 56;
function drawTree(i) {
	const c = $("tree"), f = F[i];
	const bySlot = new Map(f.rt.map(function (r) { return [r[0], r]; }));
	const kids = [1, 2, 3, 4].map(function (p) { return [4 * p + 1, 4 * p + 2, 4 * p + 3, 4 * p + 4].filter(function (s) { return bySlot.has(s); }); });
	const parents = [1, 2, 3, 4].filter(function (p) { return bySlot.has(p) || kids[p - 1].length; });
	let h = 0; const groups = parents.map(function (p) { const gh = Math.max(1, kids[p - 1].length) * (NODE_H + 8); h += gh; return gh; });
	h = Math.max(h, NODE_H + 8) + 16;
	const w = 3 * NODE_W + 2 * COL_GAP + 16;
	size(c, w, h);
	const g = ctx(c);
	const col = [8, 8 + NODE_W + COL_GAP, 8 + 2 * (NODE_W + COL_GAP)]; // depth 2, depth 1, render thread
	const pos = new Map();
	pos.set(0, [col[2], h / 2 - NODE_H / 2]);
	let y = 8;
	parents.forEach(function (p, k) {
		pos.set(p, [col[1], y + groups[k] / 2 - NODE_H / 2 - 4]);
		kids[p - 1].forEach(function (s, j) { pos.set(s, [col[0], y + j * (NODE_H + 8)]); });
		y += groups[k];
	});
	g.fillStyle = "#5c6577";
	g.fillText("depth 2", col[0], h - 6); g.fillText("depth 1: woke the render thread", col[1], h - 6);
	// Edges first, from waker to woken.
	g.strokeStyle = "#5c6577"; g.fillStyle = "#5c6577"; g.lineWidth = 1.3;
	for (const [s, p] of pos) {
		if (s === 0) continue;
		const q = pos.get(parentOf(s));
		if (!q) continue;
		const x1 = p[0] + NODE_W, y1 = p[1] + NODE_H / 2, x2 = q[0], y2 = q[1] + NODE_H / 2;
		g.beginPath(); g.moveTo(x1, y1); g.bezierCurveTo(x1 + COL_GAP / 2, y1, x2 - COL_GAP / 2, y2, x2 - 6, y2); g.stroke();
		g.beginPath(); g.moveTo(x2, y2); g.lineTo(x2 - 7, y2 - 4); g.lineTo(x2 - 7, y2 + 4); g.closePath(); g.fill();
	}
	for (const [s, p] of pos) {
		const r = bySlot.get(s);
		const u = r ? r[2] : -1;
		g.fillStyle = r ? heat(u) : EMPTY; g.fillRect(p[0], p[1], NODE_W, NODE_H);
		g.strokeStyle = s === 0 ? DEPTH_MARK[0] : "#8a93a6"; g.lineWidth = s === 0 ? 2 : 1;
		g.strokeRect(p[0] + 0.5, p[1] + 0.5, NODE_W - 1, NODE_H - 1);
		g.fillStyle = u > 600 ? "#fff" : "#1d2330";
		g.fillText(clip(g, r ? name(r[1]) : "(empty slot)", NODE_W - 12), p[0] + 6, p[1] + 11);
		if (r) g.fillText("util " + r[2] + " \u00b7 woken " + r[3] + " \u00b7 slot " + s, p[0] + 6, p[1] + 27);
	}
	return pos.size;
}
function drawFrameCpus(i) {
	const c = $("fcpu"), f = F[i], w = 300, rowh = 18, h = NCPU * rowh + 24;
	size(c, w, h);
	const g = ctx(c);
	g.fillStyle = "#1d2330"; g.fillText("CPU load (GET_FRAME_INFO)", 0, 8);
	for (let k = 0; k < NCPU; k++) {
		const y = 20 + k * rowh, u = f.cpu[k], bw = (w - 110) * u / 1024;
		g.fillStyle = "#1d2330"; g.fillText("CPU " + k, 0, y + 7);
		g.fillStyle = EMPTY; g.fillRect(50, y, w - 110, rowh - 5);
		g.fillStyle = heat(u); g.fillRect(50, y, bw, rowh - 5);
		g.fillStyle = "#1d2330"; g.fillText(String(u), w - 52, y + 7);
	}
}
function select(i, reveal) {
	if (!NF) return;
	selected = Math.max(0, Math.min(NF - 1, i));
	const f = F[selected];
	if (reveal && (end[selected] < v0 || start[selected] > v1)) {
		const half = (v1 - v0) / 2, mid = (start[selected] + end[selected]) / 2;
		setView(mid - half, mid + half);
	}
	$("frame-title").textContent = "frame " + f.n + ": t=" + sec(f.t, 6) + ", window " + ms(f.w) +
		(f.n >= 2 && S.p50 ? " (" + (f.w / S.p50).toFixed(2) + "\u00d7 the median)" : " (its window runs from the start)") +
		(I.dequeue_marks ? ", dequeue " + ms(f.dqb) : "") + (f.lost ? ", data lost in its window" : "") +
		(f.ret ? ", " + f.ret : "");
	document.body.dataset.selected = String(f.n);
	document.body.dataset.treeNodes = String(drawTree(selected));
	drawFrameCpus(selected);
	const body = document.querySelector("#fheavy tbody");
	body.textContent = "";
	for (const r of f.ht) row(body, [name(r[0]), r[1], r[2]]);
	if (!f.ht.length) row(body, ["(none)", "", ""]);
	draw();
}
// A table row of texts; the cell `nameCol` holds a thread's name.
function row(body, cells, nameCol) {
	const tr = document.createElement("tr");
	cells.forEach(function (v, k) {
		const td = document.createElement("td");
		td.textContent = String(v);
		if (k === (nameCol || 0)) td.className = "name";
		tr.appendChild(td);
	});
	body.appendChild(tr);
}

// ---- interaction ---------------------------------------------------------------
function setView(a, b) {
	const minSpan = Math.min(full1 - full0, 2e5);
	if (b - a < minSpan) { const m = (a + b) / 2; a = m - minSpan / 2; b = m + minSpan / 2; }
	if (b - a > full1 - full0) { a = full0; b = full1; }
	if (a < full0) { b += full0 - a; a = full0; }
	if (b > full1) { a -= b - full1; b = full1; }
	v0 = a; v1 = b;
	draw();
}
function zoom(factor, at) {
	const t = at === undefined ? (v0 + v1) / 2 : at;
	setView(t - (t - v0) * factor, t + (v1 - t) * factor);
}
function frameAt(t) {
	let lo = 0, hi = NF;
	while (lo < hi) { const m = (lo + hi) >> 1; if (end[m] < t) lo = m + 1; else hi = m; }
	return lo < NF && start[lo] <= t ? lo : -1;
}
main.addEventListener("wheel", function (e) {
	e.preventDefault();
	const b = main.getBoundingClientRect(), x = e.clientX - b.left;
	zoom(e.deltaY > 0 ? 1.25 : 0.8, x >= LABEL ? tAt(x) : undefined);
}, { passive: false });
over.addEventListener("wheel", function (e) { e.preventDefault(); zoom(e.deltaY > 0 ? 1.25 : 0.8); }, { passive: false });
let drag = null;
main.addEventListener("mousedown", function (e) { drag = { x: e.clientX, a: v0, b: v1, moved: false }; main.style.cursor = "grabbing"; });
window.addEventListener("mousemove", function (e) {
	if (drag && drag.over) {
		const b = over.getBoundingClientRect(), pw = plotW();
		const t = function (x) { return full0 + (x - b.left - LABEL) / pw * (full1 - full0); };
		const a = t(Math.min(drag.x, e.clientX)), z = t(Math.max(drag.x, e.clientX));
		if (Math.abs(e.clientX - drag.x) > 3) { drag.moved = true; setView(a, z); }
		return;
	}
	if (drag) {
		const dx = e.clientX - drag.x;
		if (Math.abs(dx) > 3) drag.moved = true;
		if (drag.moved) { const dt = dx / plotW() * (drag.b - drag.a); v0 = drag.a; v1 = drag.b; setView(drag.a - dt, drag.b - dt); }
		return;
	}
	hover(e);
});
window.addEventListener("mouseup", function (e) {
	if (drag && !drag.moved) {
		if (drag.over) {
			const b = over.getBoundingClientRect(), t = full0 + (e.clientX - b.left - LABEL) / plotW() * (full1 - full0);
			const half = (v1 - v0) / 2; setView(t - half, t + half);
		} else {
			const b = main.getBoundingClientRect(), x = e.clientX - b.left;
			if (x >= LABEL) { const i = frameAt(tAt(x)); if (i >= 0) select(i); }
		}
	}
	drag = null; main.style.cursor = "grab";
});
over.addEventListener("mousedown", function (e) { drag = { x: e.clientX, over: true, moved: false }; });
main.addEventListener("mouseleave", function () { tip.style.display = "none"; });
function hover(e) {
	const b = main.getBoundingClientRect(), x = e.clientX - b.left, y = e.clientY - b.top;
	let text = "";
	if (x >= LABEL && x <= W && y >= 0 && y <= lanes.h && e.target === main) {
		const i = frameAt(tAt(x));
		if (y < AXIS) {
			const t = tAt(x), near = I.losses.filter(function (l) { return Math.abs(X(l.from) - x) < 4 || (l.from <= t && t <= l.to); });
			text = sec(t, 6) + near.map(function (l) { return "\nlost: " + (l.events ? l.events + " events" : "events overwritten") + (l.cpu < 0 ? " (several CPUs)" : " on CPU " + l.cpu); }).join("");
		} else if (i >= 0) {
			const f = F[i];
			text = "frame " + f.n + "  t=" + sec(f.t, 6) + "\nwindow " + ms(f.w) + (slowSet.has(i) ? "  (slow)" : "") + (f.lost ? "\ndata lost in this window" : "");
			if (y >= lanes.heat[0] && y < lanes.heat[0] + lanes.heat[1]) {
				const r = Math.floor((y - lanes.heat[0]) / ROW_H), row = f.rt.find(function (q) { return q[1] === rows[r]; });
				text += "\n" + name(rows[r]) + (row ? "\nslot " + row[0] + ", depth " + depthOf(row[0]) + (row[0] ? " (under slot " + parentOf(row[0]) + ")" : "") + "\nutil " + row[2] + ", woken_count " + row[3] : ": not related in this frame");
			} else if (y >= lanes.cpu[0]) {
				const c = Math.floor((y - lanes.cpu[0]) / ROW_H);
				if (c < NCPU) text += "\nCPU " + c + " load " + f.cpu[c];
			} else if (I.dequeue_marks) {
				text += "\ndequeue " + ms(f.dqb);
			}
		}
	}
	tip.style.display = text ? "block" : "none";
	tip.textContent = text;
	tip.style.left = (e.clientX + 14) + "px"; tip.style.top = (e.clientY + 14) + "px";
}
function nextSlow(dir) {
	for (let i = selected + dir; i >= 0 && i < NF; i += dir) if (slowSet.has(i)) return i;
	return selected;
}
document.addEventListener("keydown", function (e) {
	if (e.key === "ArrowRight" || e.key === "ArrowLeft") {
		const dir = e.key === "ArrowRight" ? 1 : -1;
		select(e.shiftKey ? nextSlow(dir) : selected + dir, true);
		e.preventDefault();
	} else if (e.key === "+" || e.key === "=") { zoom(0.8); }
	else if (e.key === "-") { zoom(1.25); }
	else if (e.key === "0") { setView(full0, full1); }
});
$("zoom-in").addEventListener("click", function () { zoom(0.8); });
$("zoom-out").addEventListener("click", function () { zoom(1.25); });
$("zoom-reset").addEventListener("click", function () { setView(full0, full1); });
window.addEventListener("resize", function () { layout(); drawScale(); draw(); });

// ---- the tables --------------------------------------------------------------------
(function () {
	const rel = document.querySelector("#related tbody");
	let rank = 0;
	for (const r of D.related)
		row(rel, [r.d0 ? "-" : ++rank, name(r.t) + (r.d0 ? " (render thread)" : ""), r.d0 ? "-" : r.d1 + " (" + pct(r.d1, NF) + ")",
			r.d0 ? "-" : r.d2 + " (" + pct(r.d2, NF) + ")", r.u.toFixed(1), r.w.toFixed(2)], 1);
	const hv = document.querySelector("#heavy tbody");
	D.heavy.forEach(function (h, k) { row(hv, [k + 1, name(h.t), h.present + " (" + pct(h.present, NF) + ")", h.u.toFixed(1), h.max], 1); });
	const slow = F.map(function (f, i) { return i; }).filter(function (i) { return F[i].n >= 2; })
		.sort(function (a, b) { return F[b].w - F[a].w; }).slice(0, 10);
	const list = $("slow-list");
	if (slow.length) {
		const label = document.createElement("span"); label.textContent = "slowest frames: "; list.appendChild(label);
	}
	for (const i of slow) {
		const b = document.createElement("button");
		b.textContent = "frame " + F[i].n + " (" + ms(F[i].w) + ")";
		b.addEventListener("click", function () { select(i, true); });
		list.appendChild(b);
	}
})();

layout();
drawScale();
draw();
if (NF) select(slowSetFirst());
function slowSetFirst() {
	let best = 0;
	for (let i = 0; i < NF; i++) if (F[i].n >= 2 && (F[best].n < 2 || F[i].w > F[best].w)) best = i;
	return best;
}
if (!NF) $("frame-title").textContent = "no frame: tracking never started";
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
	for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size())
		s.replace(p, from.size(), to);
	return s;
}

void summary_rows(io::Json &j, ThreadIndex &threads, const std::vector<ThreadSummary> &v, uint64_t frames, bool related)
{
	for (const ThreadSummary &s : v) {
		j.object().member("t", threads.of(s.pid, s.name)).member("present", s.present);
		if (related) {
			j.member("d0", s.depth0).member("d1", s.depth1).member("d2", s.depth2);
			j.key("u").fixed(s.present ? double(s.util_sum) / s.present : 0.0, 2);
			j.key("w").fixed(s.present ? double(s.woken_sum) / s.present : 0.0, 3);
		} else {
			// Heavy threads: the mean over all frames, as they are ranked.
			j.key("u").fixed(frames ? double(s.util_sum) / double(frames) : 0.0, 2).member("max", s.util_max);
		}
		j.end();
	}
}

} // namespace

size_t ThreadIndex::of(pid_t pid, const trace::Comm &name)
{
	auto key = std::make_pair(pid, std::string(name.view()));
	auto it = index_.find(key);
	if (it != index_.end())
		return it->second;
	threads_.emplace_back(pid, name);
	return index_[key] = threads_.size() - 1;
}

HtmlReport::HtmlReport(io::Output &out) : out_(out), json_(buf_) {}

void HtmlReport::begin(const replay::Info &info)
{
	origin_ = info.first_ns;
	// The title is the page's own text: escaped for HTML, and made valid
	// UTF-8 first (a file name may hold any bytes).
	buf_ = replace_all(kHead, "@TITLE@", html_escape(io::for_terminal(title(info), 1000)));
	json_.object().key("frames").array();
	out_.drain(buf_);
}

void HtmlReport::frame(const replay::Info &info, const replay::Frame &f)
{
	digest_.frame(info, f);
	io::Json &j = json_;
	// Times from the replay's first event, in ns.
	j.object().member("n", f.n).member("t", f.ts_ns - std::min(f.ts_ns, origin_)).member("w", f.window_ns);
	j.member("dqb", f.dqb_dur).member("lost", f.lost);
	if (f.rt_ret || f.fi_ret || f.ht_ret)
		j.member("ret", "GET_RENDER_RT " + io::result_name(f.rt_ret) + ", GET_FRAME_INFO " + io::result_name(f.fi_ret) +
					", GET_RENDER_HT " + io::result_name(f.ht_ret));
	j.key("cpu").array();
	for (int c = 0; c < shown_cpus(info); c++)
		j.num(f.cpu_util[c]);
	j.end().key("rt").array();
	for (const replay::Row &row : f.rt)
		j.array().num(row.slot).num(threads_.of(row.pid, row.name)).num(row.util).num(row.woken_count).end();
	j.end().key("ht").array();
	for (const replay::Row &row : f.ht)
		j.array().num(threads_.of(row.pid, row.name)).num(row.util).num(row.woken_count).end();
	j.end().end();
	out_.drain(buf_);
}

void HtmlReport::end(const replay::Info &info)
{
	digest_.finish();
	const FrameTimes::Stats &t = digest_.time_stats();
	io::Json &j = json_;
	j.end(); // frames
	j.key("info").object().member("input", info.input).member("events", info.events).member("cpus", info.cpus);
	j.member("shown_cpus", shown_cpus(info)).member("span_ns", info.last_ns - info.first_ns).member("markers", info.markers);
	j.member("period_ns", info.frame_period_ns).member("complete", info.complete).member("problem", info.input_problem);
	j.member("stopped", info.stopped).member("dequeue_marks", info.dequeue_marks);
	j.key("render").object().member("pid", info.render_tid).member("tgid", info.tgid).member("comm", info.render_name.view());
	j.member("process", info.process_name).end();
	j.member("tracked", info.tracked).member("init_ret", io::result_name(info.init_ret)).member("init_attempts", info.init_attempts);
	j.member("init_t", info.tracked ? info.init_ts_ns - std::min(info.init_ts_ns, origin_) : 0).member("threads", info.threads);
	j.member("lost_events", info.lost_events).key("losses").array();
	for (const trace::Loss &l : info.losses) {
		j.object().member("cpu", l.cpu).member("from", l.from_ns - std::min(l.from_ns, origin_));
		j.member("to", l.to_ns - std::min(l.to_ns, origin_)).member("events", l.events).end();
	}
	j.end().end();
	j.key("stats").object().member("frames", t.frames).member("p50", t.p50).member("p95", t.p95).member("p99", t.p99);
	j.member("max", t.max).member("slow_over", t.slow_over).member("slow", t.slow);
	j.member("has_first", digest_.times.has_first()).member("first", digest_.times.first_window()).end();
	j.member("lost_frames", digest_.lost_frames);
	// What else the input's figures say (replay/stats.h), as the text
	// report says it.
	j.key("notes").array();
	for (const replay::Said &n : replay::said(replay::Figures::of(info), replay::kNotes))
		j.object().member("severity", replay::severity_name(n.stat->severity)).member("name", n.stat->name).member("text", n.text).end();
	j.end();
	j.key("related").array();
	summary_rows(j, threads_, digest_.related.ranked(), digest_.frames, true);
	j.end().key("heavy").array();
	summary_rows(j, threads_, digest_.heavy.ranked(), digest_.frames, false);
	j.end().key("threads").array();
	for (const auto &[pid, name] : threads_.all())
		j.object().member("pid", pid).member("comm", name.view()).end();
	j.end().end();
	buf_ += kTail;
	out_.drain(buf_, true);
}

} // namespace tavrik::report
