// The Raid tab: the raid timer, the map's bosses and Goons reports, the route planner, which map to
// run, and past raids on this map with their screenshots and the heat map.
import { el, icon, api, age, toast, meters, mmss, toggle, token } from './kit.js';
import { page, side, raidLeft, LOW_SECONDS } from './state.js';
import { mapView, extractShown } from './map.js';
import { panel } from './panel.js';
import { loadMap, setHeat, setRoute } from './onmap.js';
import { hint, section, safeURL, redraw } from './tabkit.js';

const RAIDS_SHOWN = 12;
const RANKS_SHOWN = 5;
const PAST_COLOR = '#62a8ff';

// The user's place in the tab, kept across the redraws that follow every state.
const planner = { map: '', off: new Set(), extract: '' };
const gallery = { id: 0, points: null };
let seq = 0;
let last = null;   // what the section was drawn from

async function list(path) {
  try {
    const r = await api(path);
    return Array.isArray(r) ? r : [];
  } catch {
    return [];
  }
}

export function chanceClass(chance) {
  const pct = Math.round((Number(chance) || 0) * 100);
  return [pct, pct >= 50 ? 'hi' : pct >= 25 ? 'mid' : 'lo'];
}

function timerCard() {
  const left = raidLeft();
  if (left === null) {
    return el('div', { class: 'qv-card rd-timer' }, el('div', { class: 'rd-kicker' }, 'Raid timer'),
      el('div', { class: 'small muted' }, 'Starts by itself when your raid starts.'));
  }
  const width = Math.min(100, Math.max(0, (left / (page.S.game.raidMinutes * 60)) * 100));
  return el('div', { id: 'raidTimer', class: left < LOW_SECONDS ? 'qv-card rd-timer low' : 'qv-card rd-timer' },
    el('div', { class: 'rd-kicker' }, 'Time left'), el('div', { class: 'big' }, mmss(left)),
    el('div', { class: 'bar' }, el('i', { style: { width: `${width}%` } })));
}

function bosses(gm) {
  const out = [section('Bosses')];
  const list = gm.bosses || [];
  if (!list.length) return [...out, hint('skull', 'No bosses on this map.')];
  out.push(el('div', { class: 'rd-list' }, list.map((b) => {
    const img = safeURL(b.image);
    const [pct, cls] = chanceClass(b.chance);
    let where = (b.locations || []).map((l) => String((l && l.name) ?? '')).join(', ');
    if (b.escorts > 0) where += ` · up to ${b.escorts} guards`;
    return el('div', { class: 'rd-boss' },
      img ? el('img', { class: 'rd-face', src: img, alt: '', loading: 'lazy', referrerpolicy: 'no-referrer', width: 46, height: 46 })
        : el('span', { class: 'rd-face' }, icon('skull', 20)),
      el('span', { class: 'grow rd-text' }, el('b', null, String(b.name ?? '')), el('span', { class: 'small muted' }, where)),
      el('span', { class: `rd-chance ${cls}` }, `${pct}%`));
  })));
  return out;
}

function goons(payload) {
  const g = (payload.goons || [])[0];
  if (!g) return null;
  const t = typeof g.time === 'number' ? g.time : Date.parse(g.time);
  return hint('alert-triangle', el('b', null, `Goons reported here ${Number.isFinite(t) ? age(t) : ''}`.trim()), ' ',
    el('span', { class: 'muted' }, 'These are community reports from tarkov.dev and may be out of date.'));
}

async function plan(quests, extract) {
  let r;
  try {
    r = await api('/api/route', { body: { map: page.shownMap, quests, extract } });
  } catch (e) {
    toast(e.message, 'bad');
    return;
  }
  setRoute(r);
  toast(`Route ready: ${(r.stops || []).length} stops, about ${meters(r.meters || 0)}.`, 'good');
}

function routePlanner(gm) {
  const out = [section('Route planner')];
  if (planner.map !== page.shownMap) Object.assign(planner, { map: page.shownMap, off: new Set(), extract: '' });
  const quests = [];
  const seen = new Set();
  for (const m of page.markers) {
    if (!m || m.optional || seen.has(m.questId)) continue;
    seen.add(m.questId);
    quests.push({ id: m.questId, name: m.quest });
  }
  if (!quests.length) return [...out, hint('route', 'None of your quests have spots on this map.')];
  const boxes = quests.map((q) => {
    const box = el('input', { type: 'checkbox', value: q.id });
    box.checked = !planner.off.has(q.id);
    box.addEventListener('change', () => { if (box.checked) planner.off.delete(q.id); else planner.off.add(q.id); });
    return el('label', { class: 'q-obj' }, box, el('span', null, String(q.name ?? '')));
  });
  const ends = (gm.extracts || []).filter((e) => e && extractShown(e, side()));
  const select = el('select', { class: 'qv-input rd-end', 'aria-label': 'Where the route ends' },
    el('option', { value: '' }, "Don't end at an extract"),
    ends.map((e) => el('option', { value: e.id }, `End at ${e.name}`)));
  select.value = ends.some((e) => e.id === planner.extract) ? planner.extract : '';
  select.addEventListener('change', () => { planner.extract = select.value; });
  out.push(el('div', { class: 'qv-card rd-plan' }, boxes, select, el('div', { class: 'tab-row' },
    el('button', {
      class: 'qv-btn small primary', type: 'button',
      onclick: () => plan(quests.filter((q) => !planner.off.has(q.id)).map((q) => q.id), select.value),
    }, icon('route', 15), 'Plan route'),
    el('button', { class: 'qv-btn small ghost', type: 'button', onclick: () => setRoute(null) }, 'Clear'))));
  return out;
}

