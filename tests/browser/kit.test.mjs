// The page kit (ui.js, icons.js) in Chromium: element builder, formatters, dialog, API calls,
// access key memory and icons.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, watch } from './browser.mjs';
import { WEB_DIR } from './env.mjs';
import { startStatic, KEY, CSP } from './standin.mjs';

const KIT_HTML = `<!doctype html><html><head><link rel="icon" href="data:,"><link rel="stylesheet" href="/ui/ui.css"></head><body>
<script src="/ui/icons.js"></script><script src="/ui/ui.js"></script></body></html>`;

function route(code, type, body) {
  return (req, res) => {
    // Served under the same policy as the map page.
    res.writeHead(code, { ...(type ? { 'Content-Type': type } : {}), 'Content-Security-Policy': CSP });
    res.end(body);
  };
}

let browser, s;
before(async () => {
  browser = await launch();
  s = await startStatic({
    webDir: WEB_DIR,
    routes: {
      '/kit.html': route(200, 'text/html', KIT_HTML),
      '/t/json': route(200, 'application/json; charset=utf-8', '{"a":1}'),
      '/t/text': route(200, 'text/plain', 'plain'),
      '/t/forbidden': route(403, 'text/plain', 'forbidden\n'),
      '/t/empty': route(500, 'text/plain', ''),
      // Answers only with the key, as the program's guarded routes do.
      '/t/guarded': (req, res) => {
        const ok = req.headers['x-qv-key'] === KEY;
        res.writeHead(ok ? 200 : 401, { 'Content-Type': ok ? 'application/json' : 'text/plain' });
        res.end(ok ? '{"app":{"name":"Quarry Vane"}}' : 'This link is missing its access key. Open the map from Quarry Vane.\n');
      },
      '/t/echo': (req, res) => {
        let b = '';
        req.on('data', (c) => (b += c));
        req.on('end', () => {
          res.writeHead(200, { 'Content-Type': 'application/json' });
          res.end(JSON.stringify({ method: req.method, type: req.headers['content-type'] || '', key: req.headers['x-qv-key'] || '', extra: req.headers['x-extra'] || '', body: b }));
        });
      },
    },
  });
});
after(async () => {
  try {
    if (browser) await browser.close();
  } finally {
    if (s) await s.close();
  }
});

async function kitPage(query = `?k=${KEY}`) {
  const page = await browser.ctx.newPage();
  const problems = watch(page);
  await page.goto(s.url(`kit.html${query}`));
  await page.waitForFunction(() => window.QV && QV.api);
  return { page, problems };
}

test('element builder skips empty values, flattens one level and wires listeners', async () => {
  const { page, problems } = await kitPage();
  const r = await page.evaluate(() => {
    let clicks = 0;
    const b = QV.el('button', { disabled: false, hidden: true, class: 'qv-btn', 'data-x': 'y', title: null,
      style: { color: 'red' }, onclick: () => clicks++ }, 'a', ['b', 'c', null], null, false, 0, undefined, 'd');
    b.click();
    const h = QV.el('div', { html: '<i>x</i>' });
    return { disabled: b.hasAttribute('disabled'), hidden: b.getAttribute('hidden'), cls: b.className, dx: b.dataset.x,
      title: b.hasAttribute('title'), color: b.style.color, text: b.textContent, kids: b.childNodes.length, clicks,
      html: h.innerHTML };
  });
  assert.deepEqual(r, { disabled: false, hidden: '', cls: 'qv-btn', dx: 'y', title: false, color: 'red', text: 'abc0d',
    kids: 5, clicks: 1, html: '<i>x</i>' });
  assert.deepEqual(problems, []);
  await page.close();
});

test('formatters', async () => {
  const { page } = await kitPage();
  const cases = [
    ['age', 0, ''], ['age', -59600, '1 min ago'], ['age', -89000, '1 min ago'], ['age', -90000, '2 min ago'],
    ['age', -(59 * 60 + 40) * 1000, '1 h ago'], ['age', -12000, '12 s ago'], ['age', 5000, '0 s ago'],
    ['compass', -10, 'N'], ['compass', 22.4, 'N'], ['compass', 22.5, 'NE'], ['compass', 350, 'N'], ['compass', 180, 'S'],
    ['compass', 725, 'N'], ['compass', 270, 'W'],
    ['meters', 999.6, '1000 m'], ['meters', 1234, '1.2 km'], ['meters', 12.4, '12 m'],
    ['mmss', 75, '1:15'], ['mmss', 3600, '60:00'], ['mmss', -5, '0:00'], ['mmss', 59.9, '0:59'],
  ];
  const got = await page.evaluate((cases) => cases.map(([fn, v]) => {
    // age takes a time stamp: the table gives the offset from now (0 means "no time").
    if (fn === 'age') return v === 0 ? QV.age(0) : QV.age(Date.now() + v);
    return QV[fn](v);
  }), cases);
  cases.forEach(([fn, v, want], i) => assert.equal(got[i], want, `${fn}(${v})`));
  await page.close();
});

