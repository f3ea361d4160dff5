// Map page load: navigation to the first paint of the map picture (median of 5 fresh pages; goal
// <= 400 ms) and the JavaScript heap after load, after a garbage collection (goal <= 8 MB).
// The limit measured in the same run: a bare page that shows the same picture as an image, so the
// ratio says what the page adds on this machine, however loaded it is.
// Run after a build: node bench/page_load.mjs [build folder] [map key]
// The page comes from the built program itself (its carried page, its routes and its picture
// cache, fed by a loopback stand-in of our server). QV_DEV_UI (a folder of page files) is handed to
// the program, so two versions of the page can be compared on one program.
import { resolve } from 'node:path';
import { launch } from '../tests/browser/browser.mjs';
import { startMirror, startProgram, referenceMap, mapLines, minutesAgo } from '../tests/browser/program.mjs';

const args = process.argv.slice(2).filter((a) => !a.startsWith('--'));
const build = resolve(args[0] || 'build');
const key = args[1] || 'customs';
const gamedataDir = process.env.QV_GAMEDATA_DIR || resolve('../shared/gamedata');
const GOAL_MS = 400;
const GOAL_HEAP = 8 * 1024 * 1024;

const bareHtml = (src) => `<!doctype html><link rel="icon" href="data:,"><img id="pic" src="${src}" style="width:100%">`;
const sendBare = (src) => (req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/html' });
  res.end(bareHtml(src));
};

// What to load: the page's address, the bare picture page's address, and how to stop.
async function target() {
  const ref = referenceMap(gamedataDir, key);
  const svgFile = ref.projection.svgPath.split('/').pop();
  let prog = null;
  // The bare page lives on the stand-in and takes the picture from the program, as the page does.
  const mirror = await startMirror(gamedataDir, {
    '/bare.html': (req, res) => sendBare(`${prog.origin}/api/svg/${svgFile}?k=${prog.key}`)(req, res),
  });
  prog = await startProgram({
    program: resolve(build, 'src/app/quarryvane'), mirror: mirror.url, logLines: mapLines(minutesAgo(5), ref.map.nameId),
  });
  return {
    page: prog.url, bare: `${mirror.url}/bare.html`, label: process.env.QV_DEV_UI ? `program, page from ${process.env.QV_DEV_UI}` : 'program',
    close: async () => { await prog.stop(); await mirror.close(); },
  };
}

// Taken inside the page so the driver's own round trips do not count: when the picture enters the
// document (the map's SVG layer, or the bare page's image once decoded), the time two animation
// frames later, that is after the frame that shows it.
function paintProbe() {
  const obs = new MutationObserver(() => {
    const svg = document.querySelector('svg.base-layer');
    const pic = document.getElementById('pic');
    if (!svg && !pic) return;
    obs.disconnect();
    (svg ? Promise.resolve() : pic.decode()).then(() =>
      requestAnimationFrame(() => requestAnimationFrame(() => { window.qvPaint = performance.now(); })));
  });
  obs.observe(document, { childList: true, subtree: true });
}

async function load(address, last) {
  const page = await browser.ctx.newPage();
  await page.addInitScript(paintProbe);
  await page.goto(address);
  const ms = await (await page.waitForFunction(() => window.qvPaint, null, { timeout: 20000 })).jsonValue();
  let used = 0;
  if (last) {
    // The page's scripts load after its first map paint: the heap is measured once the map view
    // has taken the picture over.
    await page.waitForSelector('.leaflet-pane svg.base-layer', { timeout: 20000, state: 'attached' });
    const cdp = await browser.ctx.newCDPSession(page);
    await cdp.send('HeapProfiler.enable');
    await cdp.send('HeapProfiler.collectGarbage');
    used = (await cdp.send('Runtime.getHeapUsage')).usedSize;
  }
  await page.close();
  return { ms, used };
}

const t = await target();
const browser = await launch();
const paints = [];
const bare = [];
let heap = 0;
try {
  // One warm-up load each so the browser's own start-up (and the program's first picture fetch)
  // is not counted. The two pages take turns, so a change in the machine's load while the
  // benchmark runs falls on both alike.
  for (let i = 0; i < 6; i++) {
    const b = await load(t.bare, false);
    const r = await load(t.page, i === 5);
    if (i > 0) {
      bare.push(b.ms);
      paints.push(r.ms);
    }
    if (i === 5) heap = r.used;
  }
} finally {
  await browser.close();
  await t.close();
}
const med = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const median = med(paints);
const bareMedian = med(bare);
// Each load of the page beside the bare load just before it: the two saw the machine alike.
const paired = med(paints.map((p, i) => p / bare[i]));
const mb = (n) => (n / 1024 / 1024).toFixed(2);
const tag = `map ${key} (${t.label})`;
console.log(`${tag}: first map paint median ${median.toFixed(0)} ms (runs ${paints.map((p) => p.toFixed(0)).join(', ')}), goal <= ${GOAL_MS} ms: ${median <= GOAL_MS ? 'met' : 'MISSED'}`);
console.log(`${tag}: bare picture page median ${bareMedian.toFixed(0)} ms; page / bare = ${(median / bareMedian).toFixed(2)}` +
  ` (median of the paired loads' ratios ${paired.toFixed(2)})`);
console.log(`${tag}: JS heap after load ${mb(heap)} MB, goal <= ${mb(GOAL_HEAP)} MB: ${heap <= GOAL_HEAP ? 'met' : 'MISSED'}`);
