// SPDX-License-Identifier: GPL-2.0
//
// The comparison's page as a person sees it, in headless Chromium, on the
// committed pair (the DDNet menu, and the same scene beside CPU hogs): the
// script finishes with a clean console; both distributions are drawn in
// their colours on both charts, with the budget lines; the figures, the
// states and causes, the rankings side by side (with what moved marked)
// and the CPU loads are the comparison's JSON; each slowest frame opens its
// own tree; and a hostile thread name stays text.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { DEFAULT_TRACE, HOSTILE, SOURCE, TAVRIK, gameTrace, tempDir, writeTrace } from './common.mjs';
import { box, evaluate, launch, open, pixel, scrollTo, shot } from './chromium.mjs';

const HOG_TRACE = path.join(SOURCE, 'traces', 'ddnet-menu-hog.trace.gz');
let dir, b;
const shots = process.env.TAVRIK_WEB_SHOTS; // a directory to keep the screenshots in, to look at them

before(async () => {
	dir = tempDir('compare');
	b = await launch(dir);
});
after(async () => {
	await b?.close();
	fs.rmSync(dir, { recursive: true, force: true, maxRetries: 10 });
});

// The comparison's page and its JSON.
function compare(a, bTrace, name) {
	const html = path.join(dir, name + '.html'), json = path.join(dir, name + '.json');
	const r = spawnSync(TAVRIK, ['compare', a, bTrace, '--html', html, '--json', json, '-q'], { encoding: 'utf8' });
	assert.equal(r.status, 0, r.stderr);
	return { html, data: JSON.parse(fs.readFileSync(json, 'utf8')) };
}

const near = (p, rgb, d = 40) => Math.abs(p[0] - rgb[0]) + Math.abs(p[1] - rgb[1]) + Math.abs(p[2] - rgb[2]) < d;
const A = [47, 111, 208], B = [217, 72, 15];

function inked(img, colour) {
	let n = 0;
	for (let y = 0; y < img.height; y++)
		for (let x = 0; x < img.width; x++)
			n += near(pixel(img, x, y), colour, 120) ? 1 : 0;
	return n;
}

test('the committed pair: charts, figures, rankings and trees', async () => {
	const { html, data } = compare(DEFAULT_TRACE, HOG_TRACE, 'pair');
	b.console.length = 0;
	assert.equal(await open(b, html), 'ready');
	assert.deepEqual(b.console, []);

	for (const id of ['cdf', 'hist']) {
		await scrollTo(b, '#' + id);
		const img = await shot(b, await box(b, '#' + id), shots && path.join(shots, `compare-${id}.png`));
		assert.ok(inked(img, A) > 100, `${id}: A is drawn in its colour`);
		assert.ok(inked(img, B) > 100, `${id}: B is drawn in its colour`);
	}

	const figures = await evaluate(b, `Array.from(document.querySelectorAll('#figures tbody tr')).map((tr) =>
		Array.from(tr.children).map((td) => td.textContent))`);
	assert.deepEqual(figures.map((r) => r[0]), data.frame_times.map((f) => f.name));
	data.frame_times.forEach((f, i) => assert.ok(figures[i][4].startsWith(
		{ no_change: 'no change', better: 'better', worse: 'worse', too_few_frames: 'too few frames', not_tested: 'not tested' }[f.verdict]),
	`${f.name}: ${figures[i][4]}`));
	assert.match(await evaluate(b, 'document.getElementById("verdict").textContent'), /^B against A: /);
	assert.match(await evaluate(b, 'document.getElementById("method").textContent'), /1000 resamples.*seed 1/);

	// The states and causes: what moved is marked, as the JSON says.
	const causes = await evaluate(b, `Array.from(document.querySelectorAll('#causes tbody tr')).map((tr) =>
		[tr.children[0].textContent, tr.children[3].textContent, tr.className])`);
	assert.deepEqual(causes.map((c) => c[0]), data.causes.map((c) => c.words));
	data.causes.forEach((c, i) => assert.equal(causes[i][2], c.change ? 'moved' : '', c.words));
	const waited = data.causes.find((c) => c.cause === 'render_runnable');
	assert.equal(waited.change, 1, 'beside the hogs the render thread waits for a CPU in more frames');

	// The rankings side by side: each table in its run's order, B's with
	// what moved.
	for (const side of ['a', 'b']) {
		const names = await evaluate(b, `Array.from(document.querySelectorAll('#related-${side} tbody tr')).map((tr) =>
			tr.children[1].textContent)`);
		const want = data.related.filter((r) => r[side]).sort((x, y) => x[side].rank - y[side].rank).slice(0, 15)
			.map((r) => r.name + (r.render ? ' (render)' : ''));
		assert.deepEqual(names.slice(0, want.length).map((n) => n.replace(' (gone in B)', '')), want, side);
	}
	const movedB = await evaluate(b, `Array.from(document.querySelectorAll('#related-b tbody tr')).map((tr) =>
		tr.lastChild.textContent)`);
	assert.ok(movedB.some((m) => /depth 1 (up|down)/.test(m)), movedB.join('|'));
	assert.equal(await evaluate(b, `document.querySelectorAll('#cpus tbody tr').length`), data.cpus.length);

	// Each slowest frame opens its own tree: the render thread at its root.
	for (const side of ['a', 'b']) {
		const n = await evaluate(b, `document.querySelectorAll('#slow-${side} button').length`);
		assert.equal(n, data.slowest[side].length);
		for (let i = 0; i < n; i++) {
			await evaluate(b, `document.querySelectorAll('#slow-${side} button')[${i}].click()`);
			const title = await evaluate(b, 'document.getElementById("tree-title").textContent');
			const f = data.slowest[side][i];
			assert.ok(title.startsWith(`${side.toUpperCase()}, frame ${f.n}: `), title);
			const root = await evaluate(b, `document.querySelector('#tree > li > span').textContent`);
			const slot0 = f.rows.find((r) => r[0] === 0);
			assert.equal(root, `${slot0[2]}/${slot0[1]}`);
			assert.equal(await evaluate(b, `document.querySelectorAll('#tree li > span').length`), f.rows.length, 'every row in the tree');
		}
	}
	if (shots) {
		await evaluate(b, 'window.scrollTo(0, 0)');
		const whole = await evaluate(b, '({ x: 0, y: 0, width: document.documentElement.scrollWidth, height: document.documentElement.scrollHeight })');
		await shot(b, whole, path.join(shots, 'compare-page.png'));
	}
});

test('a hostile thread name stays text', async () => {
	const t = writeTrace(dir, 'game.trace', gameTrace(60));
	const { html } = compare(t, t, 'hostile');
	assert.equal(await open(b, html), 'ready');
	const names = await evaluate(b, `Array.from(document.querySelectorAll('#related-a tbody tr td:nth-child(2)')).map((td) => td.textContent)`);
	assert.ok(names.includes(HOSTILE), names.join('|'));
	assert.equal(await evaluate(b, 'document.querySelectorAll("b").length'), 0, 'no markup from the trace');
});
