// The client's suite against the real server, shared by Node (node.test.js) and headless
// Chromium (chromium.test.js). Each case gets `client` (the package) and `ctx`, the test's
// server and translator: start(settings) → ws URL, send(bodies), metrics(), waitMetric(name,
// value), restart(settings), reload(settings), waitLog(pattern). Every wait has a deadline.

import { deepEqual, equal, ok, rejects } from './assert.js';

export function commit(did, collection, t, record) {
  const rec = record === undefined ? '' : ',"record":' + JSON.stringify(record);
  return `{"did":"${did}","time_us":${t},"kind":"commit","commit":{"rev":"r","operation":"create","collection":"${collection}","rkey":"k"${rec}}}`;
}

export function identity(did, t) {
  return `{"did":"${did}","time_us":${t},"kind":"identity","identity":{"seq":1,"did":"${did}","time":"T"}}`;
}

export function account(did, t) {
  return `{"did":"${did}","time_us":${t},"kind":"account","account":{"seq":2,"did":"${did}","time":"T","active":true}}`;
}

/** `client` whose subscriptions are all closed by `closeAll()`, so that a case that fails
 * leaves nothing reconnecting behind it. */
export function tracking(client) {
  const made = [];
  return {
    client: { ...client, subscribe: (options) => { const s = client.subscribe(options); made.push(s); return s; } },
    closeAll: () => { for (const s of made) s.close(); },
  };
}

const range = (a, b) => Array.from({ length: b - a + 1 }, (_, i) => a + i);
const ev = (t) => commit(t % 2 ? 'did:plc:b' : 'did:plc:a', 'app.post', t);

/** The next item, within `ms`. */
async function next(sub, ms = 10_000) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no item within ${ms} ms`)), ms);
  });
  try {
    const r = await Promise.race([sub.next(), timeout]);
    if (r.done) throw new Error('the subscription ended');
    return r.value;
  } finally {
    clearTimeout(timer);
  }
}

/** Items until one satisfies `stop` (included), within `ms` in all. */
async function itemsUntil(sub, stop, ms = 15_000) {
  const deadline = Date.now() + ms;
  const items = [];
  for (;;) {
    const item = await next(sub, Math.max(1, deadline - Date.now()));
    items.push(item);
    if (stop(item)) return items;
  }
}

const isEvent = (t) => (item) => item.type === 'event' && item.event.time_us === t;
const times = (items) => items.filter((i) => i.type === 'event').map((i) => i.event.time_us);
const notices = (items) => items.filter((i) => i.type !== 'event').map((i) => i.type);

/** Waits until retention has settled with everything up to `last` stored; the oldest time kept. */
async function retained(ctx, last) {
  const deadline = Date.now() + 10_000;
  for (;;) {
    const m = await ctx.metrics();
    const oldest = m.vantrel_server_history_oldest_time_us;
    if (oldest > 1 && m.vantrel_server_history_events === last + 1 - oldest) return oldest;
    if (Date.now() > deadline) throw new Error(`retention did not settle within 10 s: ${JSON.stringify(m)}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

/** Waits for the first acknowledgement: from there on, what is published reaches `sub`. */
async function attached(sub) {
  const items = await itemsUntil(sub, (i) => i.type === 'replay');
  return items[items.length - 1];
}

