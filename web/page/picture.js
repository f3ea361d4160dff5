// The map picture comes from outside: nothing in it may run code or load anything from elsewhere.

const DROP = new Set(['script', 'foreignobject', 'iframe', 'embed', 'object', 'animate', 'set', 'animatetransform',
  'animatemotion', 'handler', 'listener']);
const IMPORT_RE = /@import\b[^;]*;?/gi;
const URL_OUT_RE = /url\((?!\s*['"]?\s*#)[^)]*\)/gi;
const URL_OUT_TEST = /url\((?!\s*['"]?\s*#)/i;
const LINK_ATTRS = new Set(['href', 'src', 'action', 'formaction']);

function cleanCSS(text) {
  return text.replace(IMPORT_RE, 'none').replace(URL_OUT_RE, 'none');
}

// The picture is drawn slightly muted: saturation 0.9, brightness 0.97. Both are linear in the
// colour, so applying them to the picture's own colours once draws exactly what a filter over the
// whole picture would, without filtering every frame again (costly where the page is drawn without
// a graphics card, as in the program's window).
const SAT = 0.9;
const BRIGHT = 0.97;
const MUTE = [
  [0.2126 + 0.7874 * SAT, 0.7152 - 0.7152 * SAT, 0.0722 - 0.0722 * SAT],
  [0.2126 - 0.2126 * SAT, 0.7152 + 0.2848 * SAT, 0.0722 - 0.0722 * SAT],
  [0.2126 - 0.2126 * SAT, 0.7152 - 0.7152 * SAT, 0.0722 + 0.9278 * SAT],
];
const COLOR_PROPS = new Set(['fill', 'stroke', 'stop-color', 'flood-color', 'lighting-color', 'color']);
const DECL_RE = /([a-z-]+)(\s*:\s*)([^;{}]*)/gi;
const NOT_COLORS = new Set(['none', 'currentcolor', 'inherit', 'initial', 'unset', 'transparent', 'url', 'context-fill',
  'context-stroke', 'important', 'revert']);
let probe = null;

function hex2(v) {
  return Math.round(Math.min(255, Math.max(0, v))).toString(16).padStart(2, '0');
}

// One colour as the canvas writes it back ("#rrggbb", or "rgba(r, g, b, a)" when see-through), or
// null for what is no colour.
function parseColor(token) {
  // Six-digit hex, the pictures' usual form, is read here; the canvas reads every other form.
  if (/^#[0-9a-f]{6}$/i.test(token)) {
    return [parseInt(token.slice(1, 3), 16), parseInt(token.slice(3, 5), 16), parseInt(token.slice(5, 7), 16), 1];
  }
  probe ??= document.createElement('canvas').getContext('2d');
  if (!probe) return null;
  probe.fillStyle = '#010203';
  probe.fillStyle = token;
  const v = probe.fillStyle;
  if (v === '#010203' && token.toLowerCase() !== '#010203') return null;
  if (v[0] === '#') return [parseInt(v.slice(1, 3), 16), parseInt(v.slice(3, 5), 16), parseInt(v.slice(5, 7), 16), 1];
  const m = /rgba?\(([^)]*)\)/.exec(v);
  if (!m) return null;
  const p = m[1].split(',').map(Number);
  return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
}

function muteColor(token) {
  if (NOT_COLORS.has(token.toLowerCase())) return token;
  const c = parseColor(token);
  if (!c) return token;
  const [r, g, b] = MUTE.map((row) => (row[0] * c[0] + row[1] * c[1] + row[2] * c[2]) * BRIGHT);
  if (c[3] >= 1) return `#${hex2(r)}${hex2(g)}${hex2(b)}`;
  return `rgba(${Math.round(r)}, ${Math.round(g)}, ${Math.round(b)}, ${c[3]})`;
}

function muteValue(value) {
  // An id in url(#…) is no colour.
  return value.replace(/url\([^)]*\)|#[0-9a-f]{3,8}\b|(?:rgb|hsl)a?\([^)]*\)|\b[a-z]+\b/gi,
    (t) => (t.toLowerCase().startsWith('url(') ? t : muteColor(t)));
}

// Mutes the colours of the colour properties in style text; selectors and other properties are kept.
function muteCSS(text) {
  return text.replace(DECL_RE, (all, prop, sep, value) => (COLOR_PROPS.has(prop.toLowerCase()) ? prop + sep + muteValue(value) : all));
}

export function cleanSVG(text) {
  const doc = new DOMParser().parseFromString(String(text), 'image/svg+xml');
  const root = doc.documentElement;
  if (!root || root.localName !== 'svg' || doc.getElementsByTagName('parsererror').length) {
    throw new Error('not an svg');
  }
  for (const e of [...root.getElementsByTagName('*')]) {
    if (DROP.has(String(e.localName).toLowerCase()) && e.parentNode) e.parentNode.removeChild(e);
  }
  const all = [root, ...root.getElementsByTagName('*')];
  for (const e of all) {
    if (String(e.localName).toLowerCase() === 'style') e.textContent = muteCSS(cleanCSS(e.textContent || ''));
    if (e.hasAttribute('style')) e.setAttribute('style', muteCSS(cleanCSS(e.getAttribute('style'))));
  }
  for (const e of all) {
    for (const a of [...e.attributes]) {
      const name = a.name.toLowerCase();
      const value = a.value;
      if (COLOR_PROPS.has(name)) a.value = muteValue(value);
      const isLink = LINK_ATTRS.has(name) || /:href$/.test(name);
      if (name.startsWith('on') || (isLink && value.trim().charAt(0) !== '#')) {
        e.removeAttributeNode(a);
        continue;
      }
      // A scheme needs a colon and a url() a parenthesis: the long path data, which has neither,
      // is not copied and searched again.
      if (value.indexOf(':') < 0 && value.indexOf('(') < 0) continue;
      const lower = value.toLowerCase();
      if (lower.includes('javascript:') || lower.includes('data:text/html') ||
          (name !== 'style' && URL_OUT_TEST.test(value))) {
        e.removeAttributeNode(a);
      }
    }
  }
  // Adopting moves the parsed tree into the page instead of copying it (pictures hold thousands of nodes).
  return document.adoptNode(root);
}

// The picture's top-level groups: one per floor, named by the projection's layers.
export function childGroups(root) {
  return [...root.children].filter((c) => c.localName === 'g' && c.id);
}

// The element the map shows: the cleaned picture with the projection's base floor shown and the
// other floors hidden, stretched onto the projection's box instead of letterboxed (pictures and
// boxes do not always share an aspect ratio).
export function pictureElement(root, p) {
  const outer = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
  const box = root.getAttribute('viewBox');
  if (box) outer.setAttribute('viewBox', box);
  outer.setAttribute('preserveAspectRatio', 'none');
  for (const g of childGroups(root)) {
    const keep = g.id === p.svgLayer || (g.dataset && g.dataset.keepWithGroup === p.svgLayer);
    g.classList.add(keep ? 'base-layer-group' : 'hidden-layer');
  }
  outer.appendChild(root);
  return outer;
}
