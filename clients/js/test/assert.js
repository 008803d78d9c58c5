// The few assertions the shared cases need, the same in Node and in a browser page.

function show(v) {
  const text = JSON.stringify(v);
  return text && text.length > 400 ? text.slice(0, 400) + '...' : text;
}

function canonical(v) {
  if (Array.isArray(v)) return v.map(canonical);
  if (v && typeof v === 'object') {
    const out = {};
    for (const k of Object.keys(v).sort()) out[k] = canonical(v[k]);
    return out;
  }
  return v;
}

export class AssertionError extends Error {}

export function ok(value, message = 'expected a true value') {
  if (!value) throw new AssertionError(message);
}

export function equal(actual, expected, message = '') {
  if (actual !== expected) throw new AssertionError(`${message ? message + ': ' : ''}${show(actual)} !== ${show(expected)}`);
}

export function deepEqual(actual, expected, message = '') {
  const a = JSON.stringify(canonical(actual));
  const e = JSON.stringify(canonical(expected));
  if (a !== e) throw new AssertionError(`${message ? message + ': ' : ''}\n  actual:   ${show(actual)}\n  expected: ${show(expected)}`);
}

/** Awaits `promise`, which must reject; returns the error. */
export async function rejects(promise, message = 'expected a rejection') {
  try {
    await promise;
  } catch (e) {
    return e;
  }
  throw new AssertionError(message);
}
