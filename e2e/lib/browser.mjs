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

// The text of the page whose colour contrast falls below WCAG 2.1 AA: 4.5:1, or 3:1 for large
// text (24 px, or 18.66 px bold). Every element that shows text of its own (a text node, a form
// field's value, a placeholder) is measured against the backgrounds below it in the document,
// each composited with its own alpha and the opacity of its element and their ancestors, down
// to the page's canvas. Returns one line per failure: "ratio tag.class 'text' color on color".
export async function contrastProblems(page) {
  return page.evaluate(() => {
    const parse = (text) => {
      const m = /rgba?\(([^)]+)\)/.exec(text || '');
      if (!m) return null;
      const p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
      return { r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1 };
    };
    const over = (top, bottom) => {
      const a = top.a + bottom.a * (1 - top.a);
      if (a === 0) return { r: 0, g: 0, b: 0, a: 0 };
      const mix = (t, b) => (t * top.a + b * bottom.a * (1 - top.a)) / a;
      return { r: mix(top.r, bottom.r), g: mix(top.g, bottom.g), b: mix(top.b, bottom.b), a };
    };
    const luminance = (c) => {
      const lin = (v) => {
        const s = v / 255;
        return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      };
      return 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b);
    };
    const ratio = (a, b) => {
      const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
      return (hi + 0.05) / (lo + 0.05);
    };
    // The canvas takes the root's background (the style sheet gives the page an opaque one).
    const canvas = { r: 255, g: 255, b: 255, a: 1 };
    const backgroundOf = (el) => {
      const chain = [];
      for (let e = el; e; e = e.parentElement) chain.push(e);
      let bg = canvas;
      let opacity = 1;
      for (let i = chain.length - 1; i >= 0; i--) {
        const style = getComputedStyle(chain[i]);
        opacity *= Number(style.opacity);
        const c = parse(style.backgroundColor);
        if (c && c.a > 0) bg = over({ ...c, a: c.a * opacity }, bg);
      }
      return { bg, opacity };
    };
    const shown = (el) => {
      const style = getComputedStyle(el);
      return el.getClientRects().length > 0 && style.visibility === 'visible' && style.display !== 'none';
    };
    const describe = (el) => {
      const cls = typeof el.className === 'string' && el.className ? '.' + el.className.trim().split(/\s+/).join('.') : '';
      return el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') + cls;
    };
    const problems = [];
    const check = (el, colorText, text, style) => {
      const color = parse(colorText);
      if (!color) return;
      const { bg, opacity } = backgroundOf(el);
      const fg = over({ ...color, a: color.a * opacity }, bg);
      const size = parseFloat(style.fontSize);
      const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
      const need = large ? 3 : 4.5;
      const got = ratio(fg, bg);
      if (got < need) {
        const rgb = (c) => `rgb(${Math.round(c.r)},${Math.round(c.g)},${Math.round(c.b)})`;
        problems.push(`${got.toFixed(2)} < ${need} ${describe(el)} '${text.trim().slice(0, 40)}' ${rgb(fg)} on ${rgb(bg)}`);
      }
    };
    for (const el of document.body.querySelectorAll('*')) {
      if (['SCRIPT', 'STYLE', 'OPTION', 'svg'].includes(el.tagName) || el.closest('svg') || !shown(el)) continue;
      const style = getComputedStyle(el);
      const own = [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join('');
      if (own.trim()) check(el, style.color, own, style);
      const field = el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT';
      if (field && el.type !== 'hidden' && el.type !== 'checkbox') {
        if (el.value) check(el, style.color, el.value, style);
        else if (el.placeholder) check(el, getComputedStyle(el, '::placeholder').color, el.placeholder, style);
      }
    }
    return problems;
  });
}
