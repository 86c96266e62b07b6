// SPDX-License-Identifier: GPL-2.0
//
// The HTML report as a person sees it, in headless Chromium: the page's
// script finishes with a clean console; the heat map, CPU rows, frame
// lengths (their axis, clipped spikes, budget, p50 and p99), dequeue
// durations, the render thread's states and the selected frame's wake tree
// with its critical path draw where the replay's data (its JSON Lines) says
// they must, at the whole replay and zoomed in; the selected frame sits
// beside the timeline on a wide window and under it on a narrow one; the
// summary says what the text report says; clicks and keys select frames; a
// hostile thread name stays text; and a replay of 10,000 frames is drawn as
// well as one of 30, its page bounded per frame.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { DEFAULT_TRACE, HOSTILE, SOURCE, gameTrace, jsonLines, replay, tempDir, writeTrace } from './common.mjs';
import { HEIGHT, WIDTH, box, click, dark, evaluate, inkless, key, launch, open, pixel, resize, scrollTo, shot, warm } from './chromium.mjs';

const ROW_H = 16, COLOUR_H = 11; // the page's heat-map rows: a colour band, then the depth mark
const NODE_W = 150; // the tree's nodes
// The page's colours: the critical path, the budget line, the thread
// states (running, runnable, blocked, sleeping, unknown), dequeue bars.
const PATH = [123, 44, 191], BUDGET = [75, 29, 122];
const STATE_RGB = [[46, 157, 87], [232, 163, 61], [176, 65, 122], [185, 192, 204], [230, 232, 238]];
const like = (want, d = 12) => (p) => p.every((v, k) => Math.abs(v - want[k]) <= d);
const dequeueInk = like([114, 72, 157]); // rgba(90,40,140,0.85) over the lane
let dir, b;
const shots = process.env.TAVRIK_WEB_SHOTS; // a directory to keep the screenshots in, to look at them

before(async () => {
	dir = tempDir('html');
	b = await launch(dir);
});
after(async () => {
	await b?.close();
	fs.rmSync(dir, { recursive: true, force: true, maxRetries: 10 });
});

function page(trace, name) {
	const file = path.join(dir, name + '.html');
	const r = replay([trace, '--html', file, '-q']);
	assert.ok(r.status === 0 || r.status === 3, r.err);
	return file;
}

const who = (row) => `${row.comm === '' ? '<...>' : row.comm}/${row.pid}`;

async function lanes() {
	const d = await evaluate(b, 'Object.assign({}, document.getElementById("main").dataset)');
	const pair = (s) => s.split(',').map(Number);
	return { label: Number(d.label), len: pair(d.len), dq: pair(d.dq), st: pair(d.st), heat: pair(d.heat), cpu: pair(d.cpu),
		view: pair(d.view), selected: d.selectedX ? pair(d.selectedX) : null, lenTop: Number(d.lenTop), clipped: Number(d.clipped),
		refLabels: d.refLabels ? d.refLabels.split(';').map((l) => l.split(':').map(Number)) : [] };
}

// The threads of the heat map's rows, in order (the ranked table's first 30).
async function heatRows() {
	return evaluate(b, `Array.from(document.querySelectorAll('#related tbody tr')).slice(0, 30)
		.map((tr) => tr.children[1].textContent.replace(' (render thread)', ''))`);
}

function count(img, x0, x1, y0, y1, want) {
	let n = 0;
	for (let y = Math.max(0, y0); y < Math.min(img.height, y1); y++)
		for (let x = Math.max(0, Math.floor(x0)); x < Math.min(img.width, Math.ceil(x1)); x++)
			n += want(pixel(img, x, y)) ? 1 : 0;
	return n;
}

async function mainShot(name) {
	await scrollTo(b, '#main');
	const m = await box(b, '#main');
	return shot(b, m, shots && path.join(shots, name + '-main.png'));
}

