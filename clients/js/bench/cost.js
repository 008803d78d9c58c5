#!/usr/bin/env node
// The client's cost per message: the real server replays N stored events (the translator's
// synthetic ones, about 500 bytes of JSON each) to one subscription as fast as it takes them;
// this process's CPU time (process.cpuUsage: the WebSocket, decompression, JSON parsing and the
// iterator) and wall time from the replay's acknowledgement to the last event, per message,
// with compress=false and compress=true. The server runs in its own process; nothing else runs
// in this one while it is measured. Loopback only; each run stops after N events.
// --browser 1 measures the package in headless Chromium instead (bench/browser.html): the wall
// time in the page, and the CPU time of the page's main thread (the DevTools TaskDuration).
//
//   node clients/js/bench/cost.js [--events 20000] [--runs 3] [--browser 1]
//
// Needs build/bin (VANTREL_BIN_DIR) with vantrel-server and vantrel-translator.

import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { subscribe } from '../src/index.js';
import { BIN_DIR, Harness } from '../test/harness.js';
import { launchChromium } from '../test/chromium.js';
import { serveStatic } from '../tools/serve.js';

const args = { events: 20000, runs: 3, browser: 0 };
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = Number(process.argv[i + 1]);

const dump = execFileSync(path.join(BIN_DIR, 'vantrel-translator'), ['--synthetic', '--seed', '7', '--dump', String(args.events)],
  { maxBuffer: 1 << 30 }).toString().split('\n').filter(Boolean);
const bytes = dump.reduce((n, l) => n + Buffer.byteLength(l), 0);

async function once(url, compress) {
  const sub = subscribe({ url, compress, cursor: 0, reconnect: false });
  let n = 0;
  let cpu0;
  let t0;
  for await (const item of sub) {
    if (item.type === 'replay') {
      cpu0 = process.cpuUsage();
      t0 = process.hrtime.bigint();
    } else if (item.type === 'event' && ++n === dump.length) {
      break;
    }
  }
  const cpu = process.cpuUsage(cpu0);
  const wall = Number(process.hrtime.bigint() - t0) / 1000;
  return { cpuUs: (cpu.user + cpu.system) / n, wallUs: wall / n };
}

let page = null;
let cdp = null;

async function inBrowser(url, compress) {
  const task = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
  const before = await task();
  const { wallUs } = await page.evaluate(([u, c, n]) => window.measure(u, c, n), [url, compress, dump.length]);
  return { cpuUs: ((await task()) - before) * 1e6 / dump.length, wallUs };
}

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const ctx = new Harness();
try {
  const url = await ctx.start({ history: true });
  for (let i = 0; i < dump.length; i += 1000) await ctx.send(dump.slice(i, i + 1000));
  await ctx.waitMetric('vantrel_server_history_events', dump.length, 60_000);
  let browser = null;
  let site = null;
  if (args.browser) {
    site = await serveStatic({ root: path.resolve(path.dirname(new URL(import.meta.url).pathname), '..') });
    browser = await launchChromium();
    page = await browser.context.newPage();
    cdp = await browser.context.newCDPSession(page);
    await cdp.send('Performance.enable');
    await page.goto(`http://127.0.0.1:${site.address().port}/bench/browser.html`);
    await page.waitForFunction(() => window.ready === true, null, { timeout: 20_000 });
  }
  const measure = args.browser ? inBrowser : once;
  const where = args.browser ? `headless Chromium ${browser.context.browser()?.version() ?? ''}` : `Node ${process.version}`;
  console.log(`vantrel-client (${where}): ${dump.length} events of ${Math.round(bytes / dump.length)} bytes on average, median of ${args.runs} runs`);
  for (const compress of [false, true]) {
    await measure(url, compress); // warm-up: the decoder's WebAssembly, the JIT
    const runs = [];
    for (let r = 0; r < args.runs; r++) runs.push(await measure(url, compress));
    const cpu = median(runs.map((r) => r.cpuUs));
    const wall = median(runs.map((r) => r.wallUs));
    console.log(`compress=${compress}: ${cpu.toFixed(1)} µs CPU per message, ${wall.toFixed(1)} µs wall (${Math.round(1e6 / wall)} messages/s)`);
  }
  await browser?.close();
  site?.close();
} finally {
  await ctx.close();
}
