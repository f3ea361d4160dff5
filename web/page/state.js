// What the page knows: the latest view from the program and the page's own choices, in one record
// every module reads, and the answers derived from it.
import { mapView, extractShown } from './map.js';

export const FLOOR_HOLD_MS = 30000;
export const LOW_SECONDS = 300;

export const page = {
  S: null,              // the latest view
  shownMap: '',         // key of the map on screen
  userPickedMap: false,
  markers: [],          // quest markers of the shown map
  trail: [],            // points of the running raid
  untracked: null,      // a spot that came before the raid it opened was known
  route: null,
  heatOn: false,
  lastMeTs: 0,
  manualFloorAt: 0,
  answeredInvite: new Set(),
  tab: 'extracts',
  quests: null,         // the Quests tab's list; null means fetch again
  questFilter: '',      // the Quests tab's search text
};

export function side() {
  return (page.S && page.S.settings && page.S.settings.side) || 'pmc';
}

export function meHere() {
  const S = page.S;
  return S && S.me && S.me.map === page.shownMap ? S.me : null;
}

export function raidLeft() {
  const S = page.S;
  if (!S || !S.game || !S.game.inRaid || !S.game.raidStart || !S.game.raidMinutes) return null;
  return (S.game.raidStart + S.game.raidMinutes * 60000 - Date.now()) / 1000;
}

export function floorAuto() {
  return Date.now() - page.manualFloorAt >= FLOOR_HOLD_MS && mapView.following();
}

export function friendsHere() {
  return ((page.S && page.S.friends) || []).filter((f) => f.pos && f.pos.map === page.shownMap);
}

export function nearestExtract() {
  const me = meHere();
  const cur = mapView.current();
  if (!me || !cur || !cur.map) return null;
  let best = null, bestD = Infinity;
  for (const e of cur.map.extracts || []) {
    if (!e || !e.position || !extractShown(e, side())) continue;
    const d = Math.hypot(e.position.x - me.x, e.position.z - me.z);
    if (d < bestD) {
      best = e;
      bestD = d;
    }
  }
  return best ? { extract: best, dist: bestD } : null;
}

export function firstLine(text) {
  return String(text || '').split(/\r?\n/)[0];
}
