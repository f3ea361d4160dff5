// The layers card (bottom left): what is drawn on the map, with counts and a switch per layer.
import { $, el, icon } from './kit.js';
import { page, side, friendsHere } from './state.js';
import { extractShown } from './map.js';

const ROWS = [
  { name: 'extracts', label: 'Extracts', shape: 'round', color: '--ext-pmc' },
  { name: 'transits', label: 'Transits', shape: 'round', color: '--transit' },
  { name: 'quests', label: 'Quests', shape: 'diamond', color: '--quest' },
  { name: 'friends', label: 'Friends', shape: 'square', color: '--info' },
  { name: 'trail', label: 'Your trail', shape: 'line', color: '--accent' },
];

function count(view, name) {
  const cur = view.current();
  const gm = (cur && cur.map) || {};
  if (name === 'extracts') return (gm.extracts || []).filter((e) => extractShown(e, side())).length;
  if (name === 'transits') return (gm.transits || []).length;
  if (name === 'quests') return new Set(page.markers.map((m) => m.questId)).size;
  if (name === 'friends') return friendsHere().length;
  return null;
}

function isOpen() {
  let v = null;
  try { v = localStorage.getItem('qv_layers_open'); } catch { v = null; }
  if (v === '1') return true;
  if (v === '0') return false;
  return window.innerWidth >= 1500;
}

function swatch(row) {
  return el('span', { class: `sw ${row.shape}`, style: { background: `var(${row.color})` } });
}

export function renderLayers(view) {
  const box = $('#layers');
  if (!view.current() || !page.S) {
    box.classList.add('hidden');
    return;
  }
  box.classList.remove('hidden');
  const open = isOpen();
  const head = el('button', {
    class: 'ly-head', type: 'button',
    onclick: () => {
      try { localStorage.setItem('qv_layers_open', open ? '0' : '1'); } catch { /* ignored */ }
      renderLayers(view);
    },
  }, 'On the map',
  open ? null : el('span', { class: 'ly-mini' }, ROWS.filter((r) => view.layerOn(r.name)).map(swatch)),
  icon(open ? 'chevron-down' : 'chevron-right', 14));
  box.replaceChildren(head);
  if (!open) return;
  for (const row of ROWS) {
    const on = view.layerOn(row.name);
    const n = count(view, row.name);
    box.appendChild(el('button', {
      class: on ? 'layer' : 'layer off', type: 'button', 'data-layer': row.name,
      onclick: () => {
        view.setLayer(row.name, !on);
        renderLayers(view);
      },
    }, swatch(row), el('span', { class: 'ly-label' }, row.label), n === null ? null : el('span', { class: 'ly-count' }, String(n)),
    icon(on ? 'eye' : 'eye-off', 16)));
  }
}
