// The map page served by the real program: one program on a fake game folder, its game data and
// pictures from a loopback stand-in of our own server, a raid on Customs from the logs and the
// player's spot from screenshot files.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch } from './browser.mjs';
import { GAMEDATA_DIR, artifact, programFor, openPage, expectedPixel } from './env.mjs';
import { referenceMap, minutesAgo, questOn } from './program.mjs';

// Log times are local: a zone away from UTC, by a half hour too, shows a program that reads them
// in the wrong zone. The program gets the same zone.
process.env.TZ = 'Asia/Kolkata';

const ref = referenceMap(GAMEDATA_DIR, 'customs');
let browser, env, prog, mirror, page, problems, firstAnswer;

before(async () => {
  // The game reported Customs a while ago; no raid has started yet.
  env = await programFor();
  ({ prog, mirror } = env);
  browser = await launch();
  ({ page, problems, answer: firstAnswer } = await openPage(browser.ctx, prog, { query: '&v=desktop', wait: 'svg.base-layer .base-layer-group', realActions: true }));
  await page.waitForSelector('.ext', { timeout: 10000, state: 'attached' });
});

// Closed whatever happened before, so a failed check ends the run at once with its message.
after(async () => {
  let code = 0;
  try {
    if (browser) await browser.close();
  } finally {
    code = env && (await env.close());
  }
  assert.equal(code, 0, prog && prog.stderr());
});

const mapFrame = () => page.evaluate(() => {
  const m = __t.map.leaflet();
  return { zoom: m.getZoom(), origin: m.getPixelBounds().min, size: m.getSize() };
});

const centreOf = (sel) => page.evaluate((s) => {
  const box = __t.map.leaflet().getContainer().getBoundingClientRect();
  return [...document.querySelectorAll(s)].map((e) => {
    const r = e.getBoundingClientRect();
    return [r.left + r.width / 2 - box.left, r.top + r.height / 2 - box.top];
  });
}, sel);

const near = (got, want, tol, what) =>
  assert.ok(Math.abs(got[0] - want[0]) < tol && Math.abs(got[1] - want[1]) < tol, `${what}: got ${got} want ${want}`);

test('the page opens with its key under the page policy; the routes need the key', async () => {
  assert.equal(firstAnswer.status(), 200);
  assert.match(firstAnswer.headers()['content-security-policy'], /img-src 'self' data: blob: https:\/\/assets\.tarkov\.dev;/);
  const bare = await fetch(`${prog.origin}/api/state`);
  assert.equal(bare.status, 401);
  assert.equal(await bare.text(), 'This link is missing its access key. Open the map from Quarry Vane.\n');
  // The first state arrived over the stream: the status left "Starting" and the game's map shows.
  await page.waitForFunction(() => document.querySelector('#status .qv-text').textContent !== 'Starting');
  assert.doesNotMatch(await page.getAttribute('#status', 'class'), /bad/);
  await page.waitForFunction(() => document.querySelector('#mapPick')?.value === 'customs');
  assert.equal(await page.textContent('#mapCard .mc-name'), 'Customs');
  assert.match(await page.textContent('#mapCard .mc-facts'), new RegExp(`${ref.map.raidDuration} min`));
});

