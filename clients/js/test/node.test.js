// The shared cases (cases.js) in Node, against the real server.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as client from '../src/index.js';
import { cases, commit, tracking } from './cases.js';
import { Harness } from './harness.js';

for (const [name, run] of cases) {
  test(name, { timeout: 60_000 }, async () => {
    const ctx = new Harness();
    const t = tracking(client);
    try {
      await run(t.client, ctx);
    } finally {
      t.closeAll();
      await ctx.close();
    }
  });
}

// Node only: a browser cannot stop reading a WebSocket, so it never lags.
test('a consumer that falls behind stops reading, is dropped as lagged, and resumes exactly', { timeout: 90_000 }, async () => {
  const ctx = new Harness();
  const t = tracking(client);
  try {
    const url = await ctx.start({ history: true, server: { per_subscriber_buffer: 1024 } });
    const sub = t.client.subscribe({ url, backoff: { initialMs: 100, maxMs: 1000 } });
    for (;;) if ((await sub.next()).value.type === 'replay') break;
    // 40 MB: more than the socket buffers between the server and a client that stopped reading.
    const record = { text: 'x'.repeat(4000) };
    const count = 10_000;
    for (let i = 1; i <= count; i += 500) {
      await ctx.send(Array.from({ length: 500 }, (_, k) => commit('did:plc:a', 'app.post', i + k, record)));
    }
    await ctx.waitMetric('vantrel_server_history_events', count, 30_000);
    await ctx.waitLog(/subscriber disconnected reason="lagged"/, { timeoutMs: 30_000 });
    const got = [];
    let reconnects = 0;
    const deadline = Date.now() + 60_000;
    while (got.length < count || got[got.length - 1] !== count) {
      assert.ok(Date.now() < deadline, `not every event within 60 s: ${got.length}`);
      const { value } = await sub.next();
      if (value.type === 'event') got.push(value.event.time_us);
      if (value.type === 'reconnecting') reconnects++;
      assert.notEqual(value.type, 'gap');
    }
    assert.ok(reconnects >= 1);
    assert.deepEqual(got, Array.from({ length: count }, (_, i) => i + 1));
  } finally {
    t.closeAll();
    await ctx.close();
  }
});
