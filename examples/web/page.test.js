// The live page in headless Chromium against the real server: its counts per collection and
// its total follow what the server says it sent (vantrel_server_events_sent_total, the page
// being the only subscriber), before and after its filter is changed on the open connection.
// A screenshot of the page is left in the test's temporary directory (its path is printed).

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { Harness, SOURCE_DIR, until } from '../../clients/js/test/harness.js';
import { launchChromium } from '../../clients/js/test/chromium.js';
import { serveStatic } from '../../clients/js/tools/serve.js';

const COLLECTIONS = ['app.vantrel.feed.post', 'app.vantrel.feed.like', 'app.vantrel.graph.follow'];

function events(from, n) {
  const out = [];
  for (let t = from; t < from + n; t++) {
    const did = `did:plc:${t % 7}`;
    if (t % 10 === 9) {
      out.push(`{"did":"${did}","time_us":${t},"kind":"identity","identity":{"seq":${t},"did":"${did}","time":"T"}}`);
    } else {
      out.push(`{"did":"${did}","time_us":${t},"kind":"commit","commit":{"rev":"r","operation":"create","collection":"${COLLECTIONS[t % 3]}","rkey":"k${t}","record":{"text":"event ${t}"}}}`);
    }
  }
  return out;
}

function tally(bodies, into = {}) {
  for (const b of bodies) {
    const e = JSON.parse(b);
    const key = e.kind === 'commit' ? e.commit.collection : `(${e.kind})`;
    into[key] = (into[key] ?? 0) + 1;
  }
  return into;
}

const sent = (m) => (m['vantrel_server_events_sent_total{compressed="false"}'] ?? 0) + (m['vantrel_server_events_sent_total{compressed="true"}'] ?? 0);

test('the live page counts what the server sent it, and its filter changes on the open connection', { timeout: 90_000 }, async (t) => {
  const ctx = new Harness();
  const site = await serveStatic({ root: SOURCE_DIR, index: 'examples/web/index.html', allow: ['examples/web', 'clients/js'] });
  const browser = await launchChromium();
  const shots = await mkdtemp(path.join(os.tmpdir(), 'vantrel-page-'));
  try {
    const url = await ctx.start();
    const page = await browser.context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(`http://127.0.0.1:${site.address().port}/?url=${encodeURIComponent(url)}&compress=true`);
    await page.waitForFunction(() => document.getElementById('state').textContent === 'live', null, { timeout: 20_000 });
    assert.equal(await page.textContent('#replay'), 'none (live from now)');

    const shown = () => page.evaluate(() => ({
      total: Number(document.getElementById('total').textContent),
      counts: Object.fromEntries([...document.querySelectorAll('#counts tbody tr')].map((tr) => [tr.dataset.key, Number(tr.cells[1].textContent)])),
    }));
    async function settled(total) {
      const m = await until(async () => {
        const metrics = await ctx.metrics();
        return sent(metrics) === total && metrics;
      }, 10_000, `the server sent ${total} events`);
      await until(async () => (await shown()).total === total, 10_000, `the page shows ${total} events`);
      return m;
    }

    const first = events(1, 90);
    await ctx.send(first);
    await settled(90);
    const expected = tally(first);
    assert.deepEqual((await shown()).counts, expected);

    // Only the posts from now on, changed while the stream runs.
    await page.fill('#collections', 'app.vantrel.feed.post');
    await page.click('#apply');
    await page.waitForFunction(() => document.getElementById('filter-state').textContent.startsWith('applied (#2'), null, { timeout: 10_000 });
    assert.equal(await page.textContent('#seq'), '#2: 1 collection, all accounts');
    const second = events(91, 90);
    const posts = second.filter((b) => b.includes('"collection":"app.vantrel.feed.post"'));
    await ctx.send(second);
    await settled(90 + posts.length);
    assert.deepEqual((await shown()).counts, tally(posts, expected));

    const shot = path.join(shots, 'live-page.png');
    await page.screenshot({ path: shot, fullPage: true });
    t.diagnostic(`screenshot: ${shot}`);
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    site.close();
    await ctx.close();
  }
});
