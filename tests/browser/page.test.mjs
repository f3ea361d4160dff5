// The map page's state in Chromium on the real program: start-up, status, banners, timer, map
// choice, messages, layers card, mini mode, narrow windows and every real map picture. States the
// program cannot reach here (friends, updates, a raid at a chosen time) are handed to the page's
// own message handler, built from the program's view.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch } from './browser.mjs';
import { programFor, openPage, viewOf, artifact, GAMEDATA_DIR } from './env.mjs';
import { referenceMap } from './program.mjs';

let browser, env;
before(async () => {
  env = await programFor();
  browser = await launch();
});
// Closed whatever happened before, so a failed check ends the run at once with its message; the
// program must end cleanly too (a sanitizer report ends it otherwise).
after(async () => {
  let code = null;
  try {
    if (browser) await browser.close();
  } finally {
    if (env) code = await env.close();
  }
  if (env) assert.equal(code, 0, env.prog.stderr());
});

// A page on the program, closed however the test ends.
async function withPage(opts, fn) {
  const p = await openPage(browser.ctx, env.prog, opts);
  try {
    await fn(p);
  } finally {
    await p.page.close();
  }
}

const view = (over) => viewOf(env.prog, over);
const statusText = (page) => page.evaluate(() => `${document.querySelector('#status').className}|${document.querySelector('#status .qv-text').textContent}`);
const shown = (page) => page.evaluate(() => (__t.map.current() ? __t.map.current().map.normalizedName : ''));

