// SPDX-License-Identifier: GPL-2.0
//
// The --trace-json file, read by two readers of the Chrome trace-event
// format that are not ours: TracerBench's trace model (every event of the
// format into processes and threads, slices nested by time) and the trace
// engine of Chrome DevTools' Performance panel.  What they read must be the
// replay itself: its JSON Lines say what each frame holds.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import trm from '@tracerbench/trace-model';
import * as DevTools from '@paulirish/trace_engine';
import { DEFAULT_TRACE, HOSTILE, gameTrace, jsonLines, replay, tempDir, writeTrace } from './common.mjs';

const who = (row) => `${row.comm === '' ? '<...>' : row.comm}/${row.pid}`;
const CPU_PID = 4194304;

function traceJson(dir, trace) {
	const file = path.join(dir, path.basename(trace) + '.json');
	const r = replay([trace, '--trace-json', file, '-q']);
	assert.ok(r.status === 0 || r.status === 3, r.err);
	return JSON.parse(fs.readFileSync(file, 'utf8'));
}

// Within 1 ns, in the file's microseconds.
const near = (us, ns, what) => assert.ok(Math.abs(us * 1000 - ns) <= 1, `${what}: ${us} us against ${ns} ns`);

function checkWithTraceModel(name, file, { header, frames }) {
	const model = trm.buildModel(file);
	const game = model.processes.find((p) => p.id === header.tgid);
	assert.ok(game, `${name}: the game's process`);
	const cpus = model.processes.find((p) => p.id === CPU_PID);
	assert.equal(cpus?.name, 'CPU load (GET_FRAME_INFO)');
	const thread = (tid) => game.threads.find((t) => t.id === tid);
	const render = thread(header.render_tid);
	assert.match(render.name, /\(render thread\)$/);
	assert.equal(render.sortIndex, -1, 'the render thread is the first track');

	// A "frame N" slice on the render thread's track per frame, over its
	// window, with the window, dequeue and start in its args.
	const slices = render.events.filter((e) => e.isComplete());
	assert.equal(slices.length, frames.length, `${name}: a slice per frame`);
	const origin = frames[0].ts_ns - frames[0].window_ns - slices[0].start * 1000;
	frames.forEach((f, k) => {
		const s = slices[k];
		assert.equal(s.name, `frame ${f.frame}`);
		near(s.start, f.ts_ns - f.window_ns - origin, `${name}: frame ${f.frame}'s start`);
		near(s.duration, f.window_ns, `${name}: frame ${f.frame}'s length`);
		assert.equal(s.args.window_ms, Number((f.window_ns / 1e6).toFixed(3)));
		assert.equal(s.args.dequeue_ms, Number((f.frame_info.dqb_dur / 1e6).toFixed(3)));
		assert.equal(s.args.start, `INIT_RENDER_PID ok at marker ${header.init_attempts}`);
		assert.equal(s.args.lost_data, f.lost);
	});

	// Each related thread: its own track, a slice over the window, and
	// util and woken_count counters that hold the frame's values.
	const counters = new Map(); // "name|ts" -> value
	for (const e of game.events.filter((e) => e.isCounter()))
		counters.set(`${e.name}|${e.start.toFixed(3)}`, e.args.value);
	let edges = 0;
	frames.forEach((f, k) => {
		const start = slices[k].start;
		for (const row of f.render_rt.rows) {
			const t = thread(row.pid);
			assert.ok(t && t.name.startsWith(who(row)), `${name}: frame ${f.frame}: a track for ${who(row)}`);
			assert.equal(counters.get(`${who(row)} util|${start.toFixed(3)}`), row.util, `${name}: ${who(row)} util`);
			assert.equal(counters.get(`${who(row)} woken_count|${start.toFixed(3)}`), row.woken_count);
			if (row.slot === 0)
				continue;
			edges++;
			const s = t.events.find((e) => e.isComplete() && e.name.startsWith(`frame ${f.frame}:`));
			assert.ok(s, `${name}: frame ${f.frame}: a slice on ${who(row)}'s track`);
			assert.equal(s.args.slot, row.slot);
			assert.equal(s.args.util, row.util);
		}
		const cpuCounters = cpus.events.filter((e) => e.isCounter() && e.start.toFixed(3) === start.toFixed(3));
		assert.equal(cpuCounters.length, Math.min(8, header.cpus), `${name}: a load per CPU the machine has`);
		for (const c of cpuCounters)
			assert.equal(c.args.value, f.frame_info.cpu_util[Number(/^cpu(\d+) load$/.exec(c.name)[1])]);
	});

	// The wake edges: a flow from the waker's slice to the slice of the
	// thread it woke (its parent slot), each end enclosed by its slice.
	const enclosing = (tid, ts) => thread(tid).events.find((e) => e.isComplete() && e.start <= ts && ts < e.end);
	const starts = new Map(), ends = new Map(), pathStarts = new Map(), pathEnds = new Map();
	for (const t of game.threads)
		for (const e of t.events) {
			const path = e.name === 'critical path';
			if (e.isFlowBegin()) (path ? pathStarts : starts).set(e.traceEvent.id, e);
			if (e.isFlowEnd()) (path ? pathEnds : ends).set(e.traceEvent.id, e);
		}
	assert.equal(starts.size, edges, `${name}: a flow per edge of every tree`);
	for (const [id, s] of starts) {
		const e = ends.get(id);
		assert.ok(e, `${name}: flow ${id} ends`);
		assert.equal(e.traceEvent.bp, 'e');
		const from = enclosing(s.tid, s.start), to = enclosing(e.tid, e.start);
		assert.ok(from && to, `${name}: flow ${id}'s ends are inside slices`);
		const f = frames.find((x) => from.name.startsWith(`frame ${x.frame}:`));
		const row = f.render_rt.rows.find((q) => q.pid === s.tid);
		const parent = f.render_rt.rows.find((q) => q.slot === Math.floor((row.slot - 1) / 4));
		assert.equal(e.tid, parent.pid, `${name}: frame ${f.frame}: ${who(row)} woke ${who(parent)}`);
		assert.ok(to.name === `frame ${f.frame}` || to.name.startsWith(`frame ${f.frame}:`));
	}

	// The critical path: a track of its own; per frame a slice over the
	// window, and in it the path's segments as the JSON Lines have them,
	// tiling the window; a flow at each wake-up by a thread, from the
	// waker's segment to the woken one's, and one to the frame.
	const path = game.threads.find((t) => t.name === 'critical path');
	assert.ok(path, `${name}: a critical-path track`);
	const pathSlices = path.events.filter((e) => e.isComplete());
	let handoffs = 0;
	for (const f of frames) {
		const outer = pathSlices.find((e) => e.name === `frame ${f.frame}: critical path`);
		assert.ok(outer, `${name}: frame ${f.frame}'s path slice`);
		near(outer.start, f.ts_ns - f.window_ns - origin, `${name}: frame ${f.frame}'s path start`);
		near(outer.duration, f.window_ns, `${name}: frame ${f.frame}'s path length`);
		assert.equal(outer.args.cause, f.cause);
		const inner = pathSlices.filter((e) => e !== outer && e.start >= outer.start - 0.0005 && e.end <= outer.end + 0.0005 &&
			!e.name.endsWith(': critical path'));
		assert.deepEqual(inner.map((e) => e.name), f.critical_path.map((p) => `${who(p)} ${p.state}`),
			`${name}: frame ${f.frame}'s segments`);
		let at = outer.start;
		inner.forEach((e, i) => {
			assert.ok(Math.abs(e.start - at) < 0.0015, `${name}: frame ${f.frame}: segment ${i} starts where the one before ends`);
			at = e.end;
			const p = f.critical_path[i];
			assert.equal(e.args.tgid, p.tgid);
			if (i > 0 && p.woken?.by === 'thread' && f.critical_path[i - 1].dur_ns >= 2 && p.dur_ns >= 2)
				handoffs++;
		});
		assert.ok(Math.abs(at - outer.end) < 0.0015, `${name}: frame ${f.frame}'s segments tile its window`);
	}
	assert.equal(pathStarts.size, frames.length + handoffs, `${name}: a flow per hand-off and one per frame`);
	const inSlice = (e) => (e.tid === path.id ? pathSlices : render.events).some((x) => x.isComplete() && x.start <= e.start && e.start < x.end);
	for (const [id, s0] of pathStarts) {
		const e = pathEnds.get(id);
		assert.ok(e && inSlice(s0) && inSlice(e), `${name}: path flow ${id}'s ends are inside slices`);
	}
	assert.equal(pathEnds.size, pathStarts.size);
	assert.equal([...pathEnds.values()].filter((e) => e.tid === header.render_tid).length, frames.length,
		`${name}: each frame's path flows to its frame`);

	// The start and the lost data: instants.
	const instants = model.events.filter((e) => e.pid === header.tgid && e.isInstant());
	assert.ok(instants.some((e) => e.name === 'tracking started: INIT_RENDER_PID ok'));
	assert.equal(instants.filter((e) => e.name.startsWith('lost data')).length, header.losses.length, `${name}: a mark per loss`);
	return model;
}

