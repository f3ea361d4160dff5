// The map page's state in Chromium on the stand-in server: start-up, status, banners, timer, map
// choice, messages, layers card, mini mode, narrow windows and every real map picture.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch } from './browser.mjs';
import { standin, openPage, artifact } from './env.mjs';
import { baseView } from './standin.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const statusText = (page) => page.evaluate(() => `${document.querySelector('#status').className}|${document.querySelector('#status .qv-text').textContent}`);
const shown = (page) => page.evaluate(() => (QVMap.current() ? QVMap.current().map.normalizedName : ''));

test('start-up waits for the first state, then shows the game map or customs', async () => {
  const s = await standin({ view: null });
  const { page, problems } = await openPage(browser.ctx, s, { wait: null });
  await page.waitForFunction(() => window.QVPage);
  assert.equal(await statusText(page), 'qv-status wait|Starting');
  assert.equal(await page.locator('.leaflet-container').count(), 0);
  // The mini-map button is for the program's window only; static icons are drawn once at start.
  const icons = await page.evaluate(() => ({
    mini: document.querySelector('#btnMini').classList.contains('hidden'),
    sizes: ['#btnZoomIn', '#tabs [data-tab="quests"]', '.mapsel'].map((sel) => [...document.querySelectorAll(`${sel} > svg.qv-icon`)].map((i) => i.getAttribute('width')).join()),
  }));
  assert.deepEqual(icons, { mini: true, sizes: ['19', '16', '17'] });

  s.setView(baseView({ game: { map: '' }, status: { level: 'wait', text: 'Waiting for Tarkov' } }));
  await page.waitForFunction(() => QVMap.current() && QVMap.current().map.normalizedName === 'customs');
  assert.equal(await statusText(page), 'qv-status wait|Waiting for Tarkov');
  await page.waitForFunction(() => document.querySelector('#mapPick').value === 'customs');
  const options = await page.evaluate(() => [...document.querySelectorAll('#mapPick option')].map((o) => o.value));
  assert.ok(options.length >= 10 && options.includes('woods'), options.join());
  assert.deepEqual(problems, []);
  await page.close();
  await s.close();
});

test('raid timer and HUD: red under five minutes, 0:00 past the end, hidden without a start', async () => {
  const s = await standin({ view: baseView() });
  const { page } = await openPage(browser.ctx, s, { query: '&v=desktop', wait: '.ext' });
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
    s.setView(baseView({ game }));
    await page.waitForTimeout(150);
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
  s.setView(baseView({ me, friends: [friend], game: { inRaid: true, raidStart: Date.now() - 36 * 60000, raidMinutes: 40, raidId: 1 } }));
  s.push('window', { mode: 'mini' });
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
  s.setView(baseView({ me: { ...me, map: 'woods' } }));
  await page.waitForFunction(() => document.querySelectorAll('#hud .chip').length === 1);
  assert.match(await page.textContent('#hud'), /s ago$/);
  assert.equal(await page.locator('.player.me').count(), 0);

  await page.click('#btnExitMini');
  await page.waitForFunction(() => !document.body.classList.contains('mini'));
  await page.click('#btnMini');
  await page.waitForFunction(() => document.body.classList.contains('mini'));
  assert.deepEqual(s.st.actions.slice(-2), [{ do: 'window', mode: 'full' }, { do: 'window', mode: 'mini' }]);
  await page.close();
  await s.close();
});

test('a hand-picked map stays outside a raid; a raid on another map switches to it', async () => {
  const s = await standin({ view: baseView({ game: { map: 'customs' } }) });
  const { page } = await openPage(browser.ctx, s, { wait: '.ext' });
  await page.waitForFunction(() => document.querySelectorAll('#mapPick option').length > 2);
  await page.selectOption('#mapPick', 'woods');
  await page.waitForFunction(() => QVMap.current().map.normalizedName === 'woods');
  // The game reports another map outside a raid: the picked map stays.
  s.setView(baseView({ game: { map: 'shoreline' } }));
  await page.waitForTimeout(400);
  assert.equal(await shown(page), 'woods');
  // A raid starting on the map the game already reported does not switch either.
  s.setView(baseView({ game: { map: 'shoreline', inRaid: true, raidId: 3 } }));
  await page.waitForTimeout(400);
  assert.equal(await shown(page), 'woods');
  // A different map while in a raid does.
  s.setView(baseView({ game: { map: 'interchange', inRaid: true, raidId: 4 } }));
  await page.waitForFunction(() => QVMap.current().map.normalizedName === 'interchange');
  await page.waitForFunction(() => document.querySelector('#mapPick').value === 'interchange');

  // A map that cannot be loaded leaves the previous one and says why.
  s.setView(baseView({ game: { map: 'nowhere', inRaid: true, raidId: 5 } }));
  await page.waitForSelector('#mapEmpty:not(.hidden)');
  assert.equal(await page.textContent('#mapEmpty'), 'Map not availableunknown map');
  assert.equal(await shown(page), 'interchange');
  await page.close();
  await s.close();
});