test('start-up waits for the first state, then shows the game map', async () => {
  let held = null;
  await withPage({ wait: null, routes: { '**/events*': (r) => { held = r; } } }, async ({ page, problems, rec }) => {
    // The page's scripts are in (the map's picture may be up already; the map view is not).
    await page.waitForFunction(() => window.__t);
    assert.equal(await statusText(page), 'qv-status wait|Starting');
    assert.equal(await page.locator('.leaflet-container').count(), 0);
    // The mini-map button is for the program's window only; static icons are drawn once at start.
    const icons = await page.evaluate(() => ({
      mini: document.querySelector('#btnMini').classList.contains('hidden'),
      sizes: ['#btnZoomIn', '#tabs [data-tab="quests"]', '.mapsel'].map((sel) => [...document.querySelectorAll(`${sel} > svg.qv-icon`)].map((i) => i.getAttribute('width')).join()),
    }));
    assert.deepEqual(icons, { mini: true, sizes: ['19', '16', '17'] });
    assert.ok(held, 'the event stream was asked for');
    await held.continue();
    await page.waitForFunction(() => __t.map.current() && __t.map.current().map.normalizedName === 'customs', null, { timeout: 20000 });
    assert.doesNotMatch(await statusText(page), /Starting/);
    await page.waitForFunction(() => document.querySelector('#mapPick')?.value === 'customs');
    const options = await page.evaluate(() => [...document.querySelectorAll('#mapPick option')].map((o) => o.value));
    assert.ok(options.length >= 10 && options.includes('woods'), options.join());
    // The map came in the page itself, its picture was asked for once while the page loaded, and
    // the stream opened then is the one the page kept.
    const asked = (re) => rec.requests.filter((p) => re.test(p)).length;
    assert.deepEqual([asked(/^\/api\/map\//), asked(/^\/api\/svg\//), asked(/^\/events$/)], [0, 1, 1], rec.requests.join());
    assert.deepEqual(problems, []);
  });
});

// Notes the first map picture to enter the page: the element, whether Leaflet was in yet, and
// where it stood.
function noteFirstPicture() {
  const obs = new MutationObserver(() => {
    const e = document.querySelector('svg.base-layer');
    if (!e) return;
    obs.disconnect();
    const r = e.getBoundingClientRect();
    window.__ahead = { e, leaflet: typeof window.L !== 'undefined', rect: [r.left, r.top, r.width, r.height],
      barsLater: document.documentElement.classList.contains('map-first') };
  });
  obs.observe(document, { childList: true, subtree: true });
}

const picturesNow = (page) => page.evaluate(() => {
  const all = [...document.querySelectorAll('svg.base-layer')];
  const r = all[0] && all[0].getBoundingClientRect();
  return { count: all.length, inPane: all.every((e) => !!e.closest('.leaflet-pane')), same: all[0] === window.__ahead.e,
    aheadConnected: window.__ahead.e.isConnected, leafletAhead: window.__ahead.leaflet,
    moved: r ? Math.max(...[r.left, r.top, r.width, r.height].map((v, i) => Math.abs(v - window.__ahead.rect[i]))) : null,
    viewBox: all[0] && all[0].firstElementChild.getAttribute('viewBox') };
});

test('the map picture is on screen before the other scripts load, and the map view takes it over in place', async () => {
  // A picture the program holds comes with the page, and the first frame shows it alone: the bars'
  // contents follow.
  assert.equal((await fetch(`${env.prog.origin}/api/svg/Customs.svg`, { headers: { 'X-QV-Key': env.prog.key } })).status, 200);
  await withPage({ init: noteFirstPicture, wait: 'svg.base-layer .base-layer-group' }, async ({ page, problems }) => {
    await page.waitForFunction(() => __t.map.current() && document.querySelector('.leaflet-pane svg.base-layer'), null, { timeout: 20000 });
    const got = await picturesNow(page);
    assert.deepEqual({ ...got, viewBox: undefined }, { count: 1, inPane: true, same: true, aheadConnected: true, leafletAhead: false,
      moved: 0, viewBox: undefined });
    assert.equal(await page.evaluate(() => window.__ahead.barsLater), true);
    await page.waitForFunction(() => !document.documentElement.classList.contains('map-first'));
    assert.ok(await page.evaluate(() => document.querySelector('#top .wordmark').getBoundingClientRect().width > 50));
    assert.deepEqual(problems, []);
  });

  // A page whose carried map is not the one the first state names: the picture shown ahead goes,
  // and the state's map is shown instead.
  const factory = await (await fetch(`${env.prog.origin}/api/map/factory`, { headers: { 'X-QV-Key': env.prog.key } })).text();
  const swap = async (r) => {
    const response = await r.fetch();
    const body = (await response.text()).replace(/(<script type="application\/json" id="firstMap">).*?(<\/script>)/s,
      (all, open, close) => open + factory.trim().replace(/</g, '\\u003c') + close);
    await r.fulfill({ response, body });
  };
  await withPage({ init: noteFirstPicture, routes: { [`${env.prog.origin}/?k=*`]: swap } }, async ({ page, problems }) => {
    await page.waitForFunction(() => __t.map.current() && __t.map.current().map.normalizedName === 'customs' &&
      document.querySelector('.leaflet-pane svg.base-layer'), null, { timeout: 20000 });
    const got = await picturesNow(page);
    const factoryBox = await page.evaluate(() => window.__ahead.e.firstElementChild.getAttribute('viewBox'));
    assert.notEqual(factoryBox, got.viewBox, 'the picture shown ahead was that of the carried map');
    assert.deepEqual({ count: got.count, inPane: got.inPane, same: got.same, aheadConnected: got.aheadConnected },
      { count: 1, inPane: true, same: false, aheadConnected: false });
    assert.deepEqual(problems, []);
  });
});

test('the start script asks at once for every module app.js reaches', () => {
  // The modules app.js reaches through static imports are the ones the start asks for ahead, with
  // the ones the page itself asks for at once (the start's own).
  const dir = join(dirname(fileURLToPath(import.meta.url)), '../../web/page');
  const listed = /const MODULES = \[([^\]]*)\]/.exec(readFileSync(join(dir, 'boot.js'), 'utf8'))[1].match(/'[^']+'/g).map((m) => m.slice(1, -1));
  const reached = new Set();
  const walk = (file) => {
    for (const [, dep] of readFileSync(join(dir, file), 'utf8').matchAll(/^import [^;]* from '\.\/([^']+)';$/gm)) {
      if (!reached.has(dep)) {
        reached.add(dep);
        walk(dep);
      }
    }
  };
  walk('app.js');
  const early = [...readFileSync(join(dir, 'index.html'), 'utf8').matchAll(/<link rel="modulepreload" href="([^"]+)">/g)].map((m) => m[1]);
  assert.deepEqual([...listed, ...early].sort(), [...reached].sort());
});

test('raid timer and HUD: red under five minutes, 0:00 past the end, hidden without a start', async () => {
  await withPage({ query: '&v=desktop', wait: '.ext' }, async ({ page, push, rec }) => {
    // In the program's window the mini-map button shows.
    assert.equal(await page.evaluate(() => document.querySelector('#btnMini').classList.contains('hidden')), false);
    const cases = [
      { left: 299.5, text: '4:59', low: true },
      { left: 300.9, text: '5:00', low: false },
      { left: -20, text: '0:00', low: true },
      { left: null, hidden: true },
    ];
    for (const c of cases) {
      const game = c.left === null ? { inRaid: true, raidStart: 0, raidMinutes: 40, raidId: 1 }
        : { inRaid: true, raidStart: Date.now() + c.left * 1000 - 40 * 60000, raidMinutes: 40, raidId: 1 };
      await push('state', await view({ game }));
      const t = await page.evaluate(() => {
        const el = document.querySelector('#timer');
        return { hidden: el.classList.contains('hidden'), low: el.classList.contains('low'), text: el.textContent,
          color: getComputedStyle(el).color, icon: !!el.querySelector('svg.qv-icon') };
      });
      if (c.hidden) {
        assert.equal(t.hidden, true, JSON.stringify(c));
        continue;
      }
      assert.deepEqual([t.hidden, t.low, t.text, t.icon], [false, c.low, c.text, true], JSON.stringify(c));
      assert.equal(t.color === 'rgb(240, 100, 90)', c.low, JSON.stringify(c));
    }

    // Mini mode from the program: HUD with time, nearest extract with its arrow, spot age, friends.
    const me = { map: 'customs', x: 600, y: 0, z: -120, yaw: 0, hasYaw: true, floor: '', ts: Date.now() - 12000 };
    const friend = { id: 'f1', name: 'Ann', color: '#ff0000', online: true, map: 'customs', raid: true, seen: 0,
      pos: { map: 'customs', x: 0, y: 0, z: 0, yaw: 0, ts: Date.now() } };
    await push('state', await view({ me, friends: [friend], game: { inRaid: true, raidStart: Date.now() - 36 * 60000, raidMinutes: 40, raidId: 1 } }));
    await push('window', { mode: 'mini' });
    await page.waitForFunction(() => document.body.classList.contains('mini') && document.querySelectorAll('#hud .chip').length === 4);
    const hud = await page.evaluate(() => ({
      top: getComputedStyle(document.querySelector('#top')).display,
      side: getComputedStyle(document.querySelector('#side')).display,
      exit: getComputedStyle(document.querySelector('#btnExitMini')).display,
      chips: [...document.querySelectorAll('#hud .chip')].map((c) => `${c.className}|${c.textContent}`),
      arrow: document.querySelector('#hud .ext-chip svg:last-child').style.transform,
    }));
    assert.equal(hud.top, 'none');
    assert.equal(hud.side, 'none');
    assert.notEqual(hud.exit, 'none');
    assert.match(hud.chips[0], /^chip time low\|3:5\d$/);
    assert.equal(hud.chips[1], 'chip ext-chip|ZB-1011 30 m');
    assert.match(hud.chips[2], /^chip\|1[2-4] s ago$/);
    assert.equal(hud.chips[3], 'chip|1');
    assert.match(hud.arrow, /^rotate\(-?\d+deg\)$/);

    // A spot on another map: no marker, no nearest extract, but its age still shows.
    await push('state', await view({ me: { ...me, map: 'woods' } }));
    await page.waitForFunction(() => document.querySelectorAll('#hud .chip').length === 1);
    assert.match(await page.textContent('#hud'), /s ago$/);
    assert.equal(await page.locator('.player.me').count(), 0);

    // Leaving mini mode asks the program for the full window.
    const answered = page.waitForResponse('**/api/action');
    await page.click('#btnExitMini');
    await page.waitForFunction(() => !document.body.classList.contains('mini'));
    await answered;
    assert.deepEqual(rec.actions, [{ do: 'window', mode: 'full' }]);
  });
});

test('a hand-picked map stays outside a raid; a raid on another map switches to it', async () => {
  await withPage({ wait: '.ext' }, async ({ page, push }) => {
    await page.waitForFunction(() => document.querySelectorAll('#mapPick option').length > 2);
    await page.selectOption('#mapPick', 'woods');
    await page.waitForFunction(() => __t.map.current().map.normalizedName === 'woods');
    // The game reports another map outside a raid: the picked map stays.
    await push('state', await view({ game: { map: 'shoreline' } }));
    await page.waitForTimeout(400);
    assert.equal(await shown(page), 'woods');
    // A raid starting on the map the game already reported does not switch either.
    await push('state', await view({ game: { map: 'shoreline', inRaid: true, raidId: 3 } }));
    await page.waitForTimeout(400);
    assert.equal(await shown(page), 'woods');
    // A different map while in a raid does.
    await push('state', await view({ game: { map: 'interchange', inRaid: true, raidId: 4 } }));
    await page.waitForFunction(() => __t.map.current().map.normalizedName === 'interchange');
    await page.waitForFunction(() => document.querySelector('#mapPick')?.value === 'interchange');

    // A map the program does not know leaves the previous one and says why, in the program's words.
    await push('state', await view({ game: { map: 'nowhere', inRaid: true, raidId: 5 } }));
    await page.waitForSelector('#mapEmpty:not(.hidden)');
    assert.equal(await page.textContent('#mapEmpty'), 'Map not availableunknown map');
    assert.equal(await shown(page), 'interchange');
  });
});

test('banners: requests, invites answered once, update notes by their first line; status fixes', async () => {
  const base = await view({
    requests: [{ id: 'p1', name: 'Bob', fp: 'ab12' }],
    invite: { code: 'XY12', members: ['Ann', 'Cy'] },
    updated: { version: '1.0.3', from: '1.0.2', notes: 'Faster maps\nSecond line' },
    update: { version: '1.0.4', notes: 'New\nmore' },
  });
  await withPage({ wait: '.ext' }, async ({ page, push, rec }) => {
    await push('state', base);
    const texts = () => page.evaluate(() => [...document.querySelectorAll('#banners .qv-banner')].map((b) => b.textContent));
    assert.deepEqual(await texts(), [
      'Bob is in your Tarkov group and wants to share map spots with you. ab12ShareNot now',
      "Join Ann, Cy's squad? You'll see each other on the map.JoinNot now",
      'Updated to 1.0.3. Faster mapsOK',
      'Version 1.0.4 is ready. NewUpdate now',
    ]);
    await page.click('#banners .qv-banner:nth-child(1) .qv-btn.primary');
    await page.click('#banners .qv-banner:nth-child(2) .qv-btn:not(.primary)');
    await page.waitForFunction(() => document.querySelectorAll('#banners .qv-banner').length === 3);
    // The same invite in the next state stays answered; a new code shows, without members by its code.
    await push('state', { ...base, updating: 'Installing 1.0.4', invite: { code: 'XY12', members: ['Ann'] } });
    assert.deepEqual((await texts()).map((t) => t.slice(0, 12)), ['Bob is in yo', 'Updated to 1', 'Installing 1']);
    await push('state', { ...base, invite: { code: 'NEW9', members: [] } });
    await page.waitForFunction(() => /Join squad NEW9\?/.test(document.querySelector('#banners').textContent));
    await page.waitForFunction(() => true);
    assert.deepEqual(rec.actions, [{ do: 'peer', id: 'p1', yes: true }, { do: 'invite_answer', yes: false }]);

    // A failed action shows the server's words in red.
    rec.failActions = 'no such request';
    await page.click('#banners .qv-banner:nth-child(1) .qv-btn:not(.primary)');
    await page.waitForSelector('.qv-toast.bad');
    assert.equal(await page.textContent('.qv-toast.bad'), 'no such request');
    // The status fix button opens what it names or sends the program's action; an unknown fix
    // offers no button.
    await push('state', { ...base, status: { level: 'warn', text: 'Bob wants to share map spots with you', fix: 'requests', label: 'Answer' } });
    await page.click('#status .qv-btn');
    assert.equal(await page.evaluate(() => document.querySelector('#tabs [data-tab="friends"]').classList.contains('on')), true);
    rec.failActions = '';
    rec.actions.length = 0;
    await push('state', { ...base, status: { level: 'bad', text: 'pick', fix: 'pick_game_folder', label: 'Choose' } });
    const answered = page.waitForResponse('**/api/action');
    await page.click('#status .qv-btn');
    await answered;
    assert.deepEqual(rec.actions, [{ do: 'pick_game_folder' }]);
    await push('state', { ...base, status: { level: 'bad', text: 'nonsense', fix: 'nonsense', label: 'Do' } });
    assert.equal(await page.textContent('#status .qv-text'), 'nonsense');
    assert.equal(await page.locator('#status .qv-btn').count(), 0);
  });
});

test('messages: shot, toast, remind, data reload', async () => {
  await withPage({ wait: '.ext' }, async ({ page, push, rec }) => {
    await push('shot', { name: 'a.png', position: false });
    await page.waitForSelector('.qv-toast.good');
    assert.equal(await page.textContent('.qv-toast.good'), 'Got your screenshot. Your spot shows up from screenshots taken in a raid.');
    await push('state', await view({ game: { inRaid: true, raidId: 2 } }));
    await push('shot', { name: 'b.png', position: false });
    await push('toast', { kind: 'warn', text: 'Heads up' });
    await push('remind', { text: 'Ten minutes left' });
    await page.waitForFunction(() => document.querySelectorAll('.qv-toast').length === 3);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.qv-toast')].map((t) => `${t.className}|${t.textContent}`)), [
      'qv-toast good|Got your screenshot. Your spot shows up from screenshots taken in a raid.',
      'qv-toast warn|Heads up',
      'qv-toast warn|Ten minutes left',
    ]);
    // New game data reloads the shown map from the program.
    const loads = () => rec.requests.filter((p) => p === '/api/map/customs').length;
    const before = loads();
    await push('data', { mode: 'regular', source: 'live' });
    for (let i = 0; i < 20 && loads() === before; i++) await page.waitForTimeout(100);
    assert.equal(loads(), before + 1);
  });
});

