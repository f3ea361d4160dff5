// The map card (top left): the map's name, mode, raid length, players and the floor buttons. It
// redraws itself when the view changes floor or stops following (the "Auto" mark depends on both).
import { $, el, icon } from './kit.js';
import { page, floorAuto } from './state.js';

const BELOW = /under|basement|bunker|tunnel/i;

// Floors above ground from the top, then the ground, then the floors below in the projection's order.
export function floorOrder(view) {
  const list = view.floors().map((f) => f.name);
  const above = list.filter((n) => !BELOW.test(n)).reverse();
  const below = list.filter((n) => BELOW.test(n));
  return [...above, '', ...below];
}

export function chooseFloor(view, name) {
  page.manualFloorAt = Date.now();
  view.setFloor(name);
}

// The floor hotkey: the ground, then the projection's order, wrapping round.
export function cycleFloor(view) {
  const list = ['', ...view.floors().map((f) => f.name)];
  const i = list.indexOf(view.floor());
  chooseFloor(view, list[(i + 1) % list.length]);
}

export class MapCard {
  constructor(box) {
    this.box = box;
    this.view = null;
  }

  addTo(view) {
    this.view = view;
    this.onAdd(view);
    return this;
  }

  remove() {
    if (this.view) this.onRemove(this.view);
    this.view = null;
  }

  onAdd(view) {
    view.on('floor follow shown', this.render, this);
    this.render();
  }

  onRemove(view) {
    view.off('floor follow shown', this.render, this);
  }

  render() {
    const card = this.box;
    const view = this.view;
    const S = page.S;
    const cur = view && view.current();
    if (!cur || !S) {
      card.classList.add('hidden');
      return;
    }
    const gm = cur.map || {};
    card.classList.remove('hidden');
    card.replaceChildren(el('div', { class: 'mc-name' }, gm.name || page.shownMap),
      el('div', { class: 'mc-facts' },
        el('span', null, icon('target', 14), S.game && S.game.mode === 'pve' ? 'PvE' : 'PvP'),
        gm.raidMinutes ? el('span', null, icon('clock', 14), `${gm.raidMinutes} min`) : null,
        gm.players ? el('span', null, icon('users', 14), gm.players) : null));
    if (!view.floors().length) return;
    const here = S.me && S.me.map === page.shownMap ? S.me.floor || '' : null;
    const shown = view.floor();
    const list = el('div', { class: 'mc-lvl-list' }, floorOrder(view).map((name) => {
      const cls = `lvl-btn${name === shown ? ' on' : ''}${here !== null && name === here ? ' here' : ''}`;
      return el('button', { class: cls, type: 'button', 'data-floor': name, onclick: () => chooseFloor(view, name) },
        el('span', null, name || 'Ground'), el('span', { class: 'you-tag' }, 'you'));
    }));
    card.appendChild(el('div', { class: 'mc-lvls' },
      el('div', { class: 'mc-lvls-head' }, icon('stairs', 14), 'Floor',
        floorAuto() ? el('span', { class: 'mc-auto qv-badge accent' }, 'Auto') : null),
      list));
  }
}

export const mapCard = new MapCard($('#mapCard'));
