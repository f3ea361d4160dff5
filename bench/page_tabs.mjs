// The side panel's cost: the JS heap after load with all four tabs drawn once (goal <= 8 MB), against
// the same page before any tab but the first was drawn; and drawing the Quests tab with 400 quests
// (goal <= 30 ms, median of 21 drawings with the layout they force), against drawing the same number
// of bare rows of text in the same page, so the ratio says what the cards add on this machine.
// Run after a build: node bench/page_tabs.mjs [build folder]
import { resolve } from 'node:path';
import { launch } from '../tests/browser/browser.mjs';

// The test helpers read where the program is when they load.
const build = resolve(process.argv.slice(2).filter((a) => !a.startsWith('--'))[0] || 'build');
process.env.QV_PROGRAM ||= resolve(build, 'src/app/quarryvane');
process.env.QV_WEB_DIR ||= resolve(build, 'web');
const { programFor, openPage, viewOf } = await import('../tests/browser/env.mjs');
const GOAL_HEAP = 8 * 1024 * 1024;
const GOAL_MS = 30;
const RUNS = 21;

const statuses = ['accepted', 'available', 'locked', 'completed', 'failed'];
const many = Array.from({ length: 400 }, (_, i) => ({
  id: `q${i}`, name: `Quest number ${i} of the big list`, trader: ['Prapor', 'Therapist', 'Skier', 'Peacekeeper'][i % 4],
  status: statuses[i % 5], map: 'Customs', kappa: i % 3 === 0, wiki: 'https://example.org/wiki',
  objectives: [{ id: `o${i}a`, text: 'Find the thing', optional: false, done: false }, { id: `o${i}b`, text: 'Hand it over', optional: true, done: true }],
}));

async function heapOf(page, browser) {
  const cdp = await browser.ctx.newCDPSession(page);
  await cdp.send('HeapProfiler.enable');
  await cdp.send('HeapProfiler.collectGarbage');
  const { usedSize } = await cdp.send('Runtime.getHeapUsage');
  await cdp.detach();
  return usedSize;
}

const env = await programFor();
const browser = await launch();
let base = 0, heap = 0, quests = [], bare = [];
try {
  const { page, push } = await openPage(browser.ctx, env.prog, { wait: 'svg.base-layer' });
  await page.waitForSelector('#tab-extracts .xt-row');
  await page.waitForTimeout(500);
  base = await heapOf(page, browser);
  const now = Date.now();
  await push('state', await viewOf(env.prog, {
    me: { map: 'customs', x: 300, y: 0, z: -80, yaw: 0, hasYaw: true, floor: '', ts: now },
    friends: Array.from({ length: 8 }, (_, i) => ({ id: `f${i}`, name: `Friend ${i}`, color: '#ff8800', online: i % 2 === 0, map: 'woods', raid: i % 3 === 0, seen: now,
      pos: { map: 'woods', x: i, y: 0, z: i, yaw: 0, ts: now } })),
    squads: [{ code: 'K7QX2P', members: [{ id: 'a', name: 'Ann' }, { id: 'b', name: 'Bob' }] }],
  }));
  for (const t of ['quests', 'friends', 'raid', 'extracts']) {
    await page.click(`#tabs [data-tab="${t}"]`);
    await page.waitForFunction((t) => document.querySelector(`#tab-${t}`).childElementCount > 1, t);
  }
  await page.waitForTimeout(500);
  heap = await heapOf(page, browser);

  // The Quests tab drawn from a list of 400, each time as a new list (so nothing is kept), with the
  // search that shows the most rows.
  ({ quests, bare } = await page.evaluate(async ([list, runs]) => {
    const [{ renderQuests }, { page: state }] = await Promise.all([import('/tab_quests.js'), import('/state.js')]);
    document.querySelector('#tabs [data-tab="quests"]').click();
    const box = document.querySelector('#tab-quests');
    state.questFilter = 'e';
    const q = [], b = [];
    for (let i = 0; i < runs; i++) {
      state.quests = list.map((x) => ({ ...x }));
      const t0 = performance.now();
      await renderQuests(box);
      void box.offsetHeight;
      q.push(performance.now() - t0);
      const rows = box.querySelectorAll('.quest').length;
      const t1 = performance.now();
      const plain = document.createElement('div');
      for (let r = 0; r < rows; r++) plain.appendChild(document.createElement('div')).textContent = list[r].name;
      box.replaceChildren(plain);
      void box.offsetHeight;
      b.push(performance.now() - t1);
    }
    return { quests: q, bare: b };
  }, [many, RUNS]));
  await page.close();
} finally {
  await browser.close();
  await env.close();
}
const med = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const mb = (n) => (n / 1024 / 1024).toFixed(2);
console.log(`side panel: JS heap after all four tabs drawn ${mb(heap)} MB (page before: ${mb(base)} MB, ratio ${(heap / base).toFixed(2)}), goal <= ${mb(GOAL_HEAP)} MB: ${heap <= GOAL_HEAP ? 'met' : 'MISSED'}`);
console.log(`side panel: Quests tab with 400 quests (150 cards) median ${med(quests).toFixed(1)} ms, bare rows ${med(bare).toFixed(1)} ms, ratio ${(med(quests) / med(bare)).toFixed(2)}; goal <= ${GOAL_MS} ms: ${med(quests) <= GOAL_MS ? 'met' : 'MISSED'}`);