test('layers card: counts, switches kept across reloads, collapsed choice', async () => {
  const ref = referenceMap(GAMEDATA_DIR, 'customs');
  const pmc = ref.map.extracts.filter((e) => e.faction !== 'scav').length;
  const transits = ref.map.transits.length;
  const markers = [
    { questId: 'q1', quest: 'A', text: 't', kind: 'spot', position: { x: 0, y: 0, z: 0 } },
    { questId: 'q1', quest: 'A', text: 't2', kind: 'spot', position: { x: 5, y: 0, z: 0 } },
    { questId: 'q2', quest: 'B', text: 't', kind: 'spot', position: { x: 9, y: 0, z: 0 } },
  ];
  await withPage({ wait: '#layers .layer' }, async ({ page, push }) => {
    const rows = () => page.evaluate(() => [...document.querySelectorAll('#layers .layer')].map((b) => `${b.dataset.layer}${b.classList.contains('off') ? '-' : '+'}${b.querySelector('.ly-count') ? b.querySelector('.ly-count').textContent : ''}`));
    await push('state', await view({ friends: [{ id: 'f', name: 'F', color: '#ffffff', online: true, pos: { map: 'customs', x: 0, z: 0, ts: Date.now() } }] }));
    // Quest markers are counted by quest (the program has no quest markers here yet).
    await page.evaluate((m) => { __t.page.markers = m; __t.renderLayers(); }, markers);
    assert.deepEqual(await rows(), [`extracts+${pmc}`, `transits+${transits}`, 'quests+2', 'friends+1', 'trail+']);
    await page.click('#layers [data-layer="extracts"]');
    assert.equal(await page.locator('.ext.f-pmc').count(), 0);
    await page.reload();
    await page.waitForSelector('#layers .layer');
    assert.deepEqual(await rows(), [`extracts-${pmc}`, `transits+${transits}`, 'quests+0', 'friends+0', 'trail+']);
    assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('qv_layers')).extracts), false);
    await page.waitForSelector('.ext.f-transit', { state: 'attached' });
    assert.equal(await page.locator('.ext.f-pmc').count(), 0);
    await page.click('#layers .ly-head');
    assert.equal(await page.locator('#layers .layer').count(), 0);
    assert.equal(await page.locator('#layers .ly-mini .sw').count(), 4);
    assert.equal(await page.evaluate(() => localStorage.getItem('qv_layers_open')), '0');
    // Back as it was for the other tests of this browser.
    await page.evaluate(() => localStorage.clear());
  });
});

