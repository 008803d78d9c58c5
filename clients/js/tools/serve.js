#!/usr/bin/env node
// A small static file server for pages that use this package without a bundler (the live page
// in examples/web, the browser run of the tests). It serves the files under `root` at their
// paths, loopback only, GET and HEAD only, and resolves a path without an extension to its .js
// file or to the index.js of that folder, as the decoder's modules import each other that way.
//
//   node clients/js/tools/serve.js [--root DIR] [--host 127.0.0.1] [--port 6010] [--index PATH]
//                                  [--allow DIR,DIR...]
//
// --index names the page / redirects to (a path under root); --allow limits what is served to
// those folders under root (everything under it by default). Prints "serving
// http://HOST:PORT/" once listening (port 0: one the system chooses).

import { createServer } from 'node:http';
import { readFile, stat } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.wasm': 'application/wasm',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

async function isFile(p) {
  try {
    return (await stat(p)).isFile();
  } catch {
    return false;
  }
}

/** Starts serving; resolves with the node:http server once it listens. */
export function serveStatic({ root, host = '127.0.0.1', port = 0, index = null, allow = null }) {
  const base = path.resolve(root);
  const allowed = (allow ?? ['']).map((dir) => path.join(base, dir));
  const server = createServer(async (req, res) => {
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      res.writeHead(405, { Allow: 'GET, HEAD' }).end();
      return;
    }
    let rel;
    let target;
    try {
      target = new URL(req.url, 'http://x');
      rel = decodeURIComponent(target.pathname);
    } catch {
      res.writeHead(400).end('bad path\n');
      return;
    }
    if (rel === '/' && index) {
      // Redirected, so that the page's relative links resolve beside it.
      res.writeHead(302, { Location: '/' + index + target.search }).end();
      return;
    }
    if (rel.endsWith('/')) rel += 'index.html';
    let file = path.join(base, rel);
    if (!allowed.some((dir) => file === dir || file.startsWith(dir.endsWith(path.sep) ? dir : dir + path.sep))) {
      res.writeHead(403).end('outside the served folder\n');
      return;
    }
    if (!(await isFile(file)) && path.extname(file) === '') {
      // Redirected, so that the module's own imports resolve from where it really is.
      const found = (await isFile(file + '.js')) ? '.js' : (await isFile(path.join(file, 'index.js'))) ? '/index.js' : null;
      if (found) {
        res.writeHead(302, { Location: target.pathname + found }).end();
        return;
      }
    }
    if (!(await isFile(file))) {
      res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found\n');
      return;
    }
    const body = await readFile(file);
    res.writeHead(200, {
      'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream',
      'Content-Length': body.length,
      'Cache-Control': 'no-store',
    });
    res.end(req.method === 'HEAD' ? undefined : body);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => resolve(server));
  });
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const args = { root: '.', host: '127.0.0.1', port: '6010', index: null, allow: null };
  const argv = process.argv.slice(2);
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, '');
    if (!(key in args) || argv[i + 1] === undefined) {
      console.error(`usage: serve.js [--root DIR] [--host HOST] [--port PORT] [--index PATH] [--allow DIR,...]; not understood: ${argv[i]}`);
      process.exit(2);
    }
    args[key] = argv[i + 1];
  }
  serveStatic({ ...args, port: Number(args.port), allow: args.allow && args.allow.split(',') }).then((server) => {
    const a = server.address();
    console.log(`serving http://${a.address}:${a.port}/`);
  }, (e) => {
    console.error(`serve.js: cannot listen on ${args.host}:${args.port}: ${e.message}`);
    process.exit(1);
  });
}