test('the Customs picture comes through the program; extracts sit on their game spots', async () => {
  // The image host is out of reach here, so the picture came from our server's copy.
  assert.ok(mirror.hits('/maps/svg/Customs.svg') >= 1);
  assert.ok(mirror.hits('/data/tdmaps.json') >= 1);
  const f = await mapFrame();
  // Side "pmc" (the default) hides Scav-only extracts; transits follow the extracts.
  const points = [...ref.map.extracts.filter((e) => e.faction !== 'scav'), ...ref.map.transits].map((e) => e.position);
  const icons = await centreOf('.leaflet-marker-pane .ext .ico');
  assert.equal(icons.length, points.length);
  points.forEach((p, i) => near(icons[i], expectedPixel(ref.projection, p.x, p.z, f.zoom, f.origin), 1.5, `extract ${i}`));
  // The picture's edges are the projection's bounds.
  const pic = await page.evaluate(() => {
    const box = __t.map.leaflet().getContainer().getBoundingClientRect();
    const r = document.querySelector('svg.base-layer').getBoundingClientRect();
    return [r.left - box.left, r.top - box.top, r.right - box.left, r.bottom - box.top];
  });
  const [a, b] = (ref.projection.svgBounds || ref.projection.bounds).map(([x, z]) => expectedPixel(ref.projection, x, z, f.zoom, f.origin));
  const want = [Math.min(a[0], b[0]), Math.min(a[1], b[1]), Math.max(a[0], b[0]), Math.max(a[1], b[1])];
  pic.forEach((v, i) => assert.ok(Math.abs(v - want[i]) < 1.5, `picture ${pic} want ${want}`));
});

test('a raid from the log: the timer runs red under five minutes, screenshots move the arrow and floors', async () => {
  // Customs lasts 40 minutes in the data; a raid that started 36 minutes ago has about 4 left.
  prog.log(minutesAgo(36), 'GameStarted:88.1 real:90.0 diff:1.9');
  await page.waitForFunction(() => !document.querySelector('#timer').classList.contains('hidden'), null, { timeout: 10000 });
  const timer = await page.evaluate(() => {
    const t = document.querySelector('#timer');
    return { low: t.classList.contains('low'), text: t.textContent, color: getComputedStyle(t).color, minutes: __t.state().game.raidMinutes };
  });
  assert.equal(timer.minutes, ref.map.raidDuration);
  assert.match(timer.text, /^(3:[0-5]\d|4:00)$/);
  assert.equal(timer.low, true);
  assert.equal(timer.color, 'rgb(240, 100, 90)');

  // A ground-level spot far from the middle of the whole-map view, heading 90 (along +x).
  const spot = { x: 450, y: 1, z: 100 };
  const f0 = await mapFrame();
  const before = expectedPixel(ref.projection, spot.x, spot.z, f0.zoom, f0.origin);
  assert.ok(Math.hypot(before[0] - f0.size.x / 2, before[1] - f0.size.y / 2) > 100, 'the spot starts off centre');
  prog.shot([spot.x, spot.y, spot.z], [0, 0.7071, 0, 0.7071]);
  await page.waitForSelector('.player.me', { timeout: 10000 });
  assert.deepEqual(await page.evaluate(() => { const m = __t.state().me; return [m.map, m.x, m.z, m.floor]; }), ['customs', 450, 100, '']);
  // Customs is drawn half turned, so +x points left on screen.
  assert.match(await page.getAttribute('.player.me .pl-cone', 'style'), /rotate\(-90deg\)/);
  // Follow pans the spot into the middle; the arrow sits on the spot's pixel.
  await page.waitForFunction(([x, z]) => {
    const m = __t.map.leaflet();
    const p = m.latLngToContainerPoint(L.latLng(z, x));
    const s = m.getSize();
    return Math.abs(p.x - s.x / 2) < 2 && Math.abs(p.y - s.y / 2) < 2;
  }, [spot.x, spot.z], { timeout: 5000 });
  const f1 = await mapFrame();
  const [arrow] = await centreOf('.player.me .pl-cone');
  near(arrow, expectedPixel(ref.projection, spot.x, spot.z, f1.zoom, f1.origin), 1.5, 'arrow');
  near(arrow, [f1.size.x / 2, f1.size.y / 2], 2.5, 'arrow in the middle');

  // A spot inside the dorms at second-floor height switches the floor while following.
  prog.shot([200, 4, 160]);
  await page.waitForFunction(() => __t.map.floor() === '2nd Floor', null, { timeout: 10000 });
  assert.match(await page.getAttribute('.player.me .pl-cone', 'style'), /rotate\(180deg\)/);
  const card = () => page.evaluate(() => ({
    buttons: [...document.querySelectorAll('#mapCard .lvl-btn')].filter((b) => b.matches('.on, .here'))
      .map((b) => `${b.dataset.floor}:${b.className}`),
    auto: !!document.querySelector('#mapCard .mc-auto'),
    upstairs: getComputedStyle(document.querySelector('svg.base-layer g#Second_Floor')).display !== 'none',
    dimmed: document.querySelector('svg.base-layer').classList.contains('off-level'),
  }));
  assert.deepEqual(await card(), { buttons: ['2nd Floor:lvl-btn on here'], auto: true, upstairs: true, dimmed: true });
  await page.click('#mapCard .lvl-btn[data-floor=""]');
  assert.deepEqual(await card(), { buttons: ['2nd Floor:lvl-btn here', ':lvl-btn on'], auto: false, upstairs: false, dimmed: false });
  await page.waitForTimeout(500);
  await page.screenshot({ path: artifact('program-customs.png') });
});