// Every row of the heat map is coloured somewhere (each of its threads is
// related in some frame), its depth marks lie under the colour, and every
// CPU that was ever loaded is coloured in its row.
async function checkWholeView(name, { header, frames }) {
	const L = await lanes(), img = await mainShot(name);
	const rows = await heatRows();
	assert.ok(rows.length > 0, 'the heat map has rows');
	rows.forEach((thread, r) => {
		const y = L.heat[0] + r * ROW_H;
		const depth1 = frames.some((f) => f.render_rt.rows.some((q) => who(q) === thread && q.slot >= 1 && q.slot <= 4));
		assert.ok(count(img, L.label, img.width, y, y + COLOUR_H, warm) > 0, `${name}: row ${r} (${thread}) has util colour`);
		if (depth1)
			assert.ok(count(img, L.label, img.width, y + ROW_H - 4, y + ROW_H - 2, dark) > 0, `${name}: ${thread}'s depth-1 mark`);
	});
	const cpus = L.cpu[1] / ROW_H; // the machine's CPUs that the record holds
	assert.equal(cpus, Math.min(8, header.cpus), `${name}: a row per CPU the machine has`);
	for (let c = 0; c < cpus; c++) {
		const loaded = frames.some((f) => f.frame_info.cpu_util[c] > 0);
		const y = L.cpu[0] + c * ROW_H;
		if (loaded)
			assert.ok(count(img, L.label, img.width, y, y + ROW_H - 4, warm) > 0, `${name}: CPU ${c}'s row is coloured`);
	}
	assert.ok(count(img, L.label, img.width, L.len[0], L.len[0] + L.len[1], ([r, g, bl]) => bl > 150 && r < 120) > 0,
		`${name}: frame-length bars`);
	return { L, img };
}

// Zoomed in: the selected frame's column shows, in each row, its util colour
// exactly where the frame's tree has that thread, and nothing elsewhere.
async function checkSelectedColumn(name, { frames }) {
	const n = Number(await evaluate(b, 'document.body.dataset.selected'));
	const f = frames[n - 1];
	const L = await lanes(), img = await mainShot(name + '-zoomed');
	assert.ok(L.selected, `${name}: the selected frame is in view`);
	const [x0, x1] = L.selected;
	assert.ok(x1 - x0 >= 8, `${name}: zoomed in far enough to see one frame (${x1 - x0} px)`);
	const rows = await heatRows();
	rows.forEach((thread, r) => {
		const y = L.heat[0] + r * ROW_H;
		const related = f.render_rt.rows.find((q) => who(q) === thread);
		const coloured = count(img, x0 + 3, x1 - 3, y + 1, y + COLOUR_H - 1, (p) => warm(p) || dark(p));
		const area = (Math.ceil(x1 - 3) - Math.floor(x0 + 3)) * (COLOUR_H - 2);
		if (related)
			assert.ok(coloured >= area * 0.9, `${name}: frame ${n}, ${thread} (util ${related.util}) is coloured: ${coloured}/${area}`);
		else
			assert.equal(coloured, 0, `${name}: frame ${n}, ${thread} is not related`);
	});
	return { n, L, img, f };
}

// The threads of a frame's critical path (JSON Lines) by their time on
// it, the longest first, and the wake-ups it goes back through.
function pathThreads(f) {
	const on = new Map();
	for (const p of f.critical_path)
		on.set(p.pid, (on.get(p.pid) ?? 0) + p.dur_ns);
	return [...on.entries()].sort((a, c) => c[1] - a[1]).map(([pid]) => pid);
}

