// The settings dialog: who the player is to friends, how the program behaves, where the game is,
// and the setup checks. Switches and choices take effect at once; the name and colour on "Done".
import { el, icon, modal, toggle } from './kit.js';
import { page } from './state.js';
import { act, actionsAvailable, saveSettings } from './actions.js';
import { checksList, fetchChecks } from './checks.js';

export const COLORS = ['#58a6ff', '#3fb950', '#d2a8ff', '#ff7b72', '#79c0ff', '#ffa657', '#56d4dd', '#f778ba'];

const REMINDERS = [[0, 'Never'], [60, 'After 1 minute'], [120, 'After 2 minutes'], [300, 'After 5 minutes']];
const MODES = [['', 'Detect PvP or PvE by itself'], ['regular', 'PvP'], ['pve', 'PvE']];

let closeOpen = null;
let folderTimer = 0;

function section(title, ...children) {
  return el('section', { class: 'set-sec' }, el('h3', null, title), children);
}

function select(label, options, current, change) {
  const s = el('select', { class: 'qv-input' }, options.map(([v, text]) => el('option', { value: String(v) }, text)));
  s.value = String(current ?? options[0][0]);
  s.addEventListener('change', () => change(s.value));
  return el('label', { class: 'qv-field' }, el('span', null, label), s);
}

function colourRow(current) {
  let chosen = current || '';
  const buttons = COLORS.map((c) => el('button', {
    type: 'button', class: 'swatch', title: c, 'aria-label': `Colour ${c}`, style: { background: c },
    onclick: (ev) => {
      chosen = c;
      for (const b of buttons) b.classList.toggle('on', b === ev.currentTarget);
    },
  }));
  for (const [i, c] of COLORS.entries()) buttons[i].classList.toggle('on', c === String(current || '').toLowerCase());
  return { row: el('div', { class: 'swatches' }, buttons), chosen: () => chosen };
}

function behaviour(s) {
  const patch = (key) => (on) => saveSettings({ [key]: on });
  const toggles = el('div', { class: 'set-toggles' },
    toggle('Share my spot with friends', s.shareLocation, patch('shareLocation')),
    toggle('Start with Windows', s.autoStart, patch('autoStart'), 'Lives next to the clock, ready when you play.'),
    toggle('Open the map when Tarkov starts', s.openOnGame, patch('openOnGame')),
    toggle('Open as mini-map', s.openMode === 'mini', (on) => saveSettings({ openMode: on ? 'mini' : 'full' }),
      'A small map that stays on top, for a second screen.'),
    toggle('Keep the screenshot folder tidy', s.tidyScreens, patch('tidyScreens'), "Moves raid screenshots into Quarry Vane's raid gallery."),
    toggle('Desktop notifications', s.notifications, patch('notifications')),
    toggle('Hotkeys', s.hotkeys, patch('hotkeys'), 'Ctrl+Shift+M map, N mini-map, H hide, F floor.'));
  const remind = select('Remind me to take a screenshot', REMINDERS, s.reminderSec || 0,
    (v) => saveSettings({ reminderSec: parseInt(v, 10) }));
  return section('Behaviour', toggles, remind);
}

function folderLine(label, text, action) {
  const value = el('span', { class: 'mono small folder' }, text);
  return {
    value,
    line: el('div', { class: 'set-folder' }, el('div', { class: 'grow' }, el('div', null, label), value),
      actionsAvailable ? el('button', { class: 'qv-btn small', type: 'button', onclick: () => act({ do: action }) }, 'Change') : null),
  };
}

function advanced(S) {
  const s = S.settings || {};
  const game = folderLine('Game folder', (S.game && S.game.folder) || 'Not found', 'pick_game_folder');
  const shots = folderLine('Screenshot folder', (S.setup && S.setup.shotsFolder) || '', 'pick_screens_folder');
  const body = el('div', { class: 'set-adv-body hidden' }, game.line, shots.line,
    select('Game mode', MODES, s.gameMode || '', (v) => saveSettings({ gameMode: v })),
    el('p', { class: 'small muted' }, 'Friends server: ', s.serverUrl || ''));
  const head = el('button', { type: 'button', class: 'set-adv-head', 'aria-expanded': 'false' }, icon('chevron-right', 16), 'Advanced');
  head.addEventListener('click', () => {
    const open = body.classList.toggle('hidden') === false;
    head.classList.toggle('open', open);
    head.setAttribute('aria-expanded', String(open));
  });
  // A folder chosen through the program arrives with the next state: keep the lines current.
  const refresh = () => {
    const v = page.S || {};
    game.value.textContent = (v.game && v.game.folder) || 'Not found';
    shots.value.textContent = (v.setup && v.setup.shotsFolder) || '';
  };
  return { node: el('section', { class: 'set-sec set-adv' }, head, body), refresh };
}

function checksSection(runNow) {
  const out = el('div', { class: 'set-checks' });
  const run = async () => {
    out.replaceChildren(el('p', { class: 'muted' }, 'Checking'));
    let list;
    try {
      list = await fetchChecks();
    } catch {
      return;  // "Checking" stays: the program could not be asked
    }
    out.replaceChildren(checksList(list));
  };
  const button = el('button', { class: 'qv-btn small', type: 'button', onclick: run }, icon('refresh', 16), 'Check everything');
  if (runNow) run();
  return section('Something not working?', button, out);
}

export function openSettings(opts = {}) {
  if (closeOpen) closeOpen();
  const S = page.S || {};
  const s = S.settings || {};
  const name = el('input', { class: 'qv-input', type: 'text', maxlength: '24', placeholder: 'Your Tarkov name', value: s.name || '' });
  const colours = colourRow(s.color);
  const adv = advanced(S);
  const staged = S.staged && S.staged.version
    ? el('div', { class: 'qv-banner' }, icon('download', 18),
      el('div', { class: 'grow' }, `Version ${S.staged.version} is downloaded. It installs itself when Tarkov is closed.`),
      el('button', { class: 'qv-btn small primary', type: 'button', onclick: () => act({ do: 'update' }) }, 'Install now'))
    : null;
  const version = S.app && S.app.version ? ` ${S.app.version}` : '';
  const body = el('div', { class: 'settings' },
    section('You',
      el('label', { class: 'qv-field' }, el('span', null, 'Name friends see'), name),
      el('div', { class: 'qv-field' }, el('span', null, "Your arrow colour on friends' maps"), colours.row)),
    behaviour(s),
    adv.node,
    checksSection(!!opts.diagnose),
    staged,
    el('p', { class: 'small muted credits' }, `Quarry Vane${version}. Maps and game data from tarkov.dev.`));
  let close = null;
  const done = async () => {
    // The dialog stays up when the program refuses, so nothing typed is lost.
    if (await saveSettings({ name: name.value, color: colours.chosen() })) close();
  };
  close = modal('Settings', body, [{ label: 'Done', primary: true, onclick: () => { done(); return false; } }], {
    icon: 'settings', width: 620,
    onclose: () => {
      clearInterval(folderTimer);
      if (closeOpen === close) closeOpen = null;
    },
  });
  closeOpen = close;
  clearInterval(folderTimer);
  folderTimer = setInterval(adv.refresh, 1000);
  return close;
}