function ranking(ranks) {
  const out = [section('Which map should I run?')];
  if (!ranks.length) return [...out, hint('info-circle', 'Start some quests and this tells you which map has the most to do.')];
  const top = Number(ranks[0].objectives) || 0;
  out.push(el('div', { class: 'rd-list' }, ranks.slice(0, RANKS_SHOWN).map((r) => {
    const width = Math.max(6, top > 0 ? ((Number(r.objectives) || 0) / top) * 100 : 0);
    return el('button', {
      class: 'rd-rank', type: 'button', 'data-map': r.map,
      onclick: () => {
        page.userPickedMap = true;
        loadMap(r.map);
      },
    }, el('span', { class: 'rd-rank-top' }, el('b', null, String(r.name ?? r.map ?? '')),
      el('span', { class: 'small muted' }, `${r.objectives} tasks · ${r.quests} quests`)),
    el('span', { class: 'bar' }, el('i', { style: { width: `${Math.min(100, width)}%` } })));
  })));
  return out;
}

const stamp = (ms, opts) => new Date(ms).toLocaleString(undefined, opts);

function galleryGrid(raidId, points) {
  const shots = points.filter((p) => p && p.shot);
  if (!shots.length) return null;
  return el('div', { class: 'rd-gallery' }, shots.map((p) => el('button', {
    type: 'button', class: 'rd-thumb', title: stamp(p.ts, { hour: '2-digit', minute: '2-digit', second: '2-digit' }),
    onclick: () => mapView.centerOn(p),
  }, el('img', {
    alt: '', loading: 'lazy',
    src: `/api/shot/${encodeURIComponent(raidId)}/${encodeURIComponent(p.shot)}?k=${encodeURIComponent(token)}`,
  }))));
}

// A past raid: its trail replaces the one shown, and its screenshots open or close under its row.
async function openRaid(r, row) {
  const points = await list(`/api/raids/${encodeURIComponent(r.id)}`);
  mapView.drawTrail(points, PAST_COLOR);
  if (points.length) mapView.centerOn(points[0]);
  const next = row.nextElementSibling;
  if (next && next.classList.contains('rd-gallery')) {
    next.remove();
    gallery.id = 0;
    gallery.points = null;
    return;
  }
  gallery.id = r.id;
  gallery.points = points;
  const grid = galleryGrid(r.id, points);
  if (grid) row.after(grid);
}

function raids(list) {
  const out = [section('Your raids here'), toggle('Heatmap', page.heatOn, (on) => setHeat(on), "Where you've been on this map")];
  if (!list.length) return [...out, hint('history', 'No raids recorded on this map yet.')];
  const box = el('div', { class: 'rd-list rd-raids' });
  for (const r of list.slice(0, RAIDS_SHOWN)) {
    const n = Number(r.points) || 0;
    const row = el('button', { class: 'rd-raid', type: 'button', 'data-id': r.id },
      icon('history', 16),
      el('span', { class: 'grow rd-text' },
        el('b', null, stamp(r.started, { weekday: 'short', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' })),
        el('span', { class: 'small muted' }, `${n} ${n === 1 ? 'spot' : 'spots'}`)),
      icon('chevron-right', 16));
    row.addEventListener('click', () => openRaid(r, row));
    box.appendChild(row);
    if (gallery.id === r.id && gallery.points) {
      const grid = galleryGrid(r.id, gallery.points);
      if (grid) box.appendChild(grid);
    }
  }
  out.push(box);
  return out;
}

export async function renderRaid(box) {
  const cur = mapView.current();
  if (!cur || !cur.map) {
    box.replaceChildren();
    return;
  }
  const mine = ++seq;
  const key = page.shownMap;
  const [ranks, past] = await Promise.all([list('/api/rank'), list(`/api/raids?map=${encodeURIComponent(key)}`)]);
  // A later drawing (or another map) has taken over meanwhile.
  if (mine !== seq || page.tab !== 'raid' || key !== page.shownMap) return;
  if (gallery.id && !past.some((r) => r.id === gallery.id)) gallery.id = 0;
  // Most states change nothing drawn here; keeping the section then keeps an open list of ends,
  // the focus and the scroll. The timer card's time follows the 1 s tick on its own.
  const now = { cur, markers: page.markers, box, sig: JSON.stringify([ranks, past, side(), raidLeft() !== null, gallery.id, page.heatOn]) };
  if (last && Object.keys(now).every((k) => now[k] === last[k]) && box.firstChild) return;
  last = now;
  const gm = cur.map;
  redraw(box, () => box.replaceChildren(timerCard(), ...bosses(gm), ...[goons(cur)].filter(Boolean), ...routePlanner(gm), ...ranking(ranks), ...raids(past)));
}

panel.tabs.raid = renderRaid;
