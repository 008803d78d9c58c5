// vantrel-client: a subscriber of vantrel-server for browsers and Node 20.
//
// subscribe() returns a Subscription, an async iterator of items: events ({type: 'event'})
// and notices about the connection (open, replay, options, gap, reconnecting). It always
// connects with requireHello=true and sends its filters as the first message, so that long
// account lists never meet the URL's size limit and a browser learns the replay answer from
// the acknowledgement. When a connection ends for a reason that may pass, it reconnects with
// full-jitter back-off and resumes after the greatest time_us it received; a resume that
// cannot be exact is announced by a gap notice before the events that follow it. A refusal
// of the subscription itself (a close code the server uses for a client's fault) ends the
// iteration with a SubscriptionError.

import { loadDecoder } from './decompress.js';

export { DICTIONARY_ID, checkDictionary } from './decompress.js';

/** Back-off between connections: full jitter, 0.5 s doubling to 30 s. */
export const DEFAULT_BACKOFF = Object.freeze({ initialMs: 500, maxMs: 30_000 });

/** Close codes after which connecting again cannot help: the server refused what we sent. */
export const FATAL_CLOSE_CODES = Object.freeze(new Map([
  [1002, 'protocol error'],
  [1003, 'binary message refused'],
  [1007, 'text is not UTF-8'],
  [1009, 'options message too big'],
  [4400, 'bad options'],
  [4429, 'too many option changes'],
]));

// A Node consumer that falls this many items or bytes of events behind pauses reading the
// socket (TCP then holds the server back, which ends a live subscription as lagged and a resume
// fills the hole); reading resumes below the low marks. Browsers cannot pause a WebSocket.
const PAUSE_ITEMS = 8192;
const PAUSE_BYTES = 8 * 1024 * 1024;
const RESUME_ITEMS = 1024;
const RESUME_BYTES = 1024 * 1024;

const FILTER_KEYS = ['wantedCollections', 'wantedDids', 'maxMessageBytes'];

export class SubscriptionError extends Error {
  constructor(message, { code, reason } = {}) {
    super(message);
    this.name = 'SubscriptionError';
    this.code = code;
    this.reason = reason;
  }
}

/** The delay before reconnection attempt `attempt` (0 first): uniform in [0, min(max, initial·2^attempt)). */
export function backoffDelay(attempt, backoff = DEFAULT_BACKOFF, random = Math.random) {
  const ceiling = Math.min(backoff.maxMs, backoff.initialMs * 2 ** Math.min(attempt, 40));
  return Math.floor(random() * ceiling);
}

/** The URL of a connection: `url`'s /subscribe (its path when it names one) with the query. */
export function subscribeUrl(url, { compress = false, cursor = null } = {}) {
  const u = new URL(url);
  if (u.protocol !== 'ws:' && u.protocol !== 'wss:') throw new TypeError(`url must be ws:// or wss://, not ${url}`);
  if (u.pathname === '/' || u.pathname === '') u.pathname = '/subscribe';
  u.searchParams.set('requireHello', 'true');
  if (compress) u.searchParams.set('compress', 'true');
  if (cursor !== null && cursor !== undefined) u.searchParams.set('cursor', String(cursor));
  return u.toString();
}

function checkList(name, value) {
  if (value === undefined || value === null) return;
  if (!Array.isArray(value) || value.some((v) => typeof v !== 'string')) {
    throw new TypeError(`${name} must be an array of strings`);
  }
}

function checkFilters(filters, allowed) {
  for (const key of Object.keys(filters)) {
    if (!allowed.includes(key)) throw new TypeError(`unknown option ${JSON.stringify(key)} (known: ${allowed.join(', ')})`);
  }
  checkList('wantedCollections', filters.wantedCollections);
  checkList('wantedDids', filters.wantedDids);
  const m = filters.maxMessageBytes;
  if (m !== undefined && m !== null && !(Number.isSafeInteger(m) && m > 0)) {
    throw new TypeError('maxMessageBytes must be a positive integer');
  }
}