// The wake tree: as many nodes as the frame has rows, the render thread on
// the right, its wakers left of it and theirs further left, a column only
// where the frame has nodes for it; the critical path over it: each
// thread on it outlined (the threads outside the tree under the left
// column), the wake-ups it goes back through drawn; then the path over
// the window, and the frame's cause and states as text.
async function checkTree(name, { frames }) {
	const n = Number(await evaluate(b, 'document.body.dataset.selected'));
	const f = frames[n - 1];
	assert.equal(Number(await evaluate(b, 'document.body.dataset.treeNodes')), f.render_rt.rows.length,
		`${name}: frame ${n}'s tree has a node per row`);
	const d = await evaluate(b, 'Object.assign({}, document.getElementById("tree").dataset)');
	const inTree = new Set(f.render_rt.rows.map((q) => q.pid));
	const onPath = pathThreads(f), listed = onPath.slice(0, 12); // the page lists the 12 longest
	const outside = listed.filter((pid) => !inTree.has(pid));
	const depth1 = f.render_rt.rows.some((q) => q.slot >= 1 && q.slot <= 4), depth2 = f.render_rt.rows.some((q) => q.slot >= 5);
	const columns = [depth2 || outside.length ? 'left' : '', depth1 ? 'd1' : '', 'render'].filter(Boolean);
	assert.equal(d.columns, columns.join(','), `${name}: frame ${n}'s columns, none empty`);
	assert.equal(Number(d.outside), outside.length, `${name}: frame ${n}'s path threads outside the tree`);
	assert.equal(Number(d.onPath), listed.filter((pid) => inTree.has(pid)).length + Math.min(4, outside.length),
		`${name}: frame ${n}: every node on the path is outlined`);
	const drawn = new Set([...inTree, ...outside.slice(0, 4)]);
	const handoff = f.critical_path.some((p, i) => i > 0 && p.woken?.by === 'thread' && drawn.has(p.pid) &&
		drawn.has(f.critical_path[i - 1].pid) && p.pid !== f.critical_path[i - 1].pid);
	if (handoff)
		assert.ok(Number(d.pathEdges) >= 1, `${name}: frame ${n}: the path's wake-ups between drawn nodes are drawn`);

	await scrollTo(b, '#tree');
	const t = await box(b, '#tree');
	const img = await shot(b, t, shots && path.join(shots, name + '-tree.png'));
	const ink = (x0, x1) => count(img, x0, x1, 0, img.height, (p) => !inkless(p));
	columns.forEach((c, k) => {
		const x0 = 8 + k * (NODE_W + 40);
		assert.ok(ink(x0, x0 + NODE_W) > 500, `${name}: frame ${n}: the ${c} column is drawn`);
	});
	const renderX = 8 + (columns.length - 1) * (NODE_W + 40);
	assert.ok(count(img, renderX - 3, renderX + NODE_W + 3, 0, img.height, like(PATH)) > 100,
		`${name}: frame ${n}: the render thread is outlined as on the path`);

	const heavy = await evaluate(b, `Array.from(document.querySelectorAll('#fheavy tbody tr')).map((tr) => tr.children[0].textContent)`);
	assert.deepEqual(heavy, f.render_ht.rows.length ? f.render_ht.rows.map(who) : ['(none)'], `${name}: frame ${n}'s GET_RENDER_HT rows`);
	assert.equal(await evaluate(b, 'document.getElementById("frame-cause").textContent'), 'cause: ' + f.cause +
		(f.explanation_complete ? '' : ' [explanation incomplete: the window\'s start is unknown]'));
	const r = f.states[0];
	assert.match(await evaluate(b, 'document.getElementById("frame-states").textContent'),
		new RegExp(`^render thread: running ${(r.running_ns / 1e6).toFixed(1)} ms`));
	assert.equal(Number(await evaluate(b, 'document.getElementById("path").dataset.pieces')), pieces(f).length,
		`${name}: frame ${n}'s path drawn over its window`);
}

// The page's pieces of a frame's path (its data), and what they must be:
// bounded, tiling the window; a path of at most 40 segments as it is.
function pieces(f) { return pageData.frames[f.frame - 1].cp; }
let pageData;
async function checkData(name, { frames }) {
	pageData = await evaluate(b, 'JSON.parse(document.getElementById("data").textContent)');
	const T = pageData.threads;
	frames.forEach((f, k) => {
		const cp = pageData.frames[k].cp;
		assert.ok(cp.length <= 81, `${name}: frame ${f.frame}: ${cp.length} pieces`);
		let at = 0;
		for (const p of cp) {
			assert.equal(p[2], at, `${name}: frame ${f.frame}'s pieces are contiguous`);
			at += p[3];
		}
		assert.equal(at, f.window_ns, `${name}: frame ${f.frame}'s pieces tile its window`);
		if (f.critical_path.length <= 40)
			assert.deepEqual(cp.map((p) => [T[p[0]].pid, ['running', 'runnable', 'blocked', 'sleeping', 'unknown'][p[1]], p[3]]),
				f.critical_path.map((p) => [p.pid, p.state, p.dur_ns]), `${name}: frame ${f.frame}'s path as it is`);
		assert.deepEqual(pageData.frames[k].st, [f.states[0].running_ns, f.states[0].runnable_ns, f.states[0].blocked_ns,
			f.states[0].sleeping_ns, f.states[0].unknown_ns]);
	});
}

