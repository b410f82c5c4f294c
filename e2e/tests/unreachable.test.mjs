// The engine stops under a running Palisor: every page whose data comes from the engine says
// "engine unreachable", with the error and the time of the last good answer, and never shows an
// empty state or a 0 in its place. Before that, the times of the pages: a bouncer that never
// pulled says "never", last-seen times are relative with the absolute time (UTC) beside them.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Stack } from '../lib/stack.mjs';
import { Client, namedRows, visibleText } from '../lib/http.mjs';
import { closeChecked, contrastProblems, launch, newContext, screenshot, signIn } from '../lib/browser.mjs';

const stack = new Stack('unreachable');
let client;
let browser;

before(async () => {
  await stack.start();
  client = new Client(stack.url);
  const home = await client.post('/login', { username: stack.username, password: stack.password });
  assert.equal(home.status, 200);
});

after(async () => {
  await browser?.close();
  await stack.stop();
});

// The pages read from the engine through the Local API, and their empty states.
const LocalAPIPages = [
  { path: '/', what: 'Decisions', empty: /No active decisions|CrowdSec has not issued any bans/ },
  { path: '/decisions', what: 'Decisions', empty: /No decisions found/ },
  { path: '/alerts', what: 'Alerts', empty: /No alerts found/ },
];

