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
function pct(a, b) { return !b ? "0%" : a > 0 && 100 * a / b < 0.5 ? "<1%" : (100 * a / b).toFixed(0) + "%"; }
function count(n, what) { return n + " " + what + (n === 1 ? "" : "s"); }
function fps(ns) { return (ns ? 1e9 / ns : 0).toFixed(1) + " fps"; }
function ms1(ns) { return (ns / 1e6).toFixed(1) + " ms"; }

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
// The thread states, in the data's order: running, runnable, blocked,
// sleeping, unknown.
const STATES = ["running", "runnable", "blocked", "sleeping", "unknown"];
const STATE_COLOUR = ["#2e9d57", "#e8a33d", "#b0417a", "#b9c0cc", "#e6e8ee"];
const PATH = "#7b2cbf"; // the critical path, over the tree
function stateSplit(st, w) {
	return STATES.map(function (k, i) { return st[i] ? k + " " + ms1(st[i]) + " (" + pct(st[i], w) + ")" : ""; })
		.filter(Boolean).join(", ");
}

// ---- the summary ------------------------------------------------------------
function fact(k, v) {
	const dt = document.createElement("dt"), dd = document.createElement("dd");
	dt.textContent = k; dd.textContent = v;
	$("facts").appendChild(dt); $("facts").appendChild(dd);
}
(function () {
	fact("trace", I.input + ": " + span(I.span_ns) + ", " + I.events + " events on " + I.cpus + " CPUs, " +
		(I.period_ns ? "a frame every " + ms(I.period_ns) : I.markers + " frame markers of the render thread"));
	const lostNotes = I.lost_notes || [];
	fact("lost data", I.lost_events || I.losses.length || lostNotes.length || I.complete_from ? count(I.lost_events, "event") + " lost in " +
		count(I.losses.length, "place") + "; " + count(D.lost_frames, "frame") + (D.lost_frames === 1 ? " holds" : " hold") +
		" a loss (red on the time axis and in the frame lengths)" : "none: the trace reports no lost events");
	if (I.complete_from) fact("", "the trace is whole from t=" + sec(I.complete_from, 6) + " on: before it a CPU's " +
		"data starts late, and INIT and the frames whose window starts before it are marked");
	for (const n of lostNotes) fact("", n);
	if (!I.complete) fact("input", "incomplete: " + I.problem);
	for (const n of D.notes) fact(n.severity, n.text);
	fact("render thread", I.render.comm + "/" + I.render.pid + ", process " + I.render.tgid +
		(I.render.process ? " (" + I.render.process + ")" : ""));
	fact("start", I.tracked ? "INIT_RENDER_PID ok at marker " + I.init_attempts + ", t=" + sec(I.init_t, 6) + ": " +
		I.threads + " threads tracked" + (I.init_t < (I.complete_from || 0) ? " (lost data: before t=" +
		sec(I.complete_from, 6) + ", where the trace is whole)" : "") : I.init_attempts ? "INIT_RENDER_PID " + I.init_ret + " at all " +
		I.init_attempts + " markers: tracking never started" : "never: the render thread has no frame marker");
	fact("frames", NF + (I.stopped ? " (stopped as asked: --max-frames)" : ""));
	fact("frame time", S.frames ? "p50 " + ms(S.p50) + ", p95 " + ms(S.p95) + ", p99 " + ms(S.p99) + ", p99.9 " +
		ms(S.p999) + ", max " + ms(S.max) + " over " + count(S.frames, "frame") + " (nearest rank); 1% low " +
		fps(S.low1) + ", 0.1% low " + fps(S.low01) + " (the mean time of the slowest 1% and 0.1% of the frames, " +
		"as a rate)" + (S.has_first ? "; frame 1 (" + ms(S.first) + ") is left out: its window runs from the first " +
		"marker, where tracking started" : "") : "no figures: no frame after the first");
	if (S.frames) {
		fact("budget", ms(S.budget.ns) + " a frame (" + S.budget.hz.toFixed(2) + " Hz: " + S.budget.source + "); " +
			count(S.over_budget, "frame") + " over budget (longer than 1.5 budgets, " + ms(S.budget.over) +
			": a refresh missed), orange in the frame lengths");
		fact("stutters", count(S.stutters, "stutter") + " (" + S.stutter_rule + ")");
	}
	if (I.explain_incomplete)
		fact("explanation", count(I.explain_incomplete, "frame") + " explained in part: " +
			(I.explain_incomplete === 1 ? "its window holds" : "their windows hold") +
			" more scheduler changes than the replay keeps, and the earliest part is unknown");
	fact("dequeue", I.dequeue_marks ? count(I.dequeue_marks, "dequeueBuffer slice") + " of the render thread: each frame's " +
		"last dequeue is drawn in the dequeue lane, on a scale of its own" :
		"none: the trace has no dequeueBuffer slices of the render thread");
	fact("times", I.time_base + "; the JSON Lines keep the trace's clock");
	$("legend").textContent = "util: share of the frame window a thread (or CPU) ran, in 1/1024 (1024 = all of it); " +
		"woken_count: wake-ups of it by tracked threads in the frame; depth 1: woke the render thread; depth 2: woke " +
		"a depth-1 thread.  States: running on a CPU, runnable (waiting for one), blocked (D), sleeping; the " +
		"critical path runs back from the frame's end through each thread that woke the one on it.";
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
for (let i = 0; i < NF; i++) if (F[i].n >= 2 && S.frames && S.budget.ns && F[i].w > S.budget.over) slowSet.add(i);
const hasStates = F.some(function (f) { return f.st; });
// GET_RENDER_HT's woken_count: the replay asks it right after
// GET_RENDER_RT, which clears every thread's count as it ends, so it reads
// 0; the column is left out, and said why, unless some row says otherwise.
const heavyWoken = F.some(function (f) { return f.ht.some(function (r) { return r[2] > 0; }); });
if (!heavyWoken) {
	document.querySelector("#fheavy th.woken").remove();
	$("fheavy-note").textContent = "No woken_count: the replay asks GET_RENDER_HT right after GET_RENDER_RT, " +
		"which clears every thread's count, so it reads 0 (the tree has the frame's counts).";
}
if (D.depth1_full)
	$("related-note").textContent = "The four depth-1 slots were all taken in " + D.depth1_full + " of " + NF +
		" frames: more threads may have woken the render thread there than the slots hold, so the depth-1 frames " +
		"are capped by the slots, not measured.";

// ---- the view: a time range over the whole replay ---------------------------
const full0 = 0, full1 = Math.max(I.span_ns, NF ? end[NF - 1] : 1, 1);
let v0 = full0, v1 = full1;
let selected = -1;
const LABEL = 190, AXIS = 26, LEN_H = 130, DQ_H = 36, ST_H = 40, ROW_H = 16, GAP = 14;
const main = $("main"), over = $("overview"), scaleC = $("scale");
let W = 800;
const lanes = {};
function layout() {
	W = Math.max(480, main.parentElement.clientWidth - 16);
	let y = AXIS;
	lanes.len = [y, LEN_H]; y += LEN_H + GAP;
	lanes.dq = [y, I.dequeue_marks ? DQ_H : 0]; y += I.dequeue_marks ? DQ_H + GAP : 0;
	lanes.st = [y, hasStates ? ST_H : 0]; y += hasStates ? ST_H + GAP : 0;
	lanes.heat = [y, rows.length * ROW_H]; y += rows.length * ROW_H + GAP;
	lanes.cpu = [y, NCPU * ROW_H]; y += NCPU * ROW_H + 4;
	lanes.h = y;
	size(main, W, lanes.h); size(over, W, 46); size(scaleC, W, 52);
	// Where each lane is, for whoever looks at the page from outside
	// (its tests): "top,height" in CSS pixels, and the label column.
	main.dataset.label = String(LABEL);
	for (const k of ["len", "dq", "st", "heat", "cpu"]) main.dataset[k] = lanes[k].join(",");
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
	if (I.dequeue_marks) drawDequeue(g, pw);
	if (hasStates) drawStates(g, pw);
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
// A round number at or above v (1, 2 or 5 times a power of ten), and the
// step of ticks up to it.
function tickMs(ns) { const v = ns / 1e6; return (v >= 10 || v === Math.round(v) ? v.toFixed(0) : v.toFixed(v >= 1 ? 1 : 2)) + " ms"; }
function niceCeil(v) {
	const p = Math.pow(10, Math.floor(Math.log10(v)));
	for (const m of [1, 1.5, 2, 2.5, 3, 4, 5, 6, 8, 10]) if (m * p >= v * 0.999) return m * p;
	return 10 * p;
}
// The frame lengths' axis over the frames from i0 to i1: up to the longest
// of them, unless a few spikes stand far above the rest (beyond 1.5 times
// the 98th percentile): those are clipped, so that the rest stay readable.
// It always shows the budget's limit, so that a view of good frames reads
// as good.
function lenTop(i0, i1) {
	const w = [];
	for (let i = i0; i < i1; i++) if (F[i].n >= 2 || NF === 1) w.push(F[i].w);
	if (!w.length) return niceCeil(Math.max(1e6, S.budget.over || 0));
	w.sort(function (a, b) { return a - b; });
	const q = w[Math.max(0, Math.ceil(w.length * 0.98) - 1)], max = w[w.length - 1];
	return niceCeil(Math.max((S.budget.over || 0) * 1.15, Math.min(max, q * 1.5) * 1.08, 1e5));
}
function visible() {
	const i0 = firstVisible();
	let i1 = i0;
	while (i1 < NF && start[i1] < v1) i1++;
	return [i0, i1];
}
// Labels at their heights (y), moved apart so that none covers another,
// within [lo, hi].
function spread(items, lo, hi, gap) {
	items.sort(function (a, b) { return a.y - b.y; });
	for (let k = 0; k < items.length; k++) items[k].ly = Math.max(lo, k ? items[k - 1].ly + gap : lo, items[k].y);
	for (let k = items.length - 1; k >= 0; k--) items[k].ly = Math.min(items[k].ly, k < items.length - 1 ? items[k + 1].ly - gap : hi);
	return items;
}
function drawLengths(g, pw) {
	const [y, h] = lanes.len, [i0, i1] = visible(), top = lenTop(i0, i1);
	const Y = function (ns) { return y + h - h * ns / top; };
	g.fillStyle = "#1d2330";
	g.fillText("frame length", 4, y + 8);
	g.fillStyle = "#5c6577";
	g.fillText("0 \u2013 " + tickMs(top), 4, y + 24);
	g.fillStyle = "#fbfbfd"; g.fillRect(LABEL, y, pw, h);
	// The axis: a few round times.
	const st = step(top, h * 2.2), ticks = [];
	g.font = "11px system-ui, sans-serif";
	for (let v = st; v < top * 0.999; v += st) {
		const yy = Math.round(Y(v)) + 0.5;
		g.strokeStyle = "#e3e6ec"; g.lineWidth = 1; g.beginPath(); g.moveTo(LABEL, yy); g.lineTo(LABEL + pw, yy); g.stroke();
		ticks.push([yy, tickMs(v)]);
	}
	const lenAt = new Float64Array(pw).fill(-1), idx = new Int32Array(pw).fill(-1);
	columns(function (i, a, b) {
		for (let x = a; x < b; x++) if (F[i].w > lenAt[x]) { lenAt[x] = F[i].w; idx[x] = i; }
	});
	const clipped = [];
	for (let x = 0; x < pw; x++) {
		const i = idx[x];
		if (i < 0) continue;
		const bh = Math.max(1, Math.min(h, h * F[i].w / top));
		g.fillStyle = F[i].lost ? "#d62728" : slowSet.has(i) ? "#ef8a17" : F[i].n === 1 ? "#b8bfcc" : "#4a7fc1";
		g.fillRect(LABEL + x, y + h - bh, 1, bh);
		if (F[i].w > top) {
			// Clipped: a break near the top, a dark cap, and the value.
			g.fillStyle = "#fbfbfd"; g.fillRect(LABEL + x, y + 7, 1, 2);
			g.fillStyle = "#1d2330"; g.fillRect(LABEL + x, y, 1, 3);
			if (!clipped.length || clipped[clipped.length - 1].i !== i) clipped.push({ i: i, x: x });
		}
	}
	// The axis's values at its left, over the bars.
	for (const [yy, text] of ticks) {
		const tw = g.measureText(text).width;
		g.fillStyle = "rgba(251,251,253,0.85)"; g.fillRect(LABEL + 1, yy + 1, tw + 4, 11);
		g.fillStyle = "#6b7385"; g.fillText(text, LABEL + 3, yy + 7);
	}
	// The clipped frames' values, left to right, each where it does not
	// cover the one before.
	let free = 0;
	for (const c of clipped) {
		const text = "\u2191" + ms1(F[c.i].w), tw = g.measureText(text).width;
		const x = Math.min(LABEL + pw - tw - 3, LABEL + c.x + 3);
		if (x < free) continue;
		g.fillStyle = "rgba(255,255,255,0.85)"; g.fillRect(x - 2, y + 4, tw + 4, 13);
		g.fillStyle = "#1d2330"; g.fillText(text, x, y + 11);
		free = x + tw + 14;
	}
	main.dataset.lenTop = String(top);
	main.dataset.clipped = String(clipped.length);
	// The budget and the p50 and p99 lines, labelled in the label column.
	const refs = [];
	if (S.frames) {
		if (S.budget.ns) refs.push({ v: S.budget.ns, text: "budget " + ms1(S.budget.ns), colour: "#4b1d7a", dash: [2, 2] });
		refs.push({ v: S.p50, text: "p50 " + ms1(S.p50), colour: "#1d7a46", dash: [4, 3] });
		refs.push({ v: S.p99, text: "p99 " + ms1(S.p99), colour: "#b03a2e", dash: [4, 3] });
	}
	for (const r of refs) r.y = r.v > top ? y + 18 : Y(r.v);
	spread(refs, y + 40, y + h - 6, 13);
	const labels = [];
	for (const r of refs) {
		g.strokeStyle = r.colour; g.lineWidth = 1;
		if (r.v <= top) {
			const yy = Math.round(r.y) + 0.5;
			g.setLineDash(r.dash); g.beginPath(); g.moveTo(LABEL, yy); g.lineTo(LABEL + pw, yy); g.stroke(); g.setLineDash([]);
			g.beginPath(); g.moveTo(LABEL - 46, r.ly); g.lineTo(LABEL - 1, yy); g.stroke();
		}
		const text = r.v > top ? r.text + " \u2191" : r.text;
		g.fillStyle = r.colour; g.fillText(text, 4, r.ly);
		labels.push([Math.round(r.ly - 6), Math.round(r.ly + 6), Math.round(g.measureText(text).width + 4)].join(":"));
	}
	main.dataset.refLabels = labels.join(";");
	g.font = "12px system-ui, sans-serif";
}
// The dequeue durations on a scale of their own: they are a small part of
// a frame, and on the frame lengths' scale a pixel or two.
function drawDequeue(g, pw) {
	const [y, h] = lanes.dq, [i0, i1] = visible();
	let top = 0;
	for (let i = i0; i < i1; i++) top = Math.max(top, F[i].dqb);
	top = niceCeil(Math.max(top, 1e4));
	g.fillStyle = "#1d2330"; g.fillText("dequeue", 4, y + 8);
	g.fillStyle = "#5c6577"; g.fillText("0 \u2013 " + span(top), 4, y + 24);
	g.fillStyle = "#fbfbfd"; g.fillRect(LABEL, y, pw, h);
	const dq = new Float64Array(pw);
	columns(function (i, a, b) { for (let x = a; x < b; x++) dq[x] = Math.max(dq[x], F[i].dqb); });
	g.fillStyle = "rgba(90,40,140,0.85)";
	for (let x = 0; x < pw; x++) {
		if (dq[x] <= 0) continue;
		const dh = Math.max(1, h * dq[x] / top);
		g.fillRect(LABEL + x, y + h - dh, 1, dh);
	}
	main.dataset.dqTop = String(top);
}
// The render thread's states, stacked by share of the frame windows in
// each pixel column: running at the bottom, then runnable, blocked,
// sleeping, unknown.
function drawStates(g, pw) {
	const [y, h] = lanes.st;
	g.fillStyle = "#1d2330"; g.fillText("render thread", 4, y + 8);
	g.fillStyle = "#5c6577"; g.fillText("states (share)", 4, y + 24);
	g.fillStyle = EMPTY; g.fillRect(LABEL, y, pw, h);
	const sums = STATES.map(function () { return new Float64Array(pw); });
	columns(function (i, a, b) {
		const st = F[i].st;
		if (!st) return;
		for (let x = a; x < b; x++) for (let k = 0; k < STATES.length; k++) sums[k][x] += st[k];
	});
	for (let x = 0; x < pw; x++) {
		let total = 0;
		for (let k = 0; k < STATES.length; k++) total += sums[k][x];
		if (!total) continue;
		let yy = y + h;
		for (let k = 0; k < STATES.length; k++) {
			const sh = h * sums[k][x] / total;
			if (sh <= 0) continue;
			g.fillStyle = STATE_COLOUR[k]; g.fillRect(LABEL + x, yy - sh, 1, sh);
			yy -= sh;
		}
	}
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
	const top = lenTop(0, NF), col = new Float64Array(pw).fill(-1), slow = new Uint8Array(pw);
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
	const g = ctx(scaleC), x0 = LABEL, w = Math.max(120, Math.min(420, plotW() - 380));
	g.clearRect(0, 0, W, 52);
	g.fillStyle = "#1d2330"; g.fillText("util (1/1024)", 4, 10);
	for (let x = 0; x < w; x++) { g.fillStyle = heat(1024 * x / (w - 1)); g.fillRect(x0 + x, 2, 1, 14); }
	g.fillStyle = "#5c6577"; g.strokeStyle = "#5c6577";
	for (const v of [0, 256, 512, 768, 1024]) {
		const x = x0 + Math.round(v / 1024 * (w - 1)) + 0.5;
		g.beginPath(); g.moveTo(x, 16); g.lineTo(x, 20); g.stroke();
		g.fillText(String(v), Math.max(x0, x - g.measureText(String(v)).width / 2), 27);
	}
	let x = x0 + w + 24;
	g.fillStyle = EMPTY; g.fillRect(x, 2, 14, 14); g.fillStyle = "#1d2330"; g.fillText("not related", x + 18, 9); x += 100;
	for (const [i, label] of [[0, "render thread"], [1, "depth 1"], [2, "depth 2"]]) {
		g.fillStyle = DEPTH_MARK[i]; g.fillRect(x, 12, 14, 3);
		g.fillStyle = "#1d2330"; g.fillText(label, x + 18, 9); x += g.measureText(label).width + 34;
	}
	if (!hasStates) return;
	g.fillStyle = "#1d2330"; g.fillText("thread states", 4, 42);
	x = x0;
	STATES.forEach(function (label, k) {
		g.fillStyle = STATE_COLOUR[k]; g.fillRect(x, 35, 14, 14);
		g.fillStyle = "#1d2330"; g.fillText(label, x + 18, 42); x += g.measureText(label).width + 34;
	});
	g.fillStyle = PATH; g.fillRect(x, 40, 14, 4);
	g.fillStyle = "#1d2330"; g.fillText("critical path (selected frame)", x + 18, 42);
}

// ---- the selected frame: its wake tree, CPU loads and heavy threads ----------
const NODE_W = 150, NODE_H = 42, NODE_GAP = 6, COL_GAP = 40, MAX_OUTSIDE = 4, TREE_TOP = 20;
// The frame's critical path by thread: each thread on it (by pid) with its
// time there, and the wake-ups the path goes back through, waker to woken.
function pathOf(f) {
	const on = new Map();
	for (const p of f.pt || []) on.set(T[p[0]].pid, { t: p[0], ns: p[1], tgid: p[2] });
	const edges = (f.pe || []).map(function (e) { return [T[e[0]].pid, T[e[1]].pid, e[2]]; });
	return { on: on, edges: edges };
}
// The wake tree as a graph, the render thread on the right, its wakers
// (depth 1) left of it and theirs (depth 2) further left, a column only
// where the frame has nodes; the critical path drawn over it: each thread
// on it outlined, with its time there, each wake-up it goes back through
// an arrow, and the threads on it outside the tree (of any process) under
// the leftmost column.
function drawTree(i) {
	const c = $("tree"), f = F[i], path = pathOf(f);
	const bySlot = new Map(f.rt.map(function (r) { return [r[0], r]; }));
	const kids = [1, 2, 3, 4].map(function (p) { return [4 * p + 1, 4 * p + 2, 4 * p + 3, 4 * p + 4].filter(function (s) { return bySlot.has(s); }); });
	const parents = [1, 2, 3, 4].filter(function (p) { return bySlot.has(p) || kids[p - 1].length; });
	const inTree = new Set(f.rt.map(function (r) { return T[r[1]].pid; }));
	const outside = Array.from(path.on.values()).filter(function (p) { return !inTree.has(T[p.t].pid); });
	const shownOut = outside.slice(0, MAX_OUTSIDE);
	const hasD2 = kids.some(function (k) { return k.length; }), hasD1 = parents.length > 0;
	// Columns from the left: depth 2 (and the threads outside the tree),
	// depth 1, the render thread.
	const cols = [];
	if (hasD2 || shownOut.length) cols.push("left");
	if (hasD1) cols.push("d1");
	cols.push("render");
	const colX = {};
	cols.forEach(function (k, n) { colX[k] = 8 + n * (NODE_W + COL_GAP); });
	const pitch = NODE_H + NODE_GAP;
	let h = 0;
	const groups = parents.map(function (p) { const gh = Math.max(1, kids[p - 1].length) * pitch; h += gh; return gh; });
	const outTop = TREE_TOP + (hasD2 ? h : 0) + (shownOut.length ? 18 : 0);
	h = Math.max(TREE_TOP + h, outTop + shownOut.length * pitch, TREE_TOP + pitch) + 8;
	const w = cols.length * NODE_W + (cols.length - 1) * COL_GAP + 16;
	size(c, w, h);
	const g = ctx(c);
	const pos = new Map(); // pid -> [x, y]
	const node = new Map(); // pid -> what the node shows
	const rr = bySlot.get(0);
	const render = rr ? T[rr[1]].pid : I.render.pid;
	pos.set(render, [colX.render, (TREE_TOP + h - 8) / 2 - NODE_H / 2]);
	node.set(render, { t: rr ? rr[1] : -1, r: rr, slot: 0 });
	let y = TREE_TOP;
	parents.forEach(function (p, k) {
		const r = bySlot.get(p), pid = r ? T[r[1]].pid : -p; // an empty slot: a key of its own
		pos.set(pid, [colX.d1, y + groups[k] / 2 - NODE_H / 2 - NODE_GAP / 2]);
		node.set(pid, { t: r ? r[1] : -1, r: r, slot: p });
		kids[p - 1].forEach(function (s, j) {
			const q = bySlot.get(s), qp = T[q[1]].pid;
			pos.set(qp, [colX.left, y + j * pitch]); node.set(qp, { t: q[1], r: q, slot: s, parent: pid });
		});
		y += groups[k];
	});
	shownOut.forEach(function (o, k) {
		const pid = T[o.t].pid;
		pos.set(pid, [colX.left, outTop + 8 + k * pitch]); node.set(pid, { t: o.t, outside: true, tgid: o.tgid });
	});
	g.fillStyle = "#5c6577";
	if (hasD2) g.fillText("depth 2", colX.left, 8);
	if (hasD1) g.fillText("depth 1: woke it", colX.d1, 8);
	g.fillText("render thread", colX.render, 8);
	if (shownOut.length) g.fillText("on the path, outside the tree" + (outside.length > shownOut.length ? " (" +
		(outside.length - shownOut.length) + " more)" : ""), colX.left, outTop + 2);
	const edge = function (a, b, colour, width) {
		const p = pos.get(a), q = pos.get(b);
		if (!p || !q) return false;
		const y1 = p[1] + NODE_H / 2, y2 = q[1] + NODE_H / 2;
		g.strokeStyle = colour; g.fillStyle = colour; g.lineWidth = width;
		g.beginPath();
		let x2 = q[0];
		if (p[0] + NODE_W < q[0]) { // left to right, the tree's way
			const x1 = p[0] + NODE_W;
			g.moveTo(x1, y1); g.bezierCurveTo(x1 + COL_GAP / 2, y1, x2 - COL_GAP / 2, y2, x2 - 6, y2);
		} else { // within a column, or back: around its left side
			x2 = q[0];
			g.moveTo(p[0], y1); g.bezierCurveTo(p[0] - 30, y1, x2 - 30, y2, x2 - 6, y2);
		}
		g.stroke();
		g.beginPath(); g.moveTo(x2, y2); g.lineTo(x2 - 7, y2 - 4); g.lineTo(x2 - 7, y2 + 4); g.closePath(); g.fill();
		return true;
	};
	// The tree's edges, from waker to woken, then the path's over them.
	for (const [pid, n] of node) {
		if (n.slot === undefined || n.slot === 0) continue;
		edge(pid, n.slot <= 4 ? render : n.parent, "#8a93a6", 1.2);
	}
	let pathEdges = 0;
	for (const [a, b] of path.edges) pathEdges += edge(a, b, PATH, 2.5) ? 1 : 0;
	const win = f.w;
	let onPath = 0;
	for (const [pid, p] of pos) {
		const n = node.get(pid), r = n.r, u = r ? r[2] : -1, on = path.on.get(pid);
		g.fillStyle = n.outside ? "#fff" : r ? heat(u) : EMPTY; g.fillRect(p[0], p[1], NODE_W, NODE_H);
		g.strokeStyle = n.slot === 0 ? DEPTH_MARK[0] : "#8a93a6"; g.lineWidth = n.slot === 0 ? 2 : 1;
		g.strokeRect(p[0] + 0.5, p[1] + 0.5, NODE_W - 1, NODE_H - 1);
		if (on) {
			onPath++;
			g.strokeStyle = PATH; g.lineWidth = 3; g.strokeRect(p[0] - 1.5, p[1] - 1.5, NODE_W + 3, NODE_H + 3);
		}
		g.fillStyle = u > 600 ? "#fff" : "#1d2330";
		g.fillText(clip(g, n.t >= 0 ? name(n.t) : "(empty slot)", NODE_W - 10), p[0] + 5, p[1] + 9);
		g.font = "11px system-ui, sans-serif";
		if (r) g.fillText(clip(g, "util " + r[2] + " \u00b7 woken " + r[3], NODE_W - 10), p[0] + 5, p[1] + 22);
		else if (n.outside) g.fillText(n.tgid === I.render.tgid ? "the game's, not tracked" : "process " + n.tgid, p[0] + 5, p[1] + 22);
		if (on) {
			g.fillStyle = r && u > 600 ? "#fff" : PATH;
			g.fillText(clip(g, "path " + span(on.ns) + " (" + pct(on.ns, win) + ")", NODE_W - 10), p[0] + 5, p[1] + 34);
		}
		g.font = "12px system-ui, sans-serif";
	}
	c.dataset.columns = cols.join(",");
	c.dataset.onPath = String(onPath);
	c.dataset.pathEdges = String(pathEdges);
	c.dataset.outside = String(outside.length);
	return f.rt.length;
}
// The critical path over the frame's window: a row per thread on it (the
// longest on it first, the rest in one row), each piece coloured by the
// thread's state there, and a line where the path goes to the thread that
// woke the one after it.
const PATH_ROWS = 7, PATH_ROW_H = 14, PATH_LABEL = 150;
function drawPath(i) {
	const c = $("path"), f = F[i], cp = f.cp || [];
	const w = 546; // the panel's width, whatever the tree's
	if (!cp.length) { size(c, w, 0); c.dataset.pieces = "0"; return; }
	const rowOfT = new Map(), order = [];
	for (const p of f.pt || []) {
		const pid = T[p[0]].pid;
		if (!rowOfT.has(pid) && order.length < PATH_ROWS) { rowOfT.set(pid, order.length); order.push(p[0]); }
	}
	const other = order.length, hasOther = cp.some(function (p) { return p[0] < 0 || !rowOfT.has(T[p[0]].pid); });
	const nrows = order.length + (hasOther ? 1 : 0), h = 18 + nrows * PATH_ROW_H + 16;
	size(c, w, h);
	const g = ctx(c), pw = w - PATH_LABEL - 8;
	g.fillStyle = "#1d2330"; g.fillText("critical path over the window (" + ms(f.w) + ")", 0, 8);
	g.font = "11px system-ui, sans-serif";
	order.forEach(function (t, r) { g.fillStyle = "#1d2330"; g.fillText(clip(g, name(t), PATH_LABEL - 8), 0, 18 + r * PATH_ROW_H + PATH_ROW_H / 2); });
	if (hasOther) { g.fillStyle = "#5c6577"; g.fillText("others, short pieces", 0, 18 + other * PATH_ROW_H + PATH_ROW_H / 2); }
	for (let r = 0; r < nrows; r++) { g.fillStyle = "#f3f4f7"; g.fillRect(PATH_LABEL, 18 + r * PATH_ROW_H, pw, PATH_ROW_H - 3); }
	const X0 = function (ns) { return PATH_LABEL + ns / f.w * pw; };
	let prev = null;
	for (const p of cp) {
		const r = p[0] >= 0 && rowOfT.has(T[p[0]].pid) ? rowOfT.get(T[p[0]].pid) : other;
		const x = X0(p[2]), xw = Math.max(1, X0(p[2] + p[3]) - x), yy = 18 + r * PATH_ROW_H;
		g.fillStyle = p[0] < 0 ? "#9aa3b5" : STATE_COLOUR[p[1]];
		g.fillRect(x, yy, xw, PATH_ROW_H - 3);
		if (prev !== null && prev !== r) {
			g.strokeStyle = PATH; g.lineWidth = 1.5;
			const a = 18 + prev * PATH_ROW_H + (PATH_ROW_H - 3) / 2, b = yy + (PATH_ROW_H - 3) / 2;
			g.beginPath(); g.moveTo(Math.round(x) + 0.5, a); g.lineTo(Math.round(x) + 0.5, b); g.stroke();
		}
		prev = r;
	}
	g.fillStyle = "#5c6577";
	g.fillText("0", PATH_LABEL, h - 6);
	const last = "+" + ms1(f.w);
	g.fillText(last, PATH_LABEL + pw - g.measureText(last).width, h - 6);
	g.font = "12px system-ui, sans-serif";
	c.dataset.pieces = String(cp.length);
	c.dataset.rows = String(nrows);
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
	const vsBudget = f.n >= 2 && S.budget.ns ? " (" + (f.w / S.budget.ns).toFixed(2) + "\u00d7 the budget" +
		(f.w > S.budget.over ? ", over budget)" : ")") : f.n < 2 ? " (its window runs from the start)" : "";
	$("frame-title").textContent = "frame " + f.n + ": t=" + sec(f.t, 6) + ", window " + ms(f.w) + vsBudget +
		(I.dequeue_marks ? ", dequeue " + ms(f.dqb) : "") + (f.lost ? ", data lost in its window" : "") +
		(f.ret ? ", " + f.ret : "");
	$("frame-cause").textContent = f.cause === undefined ? "" : "cause: " + f.cause +
		(f.xc === false ? " [explanation incomplete: the window's start is unknown]" : "");
	$("frame-states").textContent = f.st ? "render thread: " + stateSplit(f.st, f.w) : "";
	document.body.dataset.selected = String(f.n);
	document.body.dataset.treeNodes = String(drawTree(selected));
	drawPath(selected);
	drawFrameCpus(selected);
	const body = document.querySelector("#fheavy tbody");
	body.textContent = "";
	for (const r of f.ht) row(body, heavyWoken ? [name(r[0]), r[1], r[2]] : [name(r[0]), r[1]]);
	if (!f.ht.length) row(body, heavyWoken ? ["(none)", "", ""] : ["(none)", ""]);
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
			text = "frame " + f.n + "  t=" + sec(f.t, 6) + "\nwindow " + ms(f.w) + (slowSet.has(i) ? "  (over budget)" : "") + (f.lost ? "\ndata lost in this window" : "");
			if (y >= lanes.heat[0] && y < lanes.heat[0] + lanes.heat[1]) {
				const r = Math.floor((y - lanes.heat[0]) / ROW_H), hit = f.rt.find(function (q) { return q[1] === rows[r]; });
				text += "\n" + name(rows[r]) + (hit ? "\nslot " + hit[0] + ", depth " + depthOf(hit[0]) + (hit[0] ? " (under slot " + parentOf(hit[0]) + ")" : "") + "\nutil " + hit[2] + ", woken_count " + hit[3] : ": not related in this frame");
			} else if (y >= lanes.cpu[0]) {
				const c = Math.floor((y - lanes.cpu[0]) / ROW_H);
				if (c < NCPU) text += "\nCPU " + c + " load " + f.cpu[c];
			} else if (y >= lanes.st[0] && y < lanes.st[0] + lanes.st[1]) {
				if (f.st) text += "\nrender thread: " + stateSplit(f.st, f.w);
			} else if (y >= lanes.dq[0] && y < lanes.dq[0] + lanes.dq[1]) {
				text += "\ndequeue " + ms(f.dqb);
			} else if (f.cause !== undefined) {
				text += "\n" + f.cause;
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
	// The frames over budget, slowest first; when none is, the slowest.
	const later = F.map(function (f, i) { return i; }).filter(function (i) { return F[i].n >= 2; })
		.sort(function (a, b) { return F[b].w - F[a].w; });
	const overBudget = later.filter(function (i) { return slowSet.has(i); });
	const slow = (overBudget.length ? overBudget : later).slice(0, 10);
	const list = $("slow-list");
	if (slow.length) {
		const label = document.createElement("span");
		label.textContent = overBudget.length ? (overBudget.length > slow.length ? "the " + slow.length + " slowest of " +
			count(overBudget.length, "frame") + " over budget: " : "over budget: ") : "none over budget; the slowest: ";
		list.appendChild(label);
	}
	for (const i of slow) {
		const b = document.createElement("button");
		b.textContent = "frame " + F[i].n + " (" + ms1(F[i].w) + ")";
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