test('mini mode hides the frame and shows the raid HUD', async () => {
  // The button in the program's window asks the program to shrink the window; here it has none, so
  // the action does nothing and succeeds, and the page goes mini all the same.
  const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/action');
  await page.click('#btnMini');
  const answer = await answered;
  assert.equal(answer.status(), 200);
  assert.deepEqual(await answer.json(), { ok: true, result: null });
  assert.equal(await page.locator('.qv-toast.bad').count(), 0);
  await page.waitForFunction(() => document.querySelectorAll('#hud .chip').length >= 3);
  const r = await page.evaluate(() => ({
    hidden: ['#top', '#side', '#banners', '#btnPanel', '#mapCard', '#layers', '.mapCtl']
      .filter((s) => getComputedStyle(document.querySelector(s)).display !== 'none'),
    exit: getComputedStyle(document.querySelector('#btnExitMini')).display,
    chips: [...document.querySelectorAll('#hud .chip')].map((c) => c.className),
    time: document.querySelector('#hud .chip.time').textContent,
  }));
  assert.deepEqual(r.hidden, []);
  assert.notEqual(r.exit, 'none');
  assert.deepEqual(r.chips, ['chip time low', 'chip ext-chip', 'chip']);
  assert.match(r.time, /^[34]:\d\d$/);
  await page.evaluate(() => __t.setMini(false));
  await page.waitForFunction(() => !document.body.classList.contains('mini'));
  assert.deepEqual(problems, []);
});

test('a quest accepted in the log marks its objectives on Customs; a planned route numbers its stops', async () => {
  const api = async (path, init = {}) => fetch(`${prog.origin}${path}`, { ...init, headers: { 'X-QV-Key': prog.key } });
  const quest = questOn(GAMEDATA_DIR, 'customs');
  assert.ok(quest.objectives.length >= 2, 'a quest with several objectives on Customs');
  prog.quest(new Date(), quest.id, 10);
  let markers = null;
  for (const until = Date.now() + 10000; !markers && Date.now() < until;) {
    markers = (await (await api('/api/map/customs')).json()).markers;
    if (!markers) await new Promise((r) => setTimeout(r, 100));
  }
  assert.ok(markers, 'the accepted quest has markers');
  // Only accepted quests are marked by default, and this is the only one.
  assert.deepEqual([...new Set(markers.map((m) => m.questId))], [quest.id]);
  assert.deepEqual([...new Set(markers.filter((m) => !m.optional).map((m) => m.objectiveId))].sort(), [...quest.objectives].sort());
  const row = (await (await api('/api/quests')).json()).find((q) => q.id === quest.id);
  assert.equal(row.status, 'accepted');

  // The page draws the markers of the map it loads, each on its game spot.
  await page.reload();
  await page.waitForFunction((n) => window.__t && document.querySelectorAll('.leaflet-marker-pane .qv-qm').length === n,
    markers.length, { timeout: 20000 });
  await page.waitForTimeout(300);
  const f = await mapFrame();
  const drawn = await centreOf('.leaflet-marker-pane .qv-qm');
  markers.forEach((m, i) => near(drawn[i], expectedPixel(ref.projection, m.position.x, m.position.z, f.zoom, f.origin), 1.5, `marker ${i}`));

  // A route through the quest's objectives from the player's spot, drawn with numbered stops.
  const bad = await api('/api/route', { method: 'POST', body: '{"map":' });
  assert.equal(bad.status, 400);
  assert.equal(await bad.text(), 'bad request\n');
  const res = await api('/api/route', { method: 'POST', body: JSON.stringify({ map: 'customs', quests: [quest.id] }) });
  assert.equal(res.status, 200);
  const route = await res.json();
  assert.equal(route.start.id, 'you');
  assert.deepEqual(route.stops.map((s) => s.id).sort(), [...quest.objectives].sort());
  assert.ok(Number.isInteger(route.meters) && route.meters > 0);
  await page.evaluate((r) => __t.setRoute(r), route);
  await page.waitForFunction((n) => document.querySelectorAll('.qv-rn .route-num').length === n, route.stops.length);
  assert.deepEqual(await page.$$eval('.qv-rn .route-num', (els) => els.map((e) => e.textContent)),
    route.stops.map((_, i) => String(i + 1)));
  const g = await mapFrame();
  const nums = await centreOf('.qv-rn');
  route.stops.forEach((s, i) => near(nums[i], expectedPixel(ref.projection, s.x, s.z, g.zoom, g.origin), 1.5, `stop ${i + 1}`));
  await page.screenshot({ path: artifact('program-quests.png') });
  assert.deepEqual(problems, []);
});