/** The options message for `filters`: a filter that is not set is not sent (no filter). */
export function optionsMessage(filters) {
  const doc = { type: 'options' };
  for (const key of FILTER_KEYS) {
    if (filters[key] !== undefined && filters[key] !== null) doc[key] = filters[key];
  }
  return JSON.stringify(doc);
}

function timeOf(event) {
  return Number.isSafeInteger(event.time_us) ? event.time_us : null;
}

async function webSocketClass() {
  if (typeof globalThis.WebSocket === 'function') return { WebSocket: globalThis.WebSocket, node: false };
  const ws = await import(/* @vite-ignore */ /* webpackIgnore: true */ 'ws');
  return { WebSocket: ws.WebSocket ?? ws.default, node: true };
}

/**
 * Subscribes to the stream at `url` (ws://host:port, or a URL of /subscribe).
 * Options: wantedCollections, wantedDids, maxMessageBytes (the filters, changeable later with
 * setOptions), compress (binary zstd messages, decompressed here), cursor (time_us to start
 * from, with a history on the server), backoff ({initialMs, maxMs}), reconnect (default true).
 */
export function subscribe(options) {
  return new Subscription(options);
}

export class Subscription {
  constructor({ url, compress = false, cursor = null, reconnect = true, backoff = DEFAULT_BACKOFF, ...filters } = {}) {
    if (typeof url !== 'string') throw new TypeError('url is required');
    if (cursor !== null && cursor !== undefined && !Number.isSafeInteger(cursor)) {
      throw new TypeError('cursor must be an integer (microseconds)');
    }
    checkFilters(filters, FILTER_KEYS);
    subscribeUrl(url); // checks the URL now, not at the first connection
    this.url = url;
    this.compress = Boolean(compress);
    this.reconnect = reconnect;
    this.backoff = { ...DEFAULT_BACKOFF, ...backoff };
    this.filters = { ...filters };
    this.initialCursor = cursor ?? null;
    this.lastTimeUs = null; // the greatest time_us received
    this.items = []; // [item, bytes of its message], taken from `head` on
    this.head = 0;
    this.queuedBytes = 0;
    this.waiters = []; // the pending next() calls of the consumer, in order
    this.failure = null;
    this.closed = false;
    this.attempt = 0; // reconnection attempts since the last accepted connection
    this.connections = 0;
    this.socket = null;
    this.paused = false;
    this.pending = []; // setOptions() calls waiting for their acknowledgement: {seq, resolve, reject}
    this.sent = 0; // options messages sent on the current connection
    this.timer = null;
    this.decoder = null;
    this.#connect();
  }

  [Symbol.asyncIterator]() {
    return this;
  }

