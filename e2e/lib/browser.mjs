// Headless Debian Chromium driven by playwright-core. Pages may only reach the Palisor under
// test: a request to any other origin is refused, and counts as a problem of the page, as do a
// breach of the Content-Security-Policy, a console error and an uncaught exception
// (closeChecked() fails the test on any of them).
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

// Reports every breach of the page's Content-Security-Policy on the console, where the
// context's watcher collects it. Runs before any script of the page (Playwright injects it
// outside the page's policy).
const ReportPolicyBreaches = `document.addEventListener('securitypolicyviolation', (e) => {
  console.error('CSP violation: ' + e.violatedDirective + ' blocked ' + (e.blockedURI || 'inline') +
    ' at ' + e.sourceFile + ':' + e.lineNumber);
});`;

// A fresh browser context (own cookies) at the given width, confined to baseURL's origin. Its
// `problems` list collects what went wrong on its pages.
export async function newContext(browser, baseURL, { width = 1280, height = 800, permissions = [] } = {}) {
  const context = await browser.newContext({ baseURL, viewport: { width, height }, permissions });
  context.setDefaultTimeout(15_000);
  context.setDefaultNavigationTimeout(30_000);
  context.problems = [];
  const origin = new URL(baseURL).origin;
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith(`${origin}/`) || url.startsWith('data:') || url.startsWith('about:')) return route.continue();
    context.problems.push(`request to another origin: ${url}`);
    return route.abort('blockedbyclient');
  });
  await context.addInitScript(ReportPolicyBreaches);
  context.on('page', (page) => {
    page.on('console', (message) => {
      if (message.type() === 'error') context.problems.push(`console error on ${page.url()}: ${message.text()}`);
    });
    page.on('pageerror', (error) => context.problems.push(`uncaught exception on ${page.url()}: ${error.message}`));
  });
  return context;
}

// Closes the context, failing when any of its pages broke the policy, logged an error or threw.
export async function closeChecked(context) {
  const problems = [...context.problems];
  await context.close();
  if (problems.length) throw new Error(`the pages had problems:\n${problems.join('\n')}`);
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
