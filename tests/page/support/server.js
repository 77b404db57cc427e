// Serves the page the way the window does: page/ plus the library files listed in
// config/page_vendor.txt, from 127.0.0.1 on a free port.
import http from 'node:http';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');

const TYPES = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.woff2': 'font/woff2',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
};

export async function vendorFiles() {
  const text = await fs.readFile(path.join(ROOT, 'config/page_vendor.txt'), 'utf8');
  const files = new Map();
  for (const line of text.split('\n')) {
    if (!line.startsWith('/')) continue;
    const [served, source] = line.trim().split(/\s+/);
    files.set(served, path.join(ROOT, 'node_modules', source));
  }
  return files;
}

function resolvePath(urlPath, vendor) {
  const clean = decodeURIComponent(urlPath.split(/[?#]/)[0]);
  const wanted = clean === '/' ? '/index.html' : clean;
  if (vendor.has(wanted)) return vendor.get(wanted);
  const page = path.join(ROOT, 'page');
  const file = path.normalize(path.join(page, wanted));
  return file.startsWith(page + path.sep) ? file : null;
}

// Starts the server; resolves {url, close, requests}.
export async function startPageServer() {
  const vendor = await vendorFiles();
  const requests = [];
  const server = http.createServer(async (req, res) => {
    requests.push(req.url);
    const file = resolvePath(req.url, vendor);
    try {
      if (!file) throw new Error('outside');
      const body = await fs.readFile(file);
      res.writeHead(200, {
        'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream',
        'Cache-Control': 'no-store',
      });
      res.end(body);
    } catch {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('Not Found');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
