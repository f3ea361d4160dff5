// Notices above the map: share requests, a squad invite, a finished or ready update.
import { $, el, icon } from './kit.js';
import { page, firstLine } from './state.js';
import { act } from './actions.js';

function banner(glyph, parts, buttons) {
  return el('div', { class: 'qv-banner' }, icon(glyph, 18), el('div', { class: 'grow' }, parts),
    el('div', { class: 'row', style: { gap: '8px' } }, buttons));
}

function button(label, onclick, { primary = false, glyph = null } = {}) {
  return el('button', { class: primary ? 'qv-btn small primary' : 'qv-btn small', type: 'button', onclick },
    glyph ? icon(glyph, 16) : null, label);
}

export function renderBanners() {
  const box = $('#banners');
  box.textContent = '';
  const S = page.S;
  if (!S) return;
  for (const r of S.requests || []) {
    box.appendChild(banner('users', [
      el('b', null, r.name), ' is in your Tarkov group and wants to share map spots with you. ',
      el('span', { class: 'small muted mono' }, r.fp),
    ], [
      button('Share', () => act({ do: 'peer', id: r.id, yes: true }), { primary: true, glyph: 'check' }),
      button('Not now', () => act({ do: 'peer', id: r.id, yes: false })),
    ]));
  }
  const inv = S.invite;
  if (inv && inv.code && !page.answeredInvite.has(inv.code)) {
    const who = inv.members && inv.members.length ? `${inv.members.join(', ')}'s squad` : `squad ${inv.code}`;
    const answer = (yes) => () => {
      page.answeredInvite.add(inv.code);
      renderBanners();
      act({ do: 'invite_answer', yes });
    };
    box.appendChild(banner('user-plus', ['Join ', el('b', null, who), "? You'll see each other on the map."], [
      button('Join', answer(true), { primary: true }),
      button('Not now', answer(false)),
    ]));
  }
  if (S.updated) {
    box.appendChild(banner('check', [
      el('b', null, `Updated to ${S.updated.version}. `), el('span', { class: 'muted' }, firstLine(S.updated.notes)),
    ], [button('OK', () => act({ do: 'dismiss_updated' }))]));
  }
  if (typeof S.updating === 'string' && S.updating) {
    box.appendChild(banner('download', [S.updating], []));
  } else if (S.update) {
    box.appendChild(banner('download', [
      el('b', null, `Version ${S.update.version} is ready. `), el('span', { class: 'muted' }, firstLine(S.update.notes)),
    ], [button('Update now', () => act({ do: 'update' }), { primary: true })]));
  }
}
