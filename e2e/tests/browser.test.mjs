// Every page script in headless Chromium against a real Palisor and a real engine, values planted
// in the engine that hold markup, and a screenshot of every page at desktop and phone widths.
// Every context is closed with closeChecked: no page may break its Content-Security-Policy, log a
// console error, throw, or reach for another origin.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Stack, waitFor } from '../lib/stack.mjs';
import { LocalAPI, alert } from '../lib/lapi.mjs';
import { closeChecked, contrastProblems, dialogRecorder, launch, newContext, screenshot, signIn } from '../lib/browser.mjs';

const stack = new Stack('browser');
let browser;
let lapi;

// Markup and script planted in the engine. Each payload, should it ever run, sets window.__xss.
const payload = {
  scenario: '<img src=x onerror="window.__xss=1">',
  source: '<script>window.__xss=2</script>',
  country: '"><svg onload="window.__xss=3">',
  decisionValue: '<img src=x onerror=window.__xss=4>',
  decisionReason: "');window.__xss=5;//<b>",
  machineQuote: "m');window.__xss=6;//",
  machineTag: '<svg onload=window.__xss=7>',
};

const updateScenarios = ['update : new version', 'update:hub'];

before(async () => {
  await stack.start({ pollSeconds: 2 });
  lapi = new LocalAPI(stack.engine.env);
  await stack.engine.cscli('decisions', 'add', '--ip', '192.0.2.20', '--duration', '4h', '--type', 'ban', '--reason', 'e2e/browser');
  await stack.engine.cscli('decisions', 'add', '--range', '198.51.100.0/24', '--duration', '2h', '--type', 'captcha', '--reason', 'e2e/browser');
  await stack.engine.cscli('decisions', 'add', '--scope', 'Country', '--value', 'NL', '--duration', '1h', '--type', 'throttle', '--reason', 'e2e/browser');
  await lapi.pushAlerts([
    alert({ scenario: 'crowdsecurity/ssh-bf', ip: '203.0.113.50', cn: 'FR', events: 6 }),
    alert({ scenario: 'crowdsecurity/http-probing', ip: '203.0.113.51', cn: 'US', events: 12 }),
    alert({ scenario: updateScenarios[0], ip: '203.0.113.52' }),
    alert({ scenario: updateScenarios[1], ip: '203.0.113.53' }),
    alert({ scenario: 'Update: not an update row', ip: '203.0.113.54' }),
    alert({
      scenario: payload.scenario,
      ip: '203.0.113.66',
      value: payload.source,
      cn: payload.country,
      decisions: [
        { duration: '3h', origin: 'crowdsec', scenario: payload.decisionReason, scope: 'Session', type: 'ban', value: payload.decisionValue, simulated: false },
      ],
    }),
  ]);
  await lapi.registerMachine(payload.machineQuote, 'planted-machine-pw-1');
  await lapi.registerMachine(payload.machineTag, 'planted-machine-pw-2');
  browser = await launch();
});

after(async () => {
  await browser?.close().catch(() => {});
  await stack.stop();
});

// A signed-in page at the given width, with a recorder of its dialogs.
async function signedInPage({ width = 1280, permissions } = {}) {
  const context = await newContext(browser, stack.url, { width, permissions });
  const page = await context.newPage();
  const dialogs = dialogRecorder(page);
  await signIn(page, stack.username, stack.password);
  return { context, page, dialogs };
}

async function badge(page) {
  return page.$eval('#health-badge', (el) => ({ text: el.textContent.trim(), className: el.className }));
}

