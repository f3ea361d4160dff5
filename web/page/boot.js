// The first map paint waits on a chain of requests: the state names the map, the map's payload
// names its picture, and the picture is fetched and parsed. This module runs as soon as it arrives,
// before the page's other scripts: it opens the event stream, whose first message is that state,
// and starts the chain for the map the program is on now (or the default map), so the page finds
// both done or under way when its scripts are in.
export const DEFAULT_MAP = 'customs';

function accessKey() {
  let k = '';
  try {
    k = new URLSearchParams(location.search).get('k') || localStorage.getItem('qv_k') || '';
  } catch {
    k = '';
  }
  return k;
}

async function get(path, asText) {
  const res = await fetch(path, { headers: { 'X-QV-Key': accessKey() }, priority: 'high' });
  if (!res.ok) throw new Error(`HTTP ${res.status}`);
  return asText ? res.text() : res.json();
}

// The picture of the map shown last time, remembered here: the page mostly opens on the same map
// again, so its picture is asked for at once, alongside the map's payload instead of after it.
const LAST_PICTURE = 'qv_picture';

function svgText(file) {
  return get(`/api/svg/${encodeURIComponent(file)}`, true);
}

function pictureOf(payload, guess, cleaner) {
  const p = payload && payload.projection;
  if (!p || !p.svgPath) return null;
  const file = String(p.svgPath).split('/').pop();
  try {
    localStorage.setItem(LAST_PICTURE, file);
  } catch {
    // no storage: no head start next time
  }
  const text = guess && guess.file === file ? guess.text : svgText(file);
  return Promise.all([text, cleaner]).then(([t, picture]) => picture.cleanSVG(t));
}

let early = null;

// The event stream as opened here, for the page kit to take over: the source and the texts of the
// messages it has had until then.
export const stream = { source: null, backlog: [] };

function begin() {
  try {
    stream.source = new EventSource(`/events?k=${encodeURIComponent(accessKey())}`);
    stream.source.onmessage = (ev) => stream.backlog.push(ev.data);
  } catch {
    stream.source = null;  // the page kit opens its own
  }
  // "current" is what the first state will name; without a map the page shows the default one.
  const payload = get('/api/map/current').catch(() => get(`/api/map/${DEFAULT_MAP}`));
  let guess = null;
  try {
    const file = localStorage.getItem(LAST_PICTURE);
    if (file) guess = { file, text: svgText(file) };
  } catch {
    guess = null;
  }
  // A wrong guess is dropped unused.
  if (guess) guess.text.catch(() => {});
  const cleaner = import('./picture.js');
  const picture = payload.then((p) => pictureOf(p, guess, cleaner));
  // Nobody may ever take these; an early failure is only a missed head start.
  picture.catch(() => {});
  early = { payload, picture };
}

// The head start for a map, taken once: {payload, picture} (promises; the picture is a cleaned SVG
// element or null) when the early payload is that map's, otherwise null, and the caller fetches.
export async function takeEarly(key) {
  const e = early;
  early = null;
  if (!e) return null;
  let payload;
  try {
    payload = await e.payload;
  } catch {
    return null;
  }
  if (!payload || !payload.map || payload.map.normalizedName !== key) return null;
  return { payload, picture: e.picture };
}

begin();
