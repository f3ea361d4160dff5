// Where the staged page and the game data are; CTest passes these, a manual run may too.
import { fileURLToPath } from 'node:url';
import { dirname, join, resolve } from 'node:path';
import { startStandin, KEY } from './standin.mjs';
import { watch } from './browser.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const WEB_DIR = process.env.QV_WEB_DIR || resolve(here, '../../build/web');
export const GAMEDATA_DIR = process.env.QV_GAMEDATA_DIR || resolve(here, '../../../shared/gamedata');
export const ARTIFACTS = process.env.QV_ARTIFACTS || resolve(here, '../../build');

export function standin(opts = {}) {
  return startStandin({ webDir: WEB_DIR, gamedataDir: GAMEDATA_DIR, ...opts });
}

// Opens the map page on a stand-in and waits until a map is on screen (unless told not to).
export async function openPage(ctx, s, { query = '', wait = '.leaflet-container' } = {}) {
  const page = await ctx.newPage();
  const problems = watch(page);
  await page.goto(s.url(`?k=${KEY}${query}`));
  if (wait) await page.waitForSelector(wait, { timeout: 10000, state: 'attached' });
  return { page, problems };
}

export const artifact = (name) => join(ARTIFACTS, name);