  /** The next item: {value, done}. Rejects with the error that ended the subscription. */
  next() {
    if (this.head < this.items.length) return Promise.resolve({ value: this.#take(), done: false });
    if (this.failure) return Promise.reject(this.failure);
    if (this.closed) return Promise.resolve({ value: undefined, done: true });
    return new Promise((resolve, reject) => { this.waiters.push({ resolve, reject }); });
  }

  /** Ends the subscription (also what `break` in a for-await loop does). */
  return() {
    this.close();
    return Promise.resolve({ value: undefined, done: true });
  }

  /**
   * Changes the filters on the open connection. Keys given replace the current ones, `null`
   * removes a filter, keys not given stay as they are. Resolves with the server's
   * acknowledgement, which comes exactly at the switch point: every event before it was
   * chosen by the previous filters, every one after it by these. While disconnected, the
   * change is made by the next connection and resolves at its acknowledgement.
   */
  setOptions(changes = {}) {
    if (this.closed) return Promise.reject(new SubscriptionError('the subscription is closed'));
    try {
      if (changes === null || typeof changes !== 'object') throw new TypeError('setOptions takes an object of changes');
      checkFilters(changes, FILTER_KEYS);
    } catch (e) {
      return Promise.reject(e);
    }
    for (const [key, value] of Object.entries(changes)) {
      if (value === null) delete this.filters[key];
      else this.filters[key] = Array.isArray(value) ? [...value] : value;
    }
    return new Promise((resolve, reject) => {
      const entry = { seq: null, resolve, reject };
      this.pending.push(entry);
      const ws = this.socket;
      if (ws && ws.readyState === 1) {
        entry.seq = ++this.sent;
        ws.send(optionsMessage(this.filters));
        this.#maybeResume(); // read on until the acknowledgement
      }
    });
  }

  /** Closes the connection; the iteration ends after the items already received. */
  close() {
    if (this.closed) return;
    this.closed = true;
    clearTimeout(this.timer);
    this.#dropSocket(1000);
    this.#rejectPending(new SubscriptionError('the subscription is closed'));
    this.#wake();
  }

  // --- the connection ---------------------------------------------------------------------

  #push(item, bytes = 0) {
    this.items.push([item, bytes]);
    this.queuedBytes += bytes;
    this.#wake();
    if (this.socket && this.socket.pause && !this.paused &&
        (this.items.length - this.head >= PAUSE_ITEMS || this.queuedBytes >= PAUSE_BYTES) &&
        this.pending.every((p) => p.seq === null)) {
      this.paused = true;
      this.socket.pause();
    }
  }

  #take() {
    const [value, bytes] = this.items[this.head];
    this.items[this.head++] = undefined;
    this.queuedBytes -= bytes;
    if (this.head > 1024 && this.head * 2 > this.items.length) {
      this.items = this.items.slice(this.head);
      this.head = 0;
    }
    this.#maybeResume();
    return value;
  }