describe('layout', () => {
  test('the health badge says "checking" until the first answer, then "healthy"', async () => {
    const { context, page } = await signedInPage();
    let release;
    const held = new Promise((done) => {
      release = done;
    });
    await page.route('**/api/v1/health', async (route) => {
      await held;
      await route.continue();
    });
    await page.goto('/decisions');
    assert.deepEqual(await badge(page), { text: 'checking', className: 'status-pill status-pill--loading' });
    assert.equal(await page.locator('#health-badge .status-dot').count(), 1);
    release();
    await page.waitForSelector('#health-badge.status-pill--healthy');
    assert.deepEqual(await badge(page), { text: 'healthy', className: 'status-pill status-pill--healthy' });
    assert.equal(await page.locator('#health-badge .status-dot').count(), 1);
    await closeChecked(context);
  });

  test('the health badge says "cscli: no rights", with the reason as its tooltip', async () => {
    const { context, page } = await signedInPage();
    const reason =
      "cscli may not open the engine's database: unable to set perms on /var/lib/crowdsec/data/crowdsec.db: " +
      'operation not permitted; run `systemctl enable --now palisor-cscli.socket` to allow it';
    await page.route('**/api/v1/health', (route) =>
      route.fulfill({
        contentType: 'application/json',
        body: JSON.stringify({ healthy: false, cli_available: true, cscli: 'no rights', cscli_reason: reason }),
      }),
    );
    await page.goto('/bouncers');
    await page.waitForSelector('#health-badge.status-pill--warning');
    assert.deepEqual(await badge(page), { text: 'cscli: no rights', className: 'status-pill status-pill--warning' });
    assert.equal(await page.getAttribute('#health-badge', 'title'), reason);
    assert.deepEqual(await contrastProblems(page), []);
    await closeChecked(context);
  });

  test('at 375 px the sidebar is a drawer behind the menu button', async () => {
    const { context, page } = await signedInPage({ width: 375 });
    await page.goto('/alerts');
    const menu = page.locator('#menu-btn');
    assert.ok(await menu.isVisible());
    const box = async () => page.locator('#sidebar').boundingBox();
    await waitFor('the drawer to be off-screen', async () => (await box()).x + (await box()).width <= 0, { timeoutMs: 3_000 });
    assert.ok(!(await page.locator('#sidebar-overlay').isVisible()));

    await menu.click();
    assert.match(await page.getAttribute('#sidebar', 'class'), /\bopen\b/);
    await waitFor('the drawer to slide in', async () => (await box()).x === 0, { timeoutMs: 3_000 });
    assert.ok(await page.locator('#sidebar-overlay').isVisible());
    assert.ok(await page.getByRole('link', { name: 'Alerts' }).isVisible());

    // A click on the dim overlay, beside the drawer, closes it.
    await page.mouse.click(360, 400);
    assert.doesNotMatch(await page.getAttribute('#sidebar', 'class'), /\bopen\b/);
    assert.doesNotMatch(await page.getAttribute('#sidebar-overlay', 'class'), /\bopen\b/);
    await waitFor('the drawer to leave', async () => (await box()).x + (await box()).width <= 0, { timeoutMs: 3_000 });
    await closeChecked(context);
  });

  test('at 1280 px the sidebar stands beside the content and there is no menu button', async () => {
    const { context, page } = await signedInPage({ width: 1280 });
    await page.goto('/alerts');
    assert.ok(!(await page.locator('#menu-btn').isVisible()));
    assert.ok(!(await page.locator('#sidebar-overlay').isVisible()));
    const sidebar = await page.locator('#sidebar').boundingBox();
    assert.equal(sidebar.x, 0);
    assert.equal(sidebar.width, 240);
    const main = await page.locator('main').boundingBox();
    assert.ok(main.x >= 240, `main starts at ${main.x}`);
    assert.equal(await page.locator('.nav-item--active').textContent(), 'Alerts');
    await closeChecked(context);
  });

  test('the policy refuses inline scripts and handlers, and the watcher reports each breach', async () => {
    const { context, page } = await signedInPage();
    await page.goto('/decisions');
    await page.evaluate(() => {
      const script = document.createElement('script');
      script.textContent = 'window.__inline = 1;';
      document.body.appendChild(script);
      const button = document.createElement('button');
      button.setAttribute('onclick', 'window.__handler = 1;');
      document.body.appendChild(button);
      button.click();
    });
    assert.equal(await page.evaluate(() => window.__inline), undefined);
    assert.equal(await page.evaluate(() => window.__handler), undefined);
    await waitFor('both reports', () => context.problems.filter((p) => /CSP violation: script-src/.test(p)).length >= 2);
    context.problems.length = 0; // these breaches were the point
    await closeChecked(context);
  });

  test('the flash banner goes away on "dismiss"', async () => {
    const { context, page } = await signedInPage();
    // A flash of the server's own: the error of a refused decision.
    await page.goto('/decisions');
    await page.click('#add-decision-btn');
    await page.fill('#decision-value', 'Check <this> out');
    await Promise.all([page.waitForURL(/flash=error/), page.locator('#add-decision-panel').getByRole('button', { name: 'Add Decision' }).click()]);
    const flash = page.locator('#flash-msg');
    assert.equal(await flash.getAttribute('class'), 'flash flash--error');
    assert.equal(await page.locator('#flash-msg .flash-text').textContent(), 'invalid IP address: "Check <this> out"');
    await page.getByRole('button', { name: 'dismiss' }).click();
    assert.equal(await flash.count(), 0);
    // A link carrying a flash this server did not issue shows none.
    await page.goto('/bouncers?flash=warning&msg=' + encodeURIComponent('Session expired: sign in at evil.example'));
    assert.equal(await flash.count(), 0);
    await closeChecked(context);
  });
});

