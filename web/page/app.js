/* Quarry Vane map page: live state from the event stream, status, banners, raid timer, the map on
   screen with the player, trail and heat, the map and layer cards, the HUD and mini mode.
   The side panel's tabs and the settings dialog hook in through `panel`. */
(function () {
  'use strict';
  var $ = QV.$, $$ = QV.$$, el = QV.el;

  var FLOOR_HOLD_MS = 30000;
  var LOW_SECONDS = 300;
  var DEFAULT_MAP = 'customs';

  var view = new URLSearchParams(location.search).get('v') === 'desktop' ? 'desktop' : 'browser';
  var S = null;
  var shownMap = '';
  var userPickedMap = false;
  var markers = [];
  var trail = [];
  var route = null;
  var heatOn = false;
  var quests = null;
  var tab = 'extracts';
  var mapNames = {};
  var answeredInvite = {};
  var lastMeTs = 0;
  var manualFloorAt = 0;
  var loadSeq = 0;
  var loadingKey = '';

  // The side panel, the settings dialog and the first-run wizard fill these in.
  var panel = {
    tabs: {},            // name -> function drawing that tab's section
    openSettings: null,  // (opts) -> void; opts.diagnose runs all checks
    keyHelp: null,       // the screenshot-key help dialog
    openWizard: null,
    wizardOpen: function () { return false; },
  };

  // ---- requests -------------------------------------------------------------------------------

  async function act(record) {
    try {
      var r = await QV.api('/api/action', { body: record });
      return r && typeof r === 'object' && 'result' in r ? r.result : null;
    } catch (e) {
      QV.toast(e.message, 'bad');
      return null;
    }
  }

  async function settings(patch) {
    try {
      var s = await QV.api('/api/settings', { body: patch });
      if (S) S.settings = Object.assign({}, S.settings, s);
      return s;
    } catch (e) {
      QV.toast(e.message, 'bad');
      return null;
    }
  }

  // ---- helpers --------------------------------------------------------------------------------

  function side() {
    return (S && S.settings && S.settings.side) || 'pmc';
  }

  function meHere() {
    return S && S.me && S.me.map === shownMap ? S.me : null;
  }

  function firstLine(text) {
    return String(text || '').split(/\r?\n/)[0];
  }

  function bearingArrow(deg, size) {
    size = size || 14;
    var ns = 'http://www.w3.org/2000/svg';
    var svg = document.createElementNS(ns, 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('width', size);
    svg.setAttribute('height', size);
    svg.setAttribute('class', 'qv-icon');
    svg.setAttribute('aria-hidden', 'true');
    svg.style.transform = 'rotate(' + Math.round(deg) + 'deg)';
    var p = document.createElementNS(ns, 'path');
    p.setAttribute('d', 'M12 3L19 20L12 16L5 20Z');
    p.setAttribute('fill', 'currentColor');
    svg.appendChild(p);
    return svg;
  }

  function raidLeft() {
    if (!S || !S.game || !S.game.inRaid || !S.game.raidStart || !S.game.raidMinutes) return null;
    return (S.game.raidStart + S.game.raidMinutes * 60000 - Date.now()) / 1000;
  }

  function nearestExtract() {
    var me = meHere();
    var cur = QVMap.current();
    if (!me || !cur || !cur.map) return null;
    var best = null, bestD = Infinity;
    (cur.map.extracts || []).forEach(function (e) {
      if (!e || !e.position || !QVMap.extractShown(e, side())) return;
      var d = Math.hypot(e.position.x - me.x, e.position.z - me.z);
      if (d < bestD) {
        best = e;
        bestD = d;
      }
    });
    return best ? { extract: best, dist: bestD } : null;
  }

  function floorAuto() {
    return Date.now() - manualFloorAt >= FLOOR_HOLD_MS && QVMap.following();
  }

  function refreshSize(delay) {
    setTimeout(function () {
      var m = QVMap.leaflet();
      if (m) m.invalidateSize();
    }, delay || 0);
  }

  // ---- status, banners, timer ---------------------------------------------------------------

  function renderStatus() {
    var st = (S && S.status) || {};
    var fixFn = null;
    if (st.fix === 'pick_game_folder') fixFn = function () { act({ do: 'pick_game_folder' }); };
    else if (st.fix === 'key_help') fixFn = function () { if (panel.keyHelp) panel.keyHelp(); };
    else if (st.fix === 'requests') fixFn = function () { openTab('friends'); };
    QV.setStatus($('#status'), st.level || 'wait', st.text || '', fixFn ? st.label : null, fixFn);
  }

  function banner(icon, parts, buttons) {
    return el('div', { class: 'qv-banner' }, QV.icon(icon, 18), el('div', { class: 'grow' }, parts),
      el('div', { class: 'row', style: { gap: '8px' } }, buttons));
  }

  function renderBanners() {
    var box = $('#banners');
    box.textContent = '';
    if (!S) return;
    (S.requests || []).forEach(function (r) {
      box.appendChild(banner('users', [
        el('b', null, r.name), ' is in your Tarkov group and wants to share map spots with you. ',
        el('span', { class: 'small muted mono' }, r.fp),
      ], [
        el('button', { class: 'qv-btn small primary', type: 'button', onclick: function () { act({ do: 'peer', id: r.id, yes: true }); } },
          QV.icon('check', 16), 'Share'),
        el('button', { class: 'qv-btn small', type: 'button', onclick: function () { act({ do: 'peer', id: r.id, yes: false }); } }, 'Not now'),
      ]));
    });
    var inv = S.invite;
    if (inv && inv.code && !answeredInvite[inv.code]) {
      var who = inv.members && inv.members.length ? inv.members.join(', ') + "'s squad" : 'squad ' + inv.code;
      var answer = function (yes) {
        return function () {
          answeredInvite[inv.code] = true;
          renderBanners();
          act({ do: 'invite_answer', yes: yes });
        };
      };
      box.appendChild(banner('user-plus', ['Join ', el('b', null, who), "? You'll see each other on the map."], [
        el('button', { class: 'qv-btn small primary', type: 'button', onclick: answer(true) }, 'Join'),
        el('button', { class: 'qv-btn small', type: 'button', onclick: answer(false) }, 'Not now'),
      ]));
    }
    if (S.updated) {
      box.appendChild(banner('check', [
        el('b', null, 'Updated to ' + S.updated.version + '. '), el('span', { class: 'muted' }, firstLine(S.updated.notes)),
      ], [el('button', { class: 'qv-btn small', type: 'button', onclick: function () { act({ do: 'dismiss_updated' }); } }, 'OK')]));
    }
    if (typeof S.updating === 'string' && S.updating) {
      box.appendChild(banner('download', [S.updating], []));
    } else if (S.update) {
      box.appendChild(banner('download', [
        el('b', null, 'Version ' + S.update.version + ' is ready. '), el('span', { class: 'muted' }, firstLine(S.update.notes)),
      ], [el('button', { class: 'qv-btn small primary', type: 'button', onclick: function () { act({ do: 'update' }); } }, 'Update now')]));
    }
  }

  function renderTimer() {
    var t = $('#timer');
    var left = raidLeft();
    if (left === null) {
      t.classList.add('hidden');
      t.classList.remove('low');
      return;
    }
    t.classList.remove('hidden');
    t.classList.toggle('low', left < LOW_SECONDS);
    t.textContent = '';
    t.appendChild(QV.icon('clock', 16));
    t.appendChild(document.createTextNode(QV.mmss(left)));
    // The Raid tab's timer card, when it is on screen.
    var card = $('#raidTimer');
    if (card) {
      var big = $('.big', card) || card;
      big.textContent = QV.mmss(left);
      card.classList.toggle('low', left < LOW_SECONDS);
      var bar = $('.bar > i', card) || $('.bar', card);
      if (bar) bar.style.width = Math.min(100, Math.max(0, (left / (S.game.raidMinutes * 60)) * 100)) + '%';
    }
  }

  function remind(text) {
    QV.toast(text, 'warn', 3000);
    try {
      var Ctx = window.AudioContext || window.webkitAudioContext;
      var ctx = new Ctx();
      var osc = ctx.createOscillator(), gain = ctx.createGain();
      osc.type = 'sine';
      osc.frequency.value = 880;
      gain.gain.value = 0.06;
      osc.connect(gain);
      gain.connect(ctx.destination);
      osc.start();
      osc.stop(ctx.currentTime + 0.15);
      osc.onended = function () { ctx.close(); };
    } catch (e) { /* no audio: the toast is enough */ }
  }

  // ---- the map on screen ------------------------------------------------------------------------

  async function loadMap(key, force) {
    if (!key || ((key === shownMap || key === loadingKey) && !force)) return;
    var seq = ++loadSeq;
    loadingKey = key;
    var payload;
    try {
      payload = await QV.api('/api/map/' + encodeURIComponent(key));
    } catch (e) {
      if (seq !== loadSeq) return;
      loadingKey = '';
      var empty = $('#mapEmpty');
      empty.textContent = '';
      empty.appendChild(el('b', null, 'Map not available'));
      empty.appendChild(el('span', { class: 'muted small' }, e.message));
      empty.classList.remove('hidden');
      return;
    }
    if (seq !== loadSeq) return;
    shownMap = key;
    markers = (payload && payload.markers) || [];
    $('#mapEmpty').classList.add('hidden');
    await QVMap.show(payload, $('#map'));
    if (seq !== loadSeq) return;
    loadingKey = '';
    QVMap.onFollowChange = function (on) { $('#btnFollow').classList.toggle('on', !!on); };
    QVMap.onFloorChange = function () { renderMapCard(); };
    $('#btnFollow').classList.toggle('on', QVMap.following());
    QVMap.drawExtracts(S ? side() : 'pmc');
    QVMap.drawQuests(markers);
    if (S) QVMap.drawFriends(S.friends, shownMap);
    lastMeTs = 0;
    drawMe(false);
    if (S && S.game && S.game.inRaid && S.game.raidId && S.game.map === shownMap) await loadTrail();
    else QVMap.drawTrail(trail);
    if (route) QVMap.drawRoute(route);
    if (heatOn) await loadHeat();
    fillMapPicker();
    renderMapCard();
    renderLayers();
    renderTab();
  }

  async function fillMapPicker() {
    var sel = $('#mapPick');
    if (sel.options.length < 2 && !sel.dataset.filled) {
      sel.dataset.filled = '1';
      var list = [];
      try {
        list = (await QV.api('/api/maps')) || [];
      } catch (e) {
        list = [];
      }
      if (!Array.isArray(list)) list = [];
      sel.textContent = '';
      list.forEach(function (m) {
        mapNames[m.key] = m.name;
        sel.appendChild(el('option', { value: m.key }, m.name));
      });
      sel.addEventListener('change', function () {
        userPickedMap = true;
        loadMap(sel.value);
      });
    }
    if (shownMap && !Array.prototype.some.call(sel.options, function (o) { return o.value === shownMap; })) {
      var cur = QVMap.current();
      sel.appendChild(el('option', { value: shownMap }, (cur && cur.map && cur.map.name) || shownMap));
    }
    sel.value = shownMap;
  }

  function drawMe(tick) {
    if (!S) return;
    var me = S.me && S.me.map === shownMap ? S.me : null;
    var isNew = !!me && me.ts !== lastMeTs;
    if (tick && !isNew && Date.now() % 5000 > 1000) return;
    QVMap.drawMe(me);
    if (!isNew) return;
    lastMeTs = me.ts;
    var fl = me.floor || '';
    if (fl !== QVMap.floor() && QVMap.following() && Date.now() - manualFloorAt >= FLOOR_HOLD_MS) QVMap.setFloor(fl);
    if (S.game && S.game.raidId) {
      var last = trail[trail.length - 1];
      if (!last || last.ts !== me.ts) {
        trail.push({ x: me.x, y: me.y, z: me.z, ts: me.ts });
        QVMap.drawTrail(trail);
      }
    }
  }

  async function loadTrail() {
    var pts = [];
    try {
      pts = (await QV.api('/api/raids/' + encodeURIComponent(S.game.raidId))) || [];
    } catch (e) {
      pts = [];
    }
    trail = Array.isArray(pts) ? pts : [];
    QVMap.drawTrail(trail);
  }

  async function loadHeat() {
    var pts = [];
    try {
      pts = (await QV.api('/api/heat?map=' + encodeURIComponent(shownMap))) || [];
    } catch (e) {
      pts = [];
    }
    QVMap.drawHeat(Array.isArray(pts) ? pts : []);
  }

  function setHeat(on) {
    heatOn = !!on;
    if (heatOn) return loadHeat();
    QVMap.drawHeat([]);
  }

  // ---- map card, floors, layers ---------------------------------------------------------------

  var BELOW = /under|basement|bunker|tunnel/i;

  function floorOrder() {
    var list = QVMap.floors().map(function (f) { return f.name; });
    var above = list.filter(function (n) { return !BELOW.test(n); }).reverse();
    var below = list.filter(function (n) { return BELOW.test(n); });
    return above.concat([''], below);
  }

  function chooseFloor(name) {
    manualFloorAt = Date.now();
    QVMap.setFloor(name);
  }

  function cycleFloor() {
    var list = [''].concat(QVMap.floors().map(function (f) { return f.name; }));
    var i = list.indexOf(QVMap.floor());
    manualFloorAt = Date.now();
    QVMap.setFloor(list[(i + 1) % list.length]);
  }

  function renderMapCard() {
    var card = $('#mapCard');
    var cur = QVMap.current();
    if (!cur || !S) {
      card.classList.add('hidden');
      return;
    }
    var gm = cur.map || {};
    card.textContent = '';
    card.classList.remove('hidden');
    card.appendChild(el('div', { class: 'mc-name' }, gm.name || shownMap));
    card.appendChild(el('div', { class: 'mc-facts' },
      el('span', null, QV.icon('target', 14), S.game && S.game.mode === 'pve' ? 'PvE' : 'PvP'),
      gm.raidMinutes ? el('span', null, QV.icon('clock', 14), gm.raidMinutes + ' min') : null,
      gm.players ? el('span', null, QV.icon('users', 14), gm.players) : null));
    if (!QVMap.floors().length) return;
    var here = S.me && S.me.map === shownMap ? S.me.floor || '' : null;
    var shown = QVMap.floor();
    var list = el('div', { class: 'mc-lvl-list' }, floorOrder().map(function (name) {
      var cls = 'lvl-btn' + (name === shown ? ' on' : '') + (here !== null && name === here ? ' here' : '');
      return el('button', { class: cls, type: 'button', 'data-floor': name, onclick: function () { chooseFloor(name); } },
        el('span', null, name || 'Ground'), el('span', { class: 'you-tag' }, 'you'));
    }));
    card.appendChild(el('div', { class: 'mc-lvls' },
      el('div', { class: 'mc-lvls-head' }, QV.icon('stairs', 14), 'Floor',
        floorAuto() ? el('span', { class: 'mc-auto qv-badge accent' }, 'Auto') : null),
      list));
  }

  var LAYER_ROWS = [
    { name: 'extracts', label: 'Extracts', shape: 'round', color: '--ext-pmc' },
    { name: 'transits', label: 'Transits', shape: 'round', color: '--transit' },
    { name: 'quests', label: 'Quests', shape: 'diamond', color: '--quest' },
    { name: 'friends', label: 'Friends', shape: 'square', color: '--info' },
    { name: 'trail', label: 'Your trail', shape: 'line', color: '--accent' },
  ];

  function layerCount(name) {
    var cur = QVMap.current();
    var gm = (cur && cur.map) || {};
    if (name === 'extracts') return (gm.extracts || []).filter(function (e) { return QVMap.extractShown(e, side()); }).length;
    if (name === 'transits') return (gm.transits || []).length;
    if (name === 'quests') {
      var ids = {};
      markers.forEach(function (m) { ids[m.questId] = true; });
      return Object.keys(ids).length;
    }
    if (name === 'friends') return ((S && S.friends) || []).filter(function (f) { return f.pos && f.pos.map === shownMap; }).length;
    return null;
  }

  function layersOpen() {
    var v = null;
    try { v = localStorage.getItem('qv_layers_open'); } catch (e) { v = null; }
    if (v === '1') return true;
    if (v === '0') return false;
    return window.innerWidth >= 1500;
  }

  function swatch(row) {
    return el('span', { class: 'sw ' + row.shape, style: { background: 'var(' + row.color + ')' } });
  }

  function renderLayers() {
    var box = $('#layers');
    if (!QVMap.current() || !S) {
      box.classList.add('hidden');
      return;
    }
    box.classList.remove('hidden');
    box.textContent = '';
    var open = layersOpen();
    box.appendChild(el('button', {
      class: 'ly-head', type: 'button',
      onclick: function () {
        try { localStorage.setItem('qv_layers_open', open ? '0' : '1'); } catch (e) { /* ignored */ }
        renderLayers();
      },
    }, 'On the map',
    open ? null : el('span', { class: 'ly-mini' }, LAYER_ROWS.filter(function (r) { return QVMap.layerOn(r.name); }).map(swatch)),
    QV.icon(open ? 'chevron-down' : 'chevron-right', 14)));
    if (!open) return;
    LAYER_ROWS.forEach(function (row) {
      var on = QVMap.layerOn(row.name);
      var n = layerCount(row.name);
      box.appendChild(el('button', {
        class: 'layer' + (on ? '' : ' off'), type: 'button', 'data-layer': row.name,
        onclick: function () {
          QVMap.setLayer(row.name, !on);
          renderLayers();
        },
      }, swatch(row), el('span', { class: 'ly-label' }, row.label), n === null ? null : el('span', { class: 'ly-count' }, String(n)),
      QV.icon(on ? 'eye' : 'eye-off', 16)));
    });
  }

  // ---- HUD and mini mode ------------------------------------------------------------------------

  function chip(cls, children) {
    return el('span', { class: 'chip' + (cls ? ' ' + cls : '') }, children);
  }

  function renderHud() {
    var hud = $('#hud');
    hud.textContent = '';
    var chips = [];
    var left = raidLeft();
    if (left !== null) chips.push(chip('time' + (left < LOW_SECONDS ? ' low' : ''), [QV.icon('clock', 14), QV.mmss(left)]));
    var near = nearestExtract();
    if (near) {
      var me = meHere();
      var b = QVMap.bearing(me.x, me.z, near.extract.position.x, near.extract.position.z);
      chips.push(chip('ext-chip', [QV.icon('door-exit', 14), near.extract.name + ' ' + QV.meters(near.dist), bearingArrow(b, 13)]));
    }
    if (S && S.me) chips.push(chip('', [QV.icon('current-location', 14), QV.age(S.me.ts)]));
    var nf = ((S && S.friends) || []).filter(function (f) { return f.pos && f.pos.map === shownMap; }).length;
    if (nf) chips.push(chip('', [QV.icon('users', 14), String(nf)]));
    chips.forEach(function (c) { hud.appendChild(c); });
    hud.classList.toggle('hidden', !chips.length);
  }

  function setMini(on) {
    document.body.classList.toggle('mini', !!on);
    setTimeout(function () {
      var m = QVMap.leaflet();
      if (!m) return;
      m.invalidateSize();
      if (!on) QVMap.fit(false);
    }, 250);
  }

  // ---- side panel frame ---------------------------------------------------------------------------

  function renderTab() {
    if (!S) return;
    var draw = panel.tabs[tab];
    if (typeof draw === 'function') draw($('#tab-' + tab));
  }

  function openTab(name) {
    tab = name;
    document.body.classList.remove('noside');
    $$('#tabs [data-tab]').forEach(function (b) { b.classList.toggle('on', b.dataset.tab === name); });
    $$('#side .tab').forEach(function (s) { s.classList.toggle('hidden', s.id !== 'tab-' + name); });
    refreshSize(60);
    renderTab();
  }

  // ---- live state -------------------------------------------------------------------------------

  function onState(v) {
    var prev = S;
    S = v;
    renderStatus();
    renderBanners();
    renderTimer();
    var game = S.game || {};
    var pg = (prev && prev.game) || {};
    if (!prev || game.map !== pg.map) {
      if (game.map && (!userPickedMap || game.inRaid)) {
        userPickedMap = false;
        loadMap(game.map);
      }
    }
    if (!shownMap && !game.map) loadMap(DEFAULT_MAP);
    if (prev && game.raidId !== pg.raidId) {
      trail = [];
      route = null;
      QVMap.drawRoute(null);
      QVMap.drawTrail(trail);
    }
    drawMe(false);
    QVMap.drawFriends(S.friends, shownMap);
    var online = (S.friends || []).filter(function (f) { return f.online; }).length;
    var badge = $('#friendCount');
    badge.textContent = String(online);
    badge.classList.toggle('hidden', !online);
    renderMapCard();
    renderLayers();
    renderTab();
    if (S.setup && S.setup.needed && !panel.wizardOpen() && panel.openWizard) panel.openWizard();
  }

  function onMessage(t, d) {
    switch (t) {
      case 'state':
        onState(d);
        break;
      case 'me':
        if (!S) return;
        S.me = d;
        drawMe(false);
        if (tab === 'extracts') renderTab();
        renderMapCard();
        break;
      case 'friend': {
        if (!S || !d) return;
        var list = S.friends || (S.friends = []);
        var i = list.findIndex(function (f) { return f.id === d.id; });
        if (i >= 0) list[i] = d;
        else list.push(d);
        QVMap.drawFriends(list, shownMap);
        break;
      }
      case 'toast':
        if (d) QV.toast(d.text, d.kind);
        break;
      case 'shot':
        if (d && d.position === false && S && !(S.game && S.game.inRaid)) {
          QV.toast('Got your screenshot. Your spot shows up from screenshots taken in a raid.', 'good');
        }
        break;
      case 'remind':
        if (d) remind(d.text);
        break;
      case 'data':
        quests = null;
        if (shownMap) loadMap(shownMap, true);
        break;
      case 'floor':
        cycleFloor();
        break;
      case 'window':
        setMini(d && d.mode === 'mini');
        break;
      case 'diagnose':
        if (panel.openSettings) panel.openSettings({ diagnose: true });
        break;
    }
  }

  function onStream(up) {
    if (!up) QV.setStatus($('#status'), 'bad', 'Lost connection to Quarry Vane. Reconnecting');
  }

  // ---- start-up ---------------------------------------------------------------------------------

  function start() {
    if (view !== 'desktop') $('#btnMini').classList.add('hidden');
    $$('[data-icon]').forEach(function (e) {
      var size = e.classList.contains('qv-iconbtn') ? 19 : e.closest('#tabs') ? 16 : 17;
      e.insertBefore(QV.icon(e.dataset.icon, size), e.firstChild);
    });
    QV.events(onMessage, onStream);

    $('#btnZoomIn').addEventListener('click', function () { QVMap.zoomBy(0.75); });
    $('#btnZoomOut').addEventListener('click', function () { QVMap.zoomBy(-0.75); });
    $('#btnFit').addEventListener('click', function () {
      QVMap.setFollow(false);
      $('#btnFollow').classList.remove('on');
      QVMap.fit();
    });
    $('#btnFollow').addEventListener('click', function () {
      var on = !QVMap.following();
      QVMap.setFollow(on);
      $('#btnFollow').classList.toggle('on', on);
      if (on) {
        lastMeTs = 0;
        drawMe(false);
        if (!(S && S.me)) QV.toast('Take a screenshot in raid and the map follows you.');
      }
    });
    $('#btnPanel').addEventListener('click', function () {
      document.body.classList.remove('noside');
      refreshSize(60);
    });
    $('#btnCloseSide').addEventListener('click', function () {
      document.body.classList.add('noside');
      refreshSize(60);
    });
    $$('#tabs [data-tab]').forEach(function (b) {
      b.addEventListener('click', function () { openTab(b.dataset.tab); });
    });
    $('#btnMini').addEventListener('click', function () {
      setMini(true);
      act({ do: 'window', mode: 'mini' });
    });
    $('#btnExitMini').addEventListener('click', function () {
      setMini(false);
      act({ do: 'window', mode: 'full' });
    });
    $('#btnSettings').addEventListener('click', function () { if (panel.openSettings) panel.openSettings({}); });
    window.addEventListener('resize', function () { refreshSize(0); });

    setInterval(function () {
      renderTimer();
      renderHud();
      if (S && S.me) drawMe(true);
    }, 1000);
  }

  // Shared with the side panel and the settings dialog, which run inside this page.
  window.QVPage = {
    panel: panel,
    act: act,
    settings: settings,
    state: function () { return S; },
    shownMap: function () { return shownMap; },
    markers: function () { return markers; },
    loadMap: loadMap,
    openTab: openTab,
    renderTab: renderTab,
    renderLayers: renderLayers,
    renderMapCard: renderMapCard,
    setHeat: setHeat,
    heatOn: function () { return heatOn; },
    setRoute: function (r) {
      route = r || null;
      QVMap.drawRoute(route);
    },
    dropQuests: function () { quests = null; },
    quests: function () { return quests; },
    setQuests: function (q) { quests = q; },
    bearingArrow: bearingArrow,
    raidLeft: raidLeft,
    nearestExtract: nearestExtract,
    setMini: setMini,
    cycleFloor: cycleFloor,
  };

  start();
})();
