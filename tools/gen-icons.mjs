// Writes the page kit's icons.js: the outline shapes of the icons the pages use, as path data
// only, with QV.icon / QV.iconHTML. Usage: node gen-icons.mjs <tabler-nodes-outline.json> <out.js>
import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { dirname } from 'node:path';

export const NAMES = [
  'alert-triangle', 'arrows-exchange', 'arrows-maximize', 'bell', 'brand-discord', 'check',
  'chevron-down', 'chevron-left', 'chevron-right', 'clock', 'compass', 'copy', 'current-location',
  'door-exit', 'download', 'eye-off', 'eye', 'flag-3', 'flame', 'history', 'info-circle',
  'layers-subtract', 'link', 'list-check', 'map-2', 'map-pin', 'minus', 'photo',
  'picture-in-picture', 'player-play', 'plus', 'refresh', 'route', 'settings', 'share', 'skull',
  'stack-2', 'stairs', 'target', 'user-plus', 'users', 'wifi-off', 'wifi', 'x',
];

const [, , src, out] = process.argv;
if (!src || !out) {
  console.error('usage: gen-icons.mjs <tabler-nodes-outline.json> <out.js>');
  process.exit(2);
}
const nodes = JSON.parse(readFileSync(src, 'utf8'));
const shapes = {};
for (const name of NAMES) {
  const n = nodes[name];
  if (!n) throw new Error(`icon ${name} missing from ${src}`);
  // Only path elements are carried; anything else in a shape would be dropped silently.
  for (const [tag] of n) if (tag !== 'path') throw new Error(`icon ${name} has a ${tag}`);
  shapes[name] = n.map(([, a]) => a.d);
}

const body = `/* Icon shapes: Tabler Icons (MIT licence, https://tabler.io/icons), outline style, 24x24. */
(function () {
  'use strict';
  var QV = window.QV || {};
  var P = ${JSON.stringify(shapes, null, 0).replace(/\],"/g, '],\n    "')};
  var NS = 'http://www.w3.org/2000/svg';
  function attrs(size, extra) {
    return {
      xmlns: NS, viewBox: '0 0 24 24', width: String(size), height: String(size), fill: 'none',
      stroke: 'currentColor', 'stroke-width': '1.8', 'stroke-linecap': 'round',
      'stroke-linejoin': 'round', 'aria-hidden': 'true',
      class: 'qv-icon' + (extra ? ' ' + extra : ''),
    };
  }
  QV.icon = function (name, size, extra) {
    size = size || 18;
    var svg = document.createElementNS(NS, 'svg');
    var a = attrs(size, extra);
    for (var k in a) if (k !== 'xmlns') svg.setAttribute(k, a[k]);
    var d = Object.prototype.hasOwnProperty.call(P, name) ? P[name] : [];
    for (var i = 0; i < d.length; i++) {
      var p = document.createElementNS(NS, 'path');
      p.setAttribute('d', d[i]);
      svg.appendChild(p);
    }
    return svg;
  };
  QV.iconHTML = function (name, size, extra) {
    size = size || 18;
    var a = attrs(size, extra), s = '<svg';
    for (var k in a) s += ' ' + k + '="' + a[k] + '"';
    s += '>';
    var d = Object.prototype.hasOwnProperty.call(P, name) ? P[name] : [];
    for (var i = 0; i < d.length; i++) s += '<path d="' + d[i] + '"/>';
    return s + '</svg>';
  };
  QV.iconNames = Object.keys(P);
  window.QV = QV;
})();
`;
mkdirSync(dirname(out), { recursive: true });
writeFileSync(out, body);