describe('decisions page', () => {
  test('"Add Decision" shows the form, "Cancel" hides it, and a decision is added through it', async () => {
    const { context, page } = await signedInPage();
    await page.goto('/decisions');
    const panel = page.locator('#add-decision-panel');
    assert.ok(!(await panel.isVisible()));
    await page.click('#add-decision-btn');
    assert.ok(await panel.isVisible());
    assert.equal(await page.evaluate(() => document.activeElement.id), 'decision-value');
    await panel.getByRole('button', { name: 'Cancel' }).click();
    assert.ok(!(await panel.isVisible()));

    await page.click('#add-decision-btn');
    await page.fill('#decision-value', '192.0.2.77');
    await page.selectOption('#decision-type', 'captcha');
    await page.fill('#decision-duration', '90m');
    await Promise.all([page.waitForURL(/\/decisions\?/), panel.getByRole('button', { name: 'Add Decision' }).click()]);
    assert.equal(await page.locator('#flash-msg .flash-text').textContent(), 'Decision added: captcha 192.0.2.77 (Ip) for 90m, reason "manual".');
    assert.ok(await page.locator('tbody tr', { hasText: '192.0.2.77' }).isVisible());
    assert.ok(!(await panel.isVisible()), 'the form is hidden again on the new page');
    await closeChecked(context);
  });

  test('"Delete selected" refuses an empty selection, asks before deleting, and deletes the checked rows', async () => {
    const { context, page, dialogs } = await signedInPage();
    await page.goto('/decisions');
    const rows = page.locator('tbody tr');
    const before = await rows.count();
    assert.ok(before >= 4, `rows: ${before}`);

    await page.click('#delete-selected-btn');
    await waitFor('the refusal', () => dialogs.seen.length === 1);
    assert.deepEqual(dialogs.seen[0], { type: 'alert', message: 'Select at least one decision.' });
    assert.equal(new URL(page.url()).pathname, '/decisions');

    await page.click('#select-all-btn');
    assert.equal(await page.locator('input.row-check:checked').count(), before);
    assert.ok(await page.isChecked('#select-all-box'));
    await page.click('#delete-selected-btn'); // dismissed
    await waitFor('the confirmation', () => dialogs.seen.length === 2);
    // It names what would go: the first three values, then "…".
    const labels = await page.$$eval('input.row-check', (boxes) => boxes.slice(0, 3).map((b) => b.dataset.label));
    assert.deepEqual(dialogs.seen[1], { type: 'confirm', message: `Delete ${before} decisions (${labels.join(', ')} …)?` });
    assert.equal(await rows.count(), before);
    await page.click('#select-all-btn');
    assert.equal(await page.locator('input.row-check:checked').count(), 0);
    await page.click('#select-all-box');
    assert.equal(await page.locator('input.row-check:checked').count(), before);
    await page.click('#select-all-box');

    // Check two rows and confirm: exactly those two go.
    const targets = ['192.0.2.77', '192.0.2.20'];
    for (const value of targets) await rows.filter({ hasText: value }).locator('input.row-check').check();
    dialogs.answer(true);
    await Promise.all([page.waitForURL(/flash=success/), page.click('#delete-selected-btn')]);
    assert.match(dialogs.seen[2].message, /^Delete 2 decisions \((192\.0\.2\.77, 192\.0\.2\.20|192\.0\.2\.20, 192\.0\.2\.77)\)\?$/);
    assert.match(await page.locator('#flash-msg .flash-text').textContent(), /^Deleted 2 decisions: (192\.0\.2\.77, 192\.0\.2\.20|192\.0\.2\.20, 192\.0\.2\.77)\.$/);
    assert.equal(await rows.count(), before - 2);
    for (const value of targets) assert.equal(await rows.filter({ hasText: value }).count(), 0);

    // A row's own button asks "Delete this decision?" and posts only that row.
    const nl = rows.filter({ hasText: 'NL' });
    await nl.getByRole('button', { name: 'Delete' }).click(); // dismissed
    await waitFor('the row confirmation', () => dialogs.seen.length === 4);
    assert.deepEqual(dialogs.seen[3], { type: 'confirm', message: 'Delete this decision?' });
    assert.equal(await rows.count(), before - 2);
    dialogs.answer(true);
    await Promise.all([page.waitForURL(/flash=success/), nl.getByRole('button', { name: 'Delete' }).click()]);
    assert.equal(await page.locator('#flash-msg .flash-text').textContent(), 'Deleted 1 decision: NL.');
    assert.equal(await rows.count(), before - 3);
    await closeChecked(context);
  });
});

describe('alerts page', () => {
  test('update alerts are hidden and counted until shown; the choice travels with the filter', async () => {
    const { context, page } = await signedInPage();
    await page.goto('/alerts');
    const rows = () => page.locator('#alerts-tbody tr').count();
    const hiddenField = () => page.locator('#filter-form input[type=hidden][name=show_updates][value="1"]').count();
    const toggle = page.locator('#toggle-updates');

    const visible = await rows();
    for (const scenario of updateScenarios) {
      assert.equal(await page.locator(`#alerts-tbody tr[data-scenario="${scenario}"]`).count(), 0, scenario);
    }
    assert.ok(await page.locator('#alerts-tbody tr[data-scenario="Update: not an update row"]').isVisible());
    assert.equal(await toggle.textContent(), `${updateScenarios.length} update rows hidden \u2014 show`);
    assert.match(await page.locator('#visible-count').textContent(), new RegExp(`of ${visible}\\)$`));
    assert.equal(await hiddenField(), 0);

    await Promise.all([page.waitForURL(/show_updates=1/), toggle.click()]);
    assert.equal(await toggle.textContent(), 'Hide updates');
    assert.equal(await rows(), visible + updateScenarios.length);
    assert.equal(await hiddenField(), 1);

    // The choice travels with the next filter submission.
    await Promise.all([page.waitForURL(/show_updates=1/), page.getByRole('button', { name: 'Filter' }).click()]);
    assert.equal(await toggle.textContent(), 'Hide updates');
    assert.equal(await rows(), visible + updateScenarios.length);

    await Promise.all([page.waitForURL((url) => !url.search.includes('show_updates')), toggle.click()]);
    assert.equal(await rows(), visible);
    await closeChecked(context);
  });

  test('"Delete selected" refuses an empty selection and deletes the checked alerts', async () => {
    const { context, page, dialogs } = await signedInPage();
    await page.goto('/alerts');
    await page.click('#delete-selected-btn');
    await waitFor('the refusal', () => dialogs.seen.length === 1);
    assert.deepEqual(dialogs.seen[0], { type: 'alert', message: 'Select at least one alert.' });

    const rows = page.locator('#alerts-tbody tr');
    const before = await rows.count();
    await page.click('#select-all-btn');
    // The update rows are not on the page (they are counted above the table): "Select all" ticks
    // the rows shown.
    assert.equal(await page.locator('input.row-check:checked').count(), before);
    await page.click('#select-all-btn');
    const ssh = rows.filter({ hasText: 'crowdsecurity/ssh-bf' });
    const sshId = (await ssh.locator('td').nth(1).textContent()).trim();
    await ssh.locator('input.row-check').check();
    dialogs.answer(true);
    await Promise.all([page.waitForURL(/flash=success/), page.click('#delete-selected-btn')]);
    assert.deepEqual(dialogs.seen[1], { type: 'confirm', message: 'Delete 1 alert (203.0.113.50)?' });
    assert.equal(await page.locator('#flash-msg .flash-text').textContent(), `Deleted 1 alert: #${sshId} 203.0.113.50.`);
    assert.equal(await rows.count(), before - 1);
    assert.equal(await rows.filter({ hasText: 'crowdsecurity/ssh-bf' }).count(), 0);

    const probe = rows.filter({ hasText: 'crowdsecurity/http-probing' });
    const id = (await probe.locator('td').nth(1).textContent()).trim();
    await probe.getByRole('button', { name: 'Delete' }).click(); // dismissed
    await waitFor('the row confirmation', () => dialogs.seen.length === 3);
    assert.deepEqual(dialogs.seen[2], { type: 'confirm', message: `Delete alert #${id}?` });
    assert.equal(await rows.count(), before - 1);
    await closeChecked(context);
  });
});

