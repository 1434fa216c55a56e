// A small static server that answers like the program's own origin: the same
// path rules, and on every HTML answer the page's content security policy with
// the script's hash source added, as the program adds it when it serves the
// page. Listens on 127.0.0.1 only.
import { createServer } from 'node:http';
import { createHash } from 'node:crypto';
import { readFile, readdir } from 'node:fs/promises';
import { join, relative } from 'node:path';

export const POLICY =
  "default-src 'self'; img-src 'self' krvn: http://krvn.localhost data:; style-src 'self' 'unsafe-inline'";

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
};

async function filesUnder(root) {
  const files = new Map();
  async function walk(dir) {
    for (const entry of await readdir(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) await walk(path);
      else files.set(relative(root, path).split('\\').join('/'), await readFile(path));
    }
  }
  await walk(root);
  return files;
}

export function scriptHash(bytes) {
  return `'sha256-${createHash('sha256').update(bytes).digest('base64')}'`;
}

// `pictures` maps a picture-scheme path ("picture/<id>") to the bytes the
// test wants served at /krvn/<encoded path>, standing in for the scheme. A
// tile's cover ("cover/<width>/<name>", "dim/<width>/<name>") is served at
// any width from the entry without the width ("cover/<name>").
export async function serve(root, { pictures = new Map() } = {}) {
  const files = await filesUnder(root);
  const hashes = [...files].filter(([name]) => name.endsWith('.js')).map(([, bytes]) => scriptHash(bytes));
  const policy = `${POLICY}; script-src 'self' ${hashes.join(' ')}`;

  function pick(url) {
    let path = decodeURIComponent(new URL(url, 'http://127.0.0.1').pathname);
    path = path.replace(/\/$/, '').replace(/^\//, '') || 'index.html';
    for (const name of [path, `${path}.html`, `${path}/index.html`]) {
      if (files.has(name)) return name;
    }
    return 'index.html';
  }

  const server = createServer((req, res) => {
    const raw = new URL(req.url, 'http://127.0.0.1').pathname;
    if (raw.startsWith('/krvn/')) {
      const path = decodeURIComponent(raw.slice('/krvn/'.length)).replace(/^(cover|dim)\/[1-9][0-9]*\//, '$1/');
      const bytes = pictures.get(path);
      if (!bytes) return res.writeHead(404).end();
      return res.writeHead(200, { 'Content-Type': 'image/png' }).end(bytes);
    }
    const name = pick(req.url);
    const type = TYPES[name.slice(name.lastIndexOf('.'))] ?? 'application/octet-stream';
    const headers = { 'Content-Type': type, 'Cache-Control': 'no-store' };
    if (name.endsWith('.html')) headers['Content-Security-Policy'] = policy;
    res.writeHead(200, headers).end(files.get(name));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${server.address().port}/`;
  return { url, policy, close: () => new Promise((resolve) => server.close(resolve)) };
}