  #maybeResume() {
    if (this.paused && ((this.items.length - this.head <= RESUME_ITEMS && this.queuedBytes <= RESUME_BYTES) ||
        this.pending.some((p) => p.seq !== null))) {
      this.paused = false;
      this.socket?.resume();
    }
  }

  #wake() {
    while (this.waiters.length) {
      const w = this.waiters[0];
      if (this.head < this.items.length) {
        w.resolve({ value: this.#take(), done: false });
      } else if (this.failure) {
        w.reject(this.failure);
      } else if (this.closed) {
        w.resolve({ value: undefined, done: true });
      } else {
        return;
      }
      this.waiters.shift();
    }
  }

  #fail(error) {
    if (this.closed) return;
    this.failure = error;
    this.closed = true;
    clearTimeout(this.timer);
    this.#dropSocket(1000);
    this.#rejectPending(error);
    this.#wake();
  }

  #rejectPending(error) {
    const pending = this.pending;
    this.pending = [];
    for (const p of pending) p.reject(error);
  }

  #dropSocket(code) {
    const ws = this.socket;
    this.socket = null;
    this.paused = false;
    if (ws && ws.readyState <= 1) {
      try {
        ws.close(code);
      } catch {
        // already closing
      }
    }
  }

  /** The cursor of the next connection: after what was received, else what was asked for. */
  #cursor() {
    return this.lastTimeUs !== null ? this.lastTimeUs + 1 : this.initialCursor;
  }

  async #connect() {
    const resumed = this.connections > 0;
    const cursor = this.#cursor();
    let WebSocketImpl;
    try {
      if (this.compress && !this.decoder) this.decoder = await loadDecoder();
      WebSocketImpl = await webSocketClass();
    } catch (e) {
      this.#fail(e instanceof Error ? e : new Error(String(e)));
      return;
    }
    if (this.closed) return;
    const url = subscribeUrl(this.url, { compress: this.compress, cursor });
    const { WebSocket, node } = WebSocketImpl;
    const ws = node ? new WebSocket(url, { perMessageDeflate: false, maxPayload: 0 }) : new WebSocket(url);
    ws.binaryType = 'arraybuffer';
    this.socket = ws;
    this.sent = 0;
    this.connections++;
    const conn = { cursor, resumed, error: undefined };

    ws.onopen = () => {
      if (this.socket !== ws) return;
      this.#push({ type: 'open', url, attempt: this.attempt });
      this.sent = 1;
      for (const p of this.pending) p.seq = 1; // the first message carries every change made so far
      ws.send(optionsMessage(this.filters));
    };
    ws.onmessage = (m) => {
      if (this.socket !== ws) return;
      try {
        this.#message(m.data, conn);
      } catch (e) {
        this.#fail(e);
      }
    };
    ws.onerror = (e) => { conn.error = e && e.message; }; // onclose follows; a browser says no more
    ws.onclose = (e) => {
      if (this.socket !== ws) return;
      this.socket = null;
      this.paused = false;
      this.#ended(conn, e.code, e.reason || conn.error);
    };
  }

  #message(data, conn) {
    let text;
    if (typeof data === 'string') {
      text = data;
    } else {
      if (!this.decoder) throw new SubscriptionError('the server sent a binary message to a subscription without compress');
      text = this.decoder.decode(new Uint8Array(data));
    }
    let doc;
    try {
      doc = JSON.parse(text);
    } catch (e) {
      throw new SubscriptionError(`the server sent a message that is not JSON: ${e.message}`);
    }
    if (doc.kind === 'options_ack') {
      this.#acknowledged(doc, conn);
      return;
    }
    const t = timeOf(doc);
    if (t !== null && (this.lastTimeUs === null || t > this.lastTimeUs)) this.lastTimeUs = t;
    this.#push({ type: 'event', event: doc }, text.length);
  }

  #acknowledged(ack, conn) {
    const { kind, ...fields } = ack;
    if (ack.seq === 1) {
      this.attempt = 0;
      const replay = ack.replay ?? 'none';
      this.#push({ type: 'replay', ...fields, replay, cursor: conn.cursor });
      if (conn.cursor !== null && replay !== 'complete') {
        this.#push({ type: 'gap', reason: replay === 'truncated' ? 'truncated' : 'no-history', cursor: conn.cursor });
      } else if (conn.resumed && conn.cursor === null) {
        this.#push({ type: 'gap', reason: 'no-position', cursor: null });
      }
    } else {
      this.#push({ type: 'options', ...fields });
    }
    const done = this.pending.filter((p) => p.seq !== null && p.seq <= ack.seq);
    this.pending = this.pending.filter((p) => !(p.seq !== null && p.seq <= ack.seq));
    for (const p of done) p.resolve(fields);
  }

  #ended(conn, code, reason) {
    if (this.closed) return;
    const fatal = FATAL_CLOSE_CODES.get(code);
    if (fatal) {
      this.#fail(new SubscriptionError(`the server closed the subscription: ${code} ${reason || fatal}`, { code, reason }));
      return;
    }
    if (!this.reconnect) {
      this.closed = true;
      this.#rejectPending(new SubscriptionError(`the connection ended (${describeEnd(code, reason)})`, { code, reason }));
      this.#wake();
      return;
    }
    // Changes sent on the lost connection are carried by the next one's first message.
    for (const p of this.pending) p.seq = null;
    const delayMs = backoffDelay(this.attempt, this.backoff);
    this.#push({ type: 'reconnecting', attempt: this.attempt + 1, delayMs, code, reason: describeEnd(code, reason) });
    this.attempt++;
    this.timer = setTimeout(() => {
      if (!this.closed) this.#connect();
    }, delayMs);
  }
}

function describeEnd(code, reason) {
  if (code === 1006) return reason ? `connection lost or refused (1006: ${reason})` : 'connection lost or refused (1006)';
  if (code === 1005) return 'closed without a code (1005)';
  return reason ? `${code} ${reason}` : String(code);
}
