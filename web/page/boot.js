// The page's start. The first map paint waits on a chain: the map on screen, its payload, its
// picture fetched and parsed. This script runs while the page is read (the program carries it in
// the page itself), before the page's other scripts are even asked for. It opens the event stream
// (whose first message is the state), takes the map the program is on now (which the program puts
// into the page with its picture's download under way; without it, it asks for the current map,
// or the default one) and puts the picture on screen where the map view will show it, in the
// page's first frame. Only once that frame is drawn does it load Leaflet, the page kit and the
// page's modules, which take the picture over in place; what they need from here is in
// window.QVBoot (see start.js).
const DEFAULT_MAP = 'customs';

// The page's scripts, loaded once the picture is on screen: the page kit and Leaflet in this
// order, then app.js. The modules app.js imports are fetched at once rather than one level of
// imports at a time.
const SCRIPTS = ['vendor/leaflet.js', '/ui/icons.js', '/ui/ui.js', 'vendor/leaflet-heat.js'];
const MODULES = ['start.js', 'kit.js', 'map.js', 'state.js', 'actions.js', 'status.js', 'banners.js', 'timer.js',
  'panel.js', 'mapcard.js', 'layers.js', 'hud.js', 'picker.js', 'onmap.js'];
// How long the rest waits for the picture: a picture still downloading (the program fetches an
// uncached one from our server) must not hold the page up.
const PICTURE_WAIT_MS = 400;
// The browser holds the page's first frame while this script runs (it is render-blocking). When
// the program hands over a picture it holds, the script waits for the picture to be placed: the
// first frame then shows the map, instead of the page and a frame later the map. Never longer
// than this.
const FIRST_FRAME_HOLD_MS = 300;

function accessKey() {
  let k = '';
  try {
    k = new URLSearchParams(location.search).get('k') || localStorage.getItem('qv_k') || '';
  } catch {
    k = '';
  }
  return k;
}

// An address with the key in it is asked for as it stands, so that it takes over a download the
// page started for it.
async function get(path, asText, keyed = true) {
  const res = await fetch(path, keyed ? { headers: { 'X-QV-Key': accessKey() }, priority: 'high' } : {});
  if (!res.ok) throw new Error(`HTTP ${res.status}`);
  return asText ? res.text() : res.json();
}

// The picture of the map shown last time, remembered here for a page the program did not hand the
// current map: the page mostly opens on the same map again, so its picture is asked for at once,
// alongside the map's payload instead of after it.
const LAST_PICTURE = 'qv_picture';

function svgText(file) {
  return get(`/api/svg/${encodeURIComponent(file)}`, true);
}

// Every stylesheet of the page in: the map's box has its size then.
function styled() {
  const waits = [];
  for (const link of document.querySelectorAll('link[rel=stylesheet]')) {
    if (link.sheet) continue;
    waits.push(new Promise((done) => {
      link.addEventListener('load', done, { once: true });
      link.addEventListener('error', done, { once: true });
    }));
  }
  return Promise.all(waits);
}

// Puts the picture where the map view's first fit will put it; the map view then takes the element
// over in place. False when the page is not far enough along for it.
async function showAhead(picture, p, fit) {
  await styled();
  const box = document.getElementById('map');
  if (!box || box.querySelector('.leaflet-pane')) return false;  // the map view got there first
  const at = fit.firstPlace(p, box.clientWidth, box.clientHeight);
  if (!at) return false;
  Object.assign(picture.style, {
    position: 'absolute', left: '0', top: '0', maxWidth: 'none', maxHeight: 'none',
    transform: `translate3d(${at.x}px,${at.y}px,0)`, width: `${at.width}px`, height: `${at.height}px`,
  });
  picture.classList.add('base-layer');
  box.appendChild(picture);
  return true;
}

// The map's picture as the element the map shows (see picture.js), put on the page ahead of the map
// view when the page is far enough along; `given` is its text already on its way, if any.
async function pictureOf(payload, given, modules) {
  const p = payload && payload.projection;
  if (!p || !p.svgPath) return null;
  const file = String(p.svgPath).split('/').pop();
  let source = given && given.file === file ? given.text : null;
  if (!source) {
    source = svgText(file);
    try {
      localStorage.setItem(LAST_PICTURE, file);
    } catch {
      // no storage: no head start next time
    }
  }
  const [t, [picture, fit]] = await Promise.all([source, modules]);
  const element = picture.pictureElement(picture.cleanSVG(t), p);
  await showAhead(element, p, fit).catch(() => false);
  return element;
}

