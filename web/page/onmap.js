// The map on screen: loading a map with everything drawn on it, the player's spot, the raid's trail
// and the heat of past raids.
import { $, el, api } from './kit.js';
import { page, side, FLOOR_HOLD_MS } from './state.js';
import { mapView } from './map.js';
import { fillMapPicker } from './picker.js';
import { mapCard } from './mapcard.js';
import { renderLayers } from './layers.js';
import { renderTab } from './panel.js';
import { takeEarly } from './start.js';

let loadSeq = 0;
let loadingKey = '';

function showFailure(message) {
  $('#mapEmpty').replaceChildren(el('b', null, 'Map not available'), el('span', { class: 'muted small' }, message));
  $('#mapEmpty').classList.remove('hidden');
}

function pick(key) {
  page.userPickedMap = true;
  loadMap(key);
}

export async function loadMap(key, force) {
  if (!key || ((key === page.shownMap || key === loadingKey) && !force)) return;
  const seq = ++loadSeq;
  loadingKey = key;
  let payload;
  let picture = null;
  try {
    const early = await takeEarly(key);
    if (early) ({ payload, picture } = early);
    else payload = await api(`/api/map/${encodeURIComponent(key)}`);
  } catch (e) {
    if (seq !== loadSeq) return;
    loadingKey = '';
    showFailure(e.message);
    return;
  }
  if (seq !== loadSeq) return;
  page.shownMap = key;
  page.markers = (payload && payload.markers) || [];
  $('#mapEmpty').classList.add('hidden');
  await mapView.show(payload, $('#map'), picture);
  if (seq !== loadSeq) return;
  loadingKey = '';
  $('#btnFollow').classList.toggle('on', mapView.following());
  const S = page.S;
  mapView.drawExtracts(S ? side() : 'pmc');
  mapView.drawQuests(page.markers);
  if (S) mapView.drawFriends(S.friends, page.shownMap);
  page.lastMeTs = 0;
  drawMe(false);
  if (S && S.game && S.game.inRaid && S.game.raidId && S.game.map === page.shownMap) await loadTrail();
  else mapView.drawTrail(page.trail);
  if (page.route) mapView.drawRoute(page.route);
  if (page.heatOn) await loadHeat();
  const gm = (mapView.current() && mapView.current().map) || {};
  fillMapPicker(pick, { key: page.shownMap, name: gm.name });
  mapCard.render();
  renderLayers(mapView);
  renderTab();
}

// Draws the player. In tick mode only a new spot, or the 5-second refresh of the age label, draws.
export function drawMe(tick) {
  const S = page.S;
  if (!S) return;
  const me = S.me && S.me.map === page.shownMap ? S.me : null;
  const isNew = !!me && me.ts !== page.lastMeTs;
  if (tick && !isNew && Date.now() % 5000 > 1000) return;
  mapView.drawMe(me);
  if (!isNew) return;
  page.lastMeTs = me.ts;
  const fl = me.floor || '';
  if (fl !== mapView.floor() && mapView.following() && Date.now() - page.manualFloorAt >= FLOOR_HOLD_MS) mapView.setFloor(fl);
  const point = { x: me.x, y: me.y, z: me.z, ts: me.ts };
  if (S.game && S.game.raidId) {
    addToTrail(point);
  } else {
    // A screenshot outside a raid opens one, but "me" arrives before the state that names it:
    // keep the point until then.
    page.untracked = { ...point, map: me.map };
  }
}

function addToTrail(point) {
  const last = page.trail[page.trail.length - 1];
  if (last && last.ts === point.ts) return;
  page.trail.push(point);
  mapView.drawTrail(page.trail);
}

// A new raid: the trail starts over, with the spot that opened the raid when it came first.
export function startTrail(game) {
  const u = page.untracked;
  page.untracked = null;
  page.trail = [];
  if (game.raidId && u && u.map === game.map && (!game.raidStart || u.ts >= game.raidStart)) {
    page.trail.push({ x: u.x, y: u.y, z: u.z, ts: u.ts });
  }
  mapView.drawTrail(page.trail);
}

async function loadTrail() {
  let pts = [];
  try {
    pts = (await api(`/api/raids/${encodeURIComponent(page.S.game.raidId)}`)) || [];
  } catch {
    pts = [];
  }
  page.trail = Array.isArray(pts) ? pts : [];
  mapView.drawTrail(page.trail);
}

async function loadHeat() {
  let pts = [];
  try {
    pts = (await api(`/api/heat?map=${encodeURIComponent(page.shownMap)}`)) || [];
  } catch {
    pts = [];
  }
  mapView.drawHeat(Array.isArray(pts) ? pts : []);
}

export function setHeat(on) {
  page.heatOn = !!on;
  if (page.heatOn) return loadHeat();
  mapView.drawHeat([]);
}

export function setRoute(r) {
  page.route = r || null;
  mapView.drawRoute(page.route);
}
