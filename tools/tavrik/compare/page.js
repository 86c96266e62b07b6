"use strict";
window.addEventListener("error", function (e) { document.body.dataset.status = "error: " + e.message; });
(function () {
const D = JSON.parse(document.getElementById("data").textContent);
const W = D.windows;
const dpr = window.devicePixelRatio || 1;
const $ = function (id) { return document.getElementById(id); };
const COLOR = { a: "#2f6fd0", b: "#d9480f" };

// ---- formatting --------------------------------------------------------------
function ms(ns) { return (ns / 1e6).toFixed(3) + " ms"; }
function pct(x) { return (100 * x).toFixed(1) + "%"; }
function signed(x, digits) { return (x >= 0 ? "+" : "") + x.toFixed(digits); }
function isShare(f) { return f.figure === "over_budget_share" || f.figure === "stutter_share"; }
function isFps(f) { return f.figure === "low_1_fps" || f.figure === "low_0_1_fps"; }
function value(f, v, n) {
	if (isShare(f)) return n + " (" + pct(v) + ")";
	if (isFps(f)) return v.toFixed(1) + " fps";
	return ms(v);
}
function diff(f, d) {
	if (isShare(f)) return signed(100 * d, 1) + " pts";
	if (isFps(f)) return signed(d, 1) + " fps";
	return signed(d / 1e6, 3) + " ms";
}
function bound(f, v) { return isShare(f) ? signed(100 * v, 1) : isFps(f) ? signed(v, 1) : signed(v / 1e6, 3); }
function unit(f) { return isShare(f) ? "pts" : isFps(f) ? "fps" : "ms"; }
const VERDICT = { no_change: "no change", better: "better", worse: "worse", too_few_frames: "too few frames",
	not_tested: "not tested" };
const VERDICT_CLASS = { no_change: "same", better: "better", worse: "worse", too_few_frames: "few", not_tested: "few" };
function moved(change) { return change > 0 ? "up" : change < 0 ? "down" : ""; }

function el(tag, text, cls) {
	const e = document.createElement(tag);
	if (text !== undefined) e.textContent = text;
	if (cls) e.className = cls;
	return e;
}
function row(tbody, cells, cls) {
	const tr = el("tr", undefined, cls);
	cells.forEach(function (c, i) {
		const td = el("td", c.text !== undefined ? c.text : c, c.cls);
		if (i === 1 && c.cls === undefined && typeof c === "string") td.className = "name";
		tr.appendChild(td);
	});
	tbody.appendChild(tr);
	return tr;
}
function fact(k, v) {
	$("facts").appendChild(el("dt", k));
	$("facts").appendChild(el("dd", v));
}

// ---- the summary ------------------------------------------------------------
function runText(r) {
	let s = r.input + (r.json_lines ? " (JSON Lines)" : " (replayed)") + ": " + r.frames + " frames in the figures";
	if (r.render.pid) s += ", render thread " + (r.render.comm || "<...>") + "/" + r.render.pid;
	if (r.incomplete) s += "; incomplete: " + r.incomplete;
	return s;
}
fact("A", runText(D.a));
fact("B", runText(D.b));
$("verdict").textContent = "B against A: " + D.verdict + ".";
$("moved").textContent = "Moved beyond noise besides: " + D.moved + ".";
$("method").textContent = "Method: " + D.method + ".";
$("budget").textContent = "Budget: " + ms(D.budget.ns) + " a frame (" + D.budget.hz.toFixed(2) + " Hz, " + D.budget.from +
	"); over budget: longer than " + ms(D.budget.over_ns) + (D.budget.note ? "; " + D.budget.note : "") +
	(D.budget.over_frames_a || D.budget.over_frames_b ? "; the frames over it: A " + (D.budget.over_frames_a || "none") +
		", B " + (D.budget.over_frames_b || "none") : "") +
	". Stutters: frames " + D.stutter_rule + " (the median each run's own).";

D.frame_times.forEach(function (f) {
	let v = VERDICT[f.verdict];
	if (f.verdict === "too_few_frames" && f.needs_frames !== null) v += " (" + f.needs_frames + " in each run needed)";
	else if (f.verdict === "not_tested") v += ": one frame";
	else if (f.interval) v += " (" + bound(f, f.interval[0]) + " to " + bound(f, f.interval[1]) + " " + unit(f) + ")";
	row($("figures").tBodies[0], [f.name, value(f, f.a, f.a_count), value(f, f.b, f.b_count), diff(f, f.diff),
		{ text: v, cls: "name " + VERDICT_CLASS[f.verdict] }]);
});

if (!W.a.length || !W.b.length)
	$("budget").textContent = "No figures: a run has no frame after the first. " + $("budget").textContent;

// ---- the distributions: a CDF and a histogram on one axis ---------------------
function quantile(v, q) { return v.length ? v[Math.min(v.length - 1, Math.floor(q * v.length))] : 0; }
// The axis: to the higher of the runs' p99.5 and 1.25 over-budget lines;
// frames beyond are counted at its edge.
const XMAX = Math.max(quantile(W.a, 0.995), quantile(W.b, 0.995), D.budget.over_ns * 1.25, 1);
// From a little below the faster run's fastest 0.5% (and the budget).
const lows = [quantile(W.a, 0.005), quantile(W.b, 0.005), D.budget.ns].filter(function (v) { return v > 0; });
const XMIN = lows.length ? 0.8 * Math.min.apply(null, lows) : 0;
function canvas(id, w, h) {
	const c = $(id);
	c.width = w * dpr;
	c.height = h * dpr;
	c.style.width = w + "px";
	c.style.height = h + "px";
	const g = c.getContext("2d");
	g.scale(dpr, dpr);
	return g;
}
const PAD = { l: 44, r: 12, t: 38, b: 30 };
function axes(g, w, h, title, ylabel) {
	g.fillStyle = "#1d2330";
	g.font = "12px system-ui, sans-serif";
	g.fillText(title, PAD.l, 14);
	g.strokeStyle = "#d9dde5";
	g.beginPath();
	g.moveTo(PAD.l, PAD.t);
	g.lineTo(PAD.l, h - PAD.b);
	g.lineTo(w - PAD.r, h - PAD.b);
	g.stroke();
	g.fillStyle = "#5c6577";
	const step = niceStep((XMAX - XMIN) / 1e6 / 6);
	for (let t = Math.ceil(XMIN / 1e6 / step) * step; t * 1e6 <= XMAX; t += step) {
		const x = xOf(t * 1e6, w);
		g.fillText(String(+t.toFixed(3)), x - 6, h - PAD.b + 14);
	}
	g.fillText("ms", w - PAD.r - 14, h - 4);
	g.save();
	g.translate(10, h / 2 + 20);
	g.rotate(-Math.PI / 2);
	g.fillText(ylabel, 0, 0);
	g.restore();
}
function niceStep(raw) {
	const p = Math.pow(10, Math.floor(Math.log10(raw)));
	const m = raw / p;
	return (m < 1.5 ? 1 : m < 3.5 ? 2 : m < 7.5 ? 5 : 10) * p;
}
function xOf(ns, w) { return PAD.l + (Math.min(Math.max(ns, XMIN), XMAX) - XMIN) / (XMAX - XMIN) * (w - PAD.l - PAD.r); }
function budgetLines(g, w, h) {
	g.setLineDash([4, 3]);
	[[D.budget.ns, "budget"], [D.budget.over_ns, "over budget"]].forEach(function (b) {
		const x = xOf(b[0], w);
		g.strokeStyle = "#1d2330";
		g.beginPath();
		g.moveTo(x, PAD.t);
		g.lineTo(x, h - PAD.b);
		g.stroke();
		g.fillStyle = "#1d2330";
		g.fillText(b[1], x + 3, PAD.t + 10);
	});
	g.setLineDash([]);
}
// The runs' colours on the line under the title, and a note after them.
function legend(g, note) {
	["a", "b"].forEach(function (k, i) {
		g.fillStyle = COLOR[k];
		g.fillRect(PAD.l + i * 45, 20, 10, 10);
		g.fillStyle = "#1d2330";
		g.fillText(k.toUpperCase(), PAD.l + 14 + i * 45, 29);
	});
	if (note) g.fillText(note, PAD.l + 100, 29);
}
// Two charts a row, or one on a narrow window.
const CW = window.innerWidth < 900 ? Math.max(280, window.innerWidth - 90) : Math.min(700, (window.innerWidth - 110) / 2);
const CH = 270;
const CHARTS = W.a.length + W.b.length > 0; // nothing to draw otherwise
if (!CHARTS) document.querySelector(".charts").hidden = true;
if (CHARTS) (function cdf() {
	const g = canvas("cdf", CW, CH);
	axes(g, CW, CH, "cumulative share of the frames", "share");
	const y = function (q) { return CH - PAD.b - q * (CH - PAD.t - PAD.b); };
	g.fillStyle = "#5c6577";
	[0, 0.5, 1].forEach(function (q) { g.fillText(q === 0 ? "0" : q === 1 ? "1" : ".5", PAD.l - 18, y(q) + 4); });
	["a", "b"].forEach(function (k) {
		const v = W[k];
		g.strokeStyle = COLOR[k];
		g.lineWidth = 1.5;
		g.beginPath();
		g.moveTo(PAD.l, y(0));
		for (let i = 0; i < v.length; i++) {
			const x = xOf(v[i], CW);
			g.lineTo(x, y(i / v.length));
			g.lineTo(x, y((i + 1) / v.length));
		}
		g.stroke();
	});
	g.lineWidth = 1;
	budgetLines(g, CW, CH);
	legend(g, "");
})();
if (CHARTS) (function hist() {
	const g = canvas("hist", CW, CH);
	const bins = 60;
	const counts = { a: new Array(bins).fill(0), b: new Array(bins).fill(0) };
	const beyond = { a: 0, b: 0 };
	["a", "b"].forEach(function (k) {
		W[k].forEach(function (w) {
			if (w > XMAX || w < XMIN) beyond[k]++;
			counts[k][Math.max(0, Math.min(bins - 1, Math.floor((w - XMIN) / (XMAX - XMIN) * bins)))]++;
		});
	});
	let top = 0;
	["a", "b"].forEach(function (k) { counts[k].forEach(function (c) { top = Math.max(top, W[k].length ? c / W[k].length : 0); }); });
	// A square-root scale: the tail's few frames stay in sight beside the
	// bin that holds most of them.
	axes(g, CW, CH, "share of the frames (square-root scale), bins of " + ((XMAX - XMIN) / bins / 1e6).toFixed(2) + " ms",
		"share");
	const bw = (CW - PAD.l - PAD.r) / bins;
	["a", "b"].forEach(function (k, side) {
		g.fillStyle = COLOR[k];
		counts[k].forEach(function (c, i) {
			const share = W[k].length ? c / W[k].length : 0;
			const hgt = top ? Math.sqrt(share / top) * (CH - PAD.t - PAD.b) : 0;
			// A on the left half of its bin, B on the right.
			g.fillRect(PAD.l + i * bw + side * bw / 2, CH - PAD.b - hgt, Math.max(1, bw / 2 - 0.5), hgt);
		});
	});
	g.fillStyle = "#5c6577";
	g.fillText((100 * top).toFixed(0) + "%", PAD.l - 30, PAD.t + 4);
	budgetLines(g, CW, CH);
	legend(g, beyond.a || beyond.b ? "beyond the axis, in its end bins: A " + beyond.a + ", B " + beyond.b : "");
	$("hist").dataset.beyond = beyond.a + "," + beyond.b;
})();

// ---- the states and the causes -------------------------------------------------
if (D.render_states) {
	D.render_states.forEach(function (s) {
		row($("states").tBodies[0], [s.state, pct(s.a), pct(s.b), moved(s.change)], s.change ? "moved" : undefined);
	});
	D.causes.forEach(function (c) {
		row($("causes").tBodies[0], [c.words, pct(c.a), pct(c.b), moved(c.change)], c.change ? "moved" : undefined);
	});
} else {
	$("explained").appendChild(el("p", "Not compared: a run has no per-frame explanation.", "note"));
}

// ---- the rankings, side by side ------------------------------------------------
const RANKED = 15;
function sideBySide(rows, related, idA, idB, all) {
	function cells(t, side) {
		if (related) {
			return [String(t.rank), null, (100 * t.depth1 / all[side]).toFixed(0) + "%",
				(100 * t.depth2 / all[side]).toFixed(0) + "%", t.mean_util.toFixed(0)];
		}
		return [String(t.rank), null, (100 * t.present / all[side]).toFixed(0) + "%", t.mean_util.toFixed(0)];
	}
	["a", "b"].forEach(function (side) {
		const list = rows.filter(function (r) { return r[side]; }).sort(function (x, y) { return x[side].rank - y[side].rank; });
		list.slice(0, RANKED).forEach(function (r) {
			const c = cells(r[side], side);
			c[1] = r.name + (r.render ? " (render)" : "");
			if (side === "b") c.push({ text: r.moved.join(", "), cls: "name" });
			else if (r.moved.indexOf("gone") >= 0) c[1] += " (gone in B)";
			row($(side === "a" ? idA : idB).tBodies[0], c, r.moved.length ? "moved" : undefined);
		});
		if (list.length > RANKED)
			row($(side === "a" ? idA : idB).tBodies[0], ["", "... and " + (list.length - RANKED) + " more"]);
	});
}
const frames = { a: Math.max(1, D.a.all_frames), b: Math.max(1, D.b.all_frames) };
sideBySide(D.related, true, "related-a", "related-b", frames);
sideBySide(D.heavy, false, "heavy-a", "heavy-b", frames);
D.cpus.forEach(function (c, i) {
	row($("cpus").tBodies[0], ["cpu" + i, c.a.toFixed(0), c.b.toFixed(0), moved(c.change)], c.change ? "moved" : undefined);
});

// ---- the slowest frames, each linked to its tree ---------------------------------
function depthOf(slot) { return slot === 0 ? 0 : slot <= 4 ? 1 : 2; }
function showTree(side, f, button) {
	document.querySelectorAll(".slow-list button").forEach(function (b) { b.classList.remove("on"); });
	button.classList.add("on");
	$("tree-title").textContent = side.toUpperCase() + ", frame " + f.n + ": " + ms(f.window_ns) +
		(f.lost ? " [lost data]" : "") + (f.cause ? "; " + f.cause : "");
	const tree = $("tree");
	tree.textContent = "";
	const bySlot = {};
	f.rows.forEach(function (r) { bySlot[r[0]] = r; });
	function item(r, what) {
		const li = el("li");
		li.appendChild(el("span", (r[2] || "<...>") + "/" + r[1], "key-" + side));
		li.appendChild(document.createTextNode("  " + what + ", slot " + r[0] + ", util " + r[3] + ", woken " + r[4]));
		return li;
	}
	if (!bySlot[0]) {
		tree.appendChild(el("li", "no tree: GET_RENDER_RT gave no rows"));
		return;
	}
	const root = item(bySlot[0], "render thread");
	const kids = el("ul");
	for (let p = 1; p <= 4; p++) {
		const sub = el("ul");
		for (let c = 4 * p + 1; c <= 4 * p + 4; c++)
			if (bySlot[c] && depthOf(c) === 2) sub.appendChild(item(bySlot[c], "woke it (depth 2)"));
		if (!bySlot[p] && !sub.children.length) continue;
		// A depth-2 row stays under its parent's slot, even an empty one.
		const li = bySlot[p] ? item(bySlot[p], "woke the render thread (depth 1)") : el("li", "(empty slot " + p + ")");
		if (sub.children.length) li.appendChild(sub);
		kids.appendChild(li);
	}
	root.appendChild(kids);
	tree.appendChild(root);
}
["a", "b"].forEach(function (side) {
	const list = $("slow-" + side);
	if (!D.slowest[side].length) list.appendChild(el("p", "none", "note"));
	D.slowest[side].forEach(function (f) {
		const b = el("button", "frame " + f.n + ": " + ms(f.window_ns) + (f.cause ? " \u2014 " + f.cause : ""));
		b.addEventListener("click", function () { showTree(side, f, b); });
		list.appendChild(b);
	});
});
const first = document.querySelector(".slow-list button");
if (first) first.click();
document.body.dataset.status = "ready";
})();