// Resolves once a picture put on the page is on screen: when the frame now being prepared is.
function painted(element) {
  if (!element || !element.isConnected) return null;
  return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done))));
}

// The map the program put into the page: its payload and its picture's download, or null.
function handedOver() {
  const block = document.getElementById('firstMap');
  if (!block) return null;
  let payload;
  try {
    payload = JSON.parse(block.textContent);
  } catch {
    return null;
  }
  const preload = document.querySelector('link[rel=preload][as=fetch][href^="/api/svg/"]');
  const picture = preload && {
    file: decodeURIComponent(new URL(preload.href).pathname.split('/').pop()),
    text: get(preload.href, true, false),
  };
  return { payload, picture };
}

// The page's own guess, from storage, for a page without a handed-over map.
function remembered() {
  try {
    const file = localStorage.getItem(LAST_PICTURE);
    if (file) return { file, text: svgText(file) };
  } catch {
    // no storage: no guess
  }
  return null;
}

let early = null;

// The event stream as opened here, for the page kit to take over: the source and the texts of the
// messages it has had until then.
const stream = { source: null, backlog: [] };

// Starts it all; whether the page came with the map's picture on its way.
function begin() {
  try {
    stream.source = new EventSource(`/events?k=${encodeURIComponent(accessKey())}`);
    stream.source.onmessage = (ev) => stream.backlog.push(ev.data);
  } catch {
    stream.source = null;  // the page kit opens its own
  }
  const handed = handedOver();
  // "current" is what the first state will name; without a map the page shows the default one.
  const payload = handed ? Promise.resolve(handed.payload)
    : get('/api/map/current').catch(() => get(`/api/map/${DEFAULT_MAP}`));
  const given = handed ? handed.picture : remembered();
  // A wrong guess is dropped unused.
  if (given) given.text.catch(() => {});
  const modules = Promise.all([import('./picture.js'), import('./fitview.js')]);
  const picture = payload.then((p) => pictureOf(p, given, modules));
  // Nobody may ever take these; an early failure is only a missed head start.
  picture.catch(() => {});
  early = { payload, picture };
  return !!(handed && handed.picture);
}

function parsed() {
  if (document.readyState !== 'loading') return Promise.resolve();
  return new Promise((done) => document.addEventListener('DOMContentLoaded', done, { once: true }));
}

function loadScript(src) {
  const s = document.createElement('script');
  s.src = src;
  s.async = false;  // run in the order added
  const loaded = new Promise((done, fail) => {
    s.addEventListener('load', done, { once: true });
    s.addEventListener('error', () => fail(new Error(`${src} did not load`)), { once: true });
  });
  document.head.appendChild(s);
  return loaded;
}

// Once `picture` (the promise of the picture put on the page) is on screen, or it is late.
async function loadRest(picture) {
  const wait = new Promise((done) => setTimeout(done, PICTURE_WAIT_MS));
  await Promise.race([picture.then(painted, () => null), wait]);
  await parsed();
  for (const m of MODULES) {
    const link = document.createElement('link');
    link.rel = 'modulepreload';
    link.href = m;
    document.head.appendChild(link);
  }
  try {
    await Promise.all(SCRIPTS.map(loadScript));
  } catch (e) {
    console.error(`Quarry Vane's page could not start: ${e.message}`);
    return;
  }
  await import('./app.js');
}

// The head start for a map, taken once: {payload, picture} (the picture a promise of the element the
// map shows, maybe on screen already, or null) when the early payload is that map's, otherwise null,
// and the caller fetches.
async function takeEarly(key) {
  const e = early;
  early = null;
  if (!e) return null;
  let payload;
  try {
    payload = await e.payload;
  } catch {
    return null;
  }
  if (!payload || !payload.map || payload.map.normalizedName !== key) {
    e.picture.then((shown) => shown && shown.remove(), () => {});
    return null;
  }
  return { payload, picture: e.picture };
}

window.QVBoot = { DEFAULT_MAP, stream, takeEarly };
const handed = begin();
const { picture } = early;
loadRest(picture);
if (handed) {
  // Nor does the first frame wait for the bars' contents: they follow in the next frame (app.css,
  // "map-first").
  const root = document.documentElement;
  root.classList.add('map-first');
  await Promise.race([picture.catch(() => null), new Promise((done) => setTimeout(done, FIRST_FRAME_HOLD_MS))]);
  requestAnimationFrame(() => requestAnimationFrame(() => root.classList.remove('map-first')));
}
