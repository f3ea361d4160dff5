// The Quests tab: the player's quests with a search, their objectives as check boxes, and the
// buttons that move a quest along. The list is fetched once and kept until something changes quests.
import { el, icon, api, modal } from './kit.js';
import { page } from './state.js';
import { panel, renderTab } from './panel.js';
import { act, saveSettings, actionsAvailable } from './actions.js';
import { loadMap } from './onmap.js';
import { hint, head, seg, safeURL, redraw } from './tabkit.js';

export const QUEST_CAP = 150;
const ORDER = { accepted: 0, available: 1, failed: 2, completed: 3, locked: 4 };
const BADGES = {
  accepted: ['Started', 'accent'], available: ['Available', ''], completed: ['Done', 'good'],
  failed: ['Failed', 'bad'], locked: ['Locked', ''],
};
// Made when first needed: building a collator is a noticeable part of the page's start.
let byName = null;

const open = new Set();   // ids of the quest cards the user opened
let loading = null;
let drawn = null;         // what the section shows, so a state that changes none of it keeps it

// A failed fetch is not kept: the tab shows its empty state and the next drawing asks again.
async function fetchQuests() {
  if (!loading) {
    loading = api('/api/quests').then((l) => (Array.isArray(l) ? l : []), () => null)
      .finally(() => { loading = null; });
  }
  return loading;
}

function dropCache() {
  page.quests = null;
}

function reloadMap() {
  if (page.shownMap) loadMap(page.shownMap, true);
}

// The rows the list shows: every status when searching, else what the player can work on; sorted by
// status then name, and at most QUEST_CAP of them.
export function questRows(quests, filter) {
  const f = String(filter || '').trim().toLowerCase();
  const rows = f
    ? quests.filter((q) => `${q.name} ${q.trader}`.toLowerCase().includes(f))
    : quests.filter((q) => q.status === 'accepted' || q.status === 'available');
  const rank = (s) => (s in ORDER ? ORDER[s] : 5);
  byName ??= new Intl.Collator();
  rows.sort((a, b) => rank(a.status) - rank(b.status) || byName.compare(String(a.name), String(b.name)));
  return rows.slice(0, QUEST_CAP);
}

function objective(q, o) {
  const box = el('input', { type: 'checkbox', disabled: !actionsAvailable });
  box.checked = !!o.done;
  const row = el('label', { class: o.done ? 'q-obj done' : 'q-obj' }, box,
    el('span', null, String(o.text ?? '') + (o.optional ? ' (optional)' : '')));
  box.addEventListener('change', async () => {
    o.done = box.checked;
    row.classList.toggle('done', o.done);
    await act({ do: 'objective', quest: q.id, obj: o.id, done: o.done });
    reloadMap();
  });
  return row;
}

function statusButton(q, status, label, glyph, ghost) {
  return el('button', {
    class: ghost ? 'qv-btn small ghost' : 'qv-btn small', type: 'button',
    onclick: async () => {
      await act({ do: 'quest', id: q.id, status });
      dropCache();
      renderTab();
      reloadMap();
    },
  }, glyph ? icon(glyph, 15) : null, label);
}

function card(q) {
  const status = String(q.status ?? '');
  const [badge, tone] = BADGES[status] || [status, ''];
  const meta = [q.trader, q.map, q.kappa ? 'Kappa' : null].filter(Boolean).join(' · ');
  const c = el('div', { class: `quest st-${status.replace(/[^a-z]/gi, '')}${open.has(q.id) ? ' open' : ''}`, 'data-id': q.id });
  const top = el('button', {
    class: 'q-head', type: 'button', 'aria-expanded': String(open.has(q.id)),
    onclick: () => {
      if (open.has(q.id)) open.delete(q.id);
      else open.add(q.id);
      c.replaceWith(card(q));
    },
  }, el('span', { class: 'q-chev' }, icon('chevron-right', 16)),
  el('span', { class: 'grow' }, el('b', { class: 'q-name' }, String(q.name ?? '')), meta ? el('span', { class: 'small muted' }, meta) : null),
  el('span', { class: tone ? `qv-badge ${tone}` : 'qv-badge' }, badge));
  c.appendChild(top);
  if (!open.has(q.id)) return c;
  const wiki = safeURL(q.wiki);
  c.appendChild(el('div', { class: 'q-body' },
    (q.objectives || []).map((o) => objective(q, o)),
    el('div', { class: 'tab-row' },
      actionsAvailable && status !== 'accepted' ? statusButton(q, 'accepted', 'Started', 'player-play') : null,
      actionsAvailable && status !== 'completed' ? statusButton(q, 'completed', 'Done', 'check') : null,
      actionsAvailable ? statusButton(q, 'reset', 'Reset', null, true) : null,
      wiki ? el('a', { class: 'qv-btn small ghost', href: wiki, target: '_blank', rel: 'noopener noreferrer' }, icon('link', 15), 'Wiki') : null)));
  return c;
}