test('long work shows how far it is in the status line until its last report or until it falls silent', async () => {
  // The program only reports while it reads old logs, which this game folder has not got: the
  // reports go through the page's own message handler.
  const push = (t, d) => page.evaluate(([t, d]) => __t.receive(t, d), [t, d]);
  const row = () => page.evaluate(() => {
    const e = document.querySelector('#status .qv-progress');
    return e && e.textContent;
  });
  const what = 'Reading quest history';
  const steps = [
    [{ what, done: 45, total: 100 }, 'Reading quest history… 45%'],
    [{ what, done: 2, total: 3 }, 'Reading quest history… 66%'],
    [{ what, done: 7, total: 0 }, 'Reading quest history…'],
    [{ what, done: 100, total: 100 }, null],
    [{ what: '<b>x</b>', done: 1, total: 4 }, '<b>x</b>… 25%'],
  ];
  for (const [d, want] of steps) {
    await push('progress', d);
    assert.equal(await row(), want, JSON.stringify(d));
  }
  assert.equal(await page.$$eval('#status b', (b) => b.length), 0);
  // The program's next view redraws the pill; the work is still going on.
  await page.evaluate(() => __t.receive('state', __t.state()));
  assert.equal(await row(), '<b>x</b>… 25%');
  assert.notEqual(await page.textContent('#status .qv-text'), '');

  // The program's last report says all is read; a toast of the program's own is no sign either way.
  await push('toast', { text: 'Raid ends in 5 minutes', kind: 'warn' });
  assert.equal(await row(), '<b>x</b>… 25%');
  await push('progress', { what: '<b>x</b>', done: 4, total: 4 });
  assert.equal(await row(), null);

  // No report for five seconds: the work is taken as over.
  const from = Date.now();
  await push('progress', { what, done: 10, total: 100 });
  assert.equal(await row(), 'Reading quest history… 10%');
  await page.waitForFunction(() => !document.querySelector('#status .qv-progress'), null, { timeout: 15000 });
  assert.ok(Date.now() - from >= 4900, `gone after ${Date.now() - from} ms`);
  assert.deepEqual(problems, []);
});

