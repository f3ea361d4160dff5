// The side panel's four tabs in Chromium on the real program: Extracts, Quests, Friends and Raid drawn
// from the program's own data, with friends' states (which the program cannot reach here) handed to
// the page's message handler in a view built from the program's.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch } from './browser.mjs';
import { programFor, openPage, viewOf } from './env.mjs';

let browser, env;
before(async () => {
  env = await programFor();
  browser = await launch();
});
after(async () => {
  let code = null;
  try {
    if (browser) await browser.close();
  } finally {
    if (env) code = await env.close();
  }
  if (env) assert.equal(code, 0, env.prog.stderr());
});

const view = (over) => viewOf(env.prog, over);
const api = (path, init = {}) => fetch(`${env.prog.origin}${path}`, { ...init, headers: { 'X-QV-Key': env.prog.key } });

// Whether the program takes actions and settings changes itself; until it does, a page here gets
// them from a stand-in that records them (actions: openPage's; settings: `settings` below, merged
// into the program's own settings as the program answers).
async function programActs() {
  const res = await api('/api/action', { method: 'POST', body: '{"do":"nothing-at-all"}' });
  return res.status !== 404 && res.status !== 405;
}

// A page whose controls that act are switched on, with a stand-in for the settings route.
async function withPage(opts, fn) {
  const patches = [];
  const routes = { ...(opts.routes || {}) };
  if (!(await programActs())) {
    routes['**/actions.js'] = async (r) => {
      const res = await r.fetch();
      const body = (await res.text()).replace(/export const actionsAvailable = false/, 'export const actionsAvailable = true');
      await r.fulfill({ response: res, body });
    };
    routes['**/api/settings'] = async (r) => {
      const patch = JSON.parse(r.request().postData() || '{}');
      patches.push(patch);
      const current = (await (await api('/api/state')).json()).settings;
      await r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ...current, ...patch }) });
    };
  }
  const p = await openPage(browser.ctx, env.prog, { ...opts, routes });
  try {
    await fn({ ...p, patches });
  } finally {
    await p.page.close();
  }
}

// The map as the program hands it to the page.
const payload = async (key) => (await api(`/api/map/${key}`)).json();

test('extracts: data order and a hint without a spot; nearest first with distance and bearing; side choice', async () => {
  const ref = await payload('customs');
  await withPage({ wait: '.ext' }, async ({ page, push, patches, problems }) => {
    const rows = () => page.$$eval('#tab-extracts .xt-exits .xt-row', (rs) => rs.map((r) => ({
      name: r.querySelector('b').textContent, sub: r.querySelector('.xt-text .small')?.textContent ?? '',
      dist: r.querySelector('.xt-dist b')?.textContent ?? null, ico: r.querySelector('.xt-ico').className,
    })));
    const pmc = ref.map.extracts.filter((e) => e.faction !== 'scav');
    const label = { pmc: 'PMC', scav: 'Scav', shared: 'PMC and Scav' };
    await page.waitForSelector('#tab-extracts .xt-row');
    // Without a spot, and with a spot on another map: data order, no distances, the hint.
    for (const me of [null, { map: 'woods', x: 0, y: 0, z: 0, yaw: 0, hasYaw: false, floor: '', ts: Date.now() }]) {
      await push('state', await view({ me }));
      assert.deepEqual(await rows(), pmc.map((e) => ({ name: e.name, sub: label[e.faction], dist: null,
        ico: `xt-ico ${e.faction === 'shared' ? 'f-shared' : 'f-pmc'}` })));
      assert.equal(await page.textContent('#tab-extracts .tab-hint'), 'Take a screenshot in a raid to see how far each extract is.');
      assert.equal(await page.locator('#tab-extracts .xt-near').count(), 0);
    }

    // A spot on Customs: nearest first, distances over x and z.
    const me = { map: 'customs', x: 300, y: 0, z: -80, yaw: 0, hasYaw: true, floor: '', ts: Date.now() };
    await push('me', me);
    const d = (p) => Math.hypot(p.x - me.x, p.z - me.z);
    const byDist = [...pmc].sort((a, b) => d(a.position) - d(b.position));
    const m = (v) => (v < 1000 ? `${Math.round(v)} m` : `${(v / 1000).toFixed(1)} km`);
    await page.waitForSelector('#tab-extracts .xt-near');
    assert.deepEqual((await rows()).map((r) => [r.name, r.dist]), byDist.map((e) => [e.name, m(d(e.position))]));
    const near = await page.evaluate(() => {
      const c = document.querySelector('#tab-extracts .xt-near');
      return { name: c.querySelector('.xt-big').textContent, dist: c.querySelector('.xt-far b').textContent,
        dir: c.querySelector('.xt-far span').textContent, turn: c.querySelector('.xt-compass svg').style.transform };
    });
    assert.deepEqual([near.name, near.dist], [byDist[0].name, m(d(byDist[0].position))]);
    // The bearing is the one on screen: the map view's own, named by the compass.
    const want = await page.evaluate(([a, b]) => __t.map.bearing(a.x, a.z, b.x, b.z), [me, byDist[0].position]);
    assert.equal(near.turn, `rotate(${Math.round(want)}deg)`);
    assert.equal(near.dir, ['N', 'NE', 'E', 'SE', 'S', 'SW', 'W', 'NW'][Math.round(want / 45) % 8]);
    const transits = await page.$$eval('#tab-extracts .xt-transits .xt-row', (rs) => rs.map((r) => r.textContent));
    assert.equal(transits.length, ref.map.transits.length);
    assert.equal(await page.locator('#tab-extracts .xt-transits .xt-dist svg').count(), 0);

    // A click centres the map on the extract and stops following.
    const centredOn = (p) => page.waitForFunction((p) => {
      const c = __t.map.leaflet().getCenter();
      return Math.abs(c.lng - p.x) < 1 && Math.abs(c.lat - p.z) < 1;
    }, p, { timeout: 5000 });
    await centredOn(me);
    await page.click('#tab-extracts .xt-near');
    await centredOn(byDist[0].position);
    assert.equal(await page.evaluate(() => __t.map.following()), false);

    // Scav side: the patch goes out, the list and the map follow the answer.
    await page.click('#tab-extracts .qv-seg button[data-value="scav"]');
    await page.waitForFunction(() => document.querySelector('#tab-extracts .qv-seg .on').dataset.value === 'scav');
    assert.deepEqual(patches, [{ side: 'scav' }]);
    const scav = ref.map.extracts.filter((e) => e.faction !== 'pmc');
    assert.deepEqual((await rows()).map((r) => r.name).sort(), scav.map((e) => e.name).sort());
    assert.equal(await page.locator('.ext.f-pmc').count(), 0);
    assert.deepEqual(problems, []);
  });
});