test('banners: requests, invites answered once, update notes by their first line', async () => {
  const view = baseView({
    requests: [{ id: 'p1', name: 'Bob', fp: 'ab12' }],
    invite: { code: 'XY12', members: ['Ann', 'Cy'] },
    updated: { version: '1.0.3', from: '1.0.2', notes: 'Faster maps\nSecond line' },
    update: { version: '1.0.4', notes: 'New\nmore' },
  });
  const s = await standin({ view });
  const { page } = await openPage(browser.ctx, s, { wait: '.qv-banner' });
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
  s.setView({ ...view, updating: 'Installing 1.0.4', invite: { code: 'XY12', members: ['Ann'] } });
  await page.waitForTimeout(300);
  assert.deepEqual((await texts()).map((t) => t.slice(0, 12)), ['Bob is in yo', 'Updated to 1', 'Installing 1']);
  s.setView({ ...view, invite: { code: 'NEW9', members: [] } });
  await page.waitForFunction(() => /Join squad NEW9\?/.test(document.querySelector('#banners').textContent));
  assert.deepEqual(s.st.actions, [{ do: 'peer', id: 'p1', yes: true }, { do: 'invite_answer', yes: false }]);

  // A failed action shows the server's words in red.
  s.st.failActions = 'no such request';
  await page.click('#banners .qv-banner:nth-child(1) .qv-btn:not(.primary)');
  await page.waitForSelector('.qv-toast.bad');
  assert.equal(await page.textContent('.qv-toast.bad'), 'no such request');
  // The status fix button opens what it names.
  s.setView({ ...view, status: { level: 'warn', text: 'Bob wants to share map spots with you', fix: 'requests', label: 'Answer' } });
  await page.click('#status .qv-btn');
  assert.equal(await page.evaluate(() => document.querySelector('#tabs [data-tab="friends"]').classList.contains('on')), true);
  s.setView({ ...view, status: { level: 'bad', text: 'x', fix: 'nonsense', label: 'Do' } });
  await page.waitForFunction(() => document.querySelector('#status .qv-text').textContent === 'x');
  assert.equal(await page.locator('#status .qv-btn').count(), 0);
  await page.close();
  await s.close();
});

test('messages: shot, toast, remind, data reload, lost stream', async () => {
  const s = await standin();
  const { page } = await openPage(browser.ctx, s, { wait: '.ext' });
  s.push('shot', { name: 'a.png', position: false });
  await page.waitForSelector('.qv-toast.good');
  assert.equal(await page.textContent('.qv-toast.good'), 'Got your screenshot. Your spot shows up from screenshots taken in a raid.');
  s.setView(baseView({ game: { inRaid: true, raidId: 2 } }));
  await page.waitForTimeout(150);
  s.push('shot', { name: 'b.png', position: false });
  s.push('toast', { kind: 'warn', text: 'Heads up' });
  s.push('remind', { text: 'Ten minutes left' });
  await page.waitForFunction(() => document.querySelectorAll('.qv-toast').length === 3);
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.qv-toast')].map((t) => `${t.className}|${t.textContent}`)), [
    'qv-toast good|Got your screenshot. Your spot shows up from screenshots taken in a raid.',
    'qv-toast warn|Heads up',
    'qv-toast warn|Ten minutes left',
  ]);
  // New game data reloads the shown map.
  const loads = () => s.st.requests.filter((p) => p === '/api/map/customs').length;
  const before = loads();
  s.push('data', { mode: 'regular', source: 'live' });
  await page.waitForFunction(() => true);
  for (let i = 0; i < 20 && loads() === before; i++) await page.waitForTimeout(100);
  assert.equal(loads(), before + 1);

  s.dropStreams();
  await page.waitForFunction(() => document.querySelector('#status .qv-text').textContent === 'Lost connection to Quarry Vane. Reconnecting');
  assert.equal(await page.getAttribute('#status', 'class'), 'qv-status bad');
  await page.waitForFunction(() => document.querySelector('#status').classList.contains('good'), null, { timeout: 5000 });
  await page.close();
  await s.close();
});

