// Where the map view's first fit puts a map's picture, worked out without Leaflet: the page shows
// the picture there as soon as it is in, before Leaflet and the page's modules have loaded, and the
// map view then takes the same element over without moving it. The sums follow the map view's
// reference system (crsFor in map.js) and Leaflet's fitBounds, setView and image overlay placing.

// The map view's options that decide its first view; map.js takes them from here.
export const FIT_PADDING = 40;
export const ZOOM_SNAP = 0.25;

export function zoomRange(p) {
  const minZ = p.minZoom || 1, maxZ = p.maxZoom || 5;
  return { min: minZ - 1, max: maxZ + 2 };
}

// A projection's [[x, z], [x, z]] box as its north, south, east and west edges, or null.
function edges(b) {
  if (!Array.isArray(b) || b.length < 2 || !Array.isArray(b[0]) || !Array.isArray(b[1])) return null;
  const lat = [Number(b[0][1]), Number(b[1][1])], lng = [Number(b[0][0]), Number(b[1][0])];
  if (![...lat, ...lng].every(Number.isFinite)) return null;
  return { n: Math.max(...lat), s: Math.min(...lat), e: Math.max(...lng), w: Math.min(...lng) };
}

// Game coordinates (lat = z, lng = x) to screen pixels at a zoom level, as the map's CRS does.
function projector(p) {
  const t = p.transform;
  const [a, b, c, d] = Array.isArray(t) && t.length === 4 && t.every((n) => typeof n === 'number') ? t : [1, 0, 1, 0];
  const rad = ((Number(p.coordinateRotation) || 0) * Math.PI) / 180;
  return (lat, lng, zoom) => {
    let la = lat, ln = lng;
    if (rad && !(lat === 0 && lng === 0)) {
      la = lng * Math.sin(rad) + lat * Math.cos(rad);
      ln = lng * Math.cos(rad) - lat * Math.sin(rad);
    }
    const scale = 2 ** zoom;
    return { x: scale * (a * ln + b), y: scale * (-c * la + d) };
  };
}

// The picture's box in the container's pixels ({x, y, width, height}, whole pixels, as the map view
// will set them) after the first fit of a `width` × `height` container, or null when the projection
// gives no box to fit.
export function firstPlace(p, width, height) {
  const fit = edges(p.bounds);
  const at = edges(p.svgBounds) || fit;
  if (!fit || !(width > 0) || !(height > 0)) return null;
  const project = projector(p);
  const range = zoomRange(p);
  const nw = project(fit.n, fit.w, 0), se = project(fit.s, fit.e, 0);
  const scale = Math.min((width - 2 * FIT_PADDING) / Math.abs(se.x - nw.x),
    (height - 2 * FIT_PADDING) / Math.abs(se.y - nw.y));
  let zoom = Math.log(scale) / Math.LN2;
  if (!Number.isFinite(zoom)) return null;
  zoom = Math.round(zoom / (ZOOM_SNAP / 100)) * (ZOOM_SNAP / 100);
  zoom = Math.floor(zoom / ZOOM_SNAP) * ZOOM_SNAP;
  zoom = Math.max(range.min, Math.min(range.max, zoom));
  // The view centres on the middle of the fitted box; its top-left pixel is the origin.
  const sw = project(fit.s, fit.w, zoom), ne = project(fit.n, fit.e, zoom);
  const ox = Math.round((sw.x + ne.x) / 2 - width / 2), oy = Math.round((sw.y + ne.y) / 2 - height / 2);
  const a = project(at.n, at.w, zoom), b = project(at.s, at.e, zoom);
  const ax = Math.round(a.x) - ox, ay = Math.round(a.y) - oy, bx = Math.round(b.x) - ox, by = Math.round(b.y) - oy;
  return { x: Math.min(ax, bx), y: Math.min(ay, by), width: Math.abs(bx - ax), height: Math.abs(by - ay) };
}
