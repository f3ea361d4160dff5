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
    if (String(e.localName).toLowerCase() === 'style') e.textContent = cleanCSS(e.textContent || '');
    if (e.hasAttribute('style')) e.setAttribute('style', cleanCSS(e.getAttribute('style')));
  }
  for (const e of all) {
    for (const a of [...e.attributes]) {
      const name = a.name.toLowerCase();
      const value = a.value;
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
