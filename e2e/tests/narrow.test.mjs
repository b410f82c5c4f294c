// Every list page at 375 px and at 1280 px against a real engine holding long values (IPv6
// addresses, long scenario names): a column that scrolls never stays under a column that keeps
// its place (the check box and key column on the left, the actions on the right), whatever it
// holds; the decisions list links each decision's alert; the times read in words beside the one
// absolute form and keep counting. Screenshots of each page at both widths.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Stack } from '../lib/stack.mjs';
import { closeChecked, launch, newContext, screenshot, signIn } from '../lib/browser.mjs';

const stack = new Stack('narrow');
let browser;

const Values = ['2001:db8:1234:5678:9abc:def0:1234:5678', '198.51.100.77', '2001:db8:ffff::/48'];

before(async () => {
  await stack.start();
  for (const [i, value] of Values.entries()) {
    const scope = value.includes('/') ? ['--range', value] : ['--ip', value];
    await stack.engine.cscli('decisions', 'add', ...scope, '--duration', `${i + 2}h`, '--reason', 'e2e/a-rather-long-scenario-name-for-narrow-screens');
  }
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await stack.stop();
});

// For each row of each scrolling table on the page: every cell that scrolls, brought just right of
// the cells kept on the left, ends before the cells kept on the right begin. Returns the cells
// that do not fit, as "column: width > room".
async function hiddenCells(page) {
  return page.evaluate(() => {
    const problems = [];
    for (const frame of document.querySelectorAll('.table-scroll')) {
      const table = frame.querySelector('table');
      if (!table || frame.scrollWidth <= frame.clientWidth) continue;
      for (const row of table.querySelectorAll('tr')) {
        const cells = [...row.children];
        const sticky = cells.map((c) => getComputedStyle(c).position === 'sticky');
        const firstScrolling = sticky.indexOf(false);
        if (firstScrolling === -1) continue;
        // The room between the kept columns, as the frame's width minus theirs.
        const keptLeft = cells.filter((c, i) => sticky[i] && i < firstScrolling);
        const keptRight = cells.filter((c, i) => sticky[i] && i > firstScrolling);
        const room = frame.clientWidth - keptLeft.reduce((s, c) => s + c.getBoundingClientRect().width, 0) -
          keptRight.reduce((s, c) => s + c.getBoundingClientRect().width, 0);
        cells.forEach((c, i) => {
          if (sticky[i]) return;
          const width = c.getBoundingClientRect().width;
          if (width > room + 1) {
            const head = table.querySelector('thead tr')?.children[i]?.textContent.trim() || `#${i}`;
            problems.push(`${head}: ${Math.round(width)} > ${Math.round(room)}`);
          }
        });
      }
    }
    return [...new Set(problems)];
  });
}

describe('lists on a phone and a desktop', () => {
  test('no column hides under another at 375 px; every list page at both widths', async () => {
    for (const width of [1280, 375]) {
      const context = await newContext(browser, stack.url, { width, height: 812 });
      const page = await context.newPage();
      await signIn(page, stack.username, stack.password);
      for (const [path, name] of [
        ['/', 'dashboard'],
        ['/decisions', 'decisions'],
        ['/alerts', 'alerts'],
        ['/bouncers', 'bouncers'],
        ['/machines', 'machines'],
        ['/allowlist', 'allowlist'],
        ['/activity', 'activity'],
        [`/ip/${Values[0]}`, 'address'],
      ]) {
        await page.goto(path);
        assert.deepEqual(await hiddenCells(page), [], `${path} at ${width}`);
        await screenshot(page, `narrow-${name}`);
      }
      await closeChecked(context);
    }
  });

  test('the decisions list links each decision to its alert; its times keep counting', async () => {
    const context = await newContext(browser, stack.url, { width: 1280 });
    const page = await context.newPage();
    await signIn(page, stack.username, stack.password);
    await page.goto('/decisions');
    const engine = await stack.engine.cscliJSON('decisions', 'list', '-a');
    const alertOf = new Map();
    for (const alert of engine) for (const d of alert.decisions ?? []) alertOf.set(d.value, alert.id);
    for (const value of Values) {
      const row = page.locator('tbody tr', { has: page.locator(`a.addr[href="/ip/${value}"]`) });
      assert.equal(await row.count(), 1, value);
      const link = row.locator('a[href^="/alerts/"]');
      assert.equal(await link.getAttribute('href'), `/alerts/${alertOf.get(value)}`, value);
    }
    // The alert page it opens says when the alert started in words, the absolute time beside.
    await page.locator('tbody tr a[href^="/alerts/"]').first().click();
    await page.waitForURL(/\/alerts\/\d+$/);
    const started = page.locator('dt:text-is("Started") + dd');
    assert.match(await started.innerText(), /^(just now|\d+ (s|min)( \d+ s)? ago)\s*\d{4}-\d\d-\d\d \d\d:\d\d UTC$/);
    // The page's clock counts on: "just now" and "N s ago" move without a reload.
    const first = await started.locator('time').innerText();
    await page.waitForFunction((was) => document.querySelector('dt + dd time[data-ago]').textContent !== was, first, { timeout: 15_000 });
    await closeChecked(context);
  });
});
