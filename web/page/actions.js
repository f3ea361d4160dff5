// Requests that change something in the program. A failure shows the program's words in red; the
// next "state" message corrects whatever the page assumed.
import { api, toast } from './kit.js';
import { page } from './state.js';

// Whether the program takes actions at all; the buttons that only send one (choose the game folder,
// mini-map) hide while it does not.
export const actionsAvailable = true;

export async function act(record) {
  try {
    const r = await api('/api/action', { body: record });
    return r && typeof r === 'object' && 'result' in r ? r.result : null;
  } catch (e) {
    toast(e.message, 'bad');
    return null;
  }
}

export async function saveSettings(patch) {
  try {
    const s = await api('/api/settings', { body: patch });
    if (page.S) page.S.settings = { ...page.S.settings, ...s };
    return s;
  } catch (e) {
    toast(e.message, 'bad');
    return null;
  }
}
