// The map page: live state from the event stream, handed to the modules that draw it.
import { $, $$, icon, toast, events } from './kit.js';
import { page } from './state.js';
import { mapView } from './map.js';
import { act, actionsAvailable } from './actions.js';
import { renderStatus, showLost, showProgress } from './status.js';
import { renderBanners } from './banners.js';
import { renderTimer, remind } from './timer.js';
import { mapCard, cycleFloor } from './mapcard.js';
import { renderLayers } from './layers.js';
import { renderHud, setMini } from './hud.js';
import { panel, openTab, renderTab, refreshSize } from './panel.js';
import { loadMap, drawMe, startTrail, setRoute } from './onmap.js';
import { DEFAULT_MAP, stream } from './start.js';

const desktop = new URLSearchParams(location.search).get('v') === 'desktop';

// The dialogs load when first wanted, so the first map paint does not wait for them.
let wizardAsked = false;
panel.openSettings = (opts) => import('./settings.js').then((m) => m.openSettings(opts));
panel.keyHelp = () => import('./keyhelp.js').then((m) => m.keyHelp());
panel.openWizard = () => {
  wizardAsked = true;
  import('./wizard.js').then((m) => {
    panel.wizardOpen = () => m.wizard.open;
    m.openWizard();
  });
};
panel.wizardOpen = () => wizardAsked;

// The side panel's tabs load once the map's first picture is on screen (or after a moment when no
// picture comes), so the first paint waits for nothing it does not show. Each registers itself in
// `panel` when it loads; the open tab is drawn then.
let tabsLoading = null;
function loadTabs() {
  tabsLoading ??= Promise.all([import('./tab_extracts.js'), import('./tab_quests.js'), import('./tab_friends.js'),
    import('./tab_raid.js')]).then(renderTab);
}

function onState(v) {
  const prev = page.S;
  page.S = v;
  renderStatus();
  renderBanners();
  renderTimer();
  const game = v.game || {};
  const pg = (prev && prev.game) || {};
  if (!prev || game.map !== pg.map) {
    if (game.map && (!page.userPickedMap || game.inRaid)) {
      page.userPickedMap = false;
      loadMap(game.map);
    }
  }
  if (!page.shownMap && !game.map) loadMap(DEFAULT_MAP);
  if (prev && game.raidId !== pg.raidId) {
    setRoute(null);
    startTrail(game);
  }
  drawMe(false);
  mapView.drawFriends(v.friends, page.shownMap);
  const online = (v.friends || []).filter((f) => f.online).length;
  const badge = $('#friendCount');
  badge.textContent = String(online);
  badge.classList.toggle('hidden', !online);
  mapCard.render();
  renderLayers(mapView);
  renderTab();
  if (v.setup && v.setup.needed && !panel.wizardOpen() && panel.openWizard) panel.openWizard();
}

// One message of the event stream.
export function receive(t, d) {
  const S = page.S;
  switch (t) {
    case 'state':
      onState(d);
      break;
    case 'me':
      if (!S) return;
      S.me = d;
      drawMe(false);
      if (page.tab === 'extracts') renderTab();
      mapCard.render();
      break;
    case 'friend': {
      if (!S || !d) return;
      const list = S.friends || (S.friends = []);
      const i = list.findIndex((f) => f.id === d.id);
      if (i >= 0) list[i] = d;
      else list.push(d);
      mapView.drawFriends(list, page.shownMap);
      break;
    }
    case 'toast':
      if (d) toast(d.text, d.kind);
      break;
    case 'progress':
      showProgress(d);
      break;
    case 'shot':
      if (d && d.position === false && S && !(S.game && S.game.inRaid)) {
        toast('Got your screenshot. Your spot shows up from screenshots taken in a raid.', 'good');
      }
      break;
    case 'remind':
      if (d) remind(d.text);
      break;
    case 'data':
      page.quests = null;
      if (page.shownMap) loadMap(page.shownMap, true);
      break;
    case 'floor':
      cycleFloor(mapView);
      break;
    case 'window':
      setMini(d && d.mode === 'mini');
      break;
    case 'diagnose':
      if (panel.openSettings) panel.openSettings({ diagnose: true });
      break;
  }
}

function start() {
  // The mini-map asks the program's window to shrink: only in that window, and only once the
  // program takes actions.
  if (!desktop || !actionsAvailable) $('#btnMini').classList.add('hidden');
  for (const e of $$('[data-icon]')) {
    const size = e.classList.contains('qv-iconbtn') ? 19 : e.closest('#tabs') ? 16 : 17;
    e.insertBefore(icon(e.dataset.icon, size), e.firstChild);
  }
  mapCard.addTo(mapView);
  mapView.on('shown', () => requestAnimationFrame(() => setTimeout(loadTabs)));
  setTimeout(loadTabs, 1500);
  mapView.on('follow', (ev) => $('#btnFollow').classList.toggle('on', ev.on));
  events(receive, (up) => { if (!up) showLost(); }, stream);

  $('#btnZoomIn').addEventListener('click', () => mapView.zoomBy(0.75));
  $('#btnZoomOut').addEventListener('click', () => mapView.zoomBy(-0.75));
  $('#btnFit').addEventListener('click', () => {
    mapView.setFollow(false);
    mapView.fit();
  });
  $('#btnFollow').addEventListener('click', () => {
    const on = !mapView.following();
    mapView.setFollow(on);
    if (on) {
      page.lastMeTs = 0;
      drawMe(false);
      if (!(page.S && page.S.me)) toast('Take a screenshot in raid and the map follows you.');
    }
  });
  $('#btnPanel').addEventListener('click', () => {
    document.body.classList.remove('noside');
    refreshSize(60);
  });
  $('#btnCloseSide').addEventListener('click', () => {
    document.body.classList.add('noside');
    refreshSize(60);
  });
  for (const b of $$('#tabs [data-tab]')) b.addEventListener('click', () => openTab(b.dataset.tab));
  $('#btnMini').addEventListener('click', () => {
    setMini(true);
    act({ do: 'window', mode: 'mini' });
  });
  $('#btnExitMini').addEventListener('click', () => {
    setMini(false);
    if (actionsAvailable) act({ do: 'window', mode: 'full' });
  });
  $('#btnSettings').addEventListener('click', () => { if (panel.openSettings) panel.openSettings({}); });
  window.addEventListener('resize', () => refreshSize(0));

  setInterval(() => {
    renderTimer();
    renderHud();
    if (page.S && page.S.me) drawMe(true);
  }, 1000);
}

start();
