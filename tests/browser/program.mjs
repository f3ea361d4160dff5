// The real program for page tests and the page benchmark: a loopback stand-in of our own server
// (game-data mirror and map pictures), a fake game folder with logs and a screenshot folder, and
// the program itself in a temporary data folder.
import http from 'node:http';
import net from 'node:net';
import { spawn } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import { appendFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const PROGRAM = process.env.QV_PROGRAM || resolve(here, '../../build/src/app/quarryvane');

// Our server's game-data mirror and picture folder, served from the shared game data. Every request
// is counted by path so a test can tell what the program asked for. routes: {path: handler} extra.
export async function startMirror(gamedataDir, routes = {}) {
  const hits = new Map();
  const server = http.createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname);
    hits.set(path, (hits.get(path) || 0) + 1);
    if (routes[path]) return routes[path](req, res);
    let file = null;
    let type = 'application/json';
    let m;
    if ((m = /^\/data\/(?:regular|pve)\/([a-z_]+)$/.exec(path))) file = join(gamedataDir, `regular_${m[1]}.json`);
    else if (path === '/data/tdmaps.json') file = join(gamedataDir, 'tdmaps.json');
    else if ((m = /^\/maps\/svg\/([A-Za-z0-9_-]+\.svg)$/.exec(path))) {
      file = join(gamedataDir, 'svg', m[1]);
      type = 'image/svg+xml';
    }
    try {
      if (!file) throw new Error('no route');
      const body = await readFile(file);
      res.writeHead(200, { 'Content-Type': type });
      res.end(body);
    } catch {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found\n');
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    hits: (path) => hits.get(path) || 0,
    close() {
      server.closeAllConnections();
      return new Promise((r) => server.close(r));
    },
  };
}

async function freePort() {
  const s = net.createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

const two = (n) => String(n).padStart(2, '0');

// A log line's time stamp in local time, as the game writes it.
export function logStamp(d) {
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}:` +
    `${two(d.getSeconds())}.${String(d.getMilliseconds()).padStart(3, '0')}`;
}

const VERSION = '0.14.9.1.30473';

// A game folder with one log session whose application log says `lines` (each [Date, text]).
function makeGame(root, lines) {
  const now = new Date();
  const stamp = `${now.getFullYear()}.${two(now.getMonth() + 1)}.${two(now.getDate())}_${now.getHours()}-${two(now.getMinutes())}-00_${VERSION}`;
  const session = join(root, 'Logs', `log_${stamp}`);
  mkdirSync(session, { recursive: true });
  const app = join(session, `${stamp} application_000.log`);
  writeFileSync(app, lines.map(([t, text]) => `${logStamp(t)}|${VERSION}|Info|application|${text}\r\n`).join(''));
  const push = join(session, `${stamp} push-notifications_000.log`);
  writeFileSync(push, '');
  return { app, push };
}

export const minutesAgo = (m) => new Date(Date.now() - m * 60000);
// The game's mode and then its map (by the location name the game uses, bigmap is Customs).
export const mapLines = (at, location = 'bigmap') => [
  [at, 'Session mode: Regular'],
  [new Date(at.getTime() + 5000), "TRACE-NetworkGameCreate profileStatus: 'Profileid: 663a1f2e9b8c7d6e5f4a3b2c, " +
    `Status: Busy, RaidMode: Online, Location: ${location}, Sid: x, GameMode: deathmatch'`],
];