// The frame-length lane: an axis up to a round value, the budget line, and
// the budget, p50 and p99 labels apart.
async function checkLengths(name, L, img) {
	const [y, h] = L.len;
	const budget = pageData.stats.budget;
	const by = Math.round(y + h - h * budget.ns / L.lenTop);
	if (budget.ns < L.lenTop)
		assert.ok(count(img, L.label, img.width, by - 1, by + 2, like(BUDGET, 20)) > 30, `${name}: the budget line`);
	const labels = [...L.refLabels].sort((a, c) => a[0] - c[0]);
	assert.equal(labels.length, 3, `${name}: budget, p50 and p99 labelled`);
	for (let k = 1; k < labels.length; k++)
		assert.ok(labels[k][0] >= labels[k - 1][1], `${name}: label ${k} does not cover the one above it: ${JSON.stringify(labels)}`);
	for (const [y0, y1] of labels)
		assert.ok(y0 >= y && y1 <= y + h, `${name}: the labels are inside the lane`);
}

// The render thread's states, zoomed in on the selected frame: its column
// stacked by state in the shares of its window the frame's states give.
async function checkStates(name, L, img, f) {
	const [y, h] = L.st;
	const x = Math.round((L.selected[0] + L.selected[1]) / 2);
	const s = f.states[0], parts = [s.running_ns, s.runnable_ns, s.blocked_ns, s.sleeping_ns, s.unknown_ns];
	parts.forEach((ns, k) => {
		const px = count(img, x, x + 1, y, y + h, like(STATE_RGB[k], 6));
		assert.ok(Math.abs(px - h * ns / f.window_ns) <= 2, `${name}: frame ${f.frame}: ${px} px ${k} against ${h * ns / f.window_ns}`);
	});
}

// The selected frame beside the timeline on a wide window, in sight
// without scrolling; under it on a narrow one; never sideways scrolling.
async function checkPlacement(name) {
	for (const [w, h] of [[1600, 1000], [900, 1000]]) {
		await resize(b, w, h);
		await evaluate(b, 'scrollTo(0, 0); document.getElementById("selected").scrollTop = 0');
		await new Promise((r) => setTimeout(r, 100));
		const m = await box(b, '#main'), s = await box(b, '#selected'), t = await box(b, '#tree');
		if (w >= 1300) {
			assert.ok(s.x >= m.x + m.width, `${name} at ${w}: the frame is beside the timeline`);
			assert.ok(t.y + 120 < h, `${name} at ${w}: the frame's tree is in sight (${t.y})`);
		} else {
			assert.ok(s.y >= m.y + m.height, `${name} at ${w}: the frame is under the timeline`);
		}
		assert.equal(await evaluate(b, 'document.documentElement.scrollWidth <= innerWidth'), true, `${name} at ${w}: no sideways scrolling`);
		if (shots) {
			const r = await b.client.Page.captureScreenshot({ format: 'png', captureBeyondViewport: w < 1300 });
			fs.writeFileSync(path.join(shots, `${name}-${w}.png`), Buffer.from(r.data, 'base64'));
		}
	}
	await resize(b, WIDTH, HEIGHT);
}

// The summary's facts, by name.
async function facts() {
	return evaluate(b, `(() => { const o = {}; const dl = document.getElementById('facts');
		for (const dt of dl.querySelectorAll('dt')) o[dt.textContent] = dt.nextElementSibling.textContent; return o; })()`);
}

// The summary says what the text report says: the figures, the budget,
// the stutter rule and the one time base.
async function checkSummary(name, trace) {
	const text = replay([trace]).out, fact = await facts();
	const times = /^ {2}times {7}(.*)$/m.exec(text)[1];
	assert.equal(fact.times, times + '; the JSON Lines keep the trace\'s clock', `${name}: the text report's time base`);
	const ft = /^ {2}frame time {2}p50 (\S+) ms {2}p95 (\S+) ms {2}p99 (\S+) ms {2}p99\.9 (\S+) ms {2}max (\S+) ms/m.exec(text);
	assert.match(fact['frame time'], new RegExp(`^p50 ${ft[1]} ms, p95 ${ft[2]} ms, p99 ${ft[3]} ms, p99\\.9 ${ft[4]} ms, max ${ft[5]} ms`));
	const lows = /1% low (\S+) fps, 0\.1% low (\S+) fps/.exec(text);
	assert.ok(fact['frame time'].includes(`1% low ${lows[1]} fps, 0.1% low ${lows[2]} fps`));
	const budget = /^ {2}budget {6}(\S+ ms) a frame \((\S+ Hz): (.*)\)$/m.exec(text);
	assert.ok(fact.budget.startsWith(`${budget[1]} a frame (${budget[2]}: ${budget[3]}); `), fact.budget);
	const over = /(\d+) frames? over budget/.exec(text)[1];
	assert.match(fact.budget, new RegExp(`; ${over} frames? over budget \\(longer than 1\\.5 budgets`));
	const stutters = /; (\d+ stutters? \(.*\))$/m.exec(text)[1];
	assert.equal(fact.stutters, stutters, `${name}: the stutters and their rule`);
}

