// The Extracts tab: the shown map's ways out for the player's side, nearest first once the player's
// spot is known, with how far and which way each is.
import { el, icon, meters, compass } from './kit.js';
import { side, meHere } from './state.js';
import { mapView, extractShown } from './map.js';
import { panel, renderTab } from './panel.js';
import { renderLayers } from './layers.js';
import { saveSettings, actionsAvailable } from './actions.js';
import { bearingArrow } from './hud.js';
import { FACTIONS, hint, head, section, seg, distance, redraw } from './tabkit.js';

const factionClass = (f) => (f === 'shared' ? 'f-shared' : f === 'scav' ? 'f-scav' : 'f-pmc');

async function pickSide(value) {
  if (value === side()) return;
  if (!(await saveSettings({ side: value }))) return;
  mapView.drawExtracts(side());
  renderLayers(mapView);
  renderTab();
}

function far(me, p) {
  if (!me || !p) return null;
  const b = mapView.bearing(me.x, me.z, p.x, p.z);
  return { d: distance(me, p), b };
}

function nearestCard(e, f) {
  return el('button', { class: 'xt-near', type: 'button', onclick: () => mapView.centerOn(e.position) },
    el('span', { class: 'xt-compass' }, bearingArrow(f.b, 22)),
    el('span', { class: 'grow' }, el('span', { class: 'xt-kicker' }, 'Nearest extract'), el('span', { class: 'xt-big' }, e.name)),
    el('span', { class: 'xt-far' }, el('b', null, meters(f.d)), el('span', null, compass(f.b))));
}

function row(glyph, cls, name, sub, f, point, withBearing) {
  return el('button', { class: 'xt-row', type: 'button', onclick: () => { if (point) mapView.centerOn(point); } },
    el('span', { class: `xt-ico ${cls}` }, icon(glyph, 15)),
    el('span', { class: 'grow xt-text' }, el('b', null, name), sub ? el('span', { class: 'small muted' }, sub) : null),
    f ? el('span', { class: 'xt-dist' }, el('b', null, meters(f.d)),
      withBearing ? el('span', { class: 'small muted' }, bearingArrow(f.b, 11), compass(f.b)) : null) : null);
}

export function refreshExtracts(box) {
  redraw(box, () => {
    const choice = actionsAvailable ? seg([['pmc', 'PMC'], ['scav', 'Scav']], side(), pickSide) : null;
    box.replaceChildren(head('Extracts', choice));
    const cur = mapView.current();
    if (!cur || !cur.map) return;
    const me = meHere();
    const list = (cur.map.extracts || []).filter((e) => e && extractShown(e, side()))
      .map((e) => ({ e, f: far(me, e.position) }));
    // A stable sort keeps the data's order among equals; extracts without a spot go last.
    if (me) list.sort((a, b) => (a.f ? a.f.d : Infinity) - (b.f ? b.f.d : Infinity));
    if (me && list.length && list[0].f) box.appendChild(nearestCard(list[0].e, list[0].f));
    else if (!me) box.appendChild(hint('info-circle', 'Take a screenshot in a raid to see how far each extract is.'));
    box.appendChild(el('div', { class: 'xt-list xt-exits' }, list.map(({ e, f }) =>
      row('door-exit', factionClass(e.faction), e.name, FACTIONS[e.faction] ?? String(e.faction ?? ''), f, e.position, true))));
    const transits = (cur.map.transits || []).filter((t) => t && t.position);
    if (!transits.length) return;
    box.appendChild(section('Transits'));
    box.appendChild(el('div', { class: 'xt-list xt-transits' }, transits.map((t) =>
      row('arrows-exchange', 'f-transit', t.name, null, far(me, t.position), t.position, false))));
  });
}

panel.tabs.extracts = refreshExtracts;
