// Draws the program's mark (the same shapes as web/page/icon.svg) into icon-192.png and
// icon-512.png. Plain node: shapes as distance tests, 4x4 samples a pixel, zlib for the PNG.
import { writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { deflateSync } from 'node:zlib';

const AMBER = [240, 180, 64];
const INK = [28, 20, 5];

// Shapes in the 64-unit box of icon.svg.
function inRoundRect(x, y) {
  const r = 14, lo = 2, hi = 62;
  const cx = Math.min(Math.max(x, lo + r), hi - r), cy = Math.min(Math.max(y, lo + r), hi - r);
  return (x - cx) ** 2 + (y - cy) ** 2 <= r * r && x >= lo && x <= hi && y >= lo && y <= hi;
}
function inRing(x, y) {
  const d = Math.hypot(x - 32, y - 32);
  return d >= 17 && d <= 21.5;
}
function inTicks(x, y) {
  const w = 2.2;
  return (Math.abs(x - 32) <= w && ((y >= 7 && y <= 13) || (y >= 51 && y <= 57))) ||
         (Math.abs(y - 32) <= w && ((x >= 7 && x <= 13) || (x >= 51 && x <= 57)));
}
function inTriangle(px, py, a, b, c) {
  const s = (p, q, r) => (p[0] - r[0]) * (q[1] - r[1]) - (q[0] - r[0]) * (p[1] - r[1]);
  const d1 = s([px, py], a, b), d2 = s([px, py], b, c), d3 = s([px, py], c, a);
  const neg = d1 < 0 || d2 < 0 || d3 < 0, pos = d1 > 0 || d2 > 0 || d3 > 0;
  return !(neg && pos);
}
function inArrow(x, y) {
  // Arrow head pointing up: (32,22) (40,42) (32,37) (24,42), as two triangles.
  return inTriangle(x, y, [32, 22], [40, 42], [32, 37]) || inTriangle(x, y, [32, 22], [32, 37], [24, 42]);
}

function crcTable() {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
}
const CRC = crcTable();
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}

export function drawPNG(size) {
  const raw = Buffer.alloc(size * (size * 4 + 1));
  const n = 4;
  for (let py = 0; py < size; py++) {
    raw[py * (size * 4 + 1)] = 0;  // filter: none
    for (let px = 0; px < size; px++) {
      let a = 0, ink = 0;
      for (let sy = 0; sy < n; sy++) {
        for (let sx = 0; sx < n; sx++) {
          const x = ((px + (sx + 0.5) / n) / size) * 64, y = ((py + (sy + 0.5) / n) / size) * 64;
          if (!inRoundRect(x, y)) continue;
          a++;
          if (inRing(x, y) || inTicks(x, y) || inArrow(x, y)) ink++;
        }
      }
      const o = py * (size * 4 + 1) + 1 + px * 4;
      const f = a ? ink / a : 0;
      for (let i = 0; i < 3; i++) raw[o + i] = Math.round(AMBER[i] * (1 - f) + INK[i] * f);
      raw[o + 3] = Math.round((a / (n * n)) * 255);
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8;  // bit depth
  ihdr[9] = 6;  // RGBA
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr), chunk('IDAT', deflateSync(raw, { level: 9 })), chunk('IEND', Buffer.alloc(0)),
  ]);
}

const out = process.argv[2];
if (!out) {
  console.error('usage: gen-page-icons.mjs <folder>');
  process.exit(2);
}
mkdirSync(out, { recursive: true });
for (const size of [192, 512]) writeFileSync(join(out, `icon-${size}.png`), drawPNG(size));