describe('the engine stops under Palisor', () => {
  test('while it runs: a bouncer that never pulled says "never", times carry their zone', async () => {
    await stack.engine.cscli('bouncers', 'add', 'never-pulled', '-o', 'raw');
    const key = (await stack.engine.cscli('bouncers', 'add', 'puller', '-o', 'raw')).trim();
    await stack.engine.cscli('decisions', 'add', '--ip', '192.0.2.44', '--duration', '4h', '--reason', 'e2e');
    const bouncerRow = async (name) =>
      namedRows((await client.get('/bouncers')).body, 'Bouncers (').find((r) => r.Name === name);

    for (const name of ['never-pulled', 'puller']) {
      const row = await bouncerRow(name);
      assert.ok(row, `${name} is listed`);
      assert.equal(row['Last Pull'], 'never', name);
      assert.match(row.html, /title="registered \d{4}-\d\d-\d\d \d\d:\d\d UTC"/);
    }
    // One pull, the way a bouncer starts: the engine rewrites the bouncer's times, and the page
    // tells the pull from the registration.
    const pull = await fetch(`${stack.engine.env.LAPI_URL}/v1/decisions/stream?startup=true`, {
      headers: { 'X-Api-Key': key },
      signal: AbortSignal.timeout(10_000),
    });
    assert.equal(pull.status, 200);
    await pull.text();
    const pulled = await bouncerRow('puller');
    // In words that keep counting from the pull's moment, the absolute time beside them.
    assert.match(pulled['Last Pull'], /^(just now|\d+ s ago) \d{4}-\d\d-\d\d \d\d:\d\d UTC$/);
    assert.match(pulled.html, /<time datetime="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ" data-ago>/);
    assert.equal((await bouncerRow('never-pulled'))['Last Pull'], 'never');

    // Palisor's own machine signed in: a relative time, the absolute one in UTC in its tooltip.
    const machines = await client.get('/machines');
    const own = namedRows(machines.body, 'Machines (').find((r) => r['Machine ID'] === stack.engine.env.MACHINE_LOGIN);
    assert.ok(own, 'Palisor\'s machine is listed');
    assert.match(own['Last Heartbeat'], /^(never|just now|.* ago)/);

    // The decision: the time left in words and its expiry in UTC.
    const decisions = await client.get('/decisions');
    const ban = namedRows(decisions.body, 'id="bulk-delete-form"').find((r) => r.Value === '192.0.2.44');
    assert.ok(ban, 'the decision is listed');
    assert.match(ban['Time left'], /^(3 h 59 min|4 h)$/);
    assert.match(ban.Expires, /^\d{4}-\d\d-\d\d \d\d:\d\d UTC$/);

    for (const page of [...LocalAPIPages, { path: '/metrics-ui' }]) {
      const resp = await client.get(page.path);
      assert.equal(resp.status, 200, page.path);
      assert.doesNotMatch(visibleText(resp.body), /Engine unreachable/, page.path);
    }
    assert.match(visibleText((await client.get('/metrics-ui')).body), /snapshot at \d\d:\d\d:\d\d UTC/);
  });

  test('an open dashboard turns badge, counters, tables and charts stale together when the engine stops', async () => {
    browser = await launch();
    const context = await newContext(browser, stack.url, { width: 1280 });
    const page = await context.newPage();
    await signIn(page, stack.username, stack.password);
    await page.goto('/');
    await page.waitForFunction(() => /^\d+$/.test(document.getElementById('stat-decisions').textContent.trim()));
    await page.waitForSelector('#health-badge.status-pill--healthy');
    const before = (await page.locator('#stat-decisions').innerText()).trim();
    // Every address shown opens its address page.
    const link = page.locator('.dash-panels a.addr').first();
    assert.match(await link.getAttribute('href'), /^\/ip\/[0-9a-f.:/]+$/);

    await stack.engine.stop();
    // One poll (15 s here) turns everything at once.
    await page.waitForSelector('#dashboard-stale:not([hidden])', { timeout: 40_000 });
    assert.match(await page.locator('#dashboard-stale').innerText(), /as of \d\d:\d\d:\d\d UTC, engine unreachable/);
    assert.match(await page.locator('#health-badge').innerText(), /unhealthy/);
    assert.ok((await page.locator('.panel--stale').count()) >= 2, 'both tables marked stale');
    // The counter keeps its last value, marked stale, never "—".
    const card = page.locator('#stat-decisions');
    assert.equal((await card.innerText()).trim(), before);
    assert.match(await card.getAttribute('class'), /stat-value--stale/);
    assert.match(await card.getAttribute('title'), /^as of \d\d:\d\d:\d\d UTC, engine unreachable$/);
    assert.deepEqual(await contrastProblems(page), []);
    await screenshot(page, 'dashboard-stale');
    await page.setViewportSize({ width: 375, height: 812 });
    // The narrow layout's drawer slides away once the width changes.
    await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().right <= 0);
    await screenshot(page, 'dashboard-stale');
    await closeChecked(context);
  });

  test('once stopped, the pages say "engine unreachable" with the error and the last good answer', async () => {
    await stack.engine.stop();

    for (const page of LocalAPIPages) {
      const resp = await client.get(page.path);
      assert.equal(resp.status, 200, page.path);
      const text = visibleText(resp.body);
      assert.match(text, /Engine unreachable/, page.path);
      assert.match(text, new RegExp(`${page.what} could not be read: \\S`), page.path);
      assert.match(text, /Last good answer: (just now|.* ago) \(\d{4}-\d\d-\d\d \d\d:\d\d UTC\)/, page.path);
      assert.doesNotMatch(text, page.empty, page.path);
    }
    // The dashboard's recent alerts, too.
    assert.match(visibleText((await client.get('/')).body), /Alerts could not be read: /);

    // The metrics come from the engine's own endpoint, which has gone with it.
    const metrics = visibleText((await client.get('/metrics-ui')).body);
    assert.match(metrics, /Engine unreachable/);
    assert.match(metrics, /Metrics could not be read: /);
    assert.match(metrics, /Last good answer: .* UTC/);
    assert.doesNotMatch(metrics, /may not have processed any data|level=fatal/);

    // The counters are unknown, never 0, each with its reason.
    const stats = await client.json('/api/v1/stats');
    for (const key of ['decisions', 'alerts_24h', 'alerts_7d']) {
      assert.equal(stats[key], null, key);
      assert.ok(stats.unknown[key], `a reason for ${key}`);
    }
    assert.equal(stats.healthy, false);

    // cscli reads the registrations from the engine's database, which outlives the engine: the
    // lists stand or say why they do not, never "no bouncers".
    for (const [path, marker, empty] of [
      ['/bouncers', 'never-pulled', /No bouncers registered/],
      ['/machines', stack.engine.env.MACHINE_LOGIN, /No machines registered/],
    ]) {
      const text = visibleText((await client.get(path)).body);
      assert.ok(text.includes(marker) || /Engine unreachable/.test(text), path);
      assert.doesNotMatch(text, empty, path);
    }
  });

  test('in a browser the state reads at desktop and phone widths, without a script error', async () => {
    for (const width of [1280, 375]) {
      const context = await newContext(browser, stack.url, { width });
      const page = await context.newPage();
      await signIn(page, stack.username, stack.password);
      for (const [path, name] of [['/', 'dashboard'], ['/decisions', 'decisions'], ['/metrics-ui', 'metrics']]) {
        await page.goto(path);
        const down = page.locator('.engine-down').first();
        assert.equal(await down.isVisible(), true, `${path} at ${width}`);
        assert.match(await down.innerText(), /Engine unreachable/);
        assert.deepEqual(await contrastProblems(page), [], `${path} at ${width}`);
        await screenshot(page, `engine-down-${name}`);
      }
      // The counters' poll has run: unknown, with the reason as the tooltip.
      await page.goto('/');
      const card = page.locator('#stat-decisions');
      await page.waitForFunction(() => document.getElementById('stat-decisions')?.title !== '');
      assert.equal((await card.innerText()).trim(), '\u2014');
      assert.notEqual(await card.getAttribute('title'), 'unknown');
      await closeChecked(context);
    }
  });

  test('restarted on its port, the engine brings an open dashboard back by itself: badge, counters, tables', async () => {
    const context = await newContext(browser, stack.url, { width: 1280 });
    const page = await context.newPage();
    await signIn(page, stack.username, stack.password);
    await page.goto('/');
    assert.equal(await page.locator('.dash-panels .engine-down').first().isVisible(), true);
    await page.waitForSelector('#dashboard-stale:not([hidden])', { timeout: 40_000 });

    // A new engine process: its tokens are signed anew, so Palisor signs in again by itself.
    await stack.engine.restart();
    await page.waitForSelector('#dashboard-stale[hidden]', { state: 'attached', timeout: 60_000 });
    assert.match(await page.locator('#health-badge').innerText(), /healthy/);
    assert.doesNotMatch(await page.locator('#health-badge').innerText(), /unhealthy/);
    assert.equal(await page.locator('.panel--stale').count(), 0);
    const card = page.locator('#stat-decisions');
    assert.match((await card.innerText()).trim(), /^\d+$/);
    assert.doesNotMatch(await card.getAttribute('class'), /stat-value--stale/);
    // The tables were drawn again: the decision made before the outage, no account of one.
    assert.equal(await page.locator('.dash-panels .engine-down').count(), 0);
    const ban = page.locator('.dash-panels a.addr', { hasText: '192.0.2.44' }).first();
    assert.equal(await ban.getAttribute('href'), '/ip/192.0.2.44');
    // Its time left in words that the page keeps counting, the expiry beside it.
    const left = ban.locator('xpath=ancestor::tr').locator('time[data-left]');
    assert.match(await left.innerText(), /^(3 h \d+ min|4 h)$/);
    assert.match(await ban.locator('xpath=ancestor::tr').locator('.when-at').innerText(), /^until \d{4}-\d\d-\d\d \d\d:\d\d UTC$/);
    await screenshot(page, 'dashboard-recovered');
    await page.setViewportSize({ width: 375, height: 812 });
    await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().right <= 0);
    await screenshot(page, 'dashboard-recovered');
    await closeChecked(context);

    for (const path of ['/decisions', '/alerts', '/metrics-ui']) {
      assert.doesNotMatch(visibleText((await client.get(path)).body), /Engine unreachable/, path);
    }
  });
});
