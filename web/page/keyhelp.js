// How to bind the game's screenshot key, with a small picture of the game's own key list.
import { el, modal } from './kit.js';

const ROWS = [['Jump', 'Space'], ['Screenshot', 'Mouse 4'], ['Inventory', 'Tab']];

export function keyHelp() {
  const picture = el('div', { class: 'keypic', 'aria-hidden': 'true' },
    ROWS.map(([what, key]) => el('div', { class: what === 'Screenshot' ? 'row hl' : 'row' }, el('span', null, what), el('span', null, key))));
  const body = el('div', { class: 'keyhelp' },
    el('p', null, 'In Tarkov open ', el('b', null, 'Settings, Controls'), '. Find ', el('b', null, 'Screenshot'),
      ', click it, then press the key or mouse button you want.'),
    picture,
    el('p', { class: 'small muted' }, 'A mouse side button works best. Press it whenever you want your spot updated.'),
    el('p', null, 'Then click ', el('b', null, 'Save'), ' in Tarkov.'));
  return modal('Set a screenshot key', body, [{ label: 'Got it', primary: true }], { icon: 'photo' });
}
