// A static server for the page kit's test: the staged kit under /ui/ and the test's own routes,
// under the page policy. The map page's tests run on the real program instead.
import http from 'node:http';
import { readFile } from 'node:fs/promises';
import { join, extname, normalize } from 'node:path';

export const KEY = '0123456789abcdef01234567';
export const CSP = [
  "default-src 'self'", "script-src 'self'", "style-src 'self' 'unsafe-inline'",
  "img-src 'self' data: blob: https://assets.tarkov.dev", "connect-src 'self'", "font-src 'self'", "object-src 'none'",
  "base-uri 'none'", "form-action 'none'",
].join('; ');

const TYPES = {
  '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.woff2': 'font/woff2',
  '.txt': 'text/plain; charset=utf-8',
};

// opts: webDir (staged web folder with ui/), routes {path: handler(req, res, url)}.
export async function startStatic(opts) {
  const root = join(opts.webDir, 'ui');
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const path = decodeURIComponent(url.pathname);
    if (opts.routes && opts.routes[path]) return opts.routes[path](req, res, url);
    const file = normalize(join(root, path.slice(4)));
    try {
      if (!path.startsWith('/ui/') || !file.startsWith(root)) throw new Error('outside');
      const body = await readFile(file);
      res.writeHead(200, { 'Content-Type': TYPES[extname(file)] || 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('404 page not found\n');
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const port = server.address().port;
  return {
    url: (q = '') => `http://127.0.0.1:${port}/${q}`,
    close() {
      server.closeAllConnections();
      return new Promise((r) => server.close(r));
    },
  };
}
