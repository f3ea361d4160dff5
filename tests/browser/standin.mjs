// A stand-in for the program's local web server, for page tests: the same routes, headers and
// event stream, with a View and map payloads built from the shared game data.
import http from 'node:http';
import { readFile } from 'node:fs/promises';
import { readFileSync } from 'node:fs';
import { join, extname, normalize } from 'node:path';

export const KEY = '0123456789abcdef01234567';
export const IMAGE_HOST = 'https://assets.tarkov.dev';
export const CSP = [
  "default-src 'self'", "script-src 'self'", "style-src 'self' 'unsafe-inline'",
  `img-src 'self' data: blob: ${IMAGE_HOST}`, "connect-src 'self'", "font-src 'self'", "object-src 'none'",
  "base-uri 'none'", "form-action 'none'",
].join('; ');

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml', '.png': 'image/png', '.woff2': 'font/woff2', '.txt': 'text/plain; charset=utf-8',
  '.json': 'application/json',
};
// 1x1 transparent PNG for stand-in tiles.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==', 'base64');

const ALIAS = { 'night-factory': 'factory', 'ground-zero-21': 'ground-zero' };

// The game data as the program hands it to the page: GameMap records and their projections.
export function loadGameData(dir) {
  const raw = JSON.parse(readFileSync(join(dir, 'regular_maps.json'), 'utf8')).data;
  const en = JSON.parse(readFileSync(join(dir, 'regular_maps_en.json'), 'utf8')).data;
  const tr = (k) => (k in en ? en[k] : k);
  const groups = JSON.parse(readFileSync(join(dir, 'tdmaps.json'), 'utf8'));
  const projections = {};
  for (const g of groups) {
    const e = g.maps.find((m) => m.projection === 'interactive');
    if (!e) continue;
    const p = { key: g.normalizedName };
    for (const k of ['svgPath', 'svgLayer', 'tilePath', 'tileSize', 'minZoom', 'maxZoom', 'transform',
      'coordinateRotation', 'bounds', 'svgBounds', 'heightRange', 'layers', 'author', 'authorLink']) {
      if (e[k] !== undefined && e[k] !== '') p[k] = e[k];
    }
    // Tiles come from the stand-in: nothing may leave the machine in a test.
    if (p.tilePath) p.tilePath = p.tilePath.replace(IMAGE_HOST, '/tiles');
    projections[g.normalizedName] = p;
  }
  const maps = {};
  for (const m of Object.values(raw.maps)) {
    maps[m.normalizedName] = {
      id: m.id, name: tr(m.name), normalizedName: m.normalizedName, nameId: m.nameId, scenePath: m.scenePath,
      raidMinutes: m.raidDuration, players: m.players,
      extracts: (m.extracts || []).map((x) => ({
        id: x.id, name: tr(x.name), faction: x.faction || '', position: x.position,
        ...(x.outline && x.outline.length ? { outline: x.outline } : {}), top: x.top, bottom: x.bottom,
      })),
      transits: (m.transits || []).map((t) => ({ id: t.id, name: tr(t.description), toMap: t.map, position: t.position })),
      bosses: [],
      projectionKey: ALIAS[m.normalizedName] || m.normalizedName,
    };
  }
  return { maps, projections };
}

export function payloadOf(gd, key) {
  const m = gd.maps[key];
  if (!m) return null;
  return { map: m, projection: gd.projections[m.projectionKey] || null, markers: null, goons: null, floor: '' };
}

export function baseView(over = {}) {
  return {
    app: { name: 'Quarry Vane', version: '1.0.3' },
    status: { level: 'good', text: 'Ready. In a raid, press your screenshot key to show your spot' },
    game: { found: true, folder: '/games/eft', running: true, mode: 'regular', map: 'customs', mapName: 'Customs',
      inRaid: false, raidStart: 0, raidMinutes: 0, raidId: 0, ...(over.game || {}) },
    me: null, friends: [], requests: [], squads: [], online: false, group: [], invite: null, update: null,
    settings: { side: 'pmc', acceptedOnly: false, shareLocation: true, key: '', ...(over.settings || {}) },
    data: { mode: 'regular', source: 'bundled', loaded: 0 },
    setup: { needed: false, shotsFolder: '', shotsWatching: true, lastShotAt: 0, keyKnown: true, keys: ['Print Screen'] },
    ...Object.fromEntries(Object.entries(over).filter(([k]) => k !== 'game' && k !== 'settings')),
  };
}

