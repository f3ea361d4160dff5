// The map view: one game map on Leaflet with the picture, floors, the player, friends, extracts,
// transits, quest markers, trail, route and heat. It tells the page what changed through Leaflet's
// own events: "follow" ({on}) when following stops or starts, "floor" ({floor}) when the floor shown
// changes, "shown" ({payload}) once a map is on screen.
import { el, api, age, icon, svg } from './kit.js';
import { cleanSVG, childGroups, pictureElement } from './picture.js';
import { FIT_PADDING, ZOOM_SNAP, zoomRange } from './fitview.js';

// Maps and projections are the public game-data site's; the attribution links there.
const SITE = 'https://tarkov.dev/maps';
const LAYERS = ['extracts', 'transits', 'quests', 'friends', 'trail', 'route', 'heat', 'me'];
const STALE_MS = 120000;
const DRAG_HOLD_MS = 10000;
const ME_COLOR = '#f0b440';

function loadVisibility() {
  const v = { extracts: true, transits: true, quests: true, friends: true, trail: true };
  try {
    const stored = JSON.parse(localStorage.getItem('qv_layers') || '{}');
    if (stored && typeof stored === 'object' && !Array.isArray(stored)) Object.assign(v, stored);
  } catch { /* unreadable or blocked storage counts as empty */ }
  return v;
}

