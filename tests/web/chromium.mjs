// SPDX-License-Identifier: GPL-2.0
//
// Headless Chromium driven through the DevTools protocol: a page, what its
// console said, DOM queries, input events and screenshots of a region.
import { spawn } from 'node:child_process';
import path from 'node:path';
import CDP from 'chrome-remote-interface';
import { PNG } from 'pngjs';

export const WIDTH = 1400, HEIGHT = 1000;

export async function launch(dir) {
	const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
		'--disable-component-update', '--disable-sync', '--hide-scrollbars', `--user-data-dir=${path.join(dir, 'profile')}`,
		'--remote-debugging-address=127.0.0.1', '--remote-debugging-port=0', `--window-size=${WIDTH},${HEIGHT}`];
	if (process.geteuid() === 0)
		args.push('--no-sandbox'); // Chromium refuses to run as root otherwise
	args.push('about:blank');
	// Its own process group: the browser's helpers (zygote, renderer,
	// crash handler) go with it at close.
	const proc = spawn('chromium', args, { stdio: ['ignore', 'ignore', 'pipe'], detached: true });
	let log = '';
	const port = await new Promise((resolve, reject) => {
		const timer = setTimeout(() => reject(new Error('chromium did not start:\n' + log)), 60000);
		proc.stderr.on('data', (d) => {
			log += d;
			const m = /DevTools listening on ws:\/\/[^:]+:(\d+)\//.exec(log);
			if (m) { clearTimeout(timer); resolve(Number(m[1])); }
		});
		proc.on('exit', (code) => { clearTimeout(timer); reject(new Error(`chromium exited (${code}):\n${log}`)); });
	});
	const client = await CDP({ host: '127.0.0.1', port });
	const console = [];
	client.Runtime.consoleAPICalled((e) => console.push(`console.${e.type}: ${e.args.map((a) => a.value ?? a.description).join(' ')}`));
	client.Runtime.exceptionThrown((e) => console.push(`exception: ${e.exceptionDetails.text} ${e.exceptionDetails.exception?.description ?? ''}`));
	client.Log.entryAdded((e) => { if (e.entry.level !== 'verbose') console.push(`log ${e.entry.level}: ${e.entry.text}`); });
	await Promise.all([client.Runtime.enable(), client.Log.enable(), client.Page.enable()]);
	const b = {
		client, console,
		// Closed and gone, with every process of its group: its profile
		// directory can then be removed (a helper left running would
		// still write there).
		async close() {
			await client.close().catch(() => {});
			if (proc.exitCode === null && proc.signalCode === null) {
				const gone = new Promise((resolve) => proc.once('exit', resolve));
				proc.kill('SIGKILL');
				await gone;
			}
			await killGroup(proc.pid);
		},
	};
	await resize(b, WIDTH, HEIGHT);
	return b;
}

// SIGKILL to the process group `pgid`, then waits (up to 10 s) until none
// of it is left.
async function killGroup(pgid) {
	const alive = () => {
		try {
			process.kill(-pgid, 0);
			return true;
		} catch {
			return false; // ESRCH: the group is gone
		}
	};
	for (let i = 0; i < 200 && alive(); i++) {
		try { process.kill(-pgid, 'SIGKILL'); } catch { /* gone meanwhile */ }
		await new Promise((r) => setTimeout(r, 50));
	}
}

// The window's size in CSS pixels (a page's media queries follow it).
export async function resize(b, width, height) {
	await b.client.Emulation.setDeviceMetricsOverride({ width, height, deviceScaleFactor: 1, mobile: false });
}

// Opens `file` and waits for its script to finish (body data-status).
export async function open(b, file) {
	const loaded = b.client.Page.loadEventFired();
	await b.client.Page.navigate({ url: 'file://' + file });
	await loaded;
	for (let i = 0; i < 600; i++) {
		const s = await evaluate(b, 'document.body.dataset.status');
		if (s !== 'loading')
			return s;
		await new Promise((r) => setTimeout(r, 50));
	}
	return 'loading';
}

export async function evaluate(b, expr) {
	const r = await b.client.Runtime.evaluate({ expression: expr, returnByValue: true, awaitPromise: true });
	if (r.exceptionDetails)
		throw new Error(`${expr}: ${r.exceptionDetails.text} ${r.exceptionDetails.exception?.description ?? ''}`);
	return r.result.value;
}

// An element's box in page coordinates.
export async function box(b, selector) {
	return evaluate(b, `(() => { const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
		return { x: r.left + scrollX, y: r.top + scrollY, width: r.width, height: r.height }; })()`);
}

export async function scrollTo(b, selector) {
	await evaluate(b, `document.querySelector(${JSON.stringify(selector)}).scrollIntoView({ block: 'start' })`);
}

export async function click(b, x, y) {
	for (const type of ['mouseMoved', 'mousePressed', 'mouseReleased'])
		await b.client.Input.dispatchMouseEvent({ type, x, y, button: 'left', clickCount: 1 });
}

export async function key(b, name, shift = false) {
	const codes = { ArrowRight: 39, ArrowLeft: 37, '+': 187, '-': 189, '0': 48 };
	const text = name.length === 1 ? name : undefined;
	const m = shift ? 8 : 0;
	await b.client.Input.dispatchKeyEvent({ type: text ? 'keyDown' : 'rawKeyDown', key: name, windowsVirtualKeyCode: codes[name], modifiers: m, text });
	await b.client.Input.dispatchKeyEvent({ type: 'keyUp', key: name, windowsVirtualKeyCode: codes[name], modifiers: m });
}

// A screenshot of a page region, decoded: { width, height, data (RGBA) }.
export async function shot(b, clip, file) {
	const r = await b.client.Page.captureScreenshot({ format: 'png', captureBeyondViewport: true, clip: { ...clip, scale: 1 } });
	const buf = Buffer.from(r.data, 'base64');
	if (file)
		(await import('node:fs')).writeFileSync(file, buf);
	return PNG.sync.read(buf);
}

export function pixel(img, x, y) {
	const i = (img.width * y + x) * 4;
	return [img.data[i], img.data[i + 1], img.data[i + 2]];
}

// A pixel of the util colour scale: warm (red clearly above blue), not grey.
export function warm([r, g, bl]) { return r > 120 && r - bl > 40; }
export function dark([r, g, bl]) { return r < 90 && g < 90 && bl < 110; }
export function inkless([r, g, bl]) { return r > 235 && g > 235 && bl > 235; }
