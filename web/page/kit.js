// The page kit (/ui/icons.js and /ui/ui.js) is shared with the server's own pages, which load it as
// classic scripts; the map page takes its functions from here so no other module reads the global.
const QV = window.QV;

export const { el, $, $$, icon, toast, setStatus, modal, toggle, age, compass, meters, mmss, api, events, token } = QV;

const SVG_NS = 'http://www.w3.org/2000/svg';

// An SVG element with attributes, for drawings the icon set does not have.
export function svg(tag, attrs, ...children) {
  const e = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === null || v === undefined || v === false) continue;
    if (k === 'style' && typeof v === 'object') Object.assign(e.style, v);
    else e.setAttribute(k, String(v));
  }
  for (const c of children.flat()) if (c) e.appendChild(c);
  return e;
}
