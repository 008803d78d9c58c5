// The shared cases (cases.js) in headless Chromium (Debian's /usr/bin/chromium, never a
// downloaded browser), driven by playwright-core. The page loads the package from a static
// server on loopback, as a browser without a bundler would; its `ctx` calls back into Node.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Harness } from './harness.js';
import { cases } from './cases.js';
import { launchChromium } from './chromium.js';
import { serveStatic } from '../tools/serve.js';

const PACKAGE = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

let browser;
let page;
let site;
let ctx = null;

before(async () => {
  site = await serveStatic({ root: PACKAGE });
  browser = await launchChromium();
  page = await browser.context.newPage();
  page.on('pageerror', (e) => console.error('page error:', e));
  await page.exposeFunction('harnessCall', async (op, args) => {
    try {
      return { value: await ctx[op](...args) };
    } catch (e) {
      return { error: e.message };
    }
  });
  await page.goto(`http://127.0.0.1:${site.address().port}/test/browser.html`);
  await page.waitForFunction(() => window.ready === true, null, { timeout: 20_000 });
  assert.deepEqual(await page.evaluate(() => window.caseNames), cases.map(([name]) => name));
});

after(async () => {
  await browser?.close();
  site?.close();
});

for (const [name] of cases) {
  test(name, { timeout: 60_000 }, async () => {
    ctx = new Harness();
    try {
      const r = await page.evaluate((n) => window.runCase(n), name);
      assert.ok(r.ok, r.error);
    } finally {
      await ctx.close();
    }
  });
}