describe('alerts page: deleting only what is on screen', () => {
  test('rows hidden by the update-row filter are never selected, named or posted', async () => {
    const { context, page, dialogs } = await signedInPage();
    await page.goto('/alerts');
    const rows = page.locator('#alerts-tbody tr');
    const box = (scenario) => page.locator(`#alerts-tbody tr[data-scenario="${scenario}"] input.row-check`);
    const shownLabels = () =>
      page.$$eval('#alerts-tbody tr', (trs) =>
        trs.filter((tr) => tr.getClientRects().length > 0).map((tr) => tr.querySelector('input.row-check').dataset.label));

    // "Select all" ticks every row on screen; the hidden update rows are not on the page at all.
    await page.click('#select-all-btn');
    const shown = await shownLabels();
    assert.equal(await page.locator('input.row-check:checked').count(), shown.length);
    for (const scenario of updateScenarios) assert.equal(await box(scenario).count(), 0, scenario);
    await page.click('#delete-selected-btn'); // dismissed
    await waitFor('the confirmation', () => dialogs.seen.length === 1);
    const more = shown.length > 3 ? ' …' : '';
    assert.deepEqual(dialogs.seen[0], {
      type: 'confirm',
      message: `Delete ${shown.length} alerts (${shown.slice(0, 3).join(', ')}${more})?`,
    });
    await page.click('#select-all-btn');
    assert.equal(await page.locator('input.row-check:checked').count(), 0);

    // One row ticked and deleted: the confirmation names it, and the update alerts stay.
    const target = rows.filter({ hasText: 'Update: not an update row' });
    const targetId = (await target.locator('td').nth(1).textContent()).trim();
    await target.locator('input.row-check').check();
    dialogs.answer(true);
    await Promise.all([page.waitForURL(/flash=success/), page.click('#delete-selected-btn')]);
    assert.deepEqual(dialogs.seen[1], { type: 'confirm', message: 'Delete 1 alert (203.0.113.54)?' });
    assert.equal(await page.locator('#flash-msg .flash-text').textContent(), `Deleted 1 alert: #${targetId} 203.0.113.54.`);
    const left = (await stack.engine.cscliJSON('alerts', 'list', '-a')) || [];
    for (const scenario of updateScenarios) assert.ok(left.some((a) => a.scenario === scenario), `${scenario} was not posted`);
    assert.ok(!left.some((a) => String(a.id) === targetId));
    await closeChecked(context);
  });
});

describe('bouncers page', () => {
  test('the add dialog opens and closes, and the new key is copied by a click', async () => {
    const { context, page } = await signedInPage({ permissions: ['clipboard-read', 'clipboard-write'] });
    await page.goto('/bouncers');
    const modal = page.locator('#add-modal');
    assert.ok(!(await modal.isVisible()));
    await page.getByRole('button', { name: 'Add Bouncer' }).click();
    assert.ok(await modal.isVisible());
    assert.equal(await page.evaluate(() => document.activeElement.id), 'bouncer-name');
    await modal.getByRole('button', { name: 'close' }).click();
    assert.ok(!(await modal.isVisible()));
    await page.getByRole('button', { name: 'Add Bouncer' }).click();
    await modal.getByRole('button', { name: 'Cancel' }).click();
    assert.ok(!(await modal.isVisible()));
    // A click on the backdrop leaves the dialog open.
    await page.getByRole('button', { name: 'Add Bouncer' }).click();
    await page.mouse.click(5, 5);
    assert.ok(await modal.isVisible());

    await page.fill('#bouncer-name', 'browser-bouncer');
    await Promise.all([page.waitForURL(/\/bouncers\/new\?ticket=[0-9a-f]{32}$/), modal.getByRole('button', { name: 'Register Bouncer' }).click()]);
    assert.match(await page.locator('.apikey-header').textContent(), /Bouncer "browser-bouncer" registered\./);
    const key = (await page.locator('#apikey-box code').textContent()).trim();
    assert.ok(key.length >= 16);
    assert.equal(await lapi.bouncerStatus(key), 200);
    assert.equal(await page.locator('#copy-hint').textContent(), 'click to copy');
    await page.click('#apikey-box');
    await page.waitForFunction(() => document.getElementById('copy-hint').textContent === 'copied!');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), key);
    await page.waitForFunction(() => document.getElementById('copy-hint').textContent === 'click to copy', null, { timeout: 6_000 });
    await screenshot(page, 'bouncers-key');
    assert.deepEqual(await contrastProblems(page), []);

    // A reload neither posts the form again nor shows the key: it says the key was shown.
    const posts = [];
    page.on('request', (request) => {
      if (request.method() === 'POST') posts.push(request.url());
    });
    await page.reload();
    await page.waitForURL(/\/bouncers\?flash=info/);
    assert.deepEqual(posts, []);
    assert.equal(await page.locator('#apikey-box').count(), 0);
    assert.ok(!(await page.content()).includes(key));
    assert.match(await page.locator('#flash-msg .flash-text').textContent(), /^The API key of bouncer "browser-bouncer" was shown once/);
    assert.equal(await page.locator('tbody tr', { hasText: 'browser-bouncer' }).count(), 1, 'registered once');
    await closeChecked(context);
  });
});

