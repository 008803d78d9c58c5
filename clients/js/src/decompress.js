// The decoder of compress=true messages: each binary message is one zstd frame of an event's
// JSON text, made with the server's dictionary, without content size or checksum. The
// dictionary travels with this package (dictionary/vantrel-events.zdict) and is checked by its
// ID when it is loaded, so that a stale or foreign copy fails at once, not on every message.

import * as zstd from '@bokuweb/zstd-wasm';

export const DICTIONARY_ID = 1447120468;
const DICTIONARY_MAGIC = 0xec30a437;
const DICTIONARY_URL = new URL('../dictionary/vantrel-events.zdict', import.meta.url);

// The decoder allocates its output at this size when a frame does not say how large its
// content is (ours never do). Nearly every event fits in the first; one that does not is
// decoded again into the second, which holds the largest event the server sends (4 MiB of
// JSON in a translator frame, re-encoded) with room to spare.
const FIRST_OUTPUT_BYTES = 1024 * 1024;
const LARGE_OUTPUT_BYTES = 16 * 1024 * 1024;

// zstd's error codes that a corrupt or foreign message can produce, by name.
const ZSTD_ERRORS = new Map([
  [10, 'unknown frame prefix (not a zstd frame)'],
  [14, 'unsupported frame parameter'],
  [16, 'frame window too large'],
  [20, 'corrupted data'],
  [22, 'checksum mismatch'],
  [30, 'dictionary corrupted'],
  [32, 'frame made with another dictionary'],
  [70, 'content larger than the output buffer'],
  [72, 'truncated frame'],
]);

const utf8 = new TextDecoder('utf-8', { fatal: true });

/** Checks that `bytes` is a zstd dictionary with our ID; returns them as a Uint8Array. */
export function checkDictionary(bytes, where = 'dictionary') {
  const b = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  if (b.byteLength < 8) throw new Error(`${where}: ${b.byteLength} bytes, too short for a zstd dictionary`);
  const view = new DataView(b.buffer, b.byteOffset, b.byteLength);
  if (view.getUint32(0, true) !== DICTIONARY_MAGIC) throw new Error(`${where}: not a zstd dictionary (no magic number)`);
  const id = view.getUint32(4, true);
  if (id !== DICTIONARY_ID) throw new Error(`${where}: dictionary ID ${id}, the server's is ${DICTIONARY_ID}`);
  return b;
}

async function readDictionary() {
  if (DICTIONARY_URL.protocol === 'file:') {
    const { readFile } = await import(/* @vite-ignore */ 'node:fs/promises');
    return new Uint8Array(await readFile(DICTIONARY_URL));
  }
  const response = await fetch(DICTIONARY_URL);
  if (!response.ok) throw new Error(`${DICTIONARY_URL}: HTTP ${response.status}`);
  return new Uint8Array(await response.arrayBuffer());
}

function zstdCode(error) {
  const m = /code (-?\d+)/.exec(String(error && error.message));
  return m ? Math.abs(Number(m[1])) : undefined;
}

export class Decoder {
  constructor(dictionary) {
    this.dictionary = checkDictionary(dictionary);
    this.dctx = zstd.createDCtx();
  }

  /** The JSON text of one message; throws an Error naming what is wrong with it. */
  decode(frame) {
    const bytes = frame instanceof Uint8Array ? frame : new Uint8Array(frame);
    let out;
    try {
      out = zstd.decompressUsingDict(this.dctx, bytes, this.dictionary, { defaultHeapSize: FIRST_OUTPUT_BYTES });
    } catch (e) {
      if (zstdCode(e) !== 70) throw decodeError(e, bytes);
      try {
        out = zstd.decompressUsingDict(this.dctx, bytes, this.dictionary, { defaultHeapSize: LARGE_OUTPUT_BYTES });
      } catch (e2) {
        throw decodeError(e2, bytes);
      }
    }
    try {
      return utf8.decode(out);
    } catch {
      throw new Error(`compressed message of ${bytes.byteLength} bytes: its content is not UTF-8`);
    }
  }
}

function decodeError(e, bytes) {
  const code = zstdCode(e);
  const what = ZSTD_ERRORS.get(code) ?? (code === undefined ? String(e && e.message) : `zstd error ${code}`);
  return new Error(`compressed message of ${bytes.byteLength} bytes cannot be decompressed: ${what}`);
}

let shared;

/** The decoder with the package's dictionary, made once (the WebAssembly module loads once). */
export function loadDecoder() {
  shared ??= (async () => {
    await zstd.init();
    return new Decoder(checkDictionary(await readDictionary(), `dictionary ${DICTIONARY_URL}`));
  })();
  shared.catch(() => { shared = undefined; });
  return shared;
}
