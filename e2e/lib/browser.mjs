// Headless Debian Chromium driven by playwright-core. Pages may only reach the Palisor under
// test: requests to any other origin (the layout's CDN script and web fonts) are refused.
import { accessSync, constants, mkdirSync } from 'node:fs';
import { delimiter, join } from 'node:path';
import { chromium } from 'playwright-core';
import { repoRoot } from './stack.mjs';

export const screenshotDir = join(repoRoot, 'build', 'screenshots');

const LaunchArgs = [
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

// The chromium executable found on PATH (Debian's package installs /usr/bin/chromium).
export function chromiumPath() {
  for (const dir of (process.env.PATH || '').split(delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  throw new Error('chromium is not on PATH (scripts/setup.sh browser installs it)');
}

export async function launch() {
  return chromium.launch({ executablePath: chromiumPath(), args: LaunchArgs, timeout: 60_000 });
}

// A fresh browser context (own cookies) at the given width, confined to baseURL's origin.
export async function newContext(browser, baseURL, { width = 1280, height = 800, permissions = [] } = {}) {
  const context = await browser.newContext({ baseURL, viewport: { width, height }, permissions });
  context.setDefaultTimeout(15_000);
  context.setDefaultNavigationTimeout(30_000);
  const origin = new URL(baseURL).origin;
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith(`${origin}/`) || url.startsWith('data:') || url.startsWith('about:')) return route.continue();
    return route.abort('blockedbyclient');
  });
  return context;
}

export async function signIn(page, username, password) {
  await page.goto('/login');
  await page.fill('#username', username);
  await page.fill('#password', password);
  await Promise.all([page.waitForURL((url) => url.pathname === '/'), page.click('button[type=submit]')]);
}

// Saves build/screenshots/NAME-WIDTH.png. The layout scrolls inside <main>, so the window is
// made tall enough for the whole page first (at most 4000 px) and put back afterwards.
export async function screenshot(page, name) {
  mkdirSync(screenshotDir, { recursive: true });
  const size = page.viewportSize();
  const needed = await page.evaluate(() => {
    const main = document.querySelector('main');
    if (!main) return document.documentElement.scrollHeight;
    return Math.ceil(main.getBoundingClientRect().top + main.scrollHeight);
  });
  const height = Math.min(Math.max(size.height, needed), 4000);
  if (height !== size.height) await page.setViewportSize({ width: size.width, height });
  const path = join(screenshotDir, `${name}-${size.width}.png`);
  await page.screenshot({ path, fullPage: true });
  if (height !== size.height) await page.setViewportSize(size);
  return path;
}

// Collects the dialogs a page opens and answers each as told by the next entry of `answers`
// (true accepts, false dismisses); without an entry it dismisses.
export function dialogRecorder(page) {
  const seen = [];
  const answers = [];
  page.on('dialog', async (dialog) => {
    seen.push({ type: dialog.type(), message: dialog.message() });
    const accept = answers.length ? answers.shift() : false;
    if (accept) await dialog.accept();
    else await dialog.dismiss();
  });
  return {
    seen,
    answer(...next) {
      answers.push(...next);
    },
  };
}