test('dialog: actions close unless they return false; Escape and backdrop respect sticky', async () => {
  const { page } = await kitPage();
  const r = await page.evaluate(async () => {
    const log = [];
    const open = () => document.querySelectorAll('.qv-modal-back').length;
    QV.modal('One', 'body', [{ label: 'Keep', onclick: () => false }, { label: 'Go', primary: true, onclick: () => undefined }],
      { onclose: () => log.push('closed1'), icon: 'info-circle' });
    const btns = [...document.querySelectorAll('.qv-modal .actions button')];
    const classes = btns.map((b) => b.className);
    btns[0].click();
    const afterKeep = open();
    btns[1].click();
    const afterGo = open();
    QV.modal('Sticky', 'b', null, { sticky: true });
    const stickyParts = [!!document.querySelector('.qv-modal .actions'), !!document.querySelector('.qv-modal [aria-label="Close"]')];
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    document.querySelector('.qv-modal-back').dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    const stickyOpen = open();
    document.querySelector('.qv-modal-back').remove();
    const close = QV.modal('Plain', 'b');
    const okLabel = document.querySelector('.qv-modal .actions button').textContent;
    const role = [document.querySelector('.qv-modal').getAttribute('role'), document.querySelector('.qv-modal').getAttribute('aria-modal')];
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    const afterEsc = open();
    QV.modal('Back', 'b');
    document.querySelector('.qv-modal .body').dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    const afterBoxPress = open();
    document.querySelector('.qv-modal-back').dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    return { classes, afterKeep, afterGo, log, stickyParts, stickyOpen, okLabel, role, afterEsc, afterBoxPress, after: open(), close: typeof close };
  });
  assert.deepEqual(r, { classes: ['qv-btn', 'qv-btn primary'], afterKeep: 1, afterGo: 0, log: ['closed1'],
    stickyParts: [false, false], stickyOpen: 1, okLabel: 'OK', role: ['dialog', 'true'], afterEsc: 0, afterBoxPress: 1, after: 0,
    close: 'function' });
  await page.close();
});

test('api: key header, JSON bodies, content types and server error texts', async () => {
  const { page } = await kitPage();
  const r = await page.evaluate(async () => {
    const err = async (p) => { try { await QV.api(p); return 'no error'; } catch (e) { return e.message; } };
    return {
      json: await QV.api('/t/json'),
      text: await QV.api('/t/text'),
      forbidden: await err('/t/forbidden'),
      empty: await err('/t/empty'),
      post: await QV.api('/t/echo', { body: { a: 1 }, headers: { 'X-Extra': 'e' } }),
      put: await QV.api('/t/echo', { method: 'PUT', body: 'raw' }),
      get: await QV.api('/t/echo'),
    };
  });
  assert.deepEqual(r.json, { a: 1 });
  assert.equal(r.text, 'plain');
  assert.equal(r.forbidden, 'forbidden');
  assert.equal(r.empty, 'Internal Server Error');
  assert.deepEqual(r.post, { method: 'POST', type: 'application/json', key: KEY, extra: 'e', body: '{"a":1}' });
  assert.equal(r.put.method, 'PUT');
  assert.equal(r.put.body, 'raw');
  assert.notEqual(r.put.type, 'application/json');
  assert.equal(r.get.method, 'GET');
});

test('access key is remembered, reused without k and replaced by a new k', async () => {
  const first = await kitPage('?k=aaa');
  assert.equal(await first.page.evaluate(() => [QV.token, localStorage.getItem('qv_k')].join()), 'aaa,aaa');
  await first.page.close();
  const again = await kitPage('');
  assert.equal(await again.page.evaluate(() => QV.token), 'aaa');
  await again.page.close();
  const other = await kitPage(`?k=${KEY}`);
  assert.equal(await other.page.evaluate(() => QV.token), KEY);
  // With the remembered key the guarded routes answer.
  const state = await other.page.evaluate(() => QV.api('/t/guarded'));
  assert.equal(state.app.name, 'Quarry Vane');
  await other.page.close();
});

test('toast, status pill, toggle and icons', async () => {
  const { page } = await kitPage();
  const r = await page.evaluate(async () => {
    const t = QV.toast('Saved', 'good', 50);
    const box = document.querySelector('.qv-toasts');
    const toast = { cls: t.className, role: box.getAttribute('role'), live: box.getAttribute('aria-live'), text: t.textContent,
      icon: t.querySelector('svg').outerHTML === QV.icon('check', 18).outerHTML };
    await new Promise((r) => setTimeout(r, 450));
    toast.gone = !t.isConnected;
    const root = document.createElement('div');
    QV.setStatus(root, 'bad', 'Broken', 'Fix', null);
    const noFn = root.querySelectorAll('button').length;
    let fixed = 0;
    QV.setStatus(root, 'warn', 'Half', 'Fix', () => fixed++);
    root.querySelector('button').click();
    const status = { cls: root.className, title: root.title, text: root.querySelector('.qv-text').textContent, noFn, fixed,
      btn: root.querySelector('button').className };
    const seen = [];
    const tg = QV.toggle('Share', true, (v) => seen.push(v), 'desc');
    document.body.appendChild(tg);
    tg.querySelector('input').click();
    const icons = { count: QV.iconNames.length, allDraw: QV.iconNames.every((n) => QV.icon(n).childNodes.length > 0),
      unknown: QV.icon('no-such-icon', 20).childNodes.length, size: QV.icon('x', 20).getAttribute('width'),
      cls: QV.icon('x', 20, 'big').getAttribute('class'), html: QV.iconHTML('x', 12).startsWith('<svg') };
    return { toast, status, seen, tgCls: tg.className, icons };
  });
  assert.deepEqual(r.toast, { cls: 'qv-toast good', role: 'status', live: 'polite', text: 'Saved', icon: true, gone: true });
  assert.deepEqual(r.status, { cls: 'qv-status warn', title: 'Half', text: 'Half', noFn: 0, fixed: 1, btn: 'qv-btn small primary' });
  assert.deepEqual(r.seen, [false]);
  assert.equal(r.tgCls, 'qv-toggle');
  assert.deepEqual(r.icons, { count: 44, allDraw: true, unknown: 0, size: '20', cls: 'qv-icon big', html: true });
  await page.close();
});
