#!/usr/bin/env node
// The client's cost per message: the real server replays N stored events (the translator's
// synthetic ones, about 500 bytes of JSON each) to one subscription as fast as it takes them;
// this process's CPU time (process.cpuUsage: the WebSocket, decompression, JSON parsing and the
// iterator) and wall time from the replay's acknowledgement to the last event, per message,
// with compress=false and compress=true. The server runs in its own process; nothing else runs
// in this one while it is measured. Loopback only; each run stops after N events.
//
//   node clients/js/bench/cost.js [--events 20000] [--runs 3]
//
// Needs build/bin (VANTREL_BIN_DIR) with vantrel-server and vantrel-translator.

import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { subscribe } from '../src/index.js';
import { BIN_DIR, Harness } from '../test/harness.js';

const args = { events: 20000, runs: 3 };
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

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const ctx = new Harness();
try {
  const url = await ctx.start({ history: true });
  for (let i = 0; i < dump.length; i += 1000) await ctx.send(dump.slice(i, i + 1000));
  await ctx.waitMetric('vantrel_server_history_events', dump.length, 60_000);
  console.log(`vantrel-client (Node ${process.version}): ${dump.length} events of ${Math.round(bytes / dump.length)} bytes on average, median of ${args.runs} runs`);
  for (const compress of [false, true]) {
    await once(url, compress); // warm-up: the decoder's WebAssembly, the JIT
    const runs = [];
    for (let r = 0; r < args.runs; r++) runs.push(await once(url, compress));
    const cpu = median(runs.map((r) => r.cpuUs));
    const wall = median(runs.map((r) => r.wallUs));
    console.log(`compress=${compress}: ${cpu.toFixed(1)} µs CPU per message, ${wall.toFixed(1)} µs wall (${Math.round(1e6 / wall)} messages/s)`);
  }
} finally {
  await ctx.close();
}
