// SPDX-License-Identifier: GPL-2.0
//
// The HTML report as a person sees it, in headless Chromium: the page's
// script finishes with a clean console; the heat map, CPU rows, frame
// lengths and the selected frame's wake tree draw where the replay's data
// (its JSON Lines) says they must, at the whole replay and zoomed in;
// clicks and keys select frames; a hostile thread name stays text; and a
// replay of 10,000 frames is drawn as well as one of 30.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { DEFAULT_TRACE, HOSTILE, gameTrace, jsonLines, replay, tempDir, writeTrace } from './common.mjs';
import { box, click, dark, evaluate, inkless, key, launch, open, pixel, scrollTo, shot, warm } from './chromium.mjs';

const ROW_H = 16, COLOUR_H = 11; // the page's heat-map rows: a colour band, then the depth mark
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
	return { label: Number(d.label), len: pair(d.len), heat: pair(d.heat), cpu: pair(d.cpu), view: pair(d.view),
		selected: d.selectedX ? pair(d.selectedX) : null };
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
	return n;
}

// The wake tree: as many nodes as the frame has rows, the render thread on
// the right, its wakers in the middle, theirs on the left, each drawn.
async function checkTree(name, { frames }) {
	const n = Number(await evaluate(b, 'document.body.dataset.selected'));
	const f = frames[n - 1];
	assert.equal(Number(await evaluate(b, 'document.body.dataset.treeNodes')), f.render_rt.rows.length,
		`${name}: frame ${n}'s tree has a node per row`);
	await scrollTo(b, '#tree');
	const t = await box(b, '#tree');
	const img = await shot(b, t, shots && path.join(shots, name + '-tree.png'));
	const third = img.width / 3;
	const ink = (x0, x1) => count(img, x0, x1, 0, img.height, (p) => !inkless(p));
	const depth = (d) => f.render_rt.rows.some((q) => (d === 1 ? q.slot >= 1 && q.slot <= 4 : q.slot >= 5));
	assert.ok(ink(2 * third, img.width) > 500, `${name}: the render thread's node`);
	assert.equal(ink(third, 2 * third) > 500, depth(1), `${name}: depth-1 nodes drawn where frame ${n} has them`);
	assert.equal(ink(0, third) > 500, depth(2), `${name}: depth-2 nodes drawn where frame ${n} has them`);
	const heavy = await evaluate(b, `Array.from(document.querySelectorAll('#fheavy tbody tr')).map((tr) => tr.children[0].textContent)`);
	assert.deepEqual(heavy, f.render_ht.rows.length ? f.render_ht.rows.map(who) : ['(none)'], `${name}: frame ${n}'s GET_RENDER_HT rows`);
}

test('the default trace: summary, heat map, CPU rows and a frame tree, console clean', async () => {
	const replayed = jsonLines(DEFAULT_TRACE);
	const file = page(DEFAULT_TRACE, 'default');
	b.console.length = 0;
	assert.equal(await open(b, file), 'ok');
	const facts = await evaluate(b, 'document.getElementById("facts").textContent');
	assert.match(facts, /p50 [\d.]+ ms, p95 [\d.]+ ms, p99 [\d.]+ ms, p99.9 [\d.]+ ms, max/);
	assert.match(facts, /INIT_RENDER_PID ok/);
	await checkWholeView('default', replayed);
	await checkTree('default', replayed);
	// Zoomed in by keys; the selection follows the arrow keys.
	for (let i = 0; i < 18; i++)
		await key(b, '+');
	const before = Number(await evaluate(b, 'document.body.dataset.selected'));
	await key(b, 'ArrowRight');
	assert.equal(Number(await evaluate(b, 'document.body.dataset.selected')), before + 1);
	await checkSelectedColumn('default', replayed);
	await checkTree('default', replayed);
	assert.deepEqual(b.console, [], 'the console stays clean');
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
	const facts = await evaluate(b, 'document.getElementById("facts").textContent');
	assert.match(facts, /5 events lost in 1 place; 1 frame holds a loss/);
	assert.match(facts, /dequeueBuffer slices/);

	const { L, img } = await checkWholeView('hostile', replayed);
	const red = ([r, g, bl]) => r > 180 && g < 80 && bl < 80;
	assert.ok(count(img, L.label, img.width, 26 - 5, 26, red) > 0, 'a lost-data mark on the time axis');
	const p50 = ([r, g, bl]) => Math.abs(r - 29) < 30 && Math.abs(g - 122) < 30 && Math.abs(bl - 70) < 30;
	assert.ok(count(img, L.label, img.width, L.len[0], L.len[0] + L.len[1], p50) > 20, 'the p50 line');
	const orange = ([r, g, bl]) => r > 220 && g > 110 && g < 170 && bl < 60;
	assert.ok(count(img, L.label, img.width, L.len[0], L.len[0] + L.len[1], orange) > 0, 'slow frames marked');
	const dequeue = ([r, g, bl]) => Math.abs(r - 90) < 30 && g < 80 && bl > 110;
	assert.ok(count(img, L.label, img.width, L.len[0], L.len[0] + L.len[1], dequeue) > 0, 'dequeue durations drawn');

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
