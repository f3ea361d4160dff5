// The status pill: the program's own words about what works, with the fix it offers, and how far
// along a long piece of work is.
import { $, el, setStatus } from './kit.js';
import { page } from './state.js';
import { act, actionsAvailable } from './actions.js';
import { panel, openTab } from './panel.js';

// The program reports at most four times a second and ends with a report of all done; a silence this
// long means the work ended (or the program went away) without a word the page could see.
export const PROGRESS_QUIET_MS = 5000;

let progress = null; // the newest report: what, done, total
let quietTimer = 0;

function fixFor(fix) {
  if (fix === 'pick_game_folder') return actionsAvailable ? () => act({ do: 'pick_game_folder' }) : null;
  if (fix === 'key_help') return () => { if (panel.keyHelp) panel.keyHelp(); };
  if (fix === 'requests') return () => openTab('friends');
  return null;
}

export function progressText(p) {
  const what = String(p.what || '');
  // Without a known size the work can only say that it is going on.
  if (!(p.total > 0)) return `${what}…`;
  return `${what}… ${Math.floor((Math.max(0, p.done) * 100) / p.total)}%`;
}

export function renderStatus() {
  const st = (page.S && page.S.status) || {};
  const fix = fixFor(st.fix);
  const root = $('#status');
  setStatus(root, st.level || 'wait', st.text || '', fix ? st.label : null, fix);
  if (progress && root) root.appendChild(el('span', { class: 'qv-progress', role: 'status' }, progressText(progress)));
}

// One "progress" report: the newest replaces the one shown.
export function showProgress(d) {
  clearTimeout(quietTimer);
  const done = Number(d && d.done);
  const total = Number(d && d.total);
  if (!d || !Number.isFinite(done) || (total > 0 && done >= total)) {
    progress = null;
  } else {
    progress = { what: d.what, done, total: Number.isFinite(total) ? total : 0 };
    quietTimer = setTimeout(endProgress, PROGRESS_QUIET_MS);
  }
  renderStatus();
}

// The work fell silent.
export function endProgress() {
  clearTimeout(quietTimer);
  if (!progress) return;
  progress = null;
  renderStatus();
}

export function showLost() {
  setStatus($('#status'), 'bad', 'Lost connection to Quarry Vane. Reconnecting');
}