// opts: webDir (staged web folder with page/ and ui/), gamedataDir, view (initial View),
// payload(key) to override map payloads, svgs {file: text} for extra pictures, routes {path: handler}.
export async function startStandin(opts) {
  const gd = loadGameData(opts.gamedataDir);
  const st = {
    view: opts.view === undefined ? baseView() : opts.view,
    failActions: opts.failActions || '',
    actions: [], settingsPatches: [], clients: new Set(), requests: [],
    raids: opts.raids || {}, heat: opts.heat || {},
  };
  const svgNames = new Set(Object.values(gd.projections).map((p) => (p.svgPath || '').split('/').pop()).filter(Boolean));
  const payload = (key) => (opts.payload && opts.payload(key, gd)) || payloadOf(gd, key);

  function send(res, code, body, type, extra = {}) {
    res.writeHead(code, { 'Content-Type': type, 'X-Content-Type-Options': 'nosniff', 'Referrer-Policy': 'no-referrer', ...extra });
    res.end(body);
  }
  const json = (res, v) => send(res, 200, JSON.stringify(v) + '\n', 'application/json', { 'Cache-Control': 'no-store' });
  const text = (res, code, msg) => send(res, code, msg + '\n', 'text/plain; charset=utf-8');

  async function file(res, root, rel, page) {
    const p = normalize(join(root, rel === '' ? 'index.html' : rel));
    if (!p.startsWith(root)) return text(res, 404, '404 page not found');
    try {
      const body = await readFile(p);
      const extra = page ? { 'Cache-Control': 'no-cache', 'Content-Security-Policy': CSP } : {};
      send(res, 200, body, TYPES[extname(p)] || 'application/octet-stream', extra);
    } catch {
      text(res, 404, '404 page not found');
    }
  }

  function body(req) {
    return new Promise((resolve) => {
      const parts = [];
      req.on('data', (c) => parts.push(c));
      req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
    });
  }

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const path = decodeURIComponent(url.pathname);
    st.requests.push(path);
    if (path.startsWith('/ui/')) return file(res, join(opts.webDir, 'ui'), path.slice(4), false);
    if (path.startsWith('/tiles/')) return send(res, 200, PNG, 'image/png');
    if (opts.routes && opts.routes[path]) return opts.routes[path](req, res, url);
    const guarded = path === '/events' || path.startsWith('/api/');
    if (!guarded) return file(res, join(opts.webDir, 'page'), path.slice(1), true);
    const key = req.headers['x-qv-key'] || url.searchParams.get('k') || '';
    if (key !== KEY) return text(res, 401, 'This link is missing its access key. Open the map from Quarry Vane.');

    if (path === '/events') {
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache', Connection: 'keep-alive' });
      // A null view stands for a program that has not pushed its first state yet.
      if (st.view) res.write(`data: ${JSON.stringify({ t: 'state', d: st.view })}\n\n`);
      st.clients.add(res);
      req.on('close', () => st.clients.delete(res));
      return;
    }
    if (path === '/api/state') return json(res, st.view);
    if (path === '/api/maps') {
      const list = Object.values(gd.maps).filter((m) => gd.projections[m.projectionKey])
        .map((m) => ({ key: m.normalizedName, name: m.name })).sort((a, b) => (a.name < b.name ? -1 : 1));
      return json(res, list);
    }
    let m;
    if ((m = /^\/api\/map\/(.+)$/.exec(path))) {
      const p = payload(m[1]);
      return p ? json(res, p) : text(res, 404, 'unknown map');
    }
    if ((m = /^\/api\/svg\/([^/]+)$/.exec(path))) {
      if (opts.svgs && opts.svgs[m[1]] !== undefined) {
        return send(res, 200, opts.svgs[m[1]], 'image/svg+xml', { 'Cache-Control': 'private, max-age=86400' });
      }
      if (!svgNames.has(m[1])) return text(res, 404, '404 page not found');
      return send(res, 200, await readFile(join(opts.gamedataDir, 'svg', m[1])), 'image/svg+xml',
        { 'Cache-Control': 'private, max-age=86400' });
    }
    if ((m = /^\/api\/raids\/(.*)$/.exec(path))) return json(res, st.raids[Number(m[1]) || 0] || []);
    if (path === '/api/heat') return json(res, st.heat[url.searchParams.get('map')] || []);
    if (path === '/api/action' && req.method === 'POST') {
      const a = JSON.parse(await body(req));
      st.actions.push(a);
      if (st.failActions) return text(res, 422, st.failActions);
      return json(res, { ok: true, result: null });
    }
    if (path === '/api/settings' && req.method === 'POST') {
      const p = JSON.parse(await body(req));
      st.settingsPatches.push(p);
      st.view.settings = { ...st.view.settings, ...p };
      return json(res, { ...st.view.settings, key: '', trusted: null });
    }
    text(res, 404, '404 page not found');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const port = server.address().port;

  return {
    gd,
    st,
    port,
    url: (q = '') => `http://127.0.0.1:${port}/${q}`,
    push(t, d) {
      const line = `data: ${JSON.stringify(d === undefined ? { t } : { t, d })}\n\n`;
      for (const c of st.clients) c.write(line);
    },
    // Drops every open event stream, as a program that went away would.
    dropStreams() {
      for (const c of st.clients) c.destroy();
      st.clients.clear();
    },
    setView(v) {
      st.view = v;
      this.push('state', v);
    },
    close() {
      for (const c of st.clients) c.destroy();
      server.closeAllConnections();
      return new Promise((r) => server.close(r));
    },
  };
}