// Starts the program on a fresh data folder. opts: program (its path), mirror (its url), logLines
// (the session's application log before start), settings (more keys for settings.json).
export async function startProgram(opts = {}) {
  const root = mkdtempSync(join(tmpdir(), 'qv-program-'));
  const home = join(root, 'home');
  const game = join(root, 'game');
  const screens = join(root, 'screens');
  for (const d of [home, game, screens]) mkdirSync(d, { recursive: true });
  const { app: appLog, push: pushLog } = makeGame(game, opts.logLines || []);
  writeFileSync(join(home, 'settings.json'), JSON.stringify({
    port: await freePort(), serverUrl: opts.mirror || '', gameFolder: game, screensFolder: screens,
    tidyScreens: false, wizardDone: true, ...(opts.settings || {}),
  }));
  const env = { QUARRYVANE_HOME: home, HOME: root, PATH: '/usr/bin:/bin' };
  for (const k of ['TZ', 'ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'QV_DEV_UI', 'QV_DEV_SHARED_UI']) if (process.env[k]) env[k] = process.env[k];
  let child, exited;
  let out = '';
  let err = '';
  const spawnProgram = () => {
    out = '';
    child = spawn(opts.program || PROGRAM, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    child.stdout.on('data', (b) => { out += b; });
    child.stderr.on('data', (b) => { err += b; });
    const me = child;
    exited = new Promise((r) => me.on('exit', (code, sig) => r(sig ? `signal ${sig}` : code)));
    return new Promise((resolveUrl, reject) => {
      const timer = setTimeout(() => reject(new Error(`no page address within 20 s\n${out}\n${err}`)), 20000);
      const look = () => {
        const m = /open the map at (http:\/\/127\.0\.0\.1:\d+\/\?k=[0-9a-f]+&v=desktop)/.exec(out);
        if (m) {
          clearTimeout(timer);
          resolveUrl(m[1]);
        }
      };
      me.stdout.on('data', look);
      exited.then((code) => reject(new Error(`program ended (${code}) before serving\n${err}`)));
    });
  };
  const stopProgram = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    return exited;
  };
  const url = await spawnProgram();
  const u = new URL(url);
  let shotCount = 0;
  return {
    url, home, game, screens,
    origin: u.origin,
    key: u.searchParams.get('k'),
    stderr: () => err,
    log: (at, text) => appendFileSync(appLog, `${logStamp(at)}|${VERSION}|Info|application|${text}\r\n`),
    // A quest notification: type 10 accepted, 11 failed, 12 completed.
    quest: (at, id, type) => appendFileSync(pushLog, `${logStamp(at)}|${VERSION}|Info|push-notifications|` +
      `Got notification | ChatMessageReceived\r\n{"message": {"type": ${type}, "templateId": "${id} description"}}\r\n`),
    // A screenshot as the game names it: position x, y (height), z, then the rotation quaternion.
    shot([x, y, z], [qx, qy, qz, qw] = [0, 0, 0, 1]) {
      const name = `2024-05-01[12-30]_${x}, ${y}, ${z}_${qx}, ${qy}, ${qz}, ${qw}_12.34 (${++shotCount}).png`;
      writeFileSync(join(screens, name), Buffer.concat([Buffer.from('\x89PNG\r\n\x1a\n', 'latin1'), Buffer.alloc(1024)]));
      return name;
    },
    // SIGTERM, as the desktop's session end sends it; resolves with the exit code.
    async stop() {
      const code = await stopProgram();
      if (existsSync(root)) rmSync(root, { recursive: true, force: true });
      return code;
    },
    // Ends the program and starts it again on the same data folder (and so the same port).
    async restart() {
      const code = await stopProgram();
      await spawnProgram();
      return code;
    },
  };
}

// The projection and extracts of a map straight from the game-data files, for checking what the
// program hands the page.
export function referenceMap(gamedataDir, key) {
  const maps = JSON.parse(readFileSync(join(gamedataDir, 'regular_maps.json'), 'utf8')).data.maps;
  const gm = Object.values(maps).find((m) => m.normalizedName === key);
  const group = JSON.parse(readFileSync(join(gamedataDir, 'tdmaps.json'), 'utf8')).find((g) => g.normalizedName === key);
  const projection = group.maps.find((m) => m.projection === 'interactive');
  return { map: gm, projection };
}

// The task with the most non-optional objectives that have a zone or spot on the map, straight
// from the game-data files: {id, objectives}.
export function questOn(gamedataDir, key) {
  const maps = JSON.parse(readFileSync(join(gamedataDir, 'regular_maps.json'), 'utf8')).data.maps;
  const mapId = Object.values(maps).find((m) => m.normalizedName === key).id;
  const tasks = Object.values(JSON.parse(readFileSync(join(gamedataDir, 'regular_tasks.json'), 'utf8')).data.tasks);
  const here = (o) => !o.optional && ((o.zones || []).some((z) => z.map === mapId) ||
    (o.possibleLocations || []).some((p) => p.map === mapId && (p.positions || []).length > 0));
  let best = null;
  for (const t of tasks) {
    const objectives = (t.objectives || []).filter(here).map((o) => o.id);
    if (!best || objectives.length > best.objectives.length) best = { id: t.id, objectives };
  }
  return best;
}
