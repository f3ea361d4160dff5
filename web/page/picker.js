// The map picker in the top bar. Its list comes from the program once per page; a failed fetch
// leaves it to be tried again at the next map shown, so one bad moment never leaves it empty. The
// list itself is made with the first map shown: a select box is costly to lay out, and the page's
// first paint is not held up for an empty one.
import { $, el, api } from './kit.js';

let fetching = null;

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
  let sel = $('#mapPick');
  if (!sel) {
    sel = el('select', { id: 'mapPick', 'aria-label': 'Map' });
    sel.addEventListener('change', () => onPick(sel.value));
    $('#top .mapsel').appendChild(sel);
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