test('the default trace: summary, lanes, heat map, CPU rows and a frame tree with its path, console clean', async () => {
	const replayed = jsonLines(DEFAULT_TRACE);
	const file = page(DEFAULT_TRACE, 'default');
	b.console.length = 0;
	assert.equal(await open(b, file), 'ok');
	const fact = await facts();
	assert.match(fact.start, /INIT_RENDER_PID ok/);
	await checkData('default', replayed);
	await checkSummary('default', DEFAULT_TRACE);
	const { L, img } = await checkWholeView('default', replayed);
	// The whole replay: frame 11's 225 ms is clipped, marked and valued,
	// so that the axis shows the other frames' 17 ms.
	const longest = Math.max(...replayed.frames.slice(1).map((f) => f.window_ns));
	assert.ok(L.lenTop < longest / 4 && L.clipped >= 1, `the axis (${L.lenTop} ns) clips the spike`);
	assert.ok(count(img, L.label, img.width, L.len[0], L.len[0] + 3, dark) > 0, 'a clipped spike is marked');
	await checkLengths('default', L, img);
	assert.deepEqual(await evaluate(b, `Array.from(document.querySelectorAll('#fheavy th')).map((th) => th.textContent)`),
		['thread', 'util'], 'GET_RENDER_HT woken_count, 0 in every row, is left out');
	assert.match(await evaluate(b, 'document.getElementById("fheavy-note").textContent'), /right after GET_RENDER_RT/);
	assert.match(await evaluate(b, 'document.getElementById("related-note").textContent'),
		new RegExp(`all taken in ${replayed.frames.filter((f) => f.render_rt.rows.filter((q) => q.slot >= 1 && q.slot <= 4).length === 4).length} of ${replayed.frames.length} frames`));
	await checkTree('default', replayed);
	// Zoomed in by keys; the selection follows the arrow keys; the axis
	// follows the frames in view, the slowest one's spike whole.
	for (let i = 0; i < 18; i++)
		await key(b, '+');
	const before = Number(await evaluate(b, 'document.body.dataset.selected'));
	await key(b, 'ArrowLeft');
	await key(b, 'ArrowRight');
	assert.equal(Number(await evaluate(b, 'document.body.dataset.selected')), before);
	const zoomed = await checkSelectedColumn('default', replayed);
	assert.ok(zoomed.L.lenTop >= zoomed.f.window_ns && zoomed.L.clipped === 0, 'zoomed in, the axis holds the frame in view');
	await checkStates('default', zoomed.L, zoomed.img, zoomed.f);
	await key(b, 'ArrowRight');
	await checkTree('default', replayed);
	await checkPlacement('default');
	assert.deepEqual(b.console, [], 'the console stays clean');
});

test('a trace with a CPU hog and a tiny one: the path, its states and the frame beside the timeline', async () => {
	for (const [name, trace] of [['hog', path.join(SOURCE, 'traces', 'ddnet-menu-hog.trace.gz')],
		['tiny', path.join(SOURCE, 'tests', 'tools', 'fixtures', 'small.trace')]]) {
		const replayed = jsonLines(trace);
		const file = page(trace, name);
		b.console.length = 0;
		assert.equal(await open(b, file), 'ok');
		await checkData(name, replayed);
		await checkSummary(name, trace);
		const { L, img } = await checkWholeView(name, replayed);
		await checkLengths(name, L, img);
		await checkTree(name, replayed);
		await checkPlacement(name);
		assert.deepEqual(b.console, [], `${name}: the console stays clean`);
	}
});

