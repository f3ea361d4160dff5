// The status pill: the program's own words about what works, with the fix it offers.
import { $, setStatus } from './kit.js';
import { page } from './state.js';
import { act, actionsAvailable } from './actions.js';
import { panel, openTab } from './panel.js';

function fixFor(fix) {
  if (fix === 'pick_game_folder') return actionsAvailable ? () => act({ do: 'pick_game_folder' }) : null;
  if (fix === 'key_help') return () => { if (panel.keyHelp) panel.keyHelp(); };
  if (fix === 'requests') return () => openTab('friends');
  return null;
}

export function renderStatus() {
  const st = (page.S && page.S.status) || {};
  const fix = fixFor(st.fix);
  setStatus($('#status'), st.level || 'wait', st.text || '', fix ? st.label : null, fix);
}

export function showLost() {
  setStatus($('#status'), 'bad', 'Lost connection to Quarry Vane. Reconnecting');
}
