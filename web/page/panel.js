// The side panel's frame: which tab is open and who draws it. The tabs, the settings dialog and the
// first-run wizard register themselves in `panel`.
import { $, $$ } from './kit.js';
import { page } from './state.js';
import { mapView } from './map.js';

export const panel = {
  tabs: {},            // name -> function drawing that tab's section
  openSettings: null,  // (opts) -> void; opts.diagnose runs all checks
  keyHelp: null,       // the screenshot-key help dialog
  openWizard: null,
  wizardOpen: () => false,
};

export function refreshSize(delay = 0) {
  setTimeout(() => {
    const m = mapView.leaflet();
    if (m) m.invalidateSize();
  }, delay);
}

export function renderTab() {
  if (!page.S) return;
  const draw = panel.tabs[page.tab];
  if (typeof draw === 'function') draw($(`#tab-${page.tab}`));
}

export function openTab(name) {
  page.tab = name;
  document.body.classList.remove('noside');
  for (const b of $$('#tabs [data-tab]')) b.classList.toggle('on', b.dataset.tab === name);
  for (const s of $$('#side .tab')) s.classList.toggle('hidden', s.id !== `tab-${name}`);
  refreshSize(60);
  renderTab();
}