// Leaflet's attribution control takes markup only, so the one outside text there is escaped.
function esc(s) {
  const map = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
  return String(s ?? '').replace(/[&<>"']/g, (c) => map[c]);
}

export function safeColor(c) {
  return typeof c === 'string' && /^#[0-9a-fA-F]{6}$/.test(c) ? c : '#58a6ff';
}

export function pos(p) {
  return L.latLng(p.z, p.x);
}

export function extractShown(e, side) {
  if (side === 'pmc') return e.faction !== 'scav';
  if (side === 'scav') return e.faction !== 'pmc';
  return true;
}

// ---- reference system -------------------------------------------------------------------------

export function applyRotation(ll, deg) {
  if (ll.lat === 0 && ll.lng === 0) return ll;
  if (!deg) return ll;
  const a = (deg * Math.PI) / 180;
  const x = ll.lng, z = ll.lat;
  return L.latLng(x * Math.sin(a) + z * Math.cos(a), x * Math.cos(a) - z * Math.sin(a));
}

export function crsFor(p = {}) {
  p = p || {};
  const t = p.transform;
  const ok = Array.isArray(t) && t.length === 4 && t.every((n) => typeof n === 'number');
  const tr = ok ? new L.Transformation(t[0], t[1], -t[2], t[3]) : new L.Transformation(1, 0, 1, 0);
  const rot = Number(p.coordinateRotation) || 0;
  const lonlat = L.Projection.LonLat;
  return L.extend({}, L.CRS.Simple, {
    projection: {
      bounds: lonlat.bounds,
      project: (ll) => lonlat.project(applyRotation(L.latLng(ll), rot)),
      unproject: (pt) => applyRotation(lonlat.unproject(pt), -rot),
    },
    transformation: tr,
  });
}

export function boundsOf(b) {
  if (!Array.isArray(b) || b.length < 2 || !Array.isArray(b[0]) || !Array.isArray(b[1])) return null;
  return L.latLngBounds([b[0][1], b[0][0]], [b[1][1], b[1][0]]);
}

// Catmull-Rom through the points, `steps` pieces between two of them.
export function smooth(pts, steps) {
  if (!pts || pts.length < 3) return pts || [];
  const n = pts.length, out = [];
  const f = (p0, p1, p2, p3, s) => 0.5 * (2 * p1 + (-p0 + p2) * s + (2 * p0 - 5 * p1 + 4 * p2 - p3) * s * s +
    (-p0 + 3 * p1 - 3 * p2 + p3) * s * s * s);
  for (let i = 0; i < n - 1; i++) {
    const p0 = pts[Math.max(0, i - 1)], p1 = pts[i], p2 = pts[i + 1], p3 = pts[Math.min(n - 1, i + 2)];
    for (let t = 0; t < steps; t++) {
      const s = t / steps;
      out.push({ x: f(p0.x, p1.x, p2.x, p3.x, s), z: f(p0.z, p1.z, p2.z, p3.z, s) });
    }
  }
  out.push({ x: pts[n - 1].x, z: pts[n - 1].z });
  return out;
}

// ---- markers as elements ------------------------------------------------------------------------

function rotation(angle) {
  return `rotate(${Math.round(angle * 10) / 10}deg)`;
}

function playerElement(o) {
  const c = o.color;
  const parts = [];
  if (o.hasYaw) {
    parts.push(svg('svg', { class: 'pl-cone', viewBox: '0 0 64 64', width: 64, height: 64, style: { transform: rotation(o.angle) } },
      svg('path', { d: 'M32 32L14.7 2A34 34 0 0 1 49.3 2Z', fill: c, opacity: '0.16' }),
      svg('path', { d: 'M32 32L22.4 10A24 24 0 0 1 41.6 10Z', fill: c, opacity: '0.18' }),
      svg('circle', { cx: 32, cy: 32, r: 12, fill: 'rgba(11,13,15,0.55)' }),
      svg('path', { d: 'M32 20.5L40 41L32 36L24 41Z', fill: c, stroke: o.isMe ? '#ffffff' : '#0b0d0f', 'stroke-width': 2,
        'stroke-linejoin': 'round' })));
  } else {
    parts.push(el('span', { class: 'pl-dot', style: { background: c } }));
  }
  if (o.isMe) parts.push(el('span', { class: 'pl-pulse', style: { borderColor: c } }));
  parts.push(el('span', { class: 'pl-tag' }, el('i', { style: { background: c } }), el('span', { class: 'pl-name' }, o.name),
    el('span', { class: 'pl-age' }, o.ageText)));
  return el('div', { class: 'pl-body' }, parts);
}

// Everything a player marker shows except its heading: while this stays the same, a redraw only
// turns the cone (and the turn animates).
function shapeKey(o) {
  return JSON.stringify([o.color, o.hasYaw, o.isMe, o.name, o.ageText, o.stale]);
}

function extElement(cls, glyph, name) {
  return el('div', { class: `ext ${cls}` }, el('span', { class: 'ico' }, icon(glyph, 15)), el('span', { class: 'lbl' }, name));
}

// Tooltip content built afresh at each opening (a node can sit in one place only).
function tip(...parts) {
  return () => {
    const f = document.createDocumentFragment();
    for (const p of parts.flat()) if (p !== null && p !== undefined && p !== false) f.append(p);
    return f;
  };
}

function hits(a, b) {
  return Math.min(a.right, b.right) - Math.max(a.left, b.left) > 1 &&
    Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 1;
}

export class MapView extends L.Evented {
  constructor() {
    super();
    this.map = null;
    this.cur = null;
    this.groups = {};
    this.svgRoot = null;
    this.base = null;
    this.floorName = '';
    this.follow = true;
    this.lastDrag = 0;
    this.bounds = null;
    this.showSeq = 0;
    this.declutterFrame = 0;
    this.vis = loadVisibility();
  }

  current() { return this.cur; }
  leaflet() { return this.map; }
  floor() { return this.floorName; }
  following() { return this.follow; }

  proj() {
    return (this.cur && this.cur.projection) || {};
  }

  // ---- building and tearing down ----

  // Shows a map payload in the container. The same map shown again (new game data) keeps its zoom,
  // centre and floor: a reload must not throw the player's view back to the whole map mid-raid.
  // picture, when given, is the map's picture already on its way (a promise of the cleaned SVG).
  async show(payload, container, picture) {
    const key = (p) => (p && p.map && p.map.normalizedName) || '';
    const keep = this.map && key(payload) && key(payload) === key(this.cur)
      ? { center: this.map.getCenter(), zoom: this.map.getZoom(), floor: this.floorName } : null;
    this.destroy();
    const seq = ++this.showSeq;
    this.cur = payload;
    const p = this.proj();
    const zooms = zoomRange(p);
    const map = L.map(container, {
      crs: crsFor(p), attributionControl: true, zoomControl: false, minZoom: zooms.min, maxZoom: zooms.max,
      zoomSnap: ZOOM_SNAP, zoomDelta: 0.5, wheelPxPerZoomLevel: 110,
    });
    this.map = map;
    // Picture below the heat canvas and the vector overlays, above tiles.
    map.createPane('qvPicture').style.zIndex = 300;
    map.createPane('qvHeat').style.zIndex = 390;
    map.getPane('qvHeat').style.pointerEvents = 'none';
    map.attributionControl.setPrefix(false);
    map.attributionControl.addAttribution(`Map data <a href="${SITE}" target="_blank" rel="noopener noreferrer">tarkov.dev</a>` +
      (p.author ? ` · art ${esc(p.author)}` : ''));
    this.bounds = boundsOf(p.bounds);
    if (keep) map.setView(keep.center, keep.zoom, { animate: false });
    else this.fit(false);
    map.on('dragstart', () => {
      this.lastDrag = Date.now();
      this.follow = false;
      this.fire('follow', { on: false });
    });
    map.on('zoomend', () => {
      this.farZoomCheck();
      this.declutter();
    });
    this.farZoomCheck();
    this.groups = {};
    for (const name of LAYERS) {
      this.groups[name] = L.layerGroup();
      if (this.layerOn(name)) this.groups[name].addTo(map);
    }
    await this.addPicture(p, seq, picture);
    if (seq !== this.showSeq) return map;
    if (keep && keep.floor && this.floors().some((f) => f.name === keep.floor)) this.setFloor(keep.floor);
    this.fire('shown', { payload });
    return map;
  }

  destroy() {
    if (this.declutterFrame) cancelAnimationFrame(this.declutterFrame);
    this.declutterFrame = 0;
    if (this.map) this.map.remove();
    this.map = null;
    this.groups = {};
    this.svgRoot = null;
    this.base = null;
    this.cur = null;
    this.floorName = '';
  }

  farZoomCheck() {
    if (!this.map) return;
    const fitZoom = this.bounds ? this.map.getBoundsZoom(this.bounds) : (this.proj().minZoom || 1);
    this.map.getContainer().classList.toggle('z-far', this.map.getZoom() < fitZoom - 0.3);
  }

  addTiles(p) {
    const maxZ = p.maxZoom || 5;
    this.base = L.tileLayer(p.tilePath, {
      tileSize: p.tileSize || 256, bounds: this.bounds || undefined, maxNativeZoom: maxZ, maxZoom: maxZ + 2,
      className: 'base-layer',
    }).addTo(this.map);
  }

  async addPicture(p, seq, picture) {
    if (p.svgPath) {
      let outer = null;
      try {
        if (picture) {
          outer = await picture;
        } else {
          const file = String(p.svgPath).split('/').pop();
          outer = pictureElement(cleanSVG(await api(`/api/svg/${encodeURIComponent(file)}`)), p);
        }
        if (seq !== this.showSeq || !this.map) {
          outer.remove();  // a picture shown ahead of the map view goes with the map it was for
          return;
        }
        this.svgRoot = outer.firstElementChild;
        const at = boundsOf(p.svgBounds) || this.bounds;
        this.base = L.svgOverlay(outer, at, { className: 'base-layer', pane: 'qvPicture' }).addTo(this.map);
        this.base.bringToBack();
        return;
      } catch (e) {
        if (outer) outer.remove();
        if (seq !== this.showSeq || !this.map) return;
        console.warn('map picture:', e && e.message ? e.message : e);
      }
    }
    if (p.tilePath) this.addTiles(p);
  }

  fit(animate) {
    if (!this.map) return;
    if (this.bounds) {
      const pad = [FIT_PADDING, FIT_PADDING];
      this.map.fitBounds(this.bounds, { paddingTopLeft: pad, paddingBottomRight: pad, animate: animate !== false });
    } else {
      this.map.setView([0, 0], 2, { animate: animate !== false });
    }
  }

  zoomBy(d) {
    if (this.map) this.map.setZoom(this.map.getZoom() + d);
  }

  layerOn(name) {
    return this.vis[name] !== false;
  }

  setLayer(name, on) {
    this.vis[name] = on;
    try { localStorage.setItem('qv_layers', JSON.stringify(this.vis)); } catch { /* ignored */ }
    const g = this.groups[name];
    if (this.map && g) {
      if (on) g.addTo(this.map);
      else this.map.removeLayer(g);
    }
    this.declutter();
  }

  // ---- floors ----

  floors() {
    const l = this.cur && this.cur.projection && this.cur.projection.layers;
    if (!Array.isArray(l)) return [];
    return l.filter((f) => f && (f.svgLayer || f.tilePath));
  }

  setFloor(name) {
    this.floorName = name || '';
    if (this.svgRoot) {
      const found = this.floors().find((f) => f.name === this.floorName) || null;
      for (const g of childGroups(this.svgRoot)) {
        if (g.classList.contains('base-layer-group')) continue;
        g.classList.toggle('hidden-layer', !(found && g.id === found.svgLayer));
      }
      const e = this.base && this.base.getElement && this.base.getElement();
      if (e) e.classList.toggle('off-level', !!(found && found.show === false));
    }
    this.fire('floor', { floor: this.floorName });
  }

  setFollow(on) {
    this.follow = !!on;
    if (this.follow) this.lastDrag = 0;
    this.fire('follow', { on: this.follow });
  }

  // ---- geometry on screen ----

  screenVector(x1, z1, x2, z2) {
    const a = this.map.latLngToContainerPoint(L.latLng(z1, x1));
    const b = this.map.latLngToContainerPoint(L.latLng(z2, x2));
    return (Math.atan2(b.x - a.x, -(b.y - a.y)) * 180) / Math.PI;
  }

  screenAngle(x, z, yaw) {
    if (!this.map) return 0;
    const r = (yaw * Math.PI) / 180;
    return this.screenVector(x, z, x + 10 * Math.sin(r), z + 10 * Math.cos(r));
  }

  bearing(x1, z1, x2, z2) {
    if (!this.map) return 0;
    return (this.screenVector(x1, z1, x2, z2) + 360) % 360;
  }

  // ---- player and friends ----

  // Markers are kept between redraws so that only the heading's rotation changes (and animates).
  placePlayer(group, key, latlng, o, z) {
    o.color = safeColor(o.color);
    o.stale = !!(o.ts && Date.now() - o.ts > STALE_MS);
    o.ageText = age(o.ts).replace(/ ago$/, '');
    const shape = shapeKey(o);
    const className = `player${o.isMe ? ' me' : ''}${o.stale ? ' stale' : ''}`;
    const makeIcon = () => L.divIcon({ className, html: playerElement(o), iconSize: [64, 64], iconAnchor: [32, 32] });
    let old = null;
    group.eachLayer((l) => { if (l.qvKey === key) old = l; });
    if (old) {
      old.setLatLng(latlng);
      if (old.qvShape === shape) {
        const cone = old.getElement() && old.getElement().querySelector('.pl-cone');
        if (cone) cone.style.transform = rotation(o.angle);
      } else {
        old.setIcon(makeIcon());
        old.qvShape = shape;
      }
      return old;
    }
    const m = L.marker(latlng, { icon: makeIcon(), zIndexOffset: z, interactive: false, keyboard: false });
    m.qvKey = key;
    m.qvShape = shape;
    m.addTo(group);
    return m;
  }

  drawMe(me) {
    if (!this.map) return;
    const g = this.groups.me;
    if (!me) {
      g.clearLayers();
      return;
    }
    const angle = me.hasYaw ? this.screenAngle(me.x, me.z, me.yaw) : 0;
    const o = { color: ME_COLOR, angle, name: 'You', ts: me.ts, hasYaw: !!me.hasYaw, isMe: true };
    this.placePlayer(g, 'me', pos(me), o, 1000);
    keepOnly(g, ['me']);
    if (this.follow && Date.now() - this.lastDrag > DRAG_HOLD_MS) this.map.panTo(pos(me), { animate: true });
  }

  drawFriends(list, mapKey) {
    if (!this.map) return;
    const g = this.groups.friends, keys = [];
    for (const f of list || []) {
      const p = f && f.pos;
      if (!p || p.map !== mapKey) continue;
      const key = `f:${f.id}`;
      keys.push(key);
      const angle = this.screenAngle(p.x, p.z, p.yaw || 0);
      this.placePlayer(g, key, pos(p), { color: f.color, angle, name: String(f.name ?? ''), ts: p.ts, hasYaw: true, isMe: false }, 900);
    }
    keepOnly(g, keys);
  }

  // ---- extracts and transits ----

  drawExtracts(side) {
    if (!this.map) return;
    this.groups.extracts.clearLayers();
    this.groups.transits.clearLayers();
    const gm = (this.cur && this.cur.map) || {};
    const marker = (p, cls, glyph, name) => L.marker(pos(p), {
      icon: L.divIcon({ className: 'qv-extm', html: extElement(cls, glyph, String(name ?? '')), iconSize: [0, 0],
        iconAnchor: [0, 0] }),
      riseOnHover: true, keyboard: false,
    });
    for (const e of gm.extracts || []) {
      if (!e || !e.position || !extractShown(e, side)) continue;
      const cls = e.faction === 'shared' ? 'f-shared' : e.faction === 'scav' ? 'f-scav' : 'f-pmc';
      marker(e.position, cls, 'door-exit', e.name).addTo(this.groups.extracts);
    }
    for (const t of gm.transits || []) {
      if (!t || !t.position) continue;
      marker(t.position, 'f-transit', 'arrows-exchange', t.name).addTo(this.groups.transits);
    }
    this.declutter();
  }

  runDeclutter() {
    this.declutterFrame = 0;
    if (!this.map) return;
    const items = [];
    [['extracts', 0], ['transits', 1]].forEach(([name, prio]) => {
      const g = this.groups[name];
      if (!g || !this.map.hasLayer(g)) return;
      g.eachLayer((l) => {
        const e = l.getElement && l.getElement();
        const ext = e && e.querySelector('.ext');
        if (ext) items.push({ ext, prio });
      });
    });
    for (const it of items) it.ext.classList.remove('lbl-left', 'lbl-off');
    items.sort((a, b) => a.prio - b.prio);
    const placed = items.map((it) => it.ext.querySelector('.ico').getBoundingClientRect());
    const hit = (x) => placed.some((p) => hits(x, p));
    for (const it of items) {
      const lbl = it.ext.querySelector('.lbl');
      let r = lbl.getBoundingClientRect();
      if (hit(r)) {
        it.ext.classList.add('lbl-left');
        r = lbl.getBoundingClientRect();
        if (hit(r)) {
          it.ext.classList.add('lbl-off');
          continue;
        }
      }
      placed.push(r);
    }
  }

  declutter() {
    if (this.declutterFrame) cancelAnimationFrame(this.declutterFrame);
    this.declutterFrame = requestAnimationFrame(() => this.runDeclutter());
  }

  // ---- quests, trail, route, heat ----

  drawQuests(markers) {
    if (!this.map) return;
    const g = this.groups.quests;
    g.clearLayers();
    for (const m of markers || []) {
      if (!m || !m.position) continue;
      const text = tip(el('b', null, String(m.quest ?? '')), el('br'), String(m.text ?? '') + (m.optional ? ' (optional)' : ''));
      if (m.kind === 'zone' && Array.isArray(m.outline) && m.outline.length > 2) {
        L.polygon(m.outline.map(pos), {
          color: '#ffd84a', weight: 1.5, dashArray: '5 4', fillColor: '#ffd84a', fillOpacity: 0.08,
        }).bindTooltip(text, { sticky: true }).addTo(g);
      }
      const spot = m.kind === 'spot';
      const s = spot ? 9 : 14;
      L.marker(pos(m.position), {
        icon: L.divIcon({ className: 'qv-qm', html: el('div', { class: spot ? 'qmark spot' : 'qmark' }), iconSize: [s, s],
          iconAnchor: [s / 2, s / 2] }),
        keyboard: false,
      }).bindTooltip(text).addTo(g);
    }
  }

  drawTrail(points, color = '#f0b440') {
    if (!this.map) return;
    const g = this.groups.trail;
    g.clearLayers();
    if (!points || points.length < 2) return;
    const line = smooth(points, 8).map(pos);
    L.polyline(line, { color: '#0b0d0f', weight: 5, opacity: 0.45, lineCap: 'round', interactive: false }).addTo(g);
    L.polyline(line, { color, weight: 2.5, opacity: 0.9, dashArray: '1 7', lineCap: 'round', interactive: false }).addTo(g);
    points.forEach((p, i) => {
      // The last point sits under the player's marker and has no dot; Leaflet draws at least a
      // 1 px circle even for radius 0, so that one is also fully transparent.
      const last = i === points.length - 1;
      L.circleMarker(pos(p), {
        radius: last ? 0 : 2.5, color: '#0b0d0f', weight: 1, opacity: last ? 0 : 1, fillColor: color,
        fillOpacity: last ? 0 : 0.9, interactive: false,
      }).addTo(g);
    });
  }

  drawRoute(route) {
    if (!this.map) return;
    const g = this.groups.route;
    g.clearLayers();
    if (!route || !route.start) return;
    const stops = route.stops || [];
    const line = [route.start, ...stops, ...(route.end ? [route.end] : [])].map(pos);
    const opts = { lineCap: 'round', lineJoin: 'round', interactive: false };
    L.polyline(line, { color: '#0b0d0f', weight: 7, opacity: 0.5, ...opts }).addTo(g);
    L.polyline(line, { color: '#62a8ff', weight: 3.5, opacity: 0.95, dashArray: '10 6', ...opts }).addTo(g);
    stops.forEach((s, i) => {
      L.marker(pos(s), {
        icon: L.divIcon({ className: 'qv-rn', html: el('div', { class: 'route-num' }, String(i + 1)), iconSize: [22, 22],
          iconAnchor: [11, 11] }),
        keyboard: false,
      }).bindTooltip(tip(`${i + 1}. `, el('b', null, String(s.quest ?? '')), el('br'), String(s.text ?? ''))).addTo(g);
    });
  }

  drawHeat(points) {
    if (!this.map) return;
    const g = this.groups.heat;
    g.clearLayers();
    if (!points || !points.length || typeof L.heatLayer !== 'function') return;
    const data = points.map((p) => [p[1], p[0], 0.6]);
    // An explicit maximum keeps one raid's few points from saturating the whole scale.
    L.heatLayer(data, { radius: 22, blur: 18, maxZoom: this.map.getMaxZoom(), max: 1, pane: 'qvHeat' }).addTo(g);
  }

  centerOn(point, zoom) {
    if (!this.map) return;
    this.follow = false;
    this.fire('follow', { on: false });
    const z = zoom ?? Math.max(this.map.getZoom(), (this.proj().maxZoom || 5) - 1);
    this.map.setView(pos(point), z);
  }
}

function keepOnly(group, keys) {
  const drop = [];
  group.eachLayer((l) => { if (!keys.includes(l.qvKey)) drop.push(l); });
  for (const l of drop) group.removeLayer(l);
}

// The page's one map view.
export const mapView = new MapView();