async function checkWithDevTools(name, file, { header, frames }) {
	globalThis.DOMRect ??= class DOMRect { constructor(x = 0, y = 0, w = 0, h = 0) { Object.assign(this, { x, y, width: w, height: h }); } };
	const engine = DevTools.TraceModel.Model.createWithAllHandlers();
	await engine.parse(file.traceEvents);
	const data = engine.parsedTrace().data;
	const threads = data.Meta.threadsInProcess.get(header.tgid);
	for (const f of frames)
		for (const row of f.render_rt.rows)
			assert.ok(threads.has(row.pid), `${name}: DevTools knows thread ${who(row)}`);
	const tracks = DevTools.Handlers.Threads.threadsInTrace(data);
	const render = tracks.find((t) => t.pid === header.tgid && t.tid === header.render_tid);
	assert.match(render.name, /\(render thread\)$/);
	const slices = render.entries.filter((e) => e.name.startsWith('frame '));
	assert.deepEqual(slices.map((e) => e.name), frames.map((f) => `frame ${f.frame}`), `${name}: DevTools sees every frame`);
	slices.forEach((e, k) => assert.ok(Math.abs(e.dur - frames[k].window_ns / 1000) <= 0.001, `${name}: frame ${k + 1}'s length`));
}

test('the default trace, read by both readers', async () => {
	const dir = tempDir('trace-json');
	try {
		const file = traceJson(dir, DEFAULT_TRACE), replayed = jsonLines(DEFAULT_TRACE);
		assert.equal(file.displayTimeUnit, 'ms');
		assert.equal(file.otherData.frames, replayed.frames.length);
		assert.match(file.otherData.time_base, /^in us from the trace's first event \(t=0\), which is at [\d.]+ s on the trace's clock$/);
		checkWithTraceModel('default', file, replayed);
		await checkWithDevTools('default', file, replayed);
	} finally {
		fs.rmSync(dir, { recursive: true, force: true, maxRetries: 10 });
	}
});

test('a hostile name, lost data and dequeue, read by both readers', async () => {
	const dir = tempDir('trace-json');
	try {
		const trace = writeTrace(dir, 'game.trace', gameTrace(30));
		const file = traceJson(dir, trace), replayed = jsonLines(trace);
		assert.equal(replayed.header.losses.length, 1);
		const model = checkWithTraceModel('hostile', file, replayed);
		const names = model.processes.flatMap((p) => p.threads.map((t) => t.name));
		assert.ok(names.includes(HOSTILE + '/105'), names.join(', '));
		assert.ok(replayed.frames.some((f) => f.frame_info.dqb_dur > 0));
		await checkWithDevTools('hostile', file, replayed);
	} finally {
		fs.rmSync(dir, { recursive: true, force: true, maxRetries: 10 });
	}
});
