// SPDX-License-Identifier: GPL-2.0
//
// What the web tests share: running the replay tool, and traces made to
// show what the pages and files must hold (a hostile thread name, lost
// data, dequeue slices, slow frames, and a replay of 10,000 frames).
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const TAVRIK = process.env.TAVRIK_BIN;
export const SOURCE = process.env.TAVRIK_SOURCE_DIR;
if (!TAVRIK || !SOURCE)
	throw new Error('TAVRIK_BIN and TAVRIK_SOURCE_DIR must be set (ctest sets them)');

export function tempDir(what) {
	return fs.mkdtempSync(path.join(process.env.TMPDIR || os.tmpdir(), `tavrik-${what}-`));
}

// Runs `tavrik replay` and returns its status, output and error output.
export function replay(args) {
	const r = spawnSync(TAVRIK, ['replay', ...args], { encoding: 'utf8', maxBuffer: 1 << 28 });
	return { status: r.status, out: r.stdout, err: r.stderr };
}

// The JSON Lines of a replay: the header and the frames.
export function jsonLines(trace, extra = []) {
	const out = execFileSync(TAVRIK, ['replay', trace, '--json', '-', ...extra], { encoding: 'utf8', maxBuffer: 1 << 28 });
	const lines = out.trim().split('\n').map((l) => JSON.parse(l));
	return { header: lines[0], frames: lines.slice(1) };
}

// A comm that would end a <script> element if the page wrote it as markup
// (13 bytes: a kernel keeps 15).
export const HOSTILE = '</script><b>x';

// A game of `frames` frames on four CPUs: the render thread (101) is woken
// each frame by two workers (102, 103); 102 is woken by a streamer (105,
// named HOSTILE); every seventh frame is slow; the render thread dequeues
// and queues a buffer each frame; CPU 1 loses events in frame 5.
export function gameTrace(frames) {
	const out = ['# tracer: nop', `# entries-in-buffer/entries-written: ${frames * 20}/${frames * 20}   #P:4`];
	const line = (comm, pid, cpu, t, body) =>
		out.push(`${comm}-${pid} (100) [00${cpu}] d..2. ${t.toFixed(6)}: ${body}`);
	const sw = (cpu, t, from, fromPid, to, toPid) =>
		line(from, fromPid, cpu, t, `sched_switch: prev_comm=${from} prev_pid=${fromPid} prev_prio=120 ` +
			`prev_state=S ==> next_comm=${to} next_pid=${toPid} next_prio=120`);
	const wake = (comm, pid, cpu, t, target, tpid) =>
		line(comm, pid, cpu, t, `sched_waking: comm=${target} pid=${tpid} prio=120 target_cpu=000`);
	let t = 100;
	sw(0, t, '<idle>', 0, 'render', 101);
	for (let f = 0; f <= frames; f++) {
		const ms = (x) => t + x / 1000;
		line('render', 101, 0, ms(0), 'swap: (0x1000)');
		sw(2, ms(0.2), '<idle>', 0, HOSTILE, 105);
		wake(HOSTILE, 105, 2, ms(0.5), 'worker', 102);
		sw(2, ms(0.8), HOSTILE, 105, '<idle>', 0);
		sw(1, ms(1), '<idle>', 0, 'worker', 102);
		wake('worker', 102, 1, ms(3), 'render', 101);
		sw(1, ms(4), 'worker', 102, 'audio', 103);
		if (f === 5)
			out.push('CPU:1 [LOST 5 EVENTS]');
		wake('audio', 103, 1, ms(5), 'render', 101);
		sw(1, ms(8), 'audio', 103, '<idle>', 0);
		line('render', 101, 0, ms(10), 'tracing_mark_write: B|100|dequeueBuffer');
		line('render', 101, 0, ms(10.5 + (f % 3) * 0.25), 'tracing_mark_write: E|100');
		line('render', 101, 0, ms(11), 'tracing_mark_write: B|100|queueBuffer');
		line('render', 101, 0, ms(11.2), 'tracing_mark_write: E|100');
		t = ms(f % 7 === 6 ? 40 : 16.6);
	}
	return out.join('\n') + '\n';
}

export function writeTrace(dir, name, text) {
	const p = path.join(dir, name);
	fs.writeFileSync(p, text);
	return p;
}

// The trace the README's first command replays.
export const DEFAULT_TRACE = path.join(SOURCE, 'traces', 'ddnet-menu.trace.gz');
