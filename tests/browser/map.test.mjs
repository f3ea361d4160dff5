// The map view (map.js) in Chromium on the real program: reference system, picture cleaning and
// fallback, extracts and labels, player and friends, floors, trail, quest markers and heat. Map
// payloads and pictures come from the program (fed by a stand-in of our server); drawing cases
// that need made-up maps use a map view of their own beside the page's.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch } from './browser.mjs';
import { programFor, openPage, viewOf, expectedPixel, GAMEDATA_DIR } from './env.mjs';
import { referenceMap } from './program.mjs';

const HOSTILE = `<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" viewBox="0 0 100 100" onload="window.pwned=1">
<style>@import url(https://evil.example/x.css); .a{fill:url(#grad)} .b{background:url('https://evil.example/b.png')} .c{fill:url( "#ok2")}</style>
<defs><linearGradient id="grad"/><path id="shape" d="M0 0h10v10z"/></defs>
<script>window.pwned=2</script>
<foreignObject width="10" height="10"><div xmlns="http://www.w3.org/1999/xhtml">x</div></foreignObject>
<g id="Ground_Level" data-keep="1" onclick="window.pwned=3">
  <use href="#shape"/><use xlink:href="#shape"/><use href="https://evil.example/s.svg#a"/>
  <a href="javascript:alert(1)"><rect width="5" height="5" style="fill:url(https://evil.example/f.png);stroke:red"/></a>
  <image href="data:text/html,hi" width="1" height="1"/><rect fill="url(https://evil.example/p.png)" width="1" height="1"/>
  <rect fill="url(#grad)" width="2" height="2" ONMOUSEOVER="x()"/>
  <animate attributeName="href" to="javascript:alert(1)"/><set attributeName="x" to="1"/>
</g>
<g id="Second_Floor"><rect width="3" height="3"/></g>
</svg>`;

const NOT_SVG = '<html><body>no</body></html>';
const answer = (type, text) => (req, res) => {
  res.writeHead(200, { 'Content-Type': type });
  res.end(text);
};