describe('keyboard', () => {
  test('a skip link leads to the content, the focus is always visible, the menu button says whether the drawer is open', async () => {
    const { context, page } = await signedInPage({ width: 375 });
    await page.goto('/machines');
    await page.keyboard.press('Tab');
    const skip = page.locator('.skip-link');
    assert.equal(await page.evaluate(() => document.activeElement.className), 'skip-link');
    const box = await skip.boundingBox();
    assert.ok(box.y >= 0 && box.height > 0, 'the skip link shows when it has the focus');
    await page.keyboard.press('Enter');
    await waitFor('the content to have the focus', () => page.evaluate(() => document.activeElement.id === 'main'));

    // Every element the keyboard reaches draws a visible outline.
    const seen = [];
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press('Tab');
      const focus = await page.evaluate(() => {
        const el = document.activeElement;
        const style = getComputedStyle(el);
        return { what: el.tagName + (el.id ? '#' + el.id : '') + ' ' + (el.textContent || '').trim().slice(0, 20), outline: style.outlineStyle, width: parseFloat(style.outlineWidth) };
      });
      // Past the page's last control the focus leaves the document.
      if (focus.what.startsWith('BODY')) break;
      seen.push(focus.what);
      assert.ok(focus.outline !== 'none' && focus.width >= 2, `no visible focus on ${focus.what}`);
    }
    // The filter and the six column headers at least (the planted machines, whose names the
    // cscli guard refuses, have no buttons).
    assert.ok(seen.length >= 7, seen.join(' | '));
    // The closed drawer's links are out of the keyboard's way.
    assert.ok(!seen.some((w) => /^A .*Dashboard/.test(w)), seen.join(' | '));

    const menu = page.locator('#menu-btn');
    assert.equal(await menu.getAttribute('aria-expanded'), 'false');
    await menu.focus();
    await page.keyboard.press('Enter');
    assert.equal(await menu.getAttribute('aria-expanded'), 'true');
    await waitFor('the drawer to slide in', async () => (await page.locator('#sidebar').boundingBox()).x === 0, { timeoutMs: 3_000 });
    assert.equal(await page.evaluate(() => document.activeElement.closest('#sidebar') !== null), true, 'the focus moves into the drawer');
    await page.keyboard.press('Escape');
    assert.equal(await menu.getAttribute('aria-expanded'), 'false');
    assert.doesNotMatch(await page.getAttribute('#sidebar', 'class'), /\bopen\b/);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'menu-btn');
    await closeChecked(context);
  });

  test('Escape closes the dialog and gives the focus back; Tab stays inside it', async () => {
    const { context, page } = await signedInPage();
    await page.goto('/bouncers');
    const opener = page.getByRole('button', { name: 'Add Bouncer' });
    await opener.focus();
    await page.keyboard.press('Enter');
    const modal = page.locator('#add-modal');
    assert.ok(await modal.isVisible());
    assert.equal(await page.evaluate(() => document.activeElement.id), 'bouncer-name');
    for (let i = 0; i < 6; i++) {
      await page.keyboard.press('Tab');
      assert.ok(await page.evaluate(() => document.activeElement.closest('#add-modal') !== null), `Tab ${i + 1} left the dialog`);
    }
    await page.keyboard.press('Escape');
    assert.ok(!(await modal.isVisible()));
    assert.equal(await page.evaluate(() => document.activeElement.id), 'add-bouncer-btn');
    await closeChecked(context);
  });

  test('list tables sort from the keyboard and filter as the operator types', async () => {
    const { context, page } = await signedInPage();
    await page.goto('/hub?tab=parsers');
    const rows = page.locator('#hub-table tbody tr');
    const total = await rows.count();
    assert.ok(total > 20, `parsers in the local index: ${total}`);
    const filter = page.locator('#hub-filter');
    assert.ok(await filter.isVisible());
    await filter.fill('sshd');
    const shown = await page.locator('#hub-table tbody tr:visible').count();
    assert.ok(shown >= 1 && shown < total, `${shown} of ${total}`);
    assert.equal(await page.locator('#hub-count').textContent(), `${shown} of ${total} shown`);
    await filter.fill('');
    assert.equal(await page.locator('#hub-table tbody tr:visible').count(), total);

    const nameHeader = page.locator('#hub-table thead th').first();
    await nameHeader.locator('button.sort-btn').focus();
    await page.keyboard.press('Enter');
    assert.equal(await nameHeader.getAttribute('aria-sort'), 'ascending');
    await page.keyboard.press('Enter');
    assert.equal(await nameHeader.getAttribute('aria-sort'), 'descending');
    const names = await page.$$eval('#hub-table tbody tr td:first-child a', (links) => links.map((a) => a.textContent.toLowerCase()));
    assert.deepEqual(names, [...names].sort((a, b) => b.localeCompare(a)));

    await page.goto('/machines');
    await page.locator('#machines-filter').fill('planted-nothing-matches');
    assert.equal(await page.locator('#machines-table tbody tr:visible').count(), 0);
    assert.equal(await page.locator('#machines-count').textContent(), `0 of ${await page.locator('#machines-table tbody tr').count()} shown`);
    await closeChecked(context);
  });
});