test('every map picture loads under the page policy without errors; narrow window stacks the panel', async () => {
  await withPage({ wait: '.base-layer-group' }, async ({ page, push, problems }) => {
    const maps = ['factory', 'woods', 'shoreline', 'interchange', 'reserve', 'the-lab', 'lighthouse', 'streets-of-tarkov', 'ground-zero', 'customs'];
    for (const key of maps) {
      await push('state', await view({ game: { map: key, inRaid: true, raidId: 9 } }));
      await page.waitForFunction((k) => __t.map.current() && __t.map.current().map.normalizedName === k && document.querySelector('.base-layer'), key, { timeout: 20000 });
    }
    const me = { map: 'customs', x: 150, y: 1, z: -50, yaw: 120, hasYaw: true, floor: '', ts: Date.now() };
    await push('state', await view({ me, game: { map: 'customs', inRaid: true, raidId: 9, raidStart: Date.now() - 10 * 60000, raidMinutes: 40 } }));
    await push('me', me);
    await page.waitForSelector('.player.me');
    await page.waitForTimeout(600);
    await page.screenshot({ path: artifact('page-customs.png') });
    assert.deepEqual(problems, []);

    await page.setViewportSize({ width: 700, height: 900 });
    await page.waitForTimeout(300);
    const narrow = await page.evaluate(() => {
      const map = document.querySelector('#mapWrap').getBoundingClientRect();
      const side = document.querySelector('#side').getBoundingClientRect();
      return { below: side.top >= map.bottom - 1, full: Math.round(side.width), card: getComputedStyle(document.querySelector('#mapCard')).display,
        closeIcon: document.querySelector('#btnCloseSide svg').getBoundingClientRect().width > 0,
        tabIcon: document.querySelector('#tabs [data-tab] svg').getBoundingClientRect().width > 0,
        status: Math.round(document.querySelector('#status').getBoundingClientRect().width) };
    });
    assert.deepEqual({ ...narrow, status: narrow.status > 600 }, { below: true, full: 700, card: 'none', closeIcon: true, tabIcon: false, status: true });
  });
});

test('a program that goes away shows the red status line; the page comes back with it', async () => {
  await withPage({ wait: '.ext' }, async ({ page }) => {
    // Watched from before the stop: a quick restart can bring the page back before restart() returns.
    const lost = page.waitForFunction(() => document.querySelector('#status .qv-text').textContent === 'Lost connection to Quarry Vane. Reconnecting' &&
      document.querySelector('#status').className === 'qv-status bad', null, { timeout: 30000, polling: 20 });
    assert.equal(await env.prog.restart(), 0, env.prog.stderr());
    await lost;
    await page.waitForFunction(() => !document.querySelector('#status').classList.contains('bad'), null, { timeout: 20000 });
  });
});
