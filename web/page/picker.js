// The map picker in the top bar. Its list comes from the program once per page; a failed fetch
// leaves it to be tried again at the next map shown, so one bad moment never leaves it empty.
import { $, el, api } from './kit.js';

let fetching = null;
let wired = false;

async function fetchList(sel) {
  let list = [];
  try {
    list = (await api('/api/maps')) || [];
  } catch {
    list = [];
  }
  if (!Array.isArray(list) || !list.length) return;
  sel.replaceChildren(...list.map((m) => el('option', { value: m.key }, m.name)));
}

// onPick(key) runs when the user chooses a map; shown is the key and name of the map on screen.
export async function fillMapPicker(onPick, shown) {
  const sel = $('#mapPick');
  if (!wired) {
    wired = true;
    sel.addEventListener('change', () => onPick(sel.value));
  }
  if (sel.options.length < 2) {
    if (!fetching) fetching = fetchList(sel).finally(() => { fetching = null; });
    await fetching;
  }
  if (shown.key && ![...sel.options].some((o) => o.value === shown.key)) {
    sel.appendChild(el('option', { value: shown.key }, shown.name || shown.key));
  }
  sel.value = shown.key;
}
