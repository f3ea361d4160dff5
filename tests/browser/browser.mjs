// Debian's Chromium driven by playwright-core: headless, fresh profile, nothing downloaded.
import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const ARGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];

export async function launch(opts = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'qv-chromium-'));
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.QV_CHROMIUM || '/usr/bin/chromium', headless: true, args: ARGS,
    viewport: opts.viewport || { width: 1600, height: 900 },
  });
  const close = async () => {
    await ctx.close();
    rmSync(profile, { recursive: true, force: true });
  };
  return { ctx, close };
}

// Watches a page for console errors, uncaught exceptions and content-policy violations.
export function watch(page) {
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`exception: ${e.message}`));
  page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`csp violation: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  return problems;
}
