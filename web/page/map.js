/* Quarry Vane map view: one game map on Leaflet with the picture, floors, the player, friends,
   extracts, transits, quest markers, trail, route and heat. Page logic lives in app.js. */
(function () {
  'use strict';

  // Maps and projections are the public game-data site's; the attribution links there.
  var SITE = 'https://tarkov.dev/maps';
  var SVG_NS = 'http://www.w3.org/2000/svg';
  var LAYERS = ['extracts', 'transits', 'quests', 'friends', 'trail', 'route', 'heat', 'me'];
  var STALE_MS = 120000;
  var DRAG_HOLD_MS = 10000;

  var map = null;
  var cur = null;
  var groups = {};
  var svgRoot = null;
  var base = null;
  var floorName = '';
  var follow = true;
  var lastDrag = 0;
  var bounds = null;
  var showSeq = 0;
  var declutterFrame = 0;
  var vis = loadVisibility();

  function loadVisibility() {
    var v = { extracts: true, transits: true, quests: true, friends: true, trail: true };
    try {
      var stored = JSON.parse(localStorage.getItem('qv_layers') || '{}');
      if (stored && typeof stored === 'object' && !Array.isArray(stored)) {
        for (var k in stored) v[k] = stored[k];
      }
    } catch (e) { /* unreadable or blocked storage counts as empty */ }
    return v;
  }

  function esc(s) {
    return String(s === null || s === undefined ? '' : s).replace(/[&<>"']/g, function (c) {
      return { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c];
    });
  }

  function safeColor(c) {
    return typeof c === 'string' && /^#[0-9a-fA-F]{6}$/.test(c) ? c : '#58a6ff';
  }

  function pos(p) {
    return L.latLng(p.z, p.x);
  }

  function proj() {
    return (cur && cur.projection) || {};
  }

  // ---- reference system -------------------------------------------------------------------

  function applyRotation(ll, deg) {
    if (ll.lat === 0 && ll.lng === 0) return ll;
    if (!deg) return ll;
    var a = (deg * Math.PI) / 180;
    var x = ll.lng, z = ll.lat;
    return L.latLng(x * Math.sin(a) + z * Math.cos(a), x * Math.cos(a) - z * Math.sin(a));
  }

  function crsFor(p) {
    p = p || {};
    var t = p.transform;
    var ok = Array.isArray(t) && t.length === 4 && t.every(function (n) { return typeof n === 'number'; });
    var tr = ok ? new L.Transformation(t[0], t[1], -t[2], t[3]) : new L.Transformation(1, 0, 1, 0);
    var rot = Number(p.coordinateRotation) || 0;
    var lonlat = L.Projection.LonLat;
    return L.extend({}, L.CRS.Simple, {
      projection: {
        bounds: lonlat.bounds,
        project: function (ll) { return lonlat.project(applyRotation(L.latLng(ll), rot)); },
        unproject: function (pt) { return applyRotation(lonlat.unproject(pt), -rot); },
      },
      transformation: tr,
    });
  }

  function boundsOf(b) {
    if (!Array.isArray(b) || b.length < 2 || !Array.isArray(b[0]) || !Array.isArray(b[1])) return null;
    return L.latLngBounds([b[0][1], b[0][0]], [b[1][1], b[1][0]]);
  }

  // ---- the picture --------------------------------------------------------------------------

  var DROP = ['script', 'foreignobject', 'iframe', 'embed', 'object', 'animate', 'set', 'animatetransform',
    'animatemotion', 'handler', 'listener'];
  var IMPORT_RE = /@import\b[^;]*;?/gi;
  var URL_OUT_RE = /url\((?!\s*['"]?\s*#)[^)]*\)/gi;
  var URL_OUT_TEST = /url\((?!\s*['"]?\s*#)/i;
  var LINK_ATTRS = ['href', 'src', 'action', 'formaction'];

  function cleanCSS(text) {
    return text.replace(IMPORT_RE, 'none').replace(URL_OUT_RE, 'none');
  }

  // The picture comes from outside: nothing in it may run code or load anything from elsewhere.
  function cleanSVG(text) {
    var doc = new DOMParser().parseFromString(String(text), 'image/svg+xml');
    var root = doc.documentElement;
    if (!root || root.localName !== 'svg' || doc.getElementsByTagName('parsererror').length) {
      throw new Error('not an svg');
    }
    Array.prototype.slice.call(root.getElementsByTagName('*')).forEach(function (e) {
      if (DROP.indexOf(String(e.localName).toLowerCase()) >= 0 && e.parentNode) e.parentNode.removeChild(e);
    });
    var all = [root].concat(Array.prototype.slice.call(root.getElementsByTagName('*')));
    all.forEach(function (e) {
      if (String(e.localName).toLowerCase() === 'style') e.textContent = cleanCSS(e.textContent || '');
      if (e.hasAttribute('style')) e.setAttribute('style', cleanCSS(e.getAttribute('style')));
    });
    all.forEach(function (e) {
      Array.prototype.slice.call(e.attributes).forEach(function (a) {
        var name = a.name.toLowerCase();
        var value = a.value;
        var lower = value.toLowerCase();
        var isLink = LINK_ATTRS.indexOf(name) >= 0 || /:href$/.test(name);
        if (name.slice(0, 2) === 'on' ||
            (isLink && value.trim().charAt(0) !== '#') ||
            lower.indexOf('javascript:') >= 0 || lower.indexOf('data:text/html') >= 0 ||
            (name !== 'style' && URL_OUT_TEST.test(value))) {
          e.removeAttributeNode(a);
        }
      });
    });
    // Adopting moves the parsed tree into the page instead of copying it (pictures hold thousands of nodes).
    return document.adoptNode(root);
  }

  function childGroups(root) {
    return Array.prototype.filter.call(root.children, function (c) {
      return c.localName === 'g' && c.id;
    });
  }

  function addTiles(p) {
    var maxZ = p.maxZoom || 5;
    base = L.tileLayer(p.tilePath, {
      tileSize: p.tileSize || 256, bounds: bounds || undefined, maxNativeZoom: maxZ, maxZoom: maxZ + 2,
      className: 'base-layer',
    }).addTo(map);
  }

  async function addPicture(p, seq) {
    if (p.svgPath) {
      try {
        var file = String(p.svgPath).split('/').pop();
        var text = await QV.api('/api/svg/' + encodeURIComponent(file));
        if (seq !== showSeq || !map) return;
        var root = cleanSVG(text);
        var outer = document.createElementNS(SVG_NS, 'svg');
        if (root.getAttribute('viewBox')) outer.setAttribute('viewBox', root.getAttribute('viewBox'));
        // The projection's bounds say where the picture's edges lie; stretch it onto them
        // instead of letterboxing (pictures and bounds do not always share an aspect ratio).
        outer.setAttribute('preserveAspectRatio', 'none');
        childGroups(root).forEach(function (g) {
          var keep = g.id === p.svgLayer || (g.dataset && g.dataset.keepWithGroup === p.svgLayer);
          g.classList.add(keep ? 'base-layer-group' : 'hidden-layer');
        });
        outer.appendChild(root);
        svgRoot = root;
        var at = boundsOf(p.svgBounds) || bounds;
        base = L.svgOverlay(outer, at, { className: 'base-layer', pane: 'qvPicture' }).addTo(map);
        base.bringToBack();
        return;
      } catch (e) {
        if (seq !== showSeq || !map) return;
        console.warn('map picture:', e && e.message ? e.message : e);
      }
    }
    if (p.tilePath) addTiles(p);
  }

  // ---- building and tearing down --------------------------------------------------------------

  function farZoomCheck() {
    if (!map) return;
    var fitZoom = bounds ? map.getBoundsZoom(bounds) : (proj().minZoom || 1);
    map.getContainer().classList.toggle('z-far', map.getZoom() < fitZoom - 0.3);
  }

  async function show(payload, container) {
    destroy();
    var seq = ++showSeq;
    cur = payload;
    var p = proj();
    var minZ = p.minZoom || 1, maxZ = p.maxZoom || 5;
    map = L.map(container, {
      crs: crsFor(p), attributionControl: true, zoomControl: false, minZoom: minZ - 1, maxZoom: maxZ + 2,
      zoomSnap: 0.25, zoomDelta: 0.5, wheelPxPerZoomLevel: 110,
    });
    // Picture below the heat canvas and the vector overlays, above tiles.
    map.createPane('qvPicture').style.zIndex = 300;
    map.createPane('qvHeat').style.zIndex = 390;
    map.getPane('qvHeat').style.pointerEvents = 'none';
    map.attributionControl.setPrefix(false);
    map.attributionControl.addAttribution('Map data <a href="' + SITE + '" target="_blank" rel="noopener noreferrer">tarkov.dev</a>' +
      (p.author ? ' · art ' + esc(p.author) : ''));
    bounds = boundsOf(p.bounds);
    fit(false);
    map.on('dragstart', function () {
      lastDrag = Date.now();
      follow = false;
      if (typeof api.onFollowChange === 'function') api.onFollowChange(false);
    });
    map.on('zoomend', function () {
      farZoomCheck();
      declutter();
    });
    farZoomCheck();
    groups = {};
    LAYERS.forEach(function (name) {
      groups[name] = L.layerGroup();
      if (layerOn(name)) groups[name].addTo(map);
    });
    var m = map;
    await addPicture(p, seq);
    return m;
  }

  function destroy() {
    if (declutterFrame) cancelAnimationFrame(declutterFrame);
    declutterFrame = 0;
    if (map) map.remove();
    map = null;
    groups = {};
    svgRoot = null;
    base = null;
    cur = null;
    floorName = '';
  }

  function fit(animate) {
    if (!map) return;
    if (bounds) {
      map.fitBounds(bounds, { paddingTopLeft: [40, 40], paddingBottomRight: [40, 40], animate: animate !== false });
    } else {
      map.setView([0, 0], 2, { animate: animate !== false });
    }
  }

  function zoomBy(d) {
    if (map) map.setZoom(map.getZoom() + d);
  }

  function layerOn(name) {
    return vis[name] !== false;
  }

  function setLayer(name, on) {
    vis[name] = on;
    try { localStorage.setItem('qv_layers', JSON.stringify(vis)); } catch (e) { /* ignored */ }
    var g = groups[name];
    if (map && g) {
      if (on) g.addTo(map);
      else map.removeLayer(g);
    }
    declutter();
  }

  // ---- floors -------------------------------------------------------------------------------------

  function floors() {
    var l = cur && cur.projection && cur.projection.layers;
    if (!Array.isArray(l)) return [];
    return l.filter(function (f) { return f && (f.svgLayer || f.tilePath); });
  }

  function setFloor(name) {
    floorName = name || '';
    if (svgRoot) {
      var found = null;
      floors().forEach(function (f) { if (!found && f.name === floorName) found = f; });
      childGroups(svgRoot).forEach(function (g) {
        if (g.classList.contains('base-layer-group')) return;
        g.classList.toggle('hidden-layer', !(found && g.id === found.svgLayer));
      });
      var el = base && base.getElement && base.getElement();
      if (el) el.classList.toggle('off-level', !!(found && found.show === false));
    }
    if (typeof api.onFloorChange === 'function') api.onFloorChange(floorName);
  }

  function setFollow(on) {
    follow = !!on;
    if (follow) lastDrag = 0;
  }

  // ---- geometry on screen -------------------------------------------------------------------------

  function screenVector(x1, z1, x2, z2) {
    var a = map.latLngToContainerPoint(L.latLng(z1, x1));
    var b = map.latLngToContainerPoint(L.latLng(z2, x2));
    return (Math.atan2(b.x - a.x, -(b.y - a.y)) * 180) / Math.PI;
  }

  function screenAngle(x, z, yaw) {
    if (!map) return 0;
    var r = (yaw * Math.PI) / 180;
    return screenVector(x, z, x + 10 * Math.sin(r), z + 10 * Math.cos(r));
  }

  function bearing(x1, z1, x2, z2) {
    if (!map) return 0;
    return (screenVector(x1, z1, x2, z2) + 360) % 360;
  }

  // ---- player and friends -------------------------------------------------------------------------

  function playerIcon(color, angle, name, ts, hasYaw, isMe) {
    color = safeColor(color);
    var stale = ts && Date.now() - ts > STALE_MS;
    var ageText = QV.age(ts).replace(/ ago$/, '');
    var h = '';
    if (hasYaw) {
      h += '<svg class="pl-cone" viewBox="0 0 64 64" width="64" height="64" style="transform:rotate(' +
        Math.round(angle * 10) / 10 + 'deg)">' +
        '<path d="M32 32L14.7 2A34 34 0 0 1 49.3 2Z" fill="' + color + '" opacity="0.16"/>' +
        '<path d="M32 32L22.4 10A24 24 0 0 1 41.6 10Z" fill="' + color + '" opacity="0.18"/>' +
        '<circle cx="32" cy="32" r="12" fill="rgba(11,13,15,0.55)"/>' +
        '<path d="M32 20.5L40 41L32 36L24 41Z" fill="' + color + '" stroke="' + (isMe ? '#ffffff' : '#0b0d0f') +
        '" stroke-width="2" stroke-linejoin="round"/></svg>';
    } else {
      h += '<span class="pl-dot" style="background:' + color + '"></span>';
    }
    if (isMe) h += '<span class="pl-pulse" style="border-color:' + color + '"></span>';
    h += '<span class="pl-tag"><i style="background:' + color + '"></i><span class="pl-name">' + name +
      '</span><span class="pl-age">' + esc(ageText) + '</span></span>';
    return L.divIcon({
      className: 'player' + (isMe ? ' me' : '') + (stale ? ' stale' : ''), html: h, iconSize: [64, 64],
      iconAnchor: [32, 32],
    });
  }

  // Markers are kept between redraws so that only the heading's rotation changes (and animates).
  function placePlayer(group, key, latlng, color, angle, name, ts, hasYaw, isMe, z) {
    var icon = playerIcon(color, angle, name, ts, hasYaw, isMe);
    var old = null;
    group.eachLayer(function (l) { if (l.qvKey === key) old = l; });
    if (old) {
      var el = old.getElement();
      var cone = el && el.querySelector('.pl-cone');
      var sameShape = old.qvShape === icon.options.html.replace(/style="transform:[^"]*"/, '') &&
        old.qvClass === icon.options.className;
      old.setLatLng(latlng);
      if (sameShape && cone) {
        cone.style.transform = 'rotate(' + Math.round(angle * 10) / 10 + 'deg)';
      } else if (!sameShape) {
        old.setIcon(icon);
      }
      old.qvShape = icon.options.html.replace(/style="transform:[^"]*"/, '');
      old.qvClass = icon.options.className;
      return old;
    }
    var m = L.marker(latlng, { icon: icon, zIndexOffset: z, interactive: false, keyboard: false });
    m.qvKey = key;
    m.qvShape = icon.options.html.replace(/style="transform:[^"]*"/, '');
    m.qvClass = icon.options.className;
    m.addTo(group);
    return m;
  }

  function keepOnly(group, keys) {
    var drop = [];
    group.eachLayer(function (l) { if (keys.indexOf(l.qvKey) < 0) drop.push(l); });
    drop.forEach(function (l) { group.removeLayer(l); });
  }

  function drawMe(me) {
    if (!map) return;
    var g = groups.me;
    if (!me) {
      g.clearLayers();
      return;
    }
    var angle = me.hasYaw ? screenAngle(me.x, me.z, me.yaw) : 0;
    placePlayer(g, 'me', pos(me), '#f0b440', angle, 'You', me.ts, !!me.hasYaw, true, 1000);
    keepOnly(g, ['me']);
    if (follow && Date.now() - lastDrag > DRAG_HOLD_MS) map.panTo(pos(me), { animate: true });
  }

  function drawFriends(list, mapKey) {
    if (!map) return;
    var g = groups.friends, keys = [];
    (list || []).forEach(function (f) {
      var p = f && f.pos;
      if (!p || p.map !== mapKey) return;
      var key = 'f:' + f.id;
      keys.push(key);
      placePlayer(g, key, pos(p), f.color, screenAngle(p.x, p.z, p.yaw || 0), esc(f.name), p.ts, true, false, 900);
    });
    keepOnly(g, keys);
  }

  // ---- extracts and transits ------------------------------------------------------------------------

  function extractShown(e, side) {
    if (side === 'pmc') return e.faction !== 'scav';
    if (side === 'scav') return e.faction !== 'pmc';
    return true;
  }

  function extMarker(p, cls, glyph, name) {
    var html = '<div class="ext ' + cls + '"><span class="ico">' + QV.iconHTML(glyph, 15) + '</span>' +
      '<span class="lbl">' + esc(name) + '</span></div>';
    return L.marker(pos(p), {
      icon: L.divIcon({ className: 'qv-extm', html: html, iconSize: [0, 0], iconAnchor: [0, 0] }),
      riseOnHover: true, keyboard: false,
    });
  }

  function drawExtracts(side) {
    if (!map) return;
    groups.extracts.clearLayers();
    groups.transits.clearLayers();
    var gm = (cur && cur.map) || {};
    (gm.extracts || []).forEach(function (e) {
      if (!e || !e.position || !extractShown(e, side)) return;
      var cls = e.faction === 'shared' ? 'f-shared' : e.faction === 'scav' ? 'f-scav' : 'f-pmc';
      extMarker(e.position, cls, 'door-exit', e.name).addTo(groups.extracts);
    });
    (gm.transits || []).forEach(function (t) {
      if (!t || !t.position) return;
      extMarker(t.position, 'f-transit', 'arrows-exchange', t.name).addTo(groups.transits);
    });
    declutter();
  }

  function hits(a, b) {
    return Math.min(a.right, b.right) - Math.max(a.left, b.left) > 1 &&
      Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 1;
  }

  function runDeclutter() {
    declutterFrame = 0;
    if (!map) return;
    var items = [];
    [['extracts', 0], ['transits', 1]].forEach(function (gp) {
      var g = groups[gp[0]];
      if (!g || !map.hasLayer(g)) return;
      g.eachLayer(function (l) {
        var el = l.getElement && l.getElement();
        var ext = el && el.querySelector('.ext');
        if (ext) items.push({ ext: ext, prio: gp[1] });
      });
    });
    items.forEach(function (it) { it.ext.classList.remove('lbl-left', 'lbl-off'); });
    items.sort(function (a, b) { return a.prio - b.prio; });
    var placed = items.map(function (it) { return it.ext.querySelector('.ico').getBoundingClientRect(); });
    items.forEach(function (it) {
      var lbl = it.ext.querySelector('.lbl');
      var r = lbl.getBoundingClientRect();
      var hit = function (x) { return placed.some(function (p) { return hits(x, p); }); };
      if (hit(r)) {
        it.ext.classList.add('lbl-left');
        r = lbl.getBoundingClientRect();
        if (hit(r)) {
          it.ext.classList.add('lbl-off');
          return;
        }
      }
      placed.push(r);
    });
  }

  function declutter() {
    if (declutterFrame) cancelAnimationFrame(declutterFrame);
    declutterFrame = requestAnimationFrame(runDeclutter);
  }

  // ---- quests, trail, route, heat -----------------------------------------------------------------

  function drawQuests(markers) {
    if (!map) return;
    var g = groups.quests;
    g.clearLayers();
    (markers || []).forEach(function (m) {
      if (!m || !m.position) return;
      var tip = '<b>' + esc(m.quest) + '</b><br>' + esc(m.text) + (m.optional ? ' (optional)' : '');
      if (m.kind === 'zone' && Array.isArray(m.outline) && m.outline.length > 2) {
        L.polygon(m.outline.map(pos), {
          color: '#ffd84a', weight: 1.5, dashArray: '5 4', fillColor: '#ffd84a', fillOpacity: 0.08,
        }).bindTooltip(tip, { sticky: true }).addTo(g);
      }
      var spot = m.kind === 'spot';
      var s = spot ? 9 : 14;
      L.marker(pos(m.position), {
        icon: L.divIcon({
          className: 'qv-qm', html: '<div class="qmark' + (spot ? ' spot' : '') + '"></div>', iconSize: [s, s],
          iconAnchor: [s / 2, s / 2],
        }),
        keyboard: false,
      }).bindTooltip(tip).addTo(g);
    });
  }

  function smooth(pts, steps) {
    if (!pts || pts.length < 3) return pts || [];
    var n = pts.length, out = [];
    var f = function (p0, p1, p2, p3, s) {
      return 0.5 * (2 * p1 + (-p0 + p2) * s + (2 * p0 - 5 * p1 + 4 * p2 - p3) * s * s +
        (-p0 + 3 * p1 - 3 * p2 + p3) * s * s * s);
    };
    for (var i = 0; i < n - 1; i++) {
      var p0 = pts[Math.max(0, i - 1)], p1 = pts[i], p2 = pts[i + 1], p3 = pts[Math.min(n - 1, i + 2)];
      for (var t = 0; t < steps; t++) {
        var s = t / steps;
        out.push({ x: f(p0.x, p1.x, p2.x, p3.x, s), z: f(p0.z, p1.z, p2.z, p3.z, s) });
      }
    }
    out.push({ x: pts[n - 1].x, z: pts[n - 1].z });
    return out;
  }

  function drawTrail(points, color) {
    if (!map) return;
    var g = groups.trail;
    g.clearLayers();
    if (!points || points.length < 2) return;
    color = color || '#f0b440';
    var line = smooth(points, 8).map(pos);
    L.polyline(line, { color: '#0b0d0f', weight: 5, opacity: 0.45, lineCap: 'round', interactive: false }).addTo(g);
    L.polyline(line, { color: color, weight: 2.5, opacity: 0.9, dashArray: '1 7', lineCap: 'round', interactive: false }).addTo(g);
    points.forEach(function (p, i) {
      // The last point sits under the player's marker and has no dot; Leaflet draws at least a
      // 1 px circle even for radius 0, so that one is also fully transparent.
      var last = i === points.length - 1;
      L.circleMarker(pos(p), {
        radius: last ? 0 : 2.5, color: '#0b0d0f', weight: 1, opacity: last ? 0 : 1, fillColor: color,
        fillOpacity: last ? 0 : 0.9, interactive: false,
      }).addTo(g);
    });
  }

  function drawRoute(route) {
    if (!map) return;
    var g = groups.route;
    g.clearLayers();
    if (!route || !route.start) return;
    var stops = route.stops || [];
    var line = [route.start].concat(stops, route.end ? [route.end] : []).map(pos);
    var opts = { lineCap: 'round', lineJoin: 'round', interactive: false };
    L.polyline(line, L.extend({ color: '#0b0d0f', weight: 7, opacity: 0.5 }, opts)).addTo(g);
    L.polyline(line, L.extend({ color: '#62a8ff', weight: 3.5, opacity: 0.95, dashArray: '10 6' }, opts)).addTo(g);
    stops.forEach(function (s, i) {
      L.marker(pos(s), {
        icon: L.divIcon({ className: 'qv-rn', html: '<div class="route-num">' + (i + 1) + '</div>', iconSize: [22, 22], iconAnchor: [11, 11] }),
        keyboard: false,
      }).bindTooltip((i + 1) + '. <b>' + esc(s.quest) + '</b><br>' + esc(s.text)).addTo(g);
    });
  }

  function drawHeat(points) {
    if (!map) return;
    var g = groups.heat;
    g.clearLayers();
    if (!points || !points.length || typeof L.heatLayer !== 'function') return;
    var data = points.map(function (p) { return [p[1], p[0], 0.6]; });
    // An explicit maximum keeps one raid's few points from saturating the whole scale.
    L.heatLayer(data, { radius: 22, blur: 18, maxZoom: map.getMaxZoom(), max: 1, pane: 'qvHeat' }).addTo(g);
  }

  function centerOn(point, zoom) {
    if (!map) return;
    follow = false;
    if (typeof api.onFollowChange === 'function') api.onFollowChange(false);
    var z = zoom !== undefined && zoom !== null ? zoom : Math.max(map.getZoom(), (proj().maxZoom || 5) - 1);
    map.setView(pos(point), z);
  }

  var api = {
    show: show,
    destroy: destroy,
    current: function () { return cur; },
    leaflet: function () { return map; },
    fit: fit,
    zoomBy: zoomBy,
    layerOn: layerOn,
    setLayer: setLayer,
    floors: floors,
    floor: function () { return floorName; },
    setFloor: setFloor,
    setFollow: setFollow,
    following: function () { return follow; },
    onFollowChange: null,
    onFloorChange: null,
    pos: pos,
    screenAngle: screenAngle,
    bearing: bearing,
    safeColor: safeColor,
    esc: esc,
    drawMe: drawMe,
    drawFriends: drawFriends,
    drawExtracts: drawExtracts,
    extractShown: extractShown,
    declutter: declutter,
    drawQuests: drawQuests,
    drawTrail: drawTrail,
    drawRoute: drawRoute,
    drawHeat: drawHeat,
    centerOn: centerOn,
    // Exposed for the page's tests and tools.
    crsFor: crsFor,
    applyRotation: applyRotation,
    boundsOf: boundsOf,
    cleanSVG: cleanSVG,
    smooth: smooth,
  };
  window.QVMap = api;
})();
