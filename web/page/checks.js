// The setup check list: one row per check of the program, with the fix the page can offer.
import { el, icon, api } from './kit.js';
import { act } from './actions.js';
import { keyHelp } from './keyhelp.js';

const ICONS = { ok: 'check', fail: 'x', unknown: 'info-circle' };

// The fixes the page knows; any other names no button, as the page could not carry it out.
const FIXES = {
  pick_game_folder: () => act({ do: 'pick_game_folder' }),
  pick_screens_folder: () => act({ do: 'pick_screens_folder' }),
  key_help: () => keyHelp(),
};

export function checksList(checks) {
  return el('ul', { class: 'qv-checks' }, (checks || []).map((c) => {
    const state = c.state === 'ok' || c.state === 'fail' ? c.state : 'unknown';
    const fix = Object.hasOwn(FIXES, c.fix) ? FIXES[c.fix] : null;
    return el('li', { class: state, 'data-id': c.id },
      el('span', { class: 'icon' }, icon(ICONS[state], 16)),
      el('div', { class: 'grow' }, el('div', { class: 'label' }, c.label), c.detail ? el('div', { class: 'detail' }, c.detail) : null),
      fix ? el('button', { class: 'qv-btn small', type: 'button', onclick: fix }, c.fixLabel || 'Fix') : null);
  }));
}

// The program's checks, freshly made; throws the program's message on failure.
export async function fetchChecks() {
  const list = await api('/api/checks');
  return Array.isArray(list) ? list : [];
}