// A second program, for what the raid above would disturb: a page whose first map list fails, new
// game data while the player looks at a floor up close, and a raid opened by a screenshot.
test('the map picker fills after a failed fetch; new game data keeps zoom, centre and floor', async () => {
  const second = await programFor();
  try {
    let asked = 0;
    const failOnce = (r) => (asked++ === 0 ? r.abort() : r.continue());
    const p = await openPage(browser.ctx, second.prog, { wait: 'svg.base-layer .base-layer-group', routes: { '**/api/maps': failOnce } });
    try {
      const { page: pg, rec } = p;
      await pg.waitForFunction(() => document.querySelector('#mapPick')?.value === 'customs');
      assert.equal(asked, 1);
      assert.equal(await pg.evaluate(() => document.querySelectorAll('#mapPick option').length), 1);

      // Up close on a second floor, away from where the map opened.
      await pg.evaluate(() => {
        const m = __t.map.leaflet();
        m.setView(L.latLng(160, 200), m.getZoom() + 1.5, { animate: false });
      });
      await pg.click('#mapCard .lvl-btn[data-floor="2nd Floor"]');
      const look = () => pg.evaluate(() => {
        const m = __t.map.leaflet();
        const c = m.getCenter();
        return { zoom: m.getZoom(), x: Math.round(c.lng), z: Math.round(c.lat), floor: __t.map.floor(),
          upstairs: getComputedStyle(document.querySelector('svg.base-layer g#Second_Floor')).display !== 'none' };
      });
      const before = await look();
      assert.deepEqual({ ...before, zoom: undefined }, { zoom: undefined, x: 200, z: 160, floor: '2nd Floor', upstairs: true });

      // The game switches to PvE: the program loads that mode's data and says so with "data".
      const loads = () => rec.requests.filter((r) => r === '/api/map/customs').length;
      const loaded = loads();
      await pg.evaluate(() => { window.__before = __t.map.leaflet(); });
      second.prog.log(new Date(), 'Session mode: Pve');
      await pg.waitForFunction(() => __t.map.leaflet() !== window.__before && document.querySelector('svg.base-layer .base-layer-group'),
        null, { timeout: 20000 });
      assert.ok(loads() > loaded);
      await pg.waitForFunction(() => document.querySelector('#mapCard .mc-facts').textContent.includes('PvE'));
      assert.deepEqual(await look(), before);
      // That map load was the next chance for the list.
      await pg.waitForFunction(() => document.querySelectorAll('#mapPick option').length >= 10);
      assert.equal(await pg.evaluate(() => document.querySelector('#mapPick')?.value), 'customs');
      // The one failure is the list request this test cut.
      assert.deepEqual(p.problems, ['console: Failed to load resource: net::ERR_FAILED']);
    } finally {
      await p.page.close();
    }

    // A screenshot outside a raid opens one: "me" comes before the state naming the raid, and the
    // trail still starts at that first spot, as the program stored it.
    const q = await openPage(browser.ctx, second.prog, { wait: '.ext' });
    try {
      const { page: pg } = q;
      assert.equal(await pg.evaluate(() => __t.state().game.raidId), 0);
      second.prog.shot([450, 1, 100]);
      await pg.waitForFunction(() => __t.state().game.raidId > 0 && __t.page.trail.length === 1, null, { timeout: 10000 });
      second.prog.shot([470, 1, 110]);
      await pg.waitForFunction(() => __t.page.trail.length === 2, null, { timeout: 10000 });
      const raid = await pg.evaluate(() => __t.state().game.raidId);
      const stored = await (await fetch(`${second.prog.origin}/api/raids/${raid}`, { headers: { 'X-QV-Key': second.prog.key } })).json();
      const trail = await pg.evaluate(() => __t.page.trail.map((p) => [p.x, p.z, p.ts]));
      assert.deepEqual(trail, stored.map((p) => [p.x, p.z, p.ts]));
      assert.deepEqual(trail.map(([x, z]) => [x, z]), [[450, 100], [470, 110]]);
      // A page opened later draws the same trail from the stored points.
      await pg.reload();
      await pg.waitForFunction(() => window.__t && __t.page.trail.length === 2, null, { timeout: 10000 });
      assert.deepEqual(q.problems, []);
    } finally {
      await q.page.close();
    }
  } finally {
    await second.close();
  }
});