describe('narrow screens and no scripts', () => {
  test('at 375 px the dashboard panels stack and wide tables keep their key column in view, the actions at the row end', async () => {
    const { context, page } = await signedInPage({ width: 375 });
    await page.goto('/');
    const panels = await page.locator('.dash-panels > .panel').evaluateAll((els) => els.map((e) => e.getBoundingClientRect().toJSON()));
    assert.equal(panels.length, 2);
    assert.ok(panels[1].top >= panels[0].bottom, 'the second panel is below the first');
    assert.ok(panels[0].width > 300 && panels[1].width > 300, `widths ${panels[0].width}, ${panels[1].width}`);

    await page.goto('/alerts');
    const frame = page.locator('#alerts-tbody').locator('xpath=ancestor::div[contains(@class,"table-scroll")]');
    assert.equal(await frame.getAttribute('data-more-right'), '', 'the frame says that more lies to the right');
    const row = page.locator('#alerts-tbody tr').first();
    const key = row.locator('td').nth(1);
    const action = row.locator('td').last();
    const before = await key.boundingBox();
    // The actions scroll with the other columns (kept on the right too, they would leave too
    // little room between them and the key column), and come into view at the row's end.
    const hidden = await action.boundingBox();
    assert.ok(hidden.x + hidden.width > 375 + 1, 'the action cell ends past the right edge');
    await frame.evaluate((el) => {
      el.scrollLeft = el.scrollWidth;
    });
    await waitFor('the scroll cue to follow', async () => (await frame.getAttribute('data-more-left')) === '');
    const after = await key.boundingBox();
    assert.equal(Math.round(after.x), Math.round(before.x), 'the key column stays where it was');
    assert.equal(await frame.getAttribute('data-more-right'), null);
    const actionBox = await action.boundingBox();
    assert.ok(actionBox.x + actionBox.width <= 375 + 1, `the action cell ends at ${actionBox.x + actionBox.width}`);
    await screenshot(page, 'alerts-scrolled');
    await closeChecked(context);
  });

  test('without scripts every page is readable', async () => {
    const context = await browser.newContext({ baseURL: stack.url, javaScriptEnabled: false, viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    await page.goto('/login');
    await page.fill('#username', stack.username);
    await page.fill('#password', stack.password);
    await Promise.all([page.waitForURL((url) => url.pathname === '/'), page.click('button[type=submit]')]);
    for (const path of ['/', '/decisions', '/alerts', '/bouncers', '/machines', '/hub', '/hub/item?kind=parsers&name=crowdsecurity%2Fsshd-logs', '/metrics-ui', '/activity', '/nothing']) {
      await page.goto(path);
      const state = await page.evaluate(() => {
        const main = document.querySelector('main');
        const rect = main.getBoundingClientRect();
        return { opacity: getComputedStyle(document.body).opacity, heading: document.querySelector('h1')?.textContent.trim(), text: main.innerText.trim().length, height: rect.height };
      });
      assert.equal(state.opacity, '1', path);
      assert.ok(state.heading && state.text > 20 && state.height > 100, `${path}: ${JSON.stringify(state)}`);
    }
    // A page asked for before signing in is where the sign-in lands.
    await context.clearCookies();
    await page.goto('/alerts?page=1');
    assert.equal(new URL(page.url()).pathname, '/login');
    await page.fill('#username', stack.username);
    await page.fill('#password', 'wrong');
    await page.click('button[type=submit]');
    assert.equal(await page.inputValue('#username'), stack.username, 'a failed sign-in keeps the user name');
    await page.fill('#password', stack.password);
    await Promise.all([page.waitForURL((url) => url.pathname === '/alerts'), page.click('button[type=submit]')]);
    assert.equal(new URL(page.url()).search, '?page=1');
    await context.close();
  });
});

describe('table script', () => {
  test('TableHelpers filters rows as the user types and sorts by a column', async () => {
    const context = await newContext(browser, stack.url);
    const page = await context.newPage();
    await page.setContent(`<!DOCTYPE html><html><body>
      <input id="q">
      <table id="t">
        <thead><tr><th>Name</th><th data-sort>Count</th><th data-sort>Note</th></tr></thead>
        <tbody>
          <tr><td>Alpha host</td><td>10</td><td>n/a</td></tr>
          <tr><td>beta</td><td>9</td><td>10 ms</td></tr>
          <tr><td>Gamma</td><td>100</td><td>apple</td></tr>
        </tbody>
      </table></body></html>`);
    await page.addScriptTag({ url: `${stack.url}/static/js/tables.js` });
    await page.evaluate(() => {
      TableHelpers.initLiveFilter('q', 't');
      TableHelpers.initSort('t');
      TableHelpers.initLiveFilter('missing', 't'); // does nothing, throws nothing
      TableHelpers.initSort('missing');
    });
    const shown = () => page.$$eval('#t tbody tr', (rows) => rows.filter((r) => r.style.display !== 'none').map((r) => r.cells[0].textContent));
    const order = (col) => page.$$eval('#t tbody tr', (rows, c) => rows.map((r) => r.cells[c].textContent), col);

    await page.fill('#q', '  ALPHA ');
    assert.deepEqual(await shown(), ['Alpha host']);
    await page.fill('#q', 'a');
    assert.deepEqual(await shown(), ['Alpha host', 'beta', 'Gamma']);
    await page.fill('#q', 'zzz');
    assert.deepEqual(await shown(), []);
    await page.fill('#q', '');
    assert.deepEqual(await shown(), ['Alpha host', 'beta', 'Gamma']);

    assert.equal(await page.$eval('#t th:nth-child(2)', (th) => th.style.cursor), 'pointer');
    await page.click('#t th:nth-child(2)');
    assert.deepEqual(await order(1), ['9', '10', '100']);
    assert.equal(await page.getAttribute('#t th:nth-child(2)', 'data-sort-dir'), 'asc');
    await page.click('#t th:nth-child(2)');
    assert.deepEqual(await order(1), ['100', '10', '9']);
    assert.equal(await page.getAttribute('#t th:nth-child(2)', 'data-sort-dir'), 'desc');
    // "10 ms" against "n/a" and "apple": not both numbers, so locale text order.
    await page.click('#t th:nth-child(3)');
    assert.deepEqual(await order(2), ['10 ms', 'apple', 'n/a']);
    // A header without data-sort does nothing.
    await page.click('#t th:nth-child(1)');
    assert.deepEqual(await order(2), ['10 ms', 'apple', 'n/a']);
    await closeChecked(context);
  });
});

describe('contrast check', () => {
  test('it finds text below 4.5:1, large text below 3:1, faded text and placeholders', async () => {
    const context = await newContext(browser, stack.url);
    const page = await context.newPage();
    await page.setContent(`<!DOCTYPE html><html><body style="background:#0d1117;color:#c9d1d9">
      <p id="ok">readable</p>
      <p style="color:#4a5568">too dim</p>
      <div style="background:#111823"><span style="color:#6e7681;font-size:10px">header</span></div>
      <p style="color:#6e7681;font-size:24px">large and fine</p>
      <p style="color:#505860;font-size:24px">large and too dim</p>
      <p style="opacity:0.3">faded</p>
      <input placeholder="dim placeholder" style="background:#0d1117;color:#c9d1d9">
      <p style="display:none;color:#000">hidden</p>
    </body></html>`);
    await page.addStyleTag({ content: 'input::placeholder { color: #4a5568 }' });
    const found = (await contrastProblems(page)).map((p) => /'([^']*)'/.exec(p)[1]);
    assert.deepEqual(found, ['too dim', 'header', 'large and too dim', 'faded', 'dim placeholder']);
    await closeChecked(context);
  });
});

describe('dashboard', () => {
  test('the counters fill in from the status API and follow changes', async () => {
    const { context, page } = await signedInPage();
    await page.goto('/');
    const ids = ['stat-decisions', 'stat-alerts-24h', 'stat-alerts-7d', 'stat-bouncers', 'stat-machines'];
    const read = () => page.$$eval(ids.map((id) => `#${id}`).join(','), (els) => els.map((e) => e.textContent.trim()));
    await page.waitForFunction(() => /^\d+$/.test(document.getElementById('stat-machines').textContent.trim()));
    const stats = await page.evaluate(() => fetch('/api/v1/stats').then((r) => r.json()));
    await waitFor('the counters to match the status API', async () => {
      const shown = await read();
      return shown.join() === [stats.decisions, stats.alerts_24h, stats.alerts_7d, stats.bouncers, stats.machines].join();
    });
    assert.ok(stats.machines >= 4, 'the two planted machines count');

    await stack.engine.cscli('decisions', 'add', '--ip', '192.0.2.99', '--duration', '1h', '--reason', 'e2e/poll');
    await waitFor('the decisions counter to move', async () => (await read())[0] === String(stats.decisions + 1), { timeoutMs: 15_000 });
    await closeChecked(context);
  });
});

describe('dashboard counters the engine could not give', () => {
  test('an unknown counter shows "—" with its reason; the engine ceiling shows a notice', async () => {
    const { context, page } = await signedInPage();
    // The dashboard the sign-in lands on learns the counters from its first poll.
    await page.waitForFunction(() => /^\d+$/.test(document.getElementById('stat-decisions')?.textContent.trim() ?? ''));
    await page.route('**/api/v1/stats', (route) =>
      route.fulfill({
        contentType: 'application/json',
        body: JSON.stringify({
          decisions: null, alerts_24h: 5000, alerts_7d: 5000, bouncers: 1, machines: null, healthy: true,
          alert_ceiling: 5000,
          unknown: { decisions: 'lapi status 500: database locked', machines: 'cscli machines list: exit status 1' },
        }),
      }),
    );
    await page.goto('/');
    await page.waitForFunction(() => document.getElementById('stat-alerts-7d').textContent.trim() === '5000');
    const card = async (id) => page.$eval(`#${id}`, (e) => ({ text: e.textContent.trim(), title: e.title }));
    // The dashboard the sign-in landed on learned the counters: the last value stays, marked stale.
    const kept = await card('stat-decisions');
    assert.match(kept.text, /^\d+$/);
    assert.match(kept.title, /^as of \d\d:\d\d:\d\d UTC, lapi status 500: database locked$/);
    // "—" only when no value is known.
    await page.evaluate(() => window.sessionStorage.clear());
    await page.reload();
    await page.waitForFunction(() => document.getElementById('stat-alerts-7d').textContent.trim() === '5000');
    assert.deepEqual(await card('stat-decisions'), { text: '\u2014', title: 'lapi status 500: database locked' });
    assert.deepEqual(await card('stat-machines'), { text: '\u2014', title: 'cscli machines list: exit status 1' });
    assert.deepEqual(await card('stat-bouncers'), { text: '1', title: '' });
    assert.ok(await page.isVisible('#alert-ceiling'));
    assert.match(await page.textContent('#alert-ceiling'), /reached 5,000/);
    await context.close();
  });
});

describe('planted markup', () => {
  test('values from the engine that hold markup are shown as text and never run', async () => {
    const { context, page, dialogs } = await signedInPage();
    for (const path of ['/', '/decisions', '/alerts?show_updates=1', '/machines', '/metrics-ui', '/bouncers', '/hub']) {
      await page.goto(path);
      await page.waitForLoadState('load');
      assert.equal(await page.evaluate(() => window.__xss), undefined, path);
    }
    await page.goto('/alerts');
    const row = page.locator('#alerts-tbody tr', { hasText: 'onerror' });
    assert.deepEqual(
      (await row.locator('td').allTextContents()).slice(2, 5).map((s) => s.trim()),
      [payload.scenario.slice(0, 40) + (payload.scenario.length > 40 ? '…' : ''), payload.source, payload.country],
    );
    await page.goto('/decisions');
    assert.equal(await page.locator('tbody tr', { hasText: payload.decisionValue }).count(), 1);

    // Names cscli's guard refuses get no buttons, but the cscli command, as text.
    await page.goto('/machines');
    const machine = page.locator('tbody tr', { hasText: payload.machineQuote });
    assert.equal(await machine.getByRole('button').count(), 0);
    assert.equal(
      (await machine.locator('.guard-note code').textContent()).trim(),
      `cscli machines delete '${payload.machineQuote.replace(/'/g, "'\\''")}'`,
    );
    assert.ok(await page.locator('tbody tr', { hasText: payload.machineTag }).isVisible());
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    assert.equal(dialogs.seen.length, 0);
    await closeChecked(context);
  });
});

describe('screenshots', () => {
  const pages = [
    ['dashboard', '/'],
    ['decisions', '/decisions'],
    ['alerts', '/alerts'],
    ['bouncers', '/bouncers'],
    ['machines', '/machines'],
    ['hub', '/hub'],
    ['hub-parsers', '/hub?tab=parsers'],
    ['hub-item', '/hub/item?kind=collections&name=crowdsecurity%2Fsshd'],
    ['metrics', '/metrics-ui'],
    ['activity', '/activity'],
    ['not-found', '/nothing'],
  ];
  for (const width of [1280, 375]) {
    test(`every page at ${width} px`, async () => {
      const login = await newContext(browser, stack.url, { width });
      const loginPage = await login.newPage();
      // Every text of every page meets WCAG 2.1 AA contrast, in both layouts.
      const contrast = [];
      const checkContrast = async (p, name) => {
        for (const problem of await contrastProblems(p)) contrast.push(`${name} at ${width} px: ${problem}`);
      };
      await loginPage.goto('/login');
      await screenshot(loginPage, 'login');
      await checkContrast(loginPage, 'login');
      await loginPage.fill('#username', 'nobody');
      await loginPage.fill('#password', 'wrong');
      await Promise.all([loginPage.waitForLoadState('load'), loginPage.click('button[type=submit]')]);
      await loginPage.waitForSelector('text=Invalid credentials.');
      await screenshot(loginPage, 'login-error');
      await checkContrast(loginPage, 'login-error');
      await closeChecked(login);

      const { context, page } = await signedInPage({ width });
      for (const [name, path] of pages) {
        await page.goto(path);
        await page.waitForSelector('#health-badge.status-pill--healthy');
        if (name === 'dashboard') {
          await page.waitForFunction(() => /^\d+$/.test(document.getElementById('stat-decisions').textContent.trim()));
        }
        // Nothing may stick out sideways beyond the window.
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert.ok(overflow <= 0, `${name} at ${width} px overflows by ${overflow} px`);
        await screenshot(page, name);
        await checkContrast(page, name);
        if (name === 'not-found') {
          // The browser reports the 404 of the page itself; that status is the point here.
          const expected = (p) => p.includes('/nothing: Failed to load resource: the server responded with a status of 404');
          context.problems.splice(0, context.problems.length, ...context.problems.filter((p) => !expected(p)));
        }
      }
      // The success banner of a decision added through the form, then the form open again.
      await page.goto('/decisions');
      await page.click('#add-decision-btn');
      await page.fill('#decision-value', `192.0.2.${width === 1280 ? 1 : 2}`);
      await Promise.all([page.waitForURL(/flash=success/), page.locator('#add-decision-panel').getByRole('button', { name: 'Add Decision' }).click()]);
      await page.click('#add-decision-btn');
      await screenshot(page, 'decisions-add');
      await checkContrast(page, 'decisions-add');
      await page.goto('/bouncers');
      await page.getByRole('button', { name: 'Add Bouncer' }).click();
      // The dialog slides in; the picture is taken once its entrance has finished.
      await page.locator('#add-modal .modal').evaluate((el) => Promise.all(el.getAnimations().map((a) => a.finished)));
      await screenshot(page, 'bouncers-dialog');
      await checkContrast(page, 'bouncers-dialog');
      if (width < 768) {
        await page.goto('/');
        await page.click('#menu-btn');
        await page.locator('#sidebar').evaluate((el) => Promise.all(el.getAnimations().map((a) => a.finished)));
        await screenshot(page, 'drawer');
        await checkContrast(page, 'drawer');
      }
      await closeChecked(context);
      assert.deepEqual(contrast, []);
    });
  }
});

describe('health badge when things go wrong', () => {
  test('"sign-in refused" when the engine answers but refuses Palisor, with what to check', async () => {
    const { context, page } = await signedInPage();
    const message = 'The Local API refused Palisor\'s sign-in: check crowdsec_api_login and crowdsec_api_password';
    await page.route('**/api/v1/health', (route) =>
      route.fulfill({
        contentType: 'application/json',
        body: JSON.stringify({ healthy: false, cli_available: true, engine: 'sign-in refused', message }),
      }),
    );
    await page.goto('/bouncers');
    await page.waitForSelector('#health-badge.status-pill--unhealthy');
    assert.deepEqual(await badge(page), { text: 'sign-in refused', className: 'status-pill status-pill--unhealthy' });
    assert.equal(await page.$eval('#health-badge', (el) => el.title), message);
    await closeChecked(context);
  });

  test('"unhealthy" when the engine stops, "offline" when the session has gone', async () => {
    const { context, page } = await signedInPage();
    await page.clock.install();
    await page.goto('/bouncers');
    await page.waitForSelector('#health-badge.status-pill--healthy');

    await stack.engine.stop();
    await page.clock.runFor(30_000);
    await page.waitForSelector('#health-badge.status-pill--unhealthy');
    assert.deepEqual(await badge(page), { text: 'unhealthy', className: 'status-pill status-pill--unhealthy' });
    await screenshot(page, 'health-unhealthy');

    // With the cookie gone the health request lands on the sign-in page, which is not JSON.
    await context.clearCookies();
    await page.clock.runFor(30_000);
    await waitFor('"offline"', async () => (await badge(page)).text === 'offline');
    assert.deepEqual(await badge(page), { text: 'offline', className: 'status-pill status-pill--unhealthy' });
    await closeChecked(context);
  });
});
