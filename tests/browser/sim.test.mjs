// Two simulated players and a real qv-server on loopback: each player's map page shows the other
// walking, in the other's colour, soon after each of the other's screenshots. Everything between
// the screenshot file and the other page is real: watchers, core, friends client, server, page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, watch, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch } from './browser.mjs';
import { GAMEDATA_DIR, openPage, expectedPixel } from './env.mjs';
import { PROGRAM } from './program.mjs';

const SERVER = process.env.QV_SERVER_PROGRAM;
const root = mkdtempSync(join(tmpdir(), 'qv-sim-pair-'));
const children = [];
let browser;

// Starts a program and resolves with the first match of `pattern` in its standard output.
function run(file, args, pattern, env = {}) {
  const child = spawn(file, args, {
    env: { PATH: '/usr/bin:/bin', HOME: root, TMPDIR: root, ...pick('ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS'), ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  child.stderr.on('data', (b) => { err += b; });
  const exited = new Promise((r) => child.on('exit', (code, sig) => r(sig ? `signal ${sig}` : code)));
  const entry = { child, exited, err: () => err };
  children.push(entry);
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${file}: no ${pattern} within 30 s\n${out}\n${err}`)), 30000);
    child.stdout.on('data', (b) => {
      out += b;
      const m = pattern.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve({ ...entry, match: m[1] });
      }
    });
    exited.then((code) => reject(new Error(`${file} ended (${code})\n${err}`)));
  });
}

function pick(...names) {
  const out = {};
  for (const n of names) if (process.env[n]) out[n] = process.env[n];
  return out;
}

// A simulated player with a colour of its own, in the other's in-game group.
async function player(name, peer, color, server) {
  const dir = join(root, `QuarryVane-sim-${name.toLowerCase()}`);
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  writeFileSync(join(dir, 'settings.json'), JSON.stringify({ color }));
  // Every screenshot the simulator writes, by name, with the time it appeared.
  const shots = [];
  mkdirSync(join(dir, 'shots'), { recursive: true });
  const seen = new Set();
  const watcher = watch(join(dir, 'shots'), (_, file) => {
    const m = file && /^\d{4}-\d{2}-\d{2}\[\d{2}-\d{2}\]_(-?[\d.]+), (-?[\d.]+), (-?[\d.]+)_/.exec(file);
    if (!m || seen.has(file)) return;
    seen.add(file);
    shots.push({ at: Date.now(), x: Number(m[1]), z: Number(m[3]) });
  });
  const prog = await run(PROGRAM, ['--simulate', 'customs', '--as', name, '--peer', peer, '--server', server],
    /open the map at (http:\/\/127\.0\.0\.1:\d+\/\?k=[0-9a-f]+)/);
  const u = new URL(prog.match);
  return { name, dir, color, shots, watcher, prog, origin: u.origin, key: u.searchParams.get('k') };
}

let alice, bob;

before(async () => {
  const server = await run(SERVER, ['--listen', '127.0.0.1:0', '--gamedata', GAMEDATA_DIR], /listening on (\S+)/);
  const url = `http://${server.match}`;
  [alice, bob] = await Promise.all([player('Alice', 'Bob', '#e4572e', url), player('Bob', 'Alice', '#29a3a3', url)]);
  browser = await launch();
});

after(async () => {
  for (const p of [alice, bob]) if (p) p.watcher.close();
  try {
    if (browser) await browser.close();
  } finally {
    for (const { child } of children) if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    const codes = await Promise.all(children.map((c) => c.exited));
    rmSync(root, { recursive: true, force: true });
    codes.forEach((code, i) => assert.equal(code, 0, children[i].err()));
  }
});

const rgb = (hex) => `rgb(${[1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(', ')})`;

// Where the friend's arrow is on the page (container pixels), its colour and name; null without one.
const friendMarker = (page) => page.evaluate(() => {
  const e = document.querySelector('.leaflet-marker-pane .player:not(.me)');
  if (!e) return null;
  const m = __t.map.leaflet();
  const box = m.getContainer().getBoundingClientRect();
  const r = e.getBoundingClientRect();
  return {
    at: [r.left + r.width / 2 - box.left, r.top + r.height / 2 - box.top],
    zoom: m.getZoom(), origin: m.getPixelBounds().min,
    color: getComputedStyle(e.querySelector('.pl-tag i')).backgroundColor,
    name: e.querySelector('.pl-name').textContent,
  };
});

// What the page knew of its friends, and what both programs said, for a failure's message.
async function why(page, viewer, walker) {
  const seen = await page.evaluate(() => JSON.stringify({ shown: __t.page.shownMap, friends: __t.state().friends }));
  const log = (p) => {
    try {
      return readFileSync(join(p.dir, 'quarryvane.log'), 'utf8').slice(-4000);
    } catch (e) {
      return String(e);
    }
  };
  return `\npage: ${seen}\n${viewer.name}'s log:\n${log(viewer)}${viewer.prog.err()}\n${walker.name}'s log:\n${log(walker)}${walker.prog.err()}`;
}

// One page follows the other player's next screenshots.
async function followsFriend(viewer, walker) {
  const { page, problems } = await openPage(browser.ctx, viewer, { wait: '.leaflet-container' });
  const projection = await page.evaluate(async () => (await (await fetch(`/api/map/customs${location.search}`)).json()).projection);
  // Friends first: both consent by themselves once the server has matched their groups. The arrow
  // may vanish for a moment when the map is drawn again (fresh game data), so it is read until seen.
  let first = null;
  for (const until = Date.now() + 60000; !first && Date.now() < until;) {
    first = await friendMarker(page);
    if (!first) await new Promise((r) => setTimeout(r, 50));
  }
  if (!first) assert.fail(`${viewer.name}'s page never showed ${walker.name}${await why(page, viewer, walker)}`);
  assert.equal(first.name, walker.name);
  assert.equal(first.color, rgb(walker.color));

  const start = walker.shots.length;
  const points = [];
  for (let k = 0; k < 3; k++) {
    // Bounded, so a failure on the other page (which ends the players) does not leave this one waiting.
    for (const until = Date.now() + 30000; walker.shots.length <= start + k;) {
      assert.ok(Date.now() < until, `${walker.name} took no screenshot ${k} in 30 s`);
      await new Promise((r) => setTimeout(r, 50));
    }
    const shot = walker.shots[start + k];
    let got;
    let want;
    const until = shot.at + 5000;
    do {
      got = await friendMarker(page);
      want = got && expectedPixel(projection, shot.x, shot.z, got.zoom, got.origin);
      if (got && Math.hypot(got.at[0] - want[0], got.at[1] - want[1]) < 2) break;
      await new Promise((r) => setTimeout(r, 50));
    } while (Date.now() < until);
    if (!got) assert.fail(`${viewer.name}'s page lost ${walker.name}${await why(page, viewer, walker)}`);
    assert.ok(Math.hypot(got.at[0] - want[0], got.at[1] - want[1]) < 2,
      `${viewer.name}'s page: ${walker.name}'s screenshot ${k} (${shot.x}, ${shot.z}) at ${want}, arrow at ${got.at} 5 s later`);
    assert.equal(got.color, rgb(walker.color));
    // In the map's own pixels, so that the map following the viewer's own arrow does not count.
    points.push([got.at[0] + got.origin.x, got.at[1] + got.origin.y, got.zoom]);
  }
  // The arrow walks: each screenshot moves it visibly (a stale arrow cannot pass for the next spot).
  for (let k = 1; k < points.length; k++) {
    if (points[k][2] !== points[k - 1][2]) continue;
    const step = Math.hypot(points[k][0] - points[k - 1][0], points[k][1] - points[k - 1][1]);
    assert.ok(step > 4, `${viewer.name}'s page: ${walker.name}'s arrow moved ${step} px`);
  }
  assert.deepEqual(problems, []);
  await page.close();
}

test('each simulated player sees the other walk, in the other\'s colour, within 5 s of each screenshot', async () => {
  await Promise.all([followsFriend(alice, bob), followsFriend(bob, alice)]);
});
