// What the client decides without a server: back-off, URLs and options messages, the
// dictionary it carries and the errors of a bad compressed message.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import * as client from '../src/index.js';
import { Decoder, loadDecoder } from '../src/decompress.js';
import { SOURCE_DIR } from './harness.js';
import net from 'node:net';
import path from 'node:path';

test('back-off: full jitter under a ceiling that doubles from 0.5 s to 30 s', () => {
  const cases = [
    // attempt, random(), delay
    [0, 0, 0],
    [0, 0.999999, 499],
    [1, 0.5, 500],
    [2, 0.999999, 1999],
    [5, 0.999999, 15999],
    [6, 0.999999, 29999],
    [60, 0.5, 15000], // capped, however many attempts
  ];
  for (const [attempt, r, delay] of cases) {
    assert.equal(client.backoffDelay(attempt, client.DEFAULT_BACKOFF, () => r), delay, `attempt ${attempt}`);
  }
});

test('the URL asks for requireHello, compress and the cursor; the filters never go in it', () => {
  const cases = [
    ['ws://127.0.0.1:6008', {}, 'ws://127.0.0.1:6008/subscribe?requireHello=true'],
    ['ws://127.0.0.1:6008/', { compress: true, cursor: 17 }, 'ws://127.0.0.1:6008/subscribe?requireHello=true&compress=true&cursor=17'],
    ['wss://edge.example/feed/subscribe?x=1', { cursor: 0 }, 'wss://edge.example/feed/subscribe?x=1&requireHello=true&cursor=0'],
  ];
  for (const [url, opts, want] of cases) assert.equal(client.subscribeUrl(url, opts), want);
  assert.throws(() => client.subscribeUrl('http://127.0.0.1:6008'), { message: 'url must be ws:// or wss://, not http://127.0.0.1:6008' });
  assert.equal(client.optionsMessage({ wantedDids: ['did:plc:a'], wantedCollections: undefined }),
    '{"type":"options","wantedDids":["did:plc:a"]}');
});

test('options are checked before anything is sent', () => {
  const bad = [
    [{ url: 'ws://127.0.0.1:1', wantedDID: [] }, 'unknown option "wantedDID" (known: wantedCollections, wantedDids, maxMessageBytes)'],
    [{ url: 'ws://127.0.0.1:1', wantedDids: 'did:plc:a' }, 'wantedDids must be an array of strings'],
    [{ url: 'ws://127.0.0.1:1', cursor: '17' }, 'cursor must be an integer (microseconds)'],
    [{ url: 'ws://127.0.0.1:1', maxMessageBytes: 1.5 }, 'maxMessageBytes must be a positive integer'],
    [{}, 'url is required'],
  ];
  for (const [options, message] of bad) assert.throws(() => client.subscribe(options), { name: 'TypeError', message });
});

test('setOptions refuses what it cannot send, and leaves the filters as they were', async () => {
  // A listener that ends every connection at once: the subscription never gets further.
  const refuser = net.createServer((c) => c.destroy());
  await new Promise((resolve) => refuser.listen(0, '127.0.0.1', resolve));
  const sub = client.subscribe({ url: `ws://127.0.0.1:${refuser.address().port}`, reconnect: false, wantedDids: ['did:plc:a'] });
  try {
    const bad = [
      [null, 'setOptions takes an object of changes'],
      [{ wantedDID: ['did:plc:b'] }, 'unknown option "wantedDID" (known: wantedCollections, wantedDids, maxMessageBytes)'],
      [{ wantedCollections: ['a', 1] }, 'wantedCollections must be an array of strings'],
    ];
    for (const [changes, message] of bad) await assert.rejects(sub.setOptions(changes), { name: 'TypeError', message });
    assert.equal(client.optionsMessage(sub.filters), '{"type":"options","wantedDids":["did:plc:a"]}');
  } finally {
    sub.close();
    refuser.close();
  }
});

test('the package carries the server dictionary and checks its ID', async () => {
  const carried = await readFile(new URL('../dictionary/vantrel-events.zdict', import.meta.url));
  const tree = await readFile(path.join(SOURCE_DIR, 'dictionary', 'vantrel-events.zdict'));
  assert.ok(carried.equals(tree), 'clients/js/dictionary/vantrel-events.zdict is a copy of dictionary/vantrel-events.zdict');
  assert.equal(client.checkDictionary(carried).byteLength, 112640);
  const wrongId = Buffer.from(carried);
  wrongId.writeUInt32LE(1, 4);
  const bad = [
    [wrongId, 'dictionary: dictionary ID 1, the server\'s is 1447120468'],
    [Buffer.from('not a dictionary'), 'dictionary: not a zstd dictionary (no magic number)'],
    [carried.subarray(0, 4), 'dictionary: 4 bytes, too short for a zstd dictionary'],
  ];
  for (const [bytes, message] of bad) assert.throws(() => client.checkDictionary(bytes), { message });
});

test('a message that cannot be decompressed says why', async () => {
  const decoder = await loadDecoder();
  // One event compressed with the dictionary (no content size, no checksum), as the server sends.
  const frame = Buffer.from('KLUv/QMAVE5BVnUAAAh9A3wAWcOEKpskPl8D', 'base64');
  assert.equal(decoder.decode(frame), '{"did":"did:plc:a","time_us":1,"kind":"commit"}');
  const bad = [
    [frame.subarray(0, frame.length - 3), 'truncated frame'],
    [Buffer.from('{"not":"zstd"}'), 'unknown frame prefix (not a zstd frame)'],
  ];
  for (const [bytes, why] of bad) {
    assert.throws(() => decoder.decode(bytes), { message: `compressed message of ${bytes.length} bytes cannot be decompressed: ${why}` });
  }
  const otherDict = new Decoder(Buffer.concat([Buffer.from([0x37, 0xa4, 0x30, 0xec, 0x54, 0x4e, 0x41, 0x56]), Buffer.alloc(8)]));
  assert.throws(() => otherDict.decode(frame), { message: /cannot be decompressed: dictionary corrupted|frame made with another dictionary/ });
});

test('the static server serves only its folders, and finds the modules a browser asks for without extension', async () => {
  const { serveStatic } = await import('../tools/serve.js');
  const site = await serveStatic({ root: path.join(SOURCE_DIR, 'clients'), index: 'js/test/browser.html', allow: ['js'] });
  const base = `http://127.0.0.1:${site.address().port}`;
  try {
    const cases = [
      ['/?x=1', 302, '/js/test/browser.html?x=1'],
      ['/js/src/index', 302, '/js/src/index.js'],
      ['/js/node_modules/@bokuweb/zstd-wasm/dist/web/errors', 302, '/js/node_modules/@bokuweb/zstd-wasm/dist/web/errors/index.js'],
      ['/js/src/index.js', 200, 'text/javascript; charset=utf-8'],
      ['/js/node_modules/@bokuweb/zstd-wasm/dist/web/zstd.wasm', 200, 'application/wasm'],
      ['/python/pyproject.toml', 403, null],
      ['/js/%2e%2e/python/pyproject.toml', 403, null],
      ['/js/missing.js', 404, null],
    ];
    for (const [p, status, detail] of cases) {
      const r = await fetch(base + p, { redirect: 'manual' });
      assert.equal(r.status, status, p);
      if (status === 302) assert.equal(r.headers.get('location'), detail, p);
      if (status === 200) assert.equal(r.headers.get('content-type'), detail, p);
    }
  } finally {
    site.close();
  }
});
