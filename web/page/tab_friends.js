// The Friends tab: sharing on or off, requests to answer, friends and where they are, the in-game
// group, and squads made through invite links.
import { $, el, icon, age, toast, toggle, modal } from './kit.js';
import { page } from './state.js';
import { mapView, safeColor } from './map.js';
import { panel } from './panel.js';
import { act, saveSettings, actionsAvailable } from './actions.js';
import { loadMap } from './onmap.js';
import { hint, head, section, redraw } from './tabkit.js';

// Where invite links point when the settings name no server; the program fills the setting with the
// same address, so this is only the last resort.
const DEFAULT_SERVER = 'https://qv.quarryvane.app';
const SQUAD_SIZE = 5;
const COPIED = 'Invite link copied. Paste it to your friend in Discord or a text.';

let joinCode = '';

export function initials(name) {
  const words = String(name ?? '').trim().split(/\s+/).filter(Boolean).slice(0, 2);
  return words.map((w) => [...w][0]).join('').toUpperCase() || '?';
}

export function inviteLink(serverUrl, code) {
  const base = String(serverUrl || DEFAULT_SERVER).replace(/\/+$/, '');
  return `${base}/join/${encodeURIComponent(code)}`;
}

// The display name of a map from the picker's list, else its key made readable.
function mapName(key) {
  const picker = $('#mapPick');
  const o = picker && [...picker.options].find((x) => x.value === key);
  return o ? o.textContent : String(key).replace(/-/g, ' ');
}

// The clipboard interface where the page may use it, else the browser's copy command on a hidden
// text area, else a dialog to copy from by hand.
export async function copy(text) {
  if (navigator.clipboard && window.isSecureContext) {
    try {
      await navigator.clipboard.writeText(text);
      toast(COPIED, 'good');
      return;
    } catch { /* refused: the copy command may still work */ }
  }
  const area = el('textarea', { readonly: true, 'aria-hidden': 'true', class: 'copy-area' });
  area.value = text;
  document.body.appendChild(area);
  try {
    area.select();
    // A browser without the command answers false rather than throwing: that is no copy either.
    if (!document.execCommand('copy')) throw new Error('copy refused');
    toast(COPIED, 'good');
  } catch {
    modal('Invite link', el('p', { class: 'mono copy-link' }, text));
  } finally {
    area.remove();
  }
}

function where(f) {
  let text = f.raid && f.map ? `In raid on ${mapName(f.map)}` : f.online ? 'In the menu' : 'Offline';
  if (f.pos) text += ` · seen ${age(f.pos.ts)}`;
  return text;
}

async function goTo(p) {
  if (p.map !== page.shownMap) {
    page.userPickedMap = true;
    await loadMap(p.map);
    if (page.shownMap !== p.map) return;
  }
  mapView.centerOn(p);
}

function friendRow(f) {
  const state = f.raid ? 'raid' : f.online ? 'online' : 'off';
  const p = f.pos && f.pos.map ? f.pos : null;
  return el(p ? 'button' : 'div', { class: 'fr-row', type: p ? 'button' : null, onclick: p ? () => goTo(p) : null },
    el('span', { class: 'fr-avatar', style: { background: safeColor(f.color) } }, initials(f.name),
      el('i', { class: `fr-dot ${state}` })),
    el('span', { class: 'grow fr-text' }, el('b', null, String(f.name ?? '')), el('span', { class: 'small muted' }, where(f))),
    p ? icon('map-pin', 16) : null);
}

function squadCard(s, serverUrl) {
  const members = (s.members || []).map((m) => String((m && m.name) ?? ''));
  return el('div', { class: 'qv-card sq-card', 'data-code': s.code },
    el('div', { class: 'sq-top' }, el('span', { class: 'sq-code' }, String(s.code ?? '')),
      el('span', { class: 'qv-badge' }, `${members.length} of ${SQUAD_SIZE}`)),
    el('div', { class: 'small muted sq-members' }, members.join(', ')),
    el('div', { class: 'tab-row' },
      el('button', { class: 'qv-btn small primary', type: 'button', onclick: () => copy(inviteLink(serverUrl, s.code)) },
        icon('copy', 15), 'Copy link'),
      actionsAvailable ? el('button', { class: 'qv-btn small danger', type: 'button', onclick: () => act({ do: 'squad_leave', code: s.code }) },
        'Leave') : null));
}

function fill(box) {
  const S = page.S;
  const set = S.settings || {};
  const about = S.online ? 'Friends in your Tarkov group who use Quarry Vane appear by themselves.'
    : 'Not connected to the friends server right now. It keeps trying.';
  const parts = [head('Friends')];
  if (actionsAvailable) parts.push(toggle('Share my spot with friends', set.shareLocation, (on) => saveSettings({ shareLocation: on }), about));
  else parts.push(el('p', { class: 'small muted' }, about));

  for (const r of S.requests || []) {
    parts.push(el('div', { class: 'qv-banner fr-request' }, icon('users', 18),
      el('div', { class: 'grow' }, el('b', null, String(r.name ?? '')), ' wants to share map spots.'),
      actionsAvailable ? el('div', { class: 'row', style: { gap: '8px' } },
        el('button', { class: 'qv-btn small primary', type: 'button', onclick: () => act({ do: 'peer', id: r.id, yes: true }) }, 'Share'),
        el('button', { class: 'qv-btn small', type: 'button', onclick: () => act({ do: 'peer', id: r.id, yes: false }) }, 'Not now')) : null));
  }

  parts.push(section('Friends'));
  const friends = S.friends || [];
  parts.push(friends.length ? el('div', { class: 'fr-list' }, friends.map(friendRow))
    : hint('users', 'Nobody yet. Group up in Tarkov with a friend who has Quarry Vane, or send an invite link.'));

  if ((S.group || []).length) {
    parts.push(section('In your Tarkov group'));
    parts.push(el('div', { class: 'fr-group' }, S.group.map((n) => el('span', { class: 'qv-badge' }, String(n ?? '')))));
  }

  parts.push(section('Invite friends'));
  parts.push(el('p', { class: 'small muted' }, "Send a link to friends you don't group with in Tarkov. They click it once and you see each other."));
  if (actionsAvailable) {
    parts.push(el('button', { class: 'qv-btn small primary', type: 'button', onclick: () => act({ do: 'squad_create' }) },
      icon('link', 15), 'Make an invite link'));
  }
  for (const s of S.squads || []) parts.push(squadCard(s, set.serverUrl));

  if (actionsAvailable) {
    const field = el('input', {
      class: 'qv-input mono', type: 'text', maxlength: '8', placeholder: 'Got a code? Type it here', 'aria-label': 'Squad code',
      'data-keep': 'join-code', value: joinCode, autocomplete: 'off', spellcheck: 'false',
    });
    field.addEventListener('input', () => { joinCode = field.value; });
    const join = () => {
      const code = field.value.trim();
      if (!code) return;
      joinCode = '';
      field.value = '';
      act({ do: 'squad_join', code });
    };
    field.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') join(); });
    parts.push(el('div', { class: 'tab-row fr-join' }, field, el('button', { class: 'qv-btn small', type: 'button', onclick: join }, 'Join')));
  }
  box.replaceChildren(...parts);
}

export function renderFriends(box) {
  redraw(box, () => fill(box));
}

panel.tabs.friends = renderFriends;