let browser, env;
before(async () => {
  // Woods' picture is hostile, Shoreline's (which has tiles) and Lighthouse's (no tiles) are not pictures.
  env = await programFor({ routes: {
    '/maps/svg/Woods.svg': answer('image/svg+xml', HOSTILE),
    '/maps/svg/Shoreline.svg': answer('text/html', NOT_SVG),
    '/maps/svg/Lighthouse.svg': answer('text/html', NOT_SVG),
  } });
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
const showMap = async (push, key, extra = {}) => push('state', await view({ game: { map: key, inRaid: true, raidId: 1 }, ...extra }));

test('extract markers and pictures land where the projection puts them', async () => {
  await withPage({ wait: '.ext' }, async ({ page, push, problems }) => {
    // Rotations 90, 270 and 180; Reserve's picture has corners of its own. Customs, on screen at
    // the start, comes last so that the side chosen here draws its extracts too.
    for (const key of ['factory', 'the-lab', 'reserve', 'customs']) {
      const ref = referenceMap(GAMEDATA_DIR, key);
      const proj = ref.projection;
      await showMap(push, key, { settings: { side: 'all' } });
      await page.waitForFunction(([k, pic]) => __t.map.current() && __t.map.current().map.normalizedName === k &&
        document.querySelector('.ext') && (!pic || document.querySelector('svg.base-layer')), [key, !!proj.svgPath], { timeout: 20000 });
      const got = await page.evaluate(() => {
        const m = __t.map.leaflet();
        const box = m.getContainer().getBoundingClientRect();
        const icons = [...document.querySelectorAll('.leaflet-marker-pane .ext .ico')].map((i) => {
          const r = i.getBoundingClientRect();
          return [r.left + r.width / 2 - box.left, r.top + r.height / 2 - box.top];
        });
        const pic = document.querySelector('svg.base-layer');
        const r = pic && pic.getBoundingClientRect();
        return { zoom: m.getZoom(), origin: m.getPixelBounds().min, icons,
          picture: r && [r.left - box.left, r.top - box.top, r.right - box.left, r.bottom - box.top] };
      });
      const points = [...ref.map.extracts, ...ref.map.transits].filter((e) => e.position).map((e) => e.position);
      assert.equal(got.icons.length, points.length, key);
      points.forEach((p, i) => {
        const [ex, ey] = expectedPixel(proj, p.x, p.z, got.zoom, got.origin);
        assert.ok(Math.abs(got.icons[i][0] - ex) < 1.5 && Math.abs(got.icons[i][1] - ey) < 1.5,
          `${key} point ${i}: got ${got.icons[i]} want ${[ex, ey]}`);
      });
      if (proj.svgPath) {
        const corners = (proj.svgBounds || proj.bounds).map(([x, z]) => expectedPixel(proj, x, z, got.zoom, got.origin));
        const want = [Math.min(corners[0][0], corners[1][0]), Math.min(corners[0][1], corners[1][1]),
          Math.max(corners[0][0], corners[1][0]), Math.max(corners[0][1], corners[1][1])];
        got.picture.forEach((v, i) => assert.ok(Math.abs(v - want[i]) < 1.5, `${key} picture ${got.picture} want ${want}`));
      }
    }
    assert.deepEqual(problems, []);
  });
});

test('reference system edge cases: origin, half turn, bad transform, default zoom limits', async () => {
  await withPage({}, async ({ page }) => {
    const r = await page.evaluate(async () => {
      const { crsFor, MapView } = __t.mod;
      const px = (crs, x, z) => { const p = crs.latLngToPoint(L.latLng(z, x), 0); return [+p.x.toFixed(6), +p.y.toFixed(6)]; };
      const t = [0.5, 10, 0.5, 20];
      const origin = [90, 180, 270].map((r) => px(crsFor({ transform: t, coordinateRotation: r }), 0, 0));
      const half = px(crsFor({ transform: t, coordinateRotation: 180 }), 30, -70);
      const plain = px(crsFor({ transform: t, coordinateRotation: 0 }), -30, 70);
      const three = px(crsFor({ transform: [2, 5, 2], coordinateRotation: 0 }), 3, 4);
      const back = crsFor({ transform: t, coordinateRotation: 90 }).pointToLatLng(L.point(...px(crsFor({ transform: t, coordinateRotation: 90 }), 12, -7)), 0);
      const div = document.createElement('div');
      div.style.cssText = 'width:400px;height:300px';
      document.body.appendChild(div);
      const m = await new MapView().show({ map: { extracts: [], transits: [] }, projection: {}, markers: null }, div);
      return { origin, half, plain, three, back: [+back.lng.toFixed(6), +back.lat.toFixed(6)], zooms: [m.getMinZoom(), m.getMaxZoom()] };
    });
    assert.deepEqual(r.origin, [[10, 20], [10, 20], [10, 20]]);
    assert.deepEqual(r.half, r.plain);
    assert.deepEqual(r.three, [3, 4]);
    assert.deepEqual(r.back, [12, -7]);
    assert.deepEqual(r.zooms, [0, 7]);
  });
});

// The page puts a map's picture on screen before Leaflet is in, where it works out the map view's
// first fit will put it; the map view then takes the element over. Leaflet's own placing is the
// oracle, in boxes of several shapes, for maps turned a quarter and a half and a picture with
// corners of its own.
test('the first fit worked out without Leaflet is the one the map view makes, to the pixel', async () => {
  await withPage({}, async ({ page }) => {
    const got = await page.evaluate(async (k) => {
      const { firstPlace } = await import('/fitview.js');
      const out = [];
      for (const key of ['factory', 'reserve', 'customs', 'streets-of-tarkov', 'interchange']) {
        const payload = await (await fetch(`/api/map/${key}`, { headers: { 'X-QV-Key': k } })).json();
        for (const [w, h] of [[1160, 846], [517, 903], [1913, 390]]) {
          const box = document.createElement('div');
          box.style.cssText = `position:fixed;left:0;top:0;width:${w}px;height:${h}px`;
          document.body.appendChild(box);
          const view = new __t.mod.MapView();
          await view.show(payload, box);
          const e = box.querySelector('svg.base-layer');
          const m = e && /translate3d\((-?[\d.]+)px, (-?[\d.]+)px, 0px\)/.exec(e.style.transform);
          const leaflet = m && { x: +m[1], y: +m[2], width: parseFloat(e.style.width), height: parseFloat(e.style.height) };
          out.push({ at: `${key} ${w}x${h}`, leaflet, ours: firstPlace(payload.projection, w, h) });
          view.destroy();
          box.remove();
        }
      }
      return out;
    }, env.prog.key);
    for (const g of got) {
      assert.ok(g.leaflet, `${g.at}: no picture`);
      assert.deepEqual(g.ours, g.leaflet, g.at);
    }
  });
});

test('picture cleaner removes code and outside references and keeps internal ones', async () => {
  // Chromium reports policy violations for a hostile picture merely parsed, so judge the cleaned document.
  await withPage({ wait: '.ext' }, async ({ page, push }) => {
    await showMap(push, 'woods');
    await page.waitForFunction(() => __t.map.current().map.normalizedName === 'woods' && document.querySelector('svg.base-layer > svg'),
      null, { timeout: 20000 });
    const r = await page.evaluate(() => {
      const root = document.querySelector('svg.base-layer > svg');
      const all = [root, ...root.querySelectorAll('*')];
      const attrs = all.flatMap((e) => [...e.attributes].map((a) => `${a.name}=${a.value}`));
      const style = root.querySelector('style').textContent;
      let notSvg = '';
      try { __t.mod.cleanSVG('<html><body/></html>'); } catch (e) { notSvg = e.message; }
      let broken = '';
      try { __t.mod.cleanSVG('<svg xmlns="http://www.w3.org/2000/svg"><g></svg>'); } catch (e) { broken = e.message; }
      const muted = __t.mod.cleanSVG('<svg xmlns="http://www.w3.org/2000/svg"><style>#abc{fill:#ffffff} .d:hover{stroke:rgba(255,0,0,0.5);fill:url(#abc);opacity:.5}</style>' +
        '<rect fill="#808080" stroke="none" stop-color="blue" style="fill:White"/></svg>');
      const mr = muted.querySelector('rect');
      return {
        pwned: window.pwned || 0,
        tags: all.map((e) => e.localName),
        onAttrs: attrs.filter((a) => /^on/i.test(a)),
        outside: attrs.filter((a) => /evil|javascript:|data:text/i.test(a)),
        uses: [...root.querySelectorAll('use')].map((u) => u.getAttribute('href') || u.getAttribute('xlink:href')),
        fills: [...root.querySelectorAll('rect')].map((e) => e.getAttribute('fill')),
        rectStyle: root.querySelector('a rect').getAttribute('style'),
        style,
        groups: [...root.children].filter((c) => c.localName === 'g').map((g) => `${g.id}:${g.getAttribute('class')}`),
        notSvg, broken,
        muted: [muted.querySelector('style').textContent, ...['fill', 'stroke', 'stop-color', 'style'].map((a) => mr.getAttribute(a))],
      };
    });
    assert.equal(r.pwned, 0);
    for (const tag of ['script', 'foreignObject', 'animate', 'set']) assert.ok(!r.tags.includes(tag), tag);
    assert.deepEqual(r.onAttrs, []);
    assert.deepEqual(r.outside, []);
    assert.deepEqual(r.uses, ['#shape', '#shape', null]);
    assert.deepEqual(r.fills, [null, null, 'url(#grad)', null]);
    assert.equal(r.rectStyle, 'fill:none;stroke:#e40505');
    assert.ok(!/evil|@import/i.test(r.style), r.style);
    assert.match(r.style, /url\(#grad\)/);
    assert.match(r.style, /url\( "#ok2"\)/);
    assert.deepEqual(r.groups, ['Ground_Level:base-layer-group', 'Second_Floor:hidden-layer']);
    assert.equal(r.notSvg, 'not an svg');
    assert.equal(r.broken, 'not an svg');
    // The picture's colours come out muted (saturation 0.9, brightness 0.97); selectors, ids in
    // url(#…) and what is no colour stay as they were.
    assert.deepEqual(r.muted, ['#abc{fill:#f7f7f7} .d:hover{stroke:rgba(228, 5, 5, 0.5);fill:url(#abc);opacity:.5}',
      '#7c7c7c', 'none', '#0202e0', 'fill:#f7f7f7']);
  });
});

test('a picture that is not an svg falls back to tiles, and without tiles to the bare grid', async () => {
  await withPage({ wait: '.ext' }, async ({ page, push }) => {
    await showMap(push, 'shoreline');
    await page.waitForSelector('.leaflet-tile-pane .base-layer img.leaflet-tile', { timeout: 20000 });
    assert.equal(await page.locator('svg.base-layer').count(), 0);
    await showMap(push, 'lighthouse');
    await page.waitForFunction(() => __t.map.current().map.normalizedName === 'lighthouse' && document.querySelector('.ext'), null, { timeout: 20000 });
    await page.waitForTimeout(300);
    assert.equal(await page.locator('.base-layer').count(), 0);
    assert.ok((await page.locator('.ext').count()) > 0);
  });
});

// A flat map without a picture, one game metre one pixel at zoom 0, in a map view of its own on top
// of the page's (the size the page's map has in this window), reachable in the page as __flat.
function flatView(page, extra) {
  return page.evaluate((extra) => {
    const box = document.createElement('div');
    box.id = 'flat';
    box.style.cssText = 'position:fixed;left:0;top:0;width:1160px;height:846px;z-index:5000;background:#000';
    document.body.appendChild(box);
    window.__flat = new __t.mod.MapView();
    return window.__flat.show({
      map: { name: 'Flat', normalizedName: 'flat', extracts: [], transits: [], ...extra.map },
      projection: { transform: [1, 0, 1, 0], coordinateRotation: 0, bounds: [[-200, -150], [200, 150]], minZoom: 1, maxZoom: 3, ...extra.projection },
      markers: null, goons: null, floor: '',
    }, box).then(() => true);
  }, extra);
}

test('extracts follow the side, labels avoid each other, transits never push extracts', async () => {
  const extracts = [
    { id: 'a', name: 'Alpha Gate Long Name', faction: 'pmc', position: { x: 0, y: 0, z: 0 } },
    { id: 'b', name: 'Bravo Gate Long Name', faction: 'shared', position: { x: 0, y: 0, z: -2 } },
    { id: 'c', name: 'Charlie Gate Long Name', faction: 'odd', position: { x: 0, y: 0, z: -4 } },
    { id: 's', name: 'Scav Only', faction: 'scav', position: { x: 0, y: 0, z: 100 } },
    { id: 'p', name: 'Far <b>PMC</b>', faction: 'pmc', position: { x: 100, y: 0, z: -100 } },
  ];
  const transits = [{ id: 't', name: 'Transit Over Alpha', position: { x: 0, y: 0, z: 1 } }];
  await withPage({}, async ({ page }) => {
    await flatView(page, { map: { extracts, transits } });
    await page.evaluate(() => __flat.drawExtracts('pmc'));
    const read = () => page.evaluate(async () => {
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return [...document.querySelectorAll('#flat .ext')].map((e) => `${e.querySelector('.lbl').innerHTML}|${e.className}`);
    });
    assert.deepEqual(await read(), [
      'Alpha Gate Long Name|ext f-pmc',
      'Bravo Gate Long Name|ext f-shared lbl-left',
      'Charlie Gate Long Name|ext f-pmc lbl-left lbl-off',
      'Far &lt;b&gt;PMC&lt;/b&gt;|ext f-pmc',
      'Transit Over Alpha|ext f-transit lbl-left lbl-off',
    ]);
    await page.evaluate(() => __flat.drawExtracts('scav'));
    const scav = (await read()).map((x) => x.split('|')[0]);
    assert.deepEqual(scav, ['Bravo Gate Long Name', 'Charlie Gate Long Name', 'Scav Only', 'Transit Over Alpha']);
  });
});

test('player arrow, follow and drag hold, friends and staleness', async () => {
  await withPage({ wait: '.ext' }, async ({ page, push, problems }) => {
    const me = (x, z, yaw, extra = {}) => ({ map: 'customs', x, y: 1, z, yaw, hasYaw: true, floor: '', ts: Date.now(), ...extra });
    const center = () => page.evaluate(() => { const c = __t.map.leaflet().getCenter(); return [c.lng, c.lat]; });
    const near = (a, b) => Math.abs(a[0] - b[0]) < 2 && Math.abs(a[1] - b[1]) < 2;

    // On customs (a half turn) a yaw of 0, along +z, points down the screen; 90 (+x) points left.
    await push('me', me(100, -50, 0));
    await page.waitForSelector('.player.me .pl-cone');
    assert.equal(await page.evaluate(() => Math.round(__t.map.screenAngle(100, -50, 0))), 180);
    assert.match(await page.getAttribute('.player.me .pl-cone', 'style'), /rotate\(180deg\)/);
    await page.waitForFunction(() => { const c = __t.map.leaflet().getCenter(); return Math.abs(c.lng - 100) < 2 && Math.abs(c.lat + 50) < 2; });
    await push('me', me(100, -50, 90));
    await page.waitForFunction(() => /rotate\(-90deg\)/.test(document.querySelector('.player.me .pl-cone').getAttribute('style')));
    assert.equal(await page.locator('.player.me').count(), 1);
    assert.equal(await page.evaluate(() => Math.round(__t.map.bearing(0, 0, 0, 10))), 180);

    // A drag stops following; new spots do not move the map while it is off.
    const box = await page.locator('#map').boundingBox();
    await page.mouse.move(box.x + 300, box.y + 300);
    await page.mouse.down();
    await page.mouse.move(box.x + 380, box.y + 340, { steps: 5 });
    await page.mouse.up();
    assert.equal(await page.evaluate(() => [__t.map.following(), document.querySelector('#btnFollow').classList.contains('on')].join()), 'false,false');
    // Let the drag's inertia come to rest before taking the reference point.
    await page.evaluate(() => __t.map.leaflet().stop());
    await page.waitForTimeout(600);
    const before = await center();
    await push('me', me(-200, 100, 45));
    await page.waitForFunction(() => Math.abs(__t.map.leaflet().getCenter().lng) < 1e9 && document.querySelector('.player.me'));
    await page.waitForTimeout(400);
    assert.ok(near(await center(), before));
    // Switching follow on pans at once.
    await page.click('#btnFollow');
    await page.waitForFunction(() => Math.abs(__t.map.leaflet().getCenter().lng + 200) < 2);

    // Friends: on this map only, checked colour, escaped name, stale after two minutes.
    const friend = (id, map, ageMs, color, name) => ({ id, name, color, online: true, map, raid: true, seen: 0,
      pos: { map, x: 10 * id.length, y: 0, z: 5, yaw: 10, ts: Date.now() - ageMs } });
    const v = await view({ me: me(-200, 100, 45), friends: [friend('a', 'customs', 121000, 'red', '<i>Ann</i>'), friend('bb', 'customs', 1000, '#00ff00', 'Bob'), friend('ccc', 'woods', 0, '#00ff00', 'Cy')] });
    await push('state', v);
    await page.waitForFunction(() => document.querySelectorAll('.player:not(.me)').length === 2);
    const friends = await page.evaluate(() => [...document.querySelectorAll('.player:not(.me)')].map((e) => ({
      stale: e.classList.contains('stale'), fill: e.querySelector('.pl-cone path:last-child').getAttribute('fill'),
      name: e.querySelector('.pl-name').innerHTML, age: e.querySelector('.pl-age').textContent,
      stroke: e.querySelector('.pl-cone path:last-child').getAttribute('stroke'),
    })));
    assert.deepEqual(friends, [
      { stale: true, fill: '#58a6ff', name: '&lt;i&gt;Ann&lt;/i&gt;', age: '2 min', stroke: '#0b0d0f' },
      { stale: false, fill: '#00ff00', name: 'Bob', age: '1 s', stroke: '#0b0d0f' },
    ]);
    const warn = await page.evaluate(() => getComputedStyle(document.querySelector('.player.stale .pl-age')).color);
    assert.equal(warn, 'rgb(255, 159, 67)');
    // A friend update moves that friend only.
    await push('friend', { ...v.friends[1], pos: { ...v.friends[1].pos, map: 'woods' } });
    await page.waitForFunction(() => document.querySelectorAll('.player:not(.me)').length === 1);
    assert.deepEqual(problems, []);
  });
});

test('floors: order, manual choice, picture groups, automatic switching and cycling', async () => {
  await withPage({ wait: '.base-layer-group' }, async ({ page, push }) => {
    await page.waitForSelector('#mapCard .lvl-btn');
    const card = () => page.evaluate(() => ({
      order: [...document.querySelectorAll('#mapCard .lvl-btn')].map((b) => b.firstChild.textContent + (b.classList.contains('on') ? '*' : '') + (b.classList.contains('here') ? '@' : '')),
      auto: !!document.querySelector('#mapCard .mc-auto'),
      shown: [...document.querySelectorAll('svg.base-layer > svg > g[id]')].filter((g) => getComputedStyle(g).display !== 'none').map((g) => g.id),
      off: document.querySelector('svg.base-layer').classList.contains('off-level'),
      floor: __t.map.floor(),
    }));
    let c = await card();
    assert.deepEqual(c.order, ['4th Floor', '3rd Floor', '2nd Floor', 'Ground*', 'Underground']);
    assert.equal(c.auto, true);
    assert.deepEqual(c.shown, ['Ground_Level', 'First_Floor']);

    // The player's spot on a floor switches to it while following.
    await push('me', { map: 'customs', x: 0, y: -5, z: 0, yaw: 0, hasYaw: false, floor: 'Underground', ts: Date.now() });
    await page.waitForFunction(() => __t.map.floor() === 'Underground');
    c = await card();
    assert.deepEqual(c.order, ['4th Floor', '3rd Floor', '2nd Floor', 'Ground', 'Underground*@']);
    assert.deepEqual(c.shown, ['Ground_Level', 'Underground_Level', 'First_Floor']);
    assert.equal(c.off, true);

    // A floor chosen by hand holds for 30 s: the Auto mark goes and new spots do not switch.
    await page.click('#mapCard .lvl-btn[data-floor="2nd Floor"]');
    c = await card();
    assert.equal(c.floor, '2nd Floor');
    assert.equal(c.auto, false);
    assert.deepEqual(c.shown, ['Ground_Level', 'First_Floor', 'Second_Floor']);
    await push('me', { map: 'customs', x: 1, y: 1, z: 0, yaw: 0, hasYaw: false, floor: '', ts: Date.now() + 1 });
    await page.waitForTimeout(300);
    assert.equal(await page.evaluate(() => __t.map.floor()), '2nd Floor');

    // The floor hotkey cycles in the projection's order, wrapping round to the ground.
    const cycle = async () => { await push('floor', { do: 'next' }); return page.evaluate(() => __t.map.floor()); };
    assert.equal(await cycle(), '3rd Floor');
    assert.equal(await cycle(), '4th Floor');
    assert.equal(await cycle(), 'Underground');
    assert.equal(await cycle(), '');
    c = await card();
    assert.equal(c.off, false);
    assert.deepEqual(c.shown, ['Ground_Level', 'First_Floor']);
  });
});

test('quest markers, zones, trail and heat', async () => {
  const markers = [
    { questId: 'q1', quest: 'Debut <x>', text: 'Kill', optional: false, kind: 'zone', position: { x: 0, y: 0, z: 0 },
      outline: [{ x: -10, y: 0, z: -10 }, { x: 10, y: 0, z: -10 }, { x: 10, y: 0, z: 10 }] },
    { questId: 'q1', quest: 'Debut <x>', text: 'Two', optional: true, kind: 'zone', position: { x: 20, y: 0, z: 0 },
      outline: [{ x: 15, y: 0, z: 0 }, { x: 25, y: 0, z: 0 }] },
    { questId: 'q2', quest: 'Checking', text: 'Find', optional: false, kind: 'spot', position: { x: -20, y: 0, z: 0 } },
  ];
  await withPage({}, async ({ page, problems }) => {
    await flatView(page, { markers });
    await page.evaluate((m) => __flat.drawQuests(m), markers);
    const r = await page.evaluate(async () => {
      const marks = [...document.querySelectorAll('#flat .qmark')].map((q) => `${q.className}:${q.getBoundingClientRect().width > 16 ? 'big' : 'small'}`);
      const polygons = document.querySelectorAll('#flat .leaflet-overlay-pane path.leaflet-interactive').length;
      __flat.drawTrail([{ x: 0, z: 0 }, { x: 50, z: 50 }]);
      const trail = [...document.querySelectorAll('#flat .leaflet-overlay-pane path')].map((p) => p.getAttribute('d')).filter((d) => d && !/z$/i.test(d));
      const smooth = __t.mod.smooth([{ x: 0, z: 0 }, { x: 10, z: 0 }, { x: 20, z: 10 }], 4);
      __flat.drawHeat([[0, 0], [5, 5], [50, 20]]);
      const heat = document.querySelector('#flat .leaflet-qvHeat-pane canvas');
      const z = (sel) => Number(getComputedStyle(document.querySelector(sel)).zIndex);
      return { marks, polygons, trail, smooth: smooth.length, first: smooth[0], last: smooth[smooth.length - 1],
        mid: smooth[4], heat: !!heat, heatAbovePicture: z('#flat .leaflet-qvHeat-pane') > z('#flat .leaflet-qvPicture-pane') };
    });
    assert.deepEqual(r.marks, ['qmark:big', 'qmark:big', 'qmark spot:small']);
    assert.equal(r.polygons, 1);
    // Two points: a straight shadow and dotted line plus two dots, the last with no radius.
    const lines = r.trail.filter((d) => /^M[\d.-]+ [\d.-]+L[\d.-]+ [\d.-]+$/.test(d));
    assert.equal(lines.length, 2, JSON.stringify(r.trail));
    const dots = await page.evaluate(() => [...document.querySelectorAll('#flat .leaflet-overlay-pane path')]
      .filter((p) => /a[\d.]+,[\d.]+ 0 1,0/.test(p.getAttribute('d') || ''))
      .map((p) => `${p.getAttribute('d').match(/a([\d.]+)/)[1]}:${p.getAttribute('stroke-opacity')}:${p.getAttribute('fill-opacity')}`));
    assert.deepEqual(dots, ['3:1:0.9', '1:0:0']);
    assert.equal(r.smooth, 9);
    assert.deepEqual(r.first, { x: 0, z: 0 });
    assert.deepEqual(r.mid, { x: 10, z: 0 });
    assert.deepEqual(r.last, { x: 20, z: 10 });
    assert.equal(r.heat, true);
    assert.equal(r.heatAbovePicture, true);
    await page.hover('#flat .qmark.spot');
    await page.waitForSelector('.leaflet-tooltip');
    assert.equal(await page.innerHTML('.leaflet-tooltip'), '<b>Checking</b><br>Find');
    assert.deepEqual(problems, []);
  });
});
