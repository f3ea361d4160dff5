// The HUD over the map in mini mode, and mini mode itself.
import { $, el, icon, age, meters, mmss, svg } from './kit.js';
import { page, raidLeft, meHere, nearestExtract, friendsHere, LOW_SECONDS } from './state.js';
import { mapView } from './map.js';

// A filled arrow turned to a screen bearing (0 points up).
export function bearingArrow(deg, size = 14) {
  return svg('svg', { viewBox: '0 0 24 24', width: size, height: size, class: 'qv-icon', 'aria-hidden': 'true',
    style: { transform: `rotate(${Math.round(deg)}deg)` } },
  svg('path', { d: 'M12 3L19 20L12 16L5 20Z', fill: 'currentColor' }));
}

function chip(cls, children) {
  return el('span', { class: cls ? `chip ${cls}` : 'chip' }, children);
}

export function renderHud() {
  const hud = $('#hud');
  const chips = [];
  const left = raidLeft();
  if (left !== null) chips.push(chip(left < LOW_SECONDS ? 'time low' : 'time', [icon('clock', 14), mmss(left)]));
  const near = nearestExtract();
  if (near) {
    const me = meHere();
    const b = mapView.bearing(me.x, me.z, near.extract.position.x, near.extract.position.z);
    chips.push(chip('ext-chip', [icon('door-exit', 14), `${near.extract.name} ${meters(near.dist)}`, bearingArrow(b, 13)]));
  }
  if (page.S && page.S.me) chips.push(chip('', [icon('current-location', 14), age(page.S.me.ts)]));
  const nf = friendsHere().length;
  if (nf) chips.push(chip('', [icon('users', 14), String(nf)]));
  hud.replaceChildren(...chips);
  hud.classList.toggle('hidden', !chips.length);
}

export function setMini(on) {
  document.body.classList.toggle('mini', !!on);
  setTimeout(() => {
    const m = mapView.leaflet();
    if (!m) return;
    m.invalidateSize();
    if (!on) mapView.fit(false);
  }, 250);
}
