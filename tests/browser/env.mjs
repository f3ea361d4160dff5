// Where the staged page and the game data are (CTest passes these, a manual run may too), and what
// the page tests share: the real program on a loopback stand-in of our server, pages opened on it,
// and the projection's own arithmetic as the oracle for where things land on screen.
import { fileURLToPath } from 'node:url';
import { dirname, join, resolve } from 'node:path';
import { watch } from './browser.mjs';
import { startMirror, startProgram, mapLines, minutesAgo } from './program.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const WEB_DIR = process.env.QV_WEB_DIR || resolve(here, '../../build/web');
export const GAMEDATA_DIR = process.env.QV_GAMEDATA_DIR || resolve(here, '../../../shared/gamedata');
export const ARTIFACTS = process.env.QV_ARTIFACTS || resolve(here, '../../build');

export const artifact = (name) => join(ARTIFACTS, name);

// 1x1 transparent PNG: what the image host answers for map tiles here (nothing leaves the machine).
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==', 'base64');
export const IMAGE_HOST = 'https://assets.tarkov.dev';

// The program with the game on Customs (no raid), its game data from a mirror stand-in whose extra
// routes (path -> handler) may replace files. Resolves once the program's game data has settled, so
// a test's page does not see the start's second load.
export async function programFor({ routes = {}, logLines } = {}) {
  const mirror = await startMirror(GAMEDATA_DIR, routes);
  let prog;
  try {
    prog = await startProgram({ mirror: mirror.url, logLines: logLines || mapLines(minutesAgo(45)) });
  } catch (e) {
    await mirror.close();
    throw e;
  }
  // The program loads its game data twice at start (quick, then full): wait until a load is in and
  // no other came for a second.
  const until = Date.now() + 20000;
  let loaded = 0;
  let since = Date.now();
  while (Date.now() < until) {
    const res = await fetch(`${prog.origin}/api/state`, { headers: { 'X-QV-Key': prog.key } });
    const v = await res.json();
    const now = (v && v.data && v.data.loaded) || 0;
    if (now !== loaded) {
      loaded = now;
      since = Date.now();
    } else if (loaded && Date.now() - since >= 1000) {
      break;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  return {
    prog, mirror,
    async close() {
      const code = await prog.stop();
      await mirror.close();
      return code;
    },
  };
}

// The page's modules, reachable from page.evaluate as window.__t (the page itself has no globals):
// map (the map view), mod (map.js's exports), page (state), receive (one event-stream message), ...
function exposeModules() {
  // The page's start (boot.js) loads app.js once the map's picture is up; importing app.js before
  // that would run it without Leaflet.
  new PerformanceObserver((list, obs) => {
    if (!list.getEntries().some((e) => new URL(e.name).pathname === '/app.js')) return;
    obs.disconnect();
    expose();
  }).observe({ type: 'resource', buffered: true });
  async function expose() {
    const [map, picture, state, app, onmap, hud, layers] = await Promise.all(
      ['map.js', 'picture.js', 'state.js', 'app.js', 'onmap.js', 'hud.js', 'layers.js'].map((f) => import(`/${f}`)));
    window.__t = {
      map: map.mapView, mod: { ...map, ...picture }, page: state.page, state: () => state.page.S,
      receive: app.receive, setHeat: onmap.setHeat, setRoute: onmap.setRoute, setMini: hud.setMini, renderLayers: () => layers.renderLayers(map.mapView),
    };
  }
}

// Opens the map page on the program and waits until a map is on screen (unless told not to).
// Outside images get the stand-in tile; actions are recorded and answered here, so a test can send
// any of them without changing the shared program: `actions` lists them, `failActions` set to a text
// makes them fail with it. With `realActions` they reach the program instead.
// routes: {pattern: handler} for page.route, set before the page loads; `init`, a function run in
// the page before its own scripts. With `firstMap` false the
// page comes without the map the program carries in it, and asks for it as a page opened without
// the key in its address would.
export async function openPage(ctx, prog, { query = '', wait = '.leaflet-container', routes = {}, realActions = false,
  firstMap = true, init = null } = {}) {
  const page = await ctx.newPage();
  const problems = watch(page);
  await page.addInitScript(exposeModules);
  if (init) await page.addInitScript(init);
  await page.route(`${IMAGE_HOST}/**`, (r) => r.fulfill({ status: 200, contentType: 'image/png', body: PNG }));
  const rec = { actions: [], failActions: '', requests: [] };
  page.on('request', (r) => rec.requests.push(new URL(r.url()).pathname));
  if (!realActions) {
    await page.route('**/api/action', async (r) => {
      rec.actions.push(JSON.parse(r.request().postData() || 'null'));
      if (rec.failActions) return r.fulfill({ status: 422, contentType: 'text/plain', body: `${rec.failActions}\n` });
      return r.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":true,"result":null}' });
    });
  }
  for (const [pattern, handler] of Object.entries(routes)) await page.route(pattern, handler);
  if (!firstMap) {
    await page.route((url) => url.pathname === '/', async (r) => {
      const response = await r.fetch();
      const body = (await response.text()).replace(/<script type="application\/json" id="firstMap">.*?<\/script>/s, '')
        .replace(/<link rel="preload" as="fetch"[^>]*>/, '');
      await r.fulfill({ response, body });
    });
  }
  const answer = await page.goto(`${prog.origin}/?k=${prog.key}${query}`);
  await page.waitForFunction(() => window.__t, null, { timeout: 10000 });
  if (wait) await page.waitForSelector(wait, { timeout: 20000, state: 'attached' });
  return { page, problems, rec, answer, push: (t, d) => page.evaluate(([t, d]) => window.__t.receive(t, d), [t, d]) };
}

// The program's own view with some fields replaced (game and settings merged), for the states the
// program cannot reach here (friends, updates, a raid at a chosen time).
export async function viewOf(prog, over = {}) {
  const res = await fetch(`${prog.origin}/api/state`, { headers: { 'X-QV-Key': prog.key } });
  const v = await res.json();
  const { game, settings, ...rest } = over;
  return { ...v, ...rest, game: { ...v.game, ...(game || {}) }, settings: { ...v.settings, ...(settings || {}) } };
}

// Where a game point lands in the map's container, from the projection alone.
export function expectedPixel(p, x, z, zoom, origin) {
  const r = ((p.coordinateRotation || 0) * Math.PI) / 180;
  const xr = x * Math.cos(r) - z * Math.sin(r);
  const zr = x * Math.sin(r) + z * Math.cos(r);
  const [t0, t1, t2, t3] = p.transform;
  const s = 2 ** zoom;
  return [s * (t0 * xr + t1) - origin.x, s * (-t2 * zr + t3) - origin.y];
}
