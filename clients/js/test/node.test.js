// The shared cases (cases.js) in Node, against the real server.

import { test } from 'node:test';
import * as client from '../src/index.js';
import { cases, tracking } from './cases.js';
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
