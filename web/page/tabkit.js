// Pieces the side panel's tabs share: section heads, hints, the segmented choice, safe links, and a
// redraw that keeps the user's place (typing, scroll) although every tab is rebuilt from scratch.
import { el, icon } from './kit.js';

export const FACTIONS = { pmc: 'PMC', scav: 'Scav', shared: 'PMC and Scav' };

// A link from game data or the program is followed only over https; anything else is no link.
export function safeURL(s) {
  return typeof s === 'string' && /^https:\/\//i.test(s) ? s : '';
}

export function seg(options, value, pick) {
  return el('div', { class: 'qv-seg' }, options.map(([v, label]) => el('button', {
    type: 'button', class: v === value ? 'on' : null, 'data-value': v, onclick: () => pick(v),
  }, label)));
}

export function hint(glyph, ...text) {
  return el('div', { class: 'tab-hint' }, icon(glyph, 16), el('span', null, text));
}

export function section(title, ...extra) {
  return el('div', { class: 'tab-sec' }, el('h3', null, title), extra);
}

export function head(title, ...extra) {
  return el('div', { class: 'tab-head' }, el('h2', null, title), extra);
}

export function distance(a, b) {
  return Math.hypot(b.x - a.x, b.z - a.z);
}

// Each section's scroll position, kept as the user scrolls: reading it back at a redraw would make
// the browser lay out the whole page there and then.
const scrolled = new WeakMap();

// Rebuilds a tab's section with fill(). A state arrives any time, so a field the user is typing in
// (marked with data-keep) gets its focus and caret back, and the section keeps its scroll.
export function redraw(box, fill) {
  if (!scrolled.has(box)) {
    scrolled.set(box, 0);
    box.addEventListener('scroll', () => scrolled.set(box, box.scrollTop), { passive: true });
  }
  const active = document.activeElement;
  const keep = active && box.contains(active) && active.dataset ? active.dataset.keep : null;
  const caret = keep ? [active.selectionStart, active.selectionEnd] : null;
  fill();
  const top = scrolled.get(box);
  if (top) box.scrollTop = top;
  if (!keep) return;
  const again = box.querySelector(`[data-keep="${keep}"]`);
  if (!again) return;
  again.focus();
  try { again.setSelectionRange(caret[0], caret[1]); } catch { /* not a text field */ }
}
