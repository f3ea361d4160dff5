// Map page load: navigation to the first paint of the map picture (median of 5 fresh pages; goal
// <= 400 ms) and the JavaScript heap after load, after a garbage collection (goal <= 8 MB).
// The limit measured in the same run: a bare page that shows the same picture as an image, so the
// ratio says what the page adds on this machine, however loaded it is.
// Run after a build: node bench/page_load.mjs [build folder] [map key]
import { resolve } from 'node:path';
import { launch } from '../tests/browser/browser.mjs';
import { startStandin, KEY, baseView } from '../tests/browser/standin.mjs';

const build = resolve(process.argv[2] || 'build');
const key = process.argv[3] || 'customs';
const GOAL_MS = 400;
const GOAL_HEAP = 8 * 1024 * 1024;

const svgFile = () => (s.gd.projections[s.gd.maps[key].projectionKey].svgPath || '').split('/').pop();
const s = await startStandin({
  routes: {
    '/bare.html': (req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(`<!doctype html><link rel="icon" href="data:,"><img id="pic" src="/api/svg/${svgFile()}?k=${KEY}" style="width:100%">`);
    },
  },
  webDir: resolve(build, 'web'), gamedataDir: process.env.QV_GAMEDATA_DIR || resolve('../shared/gamedata'),
  view: baseView({ game: { map: key } }),
});
const browser = await launch();
const paints = [];
const bare = [];
let heap = 0;
try {
  for (let i = 0; i < 6; i++) {
    const page = await browser.ctx.newPage();
    await page.goto(s.url('bare.html'));
    const t = await page.evaluate(async () => {
      await document.getElementById('pic').decode();
      return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(performance.now()))));
    });
    if (i > 0) bare.push(t);
    await page.close();
  }
  // One warm-up load so the browser's own start-up is not counted.
  for (let i = 0; i < 6; i++) {
    const page = await browser.ctx.newPage();
    await page.goto(s.url(`?k=${KEY}`));
    await page.waitForSelector('svg.base-layer', { state: 'attached', timeout: 20000 });
    const t = await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(performance.now())))));
    if (i > 0) paints.push(t);
    if (i === 5) {
      const cdp = await browser.ctx.newCDPSession(page);
      await cdp.send('HeapProfiler.enable');
      await cdp.send('HeapProfiler.collectGarbage');
      heap = (await cdp.send('Runtime.getHeapUsage')).usedSize;
    }
    await page.close();
  }
} finally {
  await browser.close();
  await s.close();
}
const med = (a) => a.sort((x, y) => x - y)[Math.floor(a.length / 2)];
const median = med(paints);
const bareMedian = med(bare);
const mb = (n) => (n / 1024 / 1024).toFixed(2);
console.log(`map ${key}: first map paint median ${median.toFixed(0)} ms (runs ${paints.map((p) => p.toFixed(0)).join(', ')}), goal <= ${GOAL_MS} ms: ${median <= GOAL_MS ? 'met' : 'MISSED'}`);
console.log(`map ${key}: bare picture page median ${bareMedian.toFixed(0)} ms; page / bare = ${(median / bareMedian).toFixed(2)}`);
console.log(`map ${key}: JS heap after load ${mb(heap)} MB, goal <= ${mb(GOAL_HEAP)} MB: ${heap <= GOAL_HEAP ? 'met' : 'MISSED'}`);