test('a hostile thread name, lost data, dequeue, slow frames, clicks', async () => {
	const trace = writeTrace(dir, 'game<i>x.trace', gameTrace(30));
	const replayed = jsonLines(trace), { frames } = replayed;
	const file = page(trace, 'hostile');
	b.console.length = 0;
	assert.equal(await open(b, file), 'ok');
	// Text from the trace and the file name is text, never markup.
	assert.equal(await evaluate(b, 'document.querySelectorAll("b, i").length'), 0);
	assert.equal(await evaluate(b, 'document.scripts.length'), 2);
	assert.match(await evaluate(b, 'document.title'), /game<i>x\.trace/);
	const table = await evaluate(b, 'document.getElementById("related").textContent');
	assert.ok(table.includes(HOSTILE + '/105'), table);
	await checkData('hostile', replayed);
	const said = await evaluate(b, 'document.getElementById("facts").textContent');
	assert.match(said, /5 events lost in 1 place; 1 frame holds a loss/);
	assert.match(said, /dequeueBuffer slices/);

	const { L, img } = await checkWholeView('hostile', replayed);
	const red = ([r, g, bl]) => r > 180 && g < 80 && bl < 80;
	assert.ok(count(img, L.label, img.width, 26 - 5, 26, red) > 0, 'a lost-data mark on the time axis');
	const p50 = ([r, g, bl]) => Math.abs(r - 29) < 30 && Math.abs(g - 122) < 30 && Math.abs(bl - 70) < 30;
	assert.ok(count(img, L.label, img.width, L.len[0], L.len[0] + L.len[1], p50) > 20, 'the p50 line');
	const orange = ([r, g, bl]) => r > 220 && g > 110 && g < 170 && bl < 60;
	assert.ok(count(img, L.label, img.width, L.len[0], L.len[0] + L.len[1], orange) > 0, 'slow frames marked');
	// The dequeue durations, on their own scale: the longest near the top
	// of their lane.
	assert.ok(L.dq[1] > 0, 'a dequeue lane');
	assert.ok(count(img, L.label, img.width, L.dq[0], L.dq[0] + L.dq[1] / 3, dequeueInk) > 0, 'dequeue durations drawn tall');
	assert.ok(count(img, L.label, img.width, L.len[0], L.len[0] + L.len[1], dequeueInk) === 0, 'and not over the frame lengths');

	// A click selects the frame under the pointer.
	await scrollTo(b, '#main');
	const m = await box(b, '#main');
	const scrollY = await evaluate(b, 'scrollY');
	await click(b, m.x + L.label + (m.width - L.label) * 0.37, m.y - scrollY + L.heat[0] + 4);
	const n = Number(await evaluate(b, 'document.body.dataset.selected'));
	assert.ok(n >= 2 && n <= frames.length, `a click selected frame ${n}`);
	assert.match(await evaluate(b, 'document.getElementById("frame-title").textContent'), new RegExp(`^frame ${n}: .*dequeue`));
	await checkTree('hostile', replayed);
	// Shift+arrow goes to the next slow frame.
	await key(b, 'ArrowRight', true);
	const slow = Number(await evaluate(b, 'document.body.dataset.selected'));
	assert.ok(slow > n && frames[slow - 1].window_ns > 30e6, `frame ${slow} is slow`);
	assert.deepEqual(b.console, [], 'the console stays clean');
});

test('10,000 frames: one canvas the width of the window, zoomable, every row drawn', async () => {
	const trace = writeTrace(dir, 'long.trace', gameTrace(10000));
	const replayed = jsonLines(trace), { frames } = replayed;
	assert.equal(frames.length, 10000);
	const file = page(trace, 'long');
	b.console.length = 0;
	assert.equal(await open(b, file), 'ok');
	const width = await evaluate(b, 'document.getElementById("main").getBoundingClientRect().width');
	assert.ok(width <= 1400, `the view fits the window (${width} px)`);
	assert.equal(await evaluate(b, 'document.documentElement.scrollWidth <= innerWidth'), true, 'no sideways scrolling');
	await checkWholeView('long', replayed);
	for (let i = 0; i < 40; i++)
		await key(b, '+');
	await key(b, 'ArrowRight');
	assert.match(await evaluate(b, 'document.getElementById("range").textContent'), /\(\d+(\.\d)? ms\)/);
	await checkSelectedColumn('long', replayed);
	assert.deepEqual(b.console, [], 'the console stays clean');
});
