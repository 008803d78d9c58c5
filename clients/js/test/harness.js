// The real vantrel-server for the client's tests (Node only): started on loopback port 0 with
// the bound port read from its "WS server listening ... local=127.0.0.1:PORT" line, fed by a
// translator the test plays on a Unix socket, stopped and started again on the same port
// (retrying a bounded number of times while the port is still taken). Every wait has a deadline.

import { spawn } from 'node:child_process';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = process.env.VANTREL_SOURCE_DIR ?? path.resolve(HERE, '../../..');
export const BIN_DIR = process.env.VANTREL_BIN_DIR ?? path.join(SOURCE_DIR, 'build', 'bin');

// A start on a port the previous process held tries again this often while it is taken.
const BIND_ATTEMPTS = 40;
const BIND_RETRY_MS = 250;

export async function until(check, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const result = await check();
    if (result) return result;
    if (Date.now() >= deadline) throw new Error(`not within ${timeoutMs} ms: ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

function tomlValue(v) {
  if (typeof v === 'boolean' || typeof v === 'number') return String(v);
  return JSON.stringify(v);
}

/** The translator side of the socket: accepts the server, writes length-prefixed frames. */
class Translator {
  constructor(socketPath) {
    this.socketPath = socketPath;
    this.conn = null;
    this.accepted = [];
    this.server = net.createServer((c) => {
      c.on('error', () => {});
      c.on('data', () => {}); // the server sends nothing, but its end must be read
      this.accepted.push(c);
    });
  }

  listen() {
    return new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(this.socketPath, resolve);
    });
  }

  /** Waits for the server's next connection. */
  async accept(timeoutMs = 10_000) {
    const c = await until(() => this.accepted.shift(), timeoutMs, 'the server connects to the translator');
    this.conn?.destroy();
    this.conn = c;
  }

  send(bodies) {
    const parts = [];
    for (const body of bodies) {
      const b = Buffer.from(body);
      const head = Buffer.alloc(4);
      head.writeUInt32LE(b.length);
      parts.push(head, b);
    }
    return new Promise((resolve, reject) => this.conn.write(Buffer.concat(parts), (e) => (e ? reject(e) : resolve())));
  }

  close() {
    this.conn?.destroy();
    for (const c of this.accepted) c.destroy();
    return new Promise((resolve) => this.server.close(() => resolve()));
  }
}

/** One test's server and translator. */
export class Harness {
  constructor() {
    this.dir = null;
    this.proc = null;
    this.lines = [];
    this.runLines = [];
    this.stderr = '';
    this.settings = {};
    this.wsPort = null;
    this.metricsPort = null;
    this.translator = null;
  }

  async #setup() {
    this.dir = await mkdtemp(path.join(os.tmpdir(), 'vantrel-js-'));
    this.translator = new Translator(path.join(this.dir, 'translator.sock'));
    await this.translator.listen();
  }

  configText() {
    const { history, server = {} } = this.settings;
    const out = ['[server]', `ipc_socket_path = ${tomlValue(this.translator.socketPath)}`,
      `ws_bind = "127.0.0.1:${this.wsPort ?? 0}"`];
    for (const [k, v] of Object.entries(server)) out.push(`${k} = ${tomlValue(v)}`);
    out.push('[server.metrics]', 'bind = "127.0.0.1:0"', '[logging]', 'level = "debug"', 'format = "pretty"');
    if (history) {
      out.push('[history]', `path = ${tomlValue(path.join(this.dir, 'history'))}`);
      for (const [k, v] of Object.entries(history === true ? {} : history)) out.push(`${k} = ${tomlValue(v)}`);
    }
    return out.join('\n') + '\n';
  }

  /** Starts the server attached to the translator; returns its ws:// URL. */
  async start({ history = false, server = {} } = {}) {
    if (!this.dir) await this.#setup();
    this.settings = { history, server };
    await this.#launch();
    return this.url;
  }

  get url() {
    return `ws://127.0.0.1:${this.wsPort}`;
  }

  async #launch() {
    for (let attempt = 1; ; attempt++) {
      const config = path.join(this.dir, 'server.toml');
      await writeFile(config, this.configText());
      const env = { ...process.env, NO_COLOR: '1' };
      delete env.VANTREL_LOG;
      delete env.VANTREL_CONFIG;
      const proc = spawn(path.join(BIN_DIR, 'vantrel-server'), ['--config', config], { env, stdio: ['ignore', 'pipe', 'pipe'] });
      this.proc = proc;
      this.runLines = [];
      const runLines = this.runLines;
      proc.exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
      proc.stderrText = '';
      proc.stderr.on('data', (d) => { proc.stderrText += d; });
      let partial = '';
      proc.stdout.on('data', (d) => {
        const parts = (partial + d).split('\n');
        partial = parts.pop();
        this.lines.push(...parts);
        runLines.push(...parts);
      });
      const port = await this.#boundPort(proc, 'WS server listening');
      if (port !== null) {
        this.wsPort = port;
        this.metricsPort = await this.#boundPort(proc, 'metrics endpoint listening');
        await this.translator.accept();
        await this.waitLog(/connected to translator/, { since: runLines });
        return;
      }
      const { code } = await proc.exited;
      if (!/in use/i.test(proc.stderrText) || attempt >= BIND_ATTEMPTS) {
        throw new Error(`vantrel-server exited with ${code} before it listened:\n${proc.stderrText}\n${runLines.slice(-30).join('\n')}`);
      }
      await new Promise((r) => setTimeout(r, BIND_RETRY_MS));
    }
  }

  /** The port in the `local=` field of `message`, or null when the process exited first. */
  async #boundPort(proc, message) {
    const rx = new RegExp(`${message}.*?\\blocal=\\S*?:(\\d+)(?:\\s|$)`);
    let exited = false;
    proc.exited.then(() => { exited = true; });
    return until(() => {
      for (const line of proc === this.proc ? this.runLines : []) {
        const m = rx.exec(line);
        if (m) return Number(m[1]);
      }
      return exited ? { none: true } : null;
    }, 20_000, `a "${message}" line`).then((r) => (typeof r === 'number' ? r : null));
  }

  count(rx) {
    return this.lines.filter((l) => rx.test(l)).length;
  }

  /** Waits until `count` lines (of this process with `since`) match `rx`. */
  async waitLog(rx, { count = 1, timeoutMs = 10_000, since = this.lines } = {}) {
    await until(() => since.filter((l) => rx.test(l)).length >= count, timeoutMs, `${count} log line(s) matching ${rx}`);
  }

  send(bodies) {
    return this.translator.send(bodies);
  }

  async metrics() {
    const r = await fetch(`http://127.0.0.1:${this.wsPort}/metrics`);
    const series = {};
    for (const line of (await r.text()).split('\n')) {
      if (!line || line.startsWith('#')) continue;
      const i = line.lastIndexOf(' ');
      series[line.slice(0, i)] = Number(line.slice(i + 1));
    }
    return series;
  }

  /** Waits until the metric `name` has `value`. */
  async waitMetric(name, value, timeoutMs = 10_000) {
    let last;
    await until(async () => (last = (await this.metrics())[name]) === value, timeoutMs, `${name} == ${value} (last ${last})`);
  }

  /** Stops the process (SIGINT: a clean stop that stores what it queued). */
  async stop(signal = 'SIGINT') {
    const proc = this.proc;
    if (!proc || proc.exitCode !== null || proc.signalCode !== null) return;
    proc.kill(signal);
    const timer = setTimeout(() => proc.kill('SIGKILL'), 15_000);
    await proc.exited;
    clearTimeout(timer);
  }

  /** Stops the server and starts it again on the same port and store, with `server` settings changed. */
  async restart({ server = {} } = {}) {
    await this.stop('SIGINT');
    this.settings = { ...this.settings, server: { ...this.settings.server, ...server } };
    await this.#launch();
  }

  /** Rewrites the configuration with `server` settings changed and reloads it (SIGHUP). */
  async reload(server) {
    this.settings = { ...this.settings, server: { ...this.settings.server, ...server } };
    await writeFile(path.join(this.dir, 'server.toml'), this.configText());
    const before = this.count(/configuration reloaded/);
    this.proc.kill('SIGHUP');
    await this.waitLog(/configuration reloaded/, { count: before + 1 });
  }

  async close() {
    await this.stop('SIGKILL');
    await this.translator?.close();
    if (this.dir) await rm(this.dir, { recursive: true, force: true });
  }
}
