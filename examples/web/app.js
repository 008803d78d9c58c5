// The live page: the stream of a vantrel-server through vantrel-client, with filters that can
// be changed while it runs, counts per collection, and the connection and replay state.
// ?url=ws://host:port chooses the server (default: port 6008 of the host that served the page,
// the demo's); ?compress=true and ?cursor=T as the query of /subscribe.

import { subscribe } from '/clients/js/src/index.js';

const $ = (id) => document.getElementById(id);
const params = new URLSearchParams(location.search);
const RECENT = 30;

const view = {
  total: 0,
  counts: new Map(), // collection (or "(identity)", "(account)") → events
  recent: [],
  last: null,
  gaps: 0,
  perSecond: [],
  dirty: true,
};

let sub = null;

function list(text) {
  return text.split(/[\s,]+/).map((s) => s.trim()).filter(Boolean);
}

function filtersFromForm() {
  const collections = list($('collections').value);
  const dids = list($('dids').value);
  return { wantedCollections: collections.length ? collections : null, wantedDids: dids.length ? dids : null };
}

function setState(text, cls) {
  const el = $('state');
  el.textContent = text;
  el.className = cls;
}

function describeFilters(ack) {
  const c = ack.wantedCollections ? `${ack.wantedCollections} collection${ack.wantedCollections > 1 ? 's' : ''}` : 'all collections';
  const d = ack.wantedDids ? `${ack.wantedDids} account${ack.wantedDids > 1 ? 's' : ''}` : 'all accounts';
  return `#${ack.seq}: ${c}, ${d}`;
}

function count(event) {
  const key = event.kind === 'commit' ? event.commit.collection : `(${event.kind})`;
  view.counts.set(key, (view.counts.get(key) ?? 0) + 1);
  view.total++;
  view.last = event.time_us;
  const what = event.kind === 'commit' ? `${event.commit.operation} ${event.commit.collection}` : event.kind;
  view.recent.push(`${event.time_us}  ${event.did}  ${what}`);
  if (view.recent.length > RECENT) view.recent.shift();
  view.dirty = true;
}

function render() {
  if (!view.dirty) return;
  view.dirty = false;
  $('total').textContent = String(view.total);
  $('last').textContent = view.last === null ? '–' : String(view.last);
  $('gaps').textContent = String(view.gaps);
  const body = $('counts').tBodies[0];
  const rows = [...view.counts].sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : 1));
  body.replaceChildren(...rows.map(([key, n]) => {
    const tr = document.createElement('tr');
    tr.dataset.key = key;
    const k = document.createElement('td');
    k.textContent = key;
    const v = document.createElement('td');
    v.className = 'n';
    v.textContent = String(n);
    tr.append(k, v);
    return tr;
  }));
  $('recent').replaceChildren(...view.recent.slice().reverse().map((line) => {
    const li = document.createElement('li');
    li.textContent = line;
    return li;
  }));
}

function tickRate() {
  view.perSecond.push(view.total);
  if (view.perSecond.length > 6) view.perSecond.shift();
  const span = view.perSecond.length - 1;
  $('rate').textContent = span > 0 ? `(${Math.round((view.perSecond[span] - view.perSecond[0]) / span)}/s)` : '';
}

async function run(s) {
  try {
    for await (const item of s) {
      if (s !== sub) return;
      switch (item.type) {
        case 'event':
          count(item.event);
          break;
        case 'open':
          setState('connected, sending filters', 'connecting');
          break;
        case 'replay':
          setState('live', 'live');
          $('replay').textContent = item.cursor === null ? 'none (live from now)' : `${item.replay} from ${item.cursor}`;
          $('seq').textContent = describeFilters(item);
          break;
        case 'options':
          $('seq').textContent = describeFilters(item);
          break;
        case 'gap':
          view.gaps++;
          view.dirty = true;
          $('gap-detail').textContent = `last: ${item.reason}${item.cursor === null ? '' : ` after ${item.cursor}`}`;
          $('gap-detail').className = 'gap';
          break;
        case 'reconnecting':
          setState(`reconnecting in ${(item.delayMs / 1000).toFixed(1)} s (${item.reason})`, 'waiting');
          break;
      }
    }
    if (s === sub) setState('closed', '');
  } catch (e) {
    if (s === sub) setState(`failed: ${e.message}`, 'failed');
  }
}

function connect() {
  sub?.close();
  const cursorText = $('cursor').value.trim();
  const options = { url: $('url').value.trim(), compress: $('compress').checked, ...filtersFromForm() };
  if (cursorText) options.cursor = Number(cursorText);
  for (const k of ['wantedCollections', 'wantedDids']) if (options[k] === null) delete options[k];
  try {
    sub = subscribe(options);
  } catch (e) {
    setState(`failed: ${e.message}`, 'failed');
    return;
  }
  setState('connecting', 'connecting');
  $('replay').textContent = '–';
  $('seq').textContent = '–';
  run(sub);
}

async function applyFilters() {
  if (!sub) return;
  const state = $('filter-state');
  state.textContent = 'applying…';
  try {
    const ack = await sub.setOptions(filtersFromForm());
    state.textContent = `applied (${describeFilters(ack)})`;
  } catch (e) {
    state.textContent = `refused: ${e.message}`;
  }
}

$('url').value = params.get('url') ?? `ws://${location.hostname || '127.0.0.1'}:6008`;
$('compress').checked = params.get('compress') === 'true';
$('cursor').value = params.get('cursor') ?? '';
$('connect').addEventListener('submit', (e) => { e.preventDefault(); connect(); });
$('filters').addEventListener('submit', (e) => { e.preventDefault(); applyFilters(); });
setInterval(render, 200);
setInterval(tickRate, 1000);
connect();