export const cases = [
  ['events arrive in stream order, typed, after the open and replay notices', async (client, ctx) => {
    const url = await ctx.start();
    const sub = client.subscribe({ url });
    equal((await next(sub)).type, 'open');
    deepEqual(await next(sub), { type: 'replay', seq: 1, wantedCollections: 0, wantedDids: 0, maxMessageBytes: 4194304,
      replay: 'none', cursor: null });
    const bodies = [commit('did:plc:a', 'app.post', 1, { text: 'héllo ✓' }), identity('did:plc:b', 2), account('did:plc:c', 3)];
    await ctx.send(bodies);
    const got = [];
    for await (const item of sub) {
      got.push(item);
      if (got.length === 3) break; // ends the subscription
    }
    deepEqual(got, bodies.map((b) => ({ type: 'event', event: JSON.parse(b) })));
    equal(sub.lastTimeUs, 3);
    await ctx.waitMetric('vantrel_server_subscribers_connected', 0);
    deepEqual(await sub.next(), { value: undefined, done: true });
  }],

  ['the filters go in the options message, however long, with maxMessageBytes (event 4 is larger)', async (client, ctx) => {
    const url = await ctx.start();
    // About 490 KB of accounts: far past what a URL may hold.
    const dids = range(0, 9999).map((i) => `did:plc:${String(i).padStart(40, '0')}`);
    const sub = client.subscribe({ url, wantedDids: dids, wantedCollections: ['app.post'], maxMessageBytes: 2048 });
    const replay = await attached(sub);
    equal(replay.wantedDids, 10000);
    equal(replay.wantedCollections, 1);
    await ctx.send([commit(dids[1234], 'app.post', 1), commit('did:plc:other', 'app.post', 2),
      commit(dids[9999], 'app.like', 3), commit(dids[7], 'app.post', 4, 'x'.repeat(3000)), commit(dids[9999], 'app.post', 5)]);
    deepEqual(times(await itemsUntil(sub, isEvent(5))), [1, 5]);
    sub.close();
  }],

  ['setOptions changes the filters on the open connection at its acknowledgement', async (client, ctx) => {
    const url = await ctx.start();
    const sub = client.subscribe({ url, wantedDids: ['did:plc:a'] });
    await attached(sub);
    await ctx.send(range(1, 4).map(ev));
    deepEqual(times(await itemsUntil(sub, isEvent(4))), [2, 4]);

    const ack = await sub.setOptions({ wantedDids: ['did:plc:b'] });
    deepEqual(ack, { seq: 2, wantedCollections: 0, wantedDids: 1, maxMessageBytes: 4194304 });
    deepEqual(await next(sub), { type: 'options', ...ack });
    await ctx.send(range(5, 8).map(ev));
    deepEqual(times(await itemsUntil(sub, isEvent(7))), [5, 7]);

    // null removes a filter; keys not given stay.
    equal((await sub.setOptions({ wantedDids: null, wantedCollections: ['app.post'] })).wantedDids, 0);
    equal((await next(sub)).type, 'options');
    await ctx.send([...range(9, 10).map(ev), commit('did:plc:a', 'app.like', 11), ev(12)]);
    deepEqual(times(await itemsUntil(sub, isEvent(12))), [9, 10, 12]);

    // A misspelt key is refused here, before it reaches the server.
    const e = await rejects(sub.setOptions({ wantedDID: ['did:plc:a'] }));
    equal(e.message, 'unknown option "wantedDID" (known: wantedCollections, wantedDids, maxMessageBytes)');
    sub.close();
  }],

  ['compressed messages give the same events as text ones, large ones included', async (client, ctx) => {
    const url = await ctx.start();
    const plain = client.subscribe({ url });
    const packed = client.subscribe({ url, compress: true });
    await attached(plain);
    await attached(packed);
    const large = { text: 'ü'.repeat(300_000) + 'x'.repeat(1_200_000) }; // 1.8 MB of JSON: past the first output buffer
    const bodies = [commit('did:plc:a', 'app.post', 1, { text: 'small' }), identity('did:plc:b', 2),
      commit('did:plc:a', 'app.post', 3, large), account('did:plc:c', 4)];
    await ctx.send(bodies);
    const a = (await itemsUntil(plain, isEvent(4))).filter((i) => i.type === 'event');
    const b = (await itemsUntil(packed, isEvent(4))).filter((i) => i.type === 'event');
    deepEqual(b, a);
    deepEqual(b.map((i) => i.event), bodies.map((x) => JSON.parse(x)));
    plain.close();
    packed.close();
  }],

  ['a resume across a server restart delivers every event once, in order', async (client, ctx) => {
    const url = await ctx.start({ history: true });
    const sub = client.subscribe({ url, compress: true, backoff: { initialMs: 100, maxMs: 1000 } });
    const items = await itemsUntil(sub, (i) => i.type === 'replay');
    await ctx.send(range(1, 300).map(ev));
    items.push(...await itemsUntil(sub, isEvent(300)));
    await ctx.send(range(301, 600).map(ev));
    await ctx.waitMetric('vantrel_server_history_events', 600);
    // Back with no room for subscribers: what is published now can only come by the replay.
    await ctx.restart({ server: { max_subscribers: 0 } });
    await ctx.send(range(601, 900).map(ev));
    await ctx.waitMetric('vantrel_server_history_events', 900);
    await ctx.reload({ max_subscribers: 100 });
    items.push(...await itemsUntil(sub, isEvent(900), 20_000));
    await ctx.send(range(901, 950).map(ev));
    items.push(...await itemsUntil(sub, isEvent(950)));

    deepEqual(times(items), range(1, 950), 'every event once, in order');
    const replays = items.filter((i) => i.type === 'replay');
    deepEqual(replays.map((r) => r.replay), ['none', 'complete'], JSON.stringify(items.filter((i) => i.type !== 'event')));
    const resumed = replays[1];
    const before = times(items.slice(0, items.indexOf(resumed)));
    equal(resumed.cursor, before[before.length - 1] + 1, 'resumed after the greatest time_us received');
    ok(items.some((i) => i.type === 'reconnecting'), 'a reconnecting notice');
    ok(!items.some((i) => i.type === 'gap'), 'no gap');
    sub.close();
  }],

  ['a cursor older than what the history keeps is a truncated gap', async (client, ctx) => {
    const url = await ctx.start({ history: { max_bytes: 6000 } }); // about 25 events
    await ctx.send(range(1, 200).map(ev));
    const oldest = await retained(ctx, 200);
    const sub = client.subscribe({ url, cursor: 1 });
    const items = await itemsUntil(sub, isEvent(200));
    deepEqual(notices(items), ['open', 'replay', 'gap']);
    equal(items[1].replay, 'truncated');
    deepEqual(items[2], { type: 'gap', reason: 'truncated', cursor: 1 });
    deepEqual(times(items), range(oldest, 200));
    sub.close();
  }],

  ['without a history on the server a resume is a gap', async (client, ctx) => {
    const url = await ctx.start();
    const sub = client.subscribe({ url, backoff: { initialMs: 100, maxMs: 1000 } });
    await attached(sub);
    await ctx.send(range(1, 10).map(ev));
    const items = await itemsUntil(sub, isEvent(10));
    await ctx.restart({ server: { max_subscribers: 0 } });
    await ctx.send(range(11, 20).map(ev)); // lost to the subscriber
    // A change while disconnected is made by the next connection's first message.
    const changed = sub.setOptions({ wantedCollections: ['app.post'] });
    await ctx.reload({ max_subscribers: 100 });
    const after = await itemsUntil(sub, (i) => i.type === 'gap', 20_000);
    deepEqual(await changed, { seq: 1, wantedCollections: 1, wantedDids: 0, maxMessageBytes: 4194304, replay: 'none' });
    deepEqual(after[after.length - 1], { type: 'gap', reason: 'no-history', cursor: 11 });
    const replay = after[after.length - 2];
    equal(replay.type, 'replay');
    equal(replay.replay, 'none');
    ok(after.every((i) => i.type !== 'event'));
    await ctx.send([ev(21)]);
    deepEqual(await next(sub), { type: 'event', event: JSON.parse(ev(21)) });
    equal(times(items).length, 10);
    sub.close();
  }],

  ['a refused subscription ends the iteration with the close code and reason', async (client, ctx) => {
    const url = await ctx.start();
    const refusals = [
      ['bad options', { wantedCollections: range(0, 100).map((i) => `c${i}`) }, null, 4400],
      // The first message and five changes: one more than the burst of five.
      ['too many changes', {}, async (sub) => { for (let i = 0; i < 5; i++) sub.setOptions({ wantedDids: [`did:plc:${i}`] }).catch(() => {}); }, 4429],
    ];
    for (const [what, options, act, code] of refusals) {
      const sub = client.subscribe({ url, ...options });
      if (act) {
        await attached(sub);
        await act(sub);
      }
      const e = await rejects(itemsUntil(sub, () => false), what);
      equal(e.name, 'SubscriptionError', what);
      equal(e.code, code, what);
      ok(e.message.startsWith(`the server closed the subscription: ${code} ${e.reason}`), `${what}: ${e.message}`);
      ok(e.reason.length > 0, what);
      // The iteration stays ended, and nothing reconnects.
      await rejects(sub.next(), what);
    }
    await ctx.waitMetric('vantrel_server_subscribers_connected', 0);
  }],
];
