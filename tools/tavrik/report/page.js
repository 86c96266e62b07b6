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