export function renderQuestList(list) {
  const rows = questRows(page.quests || [], page.questFilter);
  if (!rows.length) {
    list.replaceChildren(hint('info-circle', page.questFilter.trim()
      ? 'No quests match that search.'
      : 'No started quests yet. Accept quests in Tarkov and they show up here.'));
    return;
  }
  list.replaceChildren(...rows.map(card));
}

function confirmWipe() {
  modal('Start a new wipe?', el('p', null, 'This forgets all quest progress in Quarry Vane. Use it after a wipe or when you prestige.'), [
    { label: 'Cancel' },
    {
      label: 'Forget progress', danger: true,
      onclick: () => {
        act({ do: 'reset_quests' }).then(() => {
          dropCache();
          renderTab();
        });
      },
    },
  ], { icon: 'refresh' });
}

function fill(box) {
  const acc = !!(page.S && page.S.settings && page.S.settings.acceptedOnly);
  const choice = actionsAvailable ? seg([['acc', 'Started'], ['all', 'Started and available']], acc ? 'acc' : 'all', async (v) => {
    if (!(await saveSettings({ acceptedOnly: v === 'acc' }))) return;
    reloadMap();
    renderTab();
  }) : null;
  const list = el('div', { class: 'q-list' });
  const search = el('input', {
    class: 'qv-input', type: 'search', placeholder: 'Search quests or traders', 'aria-label': 'Search quests or traders',
    'data-keep': 'quest-search', value: page.questFilter,
  });
  search.addEventListener('input', () => {
    page.questFilter = search.value;
    renderQuestList(list);
  });
  box.replaceChildren(
    head('Quests'),
    el('div', { class: 'q-show' }, el('span', { class: 'small muted' }, 'Show on map'), choice),
    el('label', { class: 'q-search' }, icon('list-check', 16), search),
    list,
    actionsAvailable ? el('div', { class: 'tab-row q-tools' },
      el('button', {
        class: 'qv-btn small', type: 'button',
        onclick: async () => {
          await act({ do: 'import_history' });
          dropCache();
          renderTab();
        },
      }, icon('history', 15), 'Read history from game logs'),
      el('button', { class: 'qv-btn small ghost', type: 'button', onclick: confirmWipe }, icon('refresh', 15), 'New wipe or prestige')) : null);
  renderQuestList(list);
}

export async function renderQuests(box) {
  if (!page.quests) {
    // A list already on screen stays there (with its scroll) until the new one is in.
    if (!box.querySelector('.q-list, .q-loading')) {
      box.replaceChildren(hint('list-check', 'Loading quests'));
      box.firstChild.classList.add('q-loading');
    }
    drawn = null;
    const list = await fetchQuests();
    if (list) page.quests = list;
    if (page.tab !== 'quests') return;
  }
  // A state that changes nothing here keeps the section as it is: open cards, typing, scroll.
  const acc = !!(page.S && page.S.settings && page.S.settings.acceptedOnly);
  const now = { quests: page.quests, acc };
  if (drawn && drawn.quests === now.quests && drawn.acc === now.acc && box.firstChild) return;
  drawn = now;
  redraw(box, () => fill(box));
}

panel.tabs.quests = renderQuests;
