// The map page served by the real program: one program on a fake game folder, its game data and
// pictures from a loopback stand-in of our own server, a raid on Customs from the logs and the
// player's spot from screenshot files.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, watch } from './browser.mjs';
import { GAMEDATA_DIR, artifact } from './env.mjs';
import { startMirror, startProgram, referenceMap, mapLines, minutesAgo } from './program.mjs';

// Log times are local: a zone away from UTC, by a half hour too, shows a program that reads them
// in the wrong zone. The program gets the same zone.
process.env.TZ = 'Asia/Kolkata';

const ref = referenceMap(GAMEDATA_DIR, 'customs');
let browser, mirror, prog, page, problems, firstAnswer;

before(async () => {
  mirror = await startMirror(GAMEDATA_DIR);
  // The game reported Customs a while ago; no raid has started yet.
  prog = await startProgram({ mirror: mirror.url, logLines: mapLines(minutesAgo(45)) });
  browser = await launch();
  page = await browser.ctx.newPage();
  problems = watch(page);
  firstAnswer = await page.goto(prog.url);
  await page.waitForSelector('svg.base-layer .base-layer-group', { timeout: 20000, state: 'attached' });
  await page.waitForSelector('.ext', { timeout: 10000, state: 'attached' });
});

after(async () => {
  if (browser) await browser.close();
  const code = prog && (await prog.stop());
  if (mirror) await mirror.close();
  assert.equal(code, 0, prog && prog.stderr());
});

// Where a game point lands in the map's container, from the projection alone.
function expectedPixel(p, x, z, zoom, origin) {
  const r = ((p.coordinateRotation || 0) * Math.PI) / 180;
  const xr = x * Math.cos(r) - z * Math.sin(r);
  const zr = x * Math.sin(r) + z * Math.cos(r);
  const [t0, t1, t2, t3] = p.transform;
  const s = 2 ** zoom;
  return [s * (t0 * xr + t1) - origin.x, s * (-t2 * zr + t3) - origin.y];
}

const mapFrame = () => page.evaluate(() => {
  const m = QVMap.leaflet();
  return { zoom: m.getZoom(), origin: m.getPixelBounds().min, size: m.getSize() };
});

const centreOf = (sel) => page.evaluate((s) => {
  const box = QVMap.leaflet().getContainer().getBoundingClientRect();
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
  await page.waitForFunction(() => document.querySelector('#mapPick').value === 'customs');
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
    const box = QVMap.leaflet().getContainer().getBoundingClientRect();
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
    return { low: t.classList.contains('low'), text: t.textContent, color: getComputedStyle(t).color, minutes: QVPage.state().game.raidMinutes };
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
  assert.deepEqual(await page.evaluate(() => { const m = QVPage.state().me; return [m.map, m.x, m.z, m.floor]; }), ['customs', 450, 100, '']);
  // Customs is drawn half turned, so +x points left on screen.
  assert.match(await page.getAttribute('.player.me .pl-cone', 'style'), /rotate\(-90deg\)/);
  // Follow pans the spot into the middle; the arrow sits on the spot's pixel.
  await page.waitForFunction(([x, z]) => {
    const m = QVMap.leaflet();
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
  await page.waitForFunction(() => QVMap.floor() === '2nd Floor', null, { timeout: 10000 });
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
  // What the program's "window" message does; the desktop view shows the mini-map button.
  assert.equal(await page.isVisible('#btnMini'), true);
  await page.evaluate(() => QVPage.setMini(true));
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
  await page.evaluate(() => QVPage.setMini(false));
  await page.waitForFunction(() => !document.body.classList.contains('mini'));
  assert.deepEqual(problems, []);
});