test('layers card: counts, switches kept across reloads, collapsed choice', async () => {
  const markers = [
    { questId: 'q1', quest: 'A', text: 't', kind: 'spot', position: { x: 0, y: 0, z: 0 } },
    { questId: 'q1', quest: 'A', text: 't2', kind: 'spot', position: { x: 5, y: 0, z: 0 } },
    { questId: 'q2', quest: 'B', text: 't', kind: 'spot', position: { x: 9, y: 0, z: 0 } },
  ];
  const s = await standin({
    payload: (key, gd) => (key === 'customs' ? { ...payloadFor(gd, key), markers } : null),
    view: baseView({ friends: [{ id: 'f', name: 'F', color: '#ffffff', online: true, pos: { map: 'customs', x: 0, z: 0, ts: Date.now() } }] }),
  });
  const { page } = await openPage(browser.ctx, s, { wait: '#layers .layer' });
  const rows = () => page.evaluate(() => [...document.querySelectorAll('#layers .layer')].map((b) => `${b.dataset.layer}${b.classList.contains('off') ? '-' : '+'}${b.querySelector('.ly-count') ? b.querySelector('.ly-count').textContent : ''}`));
  assert.deepEqual(await rows(), ['extracts+9', 'transits+4', 'quests+2', 'friends+1', 'trail+']);
  await page.click('#layers [data-layer="extracts"]');
  assert.equal(await page.locator('.ext.f-pmc').count(), 0);
  await page.reload();
  await page.waitForSelector('#layers .layer');
  assert.deepEqual(await rows(), ['extracts-9', 'transits+4', 'quests+2', 'friends+1', 'trail+']);
  assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('qv_layers')).extracts), false);
  assert.equal(await page.locator('.ext.f-transit').count() > 0, true);
  assert.equal(await page.locator('.ext.f-pmc').count(), 0);
  await page.click('#layers .ly-head');
  assert.equal(await page.locator('#layers .layer').count(), 0);
  assert.equal(await page.locator('#layers .ly-mini .sw').count(), 4);
  assert.equal(await page.evaluate(() => localStorage.getItem('qv_layers_open')), '0');
  await page.close();
  await s.close();
});

function payloadFor(gd, key) {
  const m = gd.maps[key];
  return { map: m, projection: gd.projections[m.projectionKey] || null, markers: null, goons: null, floor: '' };
}

test('every map picture loads under the page policy without errors; narrow window stacks the panel', async () => {
  const s = await standin();
  const { page, problems } = await openPage(browser.ctx, s, { wait: '.base-layer-group' });
  const maps = ['factory', 'woods', 'shoreline', 'interchange', 'reserve', 'the-lab', 'lighthouse', 'streets-of-tarkov', 'ground-zero', 'customs'];
  for (const key of maps) {
    s.setView(baseView({ game: { map: key, inRaid: true, raidId: 9 } }));
    await page.waitForFunction((k) => QVMap.current() && QVMap.current().map.normalizedName === k && document.querySelector('.base-layer'), key);
  }
  const me = { map: 'customs', x: 150, y: 1, z: -50, yaw: 120, hasYaw: true, floor: '', ts: Date.now() };
  s.setView(baseView({ me, game: { map: 'customs', inRaid: true, raidId: 9, raidStart: Date.now() - 10 * 60000, raidMinutes: 40 } }));
  s.push('me', me);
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
  await page.close();
  await s.close();
});

test('trail of the running raid: stored points, new spots, emptied by a new raid', async () => {
  const pts = [{ x: 0, y: 1, z: 0, ts: 1 }, { x: 20, y: 1, z: 10, ts: 2 }, { x: 40, y: 1, z: 0, ts: 3 }];
  const raid = { inRaid: true, raidId: 9, raidStart: Date.now(), raidMinutes: 40 };
  const s = await standin({ view: baseView({ game: raid }), raids: { 9: pts } });
  const { page } = await openPage(browser.ctx, s, { wait: '.ext' });
  // Dots of the trail: every point but the last one shows.
  const dots = () => page.evaluate(() => [...document.querySelectorAll('.leaflet-overlay-pane path')]
    .filter((p) => /a[\d.]+,[\d.]+ 0 1,0/.test(p.getAttribute('d') || '') && p.getAttribute('stroke-opacity') === '1').length);
  await page.waitForFunction(() => document.querySelectorAll('.leaflet-overlay-pane path').length > 0);
  assert.equal(await dots(), 2);
  s.push('me', { map: 'customs', x: 60, y: 1, z: 5, yaw: 0, hasYaw: true, floor: '', ts: Date.now() });
  await page.waitForFunction(() => document.querySelectorAll('.leaflet-overlay-pane path').length === 2 + 4);
  assert.equal(await dots(), 3);
  s.setView(baseView({ game: { ...raid, raidId: 10 } }));
  await page.waitForFunction(() => document.querySelectorAll('.leaflet-overlay-pane path').length === 0);
  await page.close();
  await s.close();
});
