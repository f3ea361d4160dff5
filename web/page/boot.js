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

function pictureOf(payload) {
  const p = payload && payload.projection;
  if (!p || !p.svgPath) return null;
  const file = String(p.svgPath).split('/').pop();
  // The cleaner is fetched alongside rather than before this module runs.
  return Promise.all([get(`/api/svg/${encodeURIComponent(file)}`, true), import('./picture.js')])
    .then(([text, picture]) => picture.cleanSVG(text));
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
  const picture = payload.then(pictureOf);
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
