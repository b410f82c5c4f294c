// The engine's own controls against a private engine whose agent reads the logs it is fed: an
// address added on the Allowlist page raises no alert once the page's reload has run, while the
// same attack from another address does, and removing the entry brings its alerts back; simulation
// mode for crowdsecurity/ssh-bf, switched on from the hub, makes the next attack's alert simulated
// with no ban a bouncer receives; the engine page flags a log source that stops growing and a
// bouncer that stops pulling. The three pages are looked at in a browser at 1280 and 375 px.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { appendFileSync, existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { Stack, sleep, waitFor } from '../lib/stack.mjs';
import { LocalAPI } from '../lib/lapi.mjs';
import { Client, csrfToken, flash, namedRows, visibleText } from '../lib/http.mjs';
import { closeChecked, contrastProblems, launch, newContext, screenshot, signIn } from '../lib/browser.mjs';

const run = promisify(execFile);
const stack = new Stack('engine-controls');
const engineDir = stack.engine.dir;
const allowlistFile = join(engineDir, 'etc', 'parsers', 's02-enrich', 'palisor-allowlist.yaml');
const AllowedIP = '203.0.113.77';
const OtherIP = '203.0.113.78';
const AgainIP = AllowedIP;
const SimulatedIP = '203.0.113.79';
const StaleBouncer = 'e2e-stale';
// The agent reads appended lines within a second or two; its scenarios need a few more.
const DetectionTimeoutMs = 30_000;
const ReloadTimeoutMs = 30_000;
// The staleness setting is one minute (its least): the bouncer is stale once that has passed.
const StaleTimeoutMs = 100_000;
let client;
let lapi;
let bouncerKey;
let bouncerPulledAt;

before(async () => {
  await stack.start({
    agent: true,
    extra: { engine_reload: join(engineDir, 'crowdsec.pid'), stale_after_minutes: 1 },
  });
  client = new Client(stack.url);
  const home = await client.post('/login', { username: stack.username, password: stack.password });
  assert.equal(home.status, 200);
  lapi = new LocalAPI(stack.engine.env);
  // A bouncer that pulls once, now, and never again.
  bouncerKey = (await stack.engine.cscli('bouncers', 'add', StaleBouncer, '-o', 'raw')).trim();
  assert.equal(await lapi.bouncerStatus(bouncerKey), 200);
  bouncerPulledAt = Date.now();
});

after(async () => {
  await stack.stop();
});

// An sshd brute force from `ip`, stamped now, appended to the log the agent reads.
function attack(ip) {
  const now = Date.now();
  const lines = [];
  for (let i = 0; i < 8; i++) {
    const at = new Date(now - (8 - i) * 1000).toISOString().replace('Z', '000+00:00');
    lines.push(`${at} web1 sshd[${6000 + i}]: Failed password for root from ${ip} port ${42000 + i} ssh2`);
  }
  appendFileSync(join(stack.engine.logsDir, 'auth.log'), lines.join('\n') + '\n');
}

async function alertsFrom(ip) {
  const alerts = JSON.parse(await stack.engine.cscli('alerts', 'list', '--ip', ip, '-o', 'json')) ?? [];
  return alerts.filter((a) => a.source?.value === ip);
}

function reloadsDone() {
  return (readFileSync(join(engineDir, 'log', 'crowdsec.log'), 'utf8').match(/Reload is finished/g) || []).length;
}

// Posts a form of the page at `page` (its token), following the redirect.
async function postFrom(page, path, form) {
  const at = await client.get(page);
  return client.post(path, { _csrf: csrfToken(at.body), ...form });
}

// Reloads the engine as the page offers it, and waits until the engine says it has.
async function reloadFrom(page) {
  const before = reloadsDone();
  const resp = await postFrom(page, '/engine/reload', { back: page });
  assert.equal(flash(resp.body)?.type, 'success', JSON.stringify(flash(resp.body)));
  assert.match(flash(resp.body).text, /passed its configuration test and was asked to reload/);
  await waitFor('the engine to finish its reload', () => reloadsDone() > before, { timeoutMs: ReloadTimeoutMs, stepMs: 200 });
  return resp;
}

describe('the allowlist', () => {
  test('an allowlisted address raises no alert after the reload, another address does', async () => {
    const added = await postFrom('/allowlist', '/allowlist/add', { value: AllowedIP, reason: 'office gateway' });
    assert.equal(flash(added.body)?.type, 'success', JSON.stringify(flash(added.body)));
    assert.match(flash(added.body).text, /Added 203\.0\.113\.77 to the allowlist \(the engine's configuration test passed with it\)/);
    assert.match(added.url, /^\/allowlist\?added=203\.0\.113\.77/);
    // The parser file is one the engine's own configuration test passes.
    const text = readFileSync(allowlistFile, 'utf8');
    assert.match(text, /^name: palisor\/allowlist$/m);
    assert.match(text, /- "203\.0\.113\.77" # reason="office gateway" by="admin" at="/);
    await run('crowdsec', ['-c', stack.engine.env.ENGINE_CONFIG, '-t'], { timeout: 60_000 });
    const row = namedRows(added.body, "Palisor's allowlist").find((r) => r['Address or range']?.startsWith(AllowedIP));
    assert.ok(row, 'the entry is listed');
    assert.equal(row.Reason, 'office gateway');
    assert.equal(row['Added by'], 'admin');
    assert.match(visibleText(added.body), /Waiting for a reload of the engine: allowlist: 203\.0\.113\.77 added\./);

    await reloadFrom('/allowlist');
    attack(AllowedIP);
    attack(OtherIP);
    await waitFor('the alert on the other address', async () => (await alertsFrom(OtherIP)).length > 0, {
      timeoutMs: DetectionTimeoutMs,
      stepMs: 500,
    });
    // The allowlisted lines came first: read and discarded by then.
    assert.deepEqual(await alertsFrom(AllowedIP), []);
  });

  test('a ban on an allowlisted address is asked again, flagged on the dashboard and address page, and removed in one click', async () => {
    const asked = await postFrom('/ip/' + AllowedIP, '/decisions/add', {
      value: AllowedIP,
      scope: 'Ip',
      type: 'ban',
      duration: '1h',
      scenario: 'test ban',
    });
    assert.equal(flash(asked.body)?.type, 'warning');
    assert.match(flash(asked.body).text, /203\.0\.113\.77 is allowlisted by 203\.0\.113\.77 \(office gateway\) in palisor\/allowlist/);
    assert.equal((await alertsFrom(AllowedIP)).length, 0, 'nothing was added yet');
    // A ban the engine received otherwise (here by hand with cscli) applies all the same.
    await stack.engine.cscli('decisions', 'add', '--ip', AllowedIP, '--duration', '1h', '--reason', 'by hand');
    const dashboard = await waitFor(
      'the dashboard to flag the decision',
      async () => {
        const page = await client.get('/');
        return /1 active decision on allowlisted values/.test(visibleText(page.body)) && page;
      },
      { timeoutMs: 20_000, stepMs: 500 },
    );
    assert.match(dashboard.body, /name="back" value="\/"/);
    const address = await client.get('/ip/' + AllowedIP);
    const words = visibleText(address.body);
    assert.match(words, /Allowlisted 203\.0\.113\.77 is allowlisted by 203\.0\.113\.77 \(office gateway\) in palisor\/allowlist/);
    assert.match(words, /1 active decision on an allowlisted value\./);
    const removed = await client.post('/allowlist/unban', { _csrf: csrfToken(address.body), value: AllowedIP, back: '/ip/' + AllowedIP });
    assert.equal(flash(removed.body)?.type, 'success', JSON.stringify(flash(removed.body)));
    assert.match(flash(removed.body).text, /Deleted 1 decision: 203\.0\.113\.77/);
    assert.equal(removed.url.split('?')[0], '/ip/' + AllowedIP);
    const left = JSON.parse(await stack.engine.cscli('decisions', 'list', '--ip', AllowedIP, '-o', 'json'));
    assert.equal(left, null);
  });

  test('removing the entry makes the next attack raise an alert', async () => {
    const removed = await postFrom('/allowlist', '/allowlist/remove', { value: AllowedIP });
    assert.equal(flash(removed.body)?.type, 'success', JSON.stringify(flash(removed.body)));
    assert.match(flash(removed.body).text, /its file is gone/);
    assert.equal(existsSync(allowlistFile), false);
    await reloadFrom('/allowlist');
    attack(AgainIP);
    await waitFor('the alert on the address taken off the allowlist', async () => (await alertsFrom(AgainIP)).length > 0, {
      timeoutMs: DetectionTimeoutMs,
      stepMs: 500,
    });
  });
});

describe('simulation mode', () => {
  test('switched on for crowdsecurity/ssh-bf from the hub, the next alert is simulated, shown so, and bans nothing', async () => {
    const hub = await client.get('/hub?tab=scenarios');
    const isBruteForce = (r) => /^crowdsecurity\/ssh-bf(\s|$)/.test(r.Name ?? '');
    const row = namedRows(hub.body, 'in the local hub index').find(isBruteForce);
    assert.equal(row?.Simulation, 'live');
    const on = await client.post('/simulation', {
      _csrf: csrfToken(hub.body),
      scenario: 'crowdsecurity/ssh-bf',
      state: 'on',
      back: '/hub?tab=scenarios',
    });
    assert.equal(flash(on.body)?.type, 'success', JSON.stringify(flash(on.body)));
    const after = namedRows(on.body, 'in the local hub index').find(isBruteForce);
    assert.equal(after?.Simulation, 'simulated');
    await reloadFrom('/engine');
    attack(SimulatedIP);
    const [alert] = await waitFor('the simulated alert', async () => {
      const alerts = await alertsFrom(SimulatedIP);
      return alerts.some((a) => a.scenario === 'crowdsecurity/ssh-bf') && alerts.filter((a) => a.scenario === 'crowdsecurity/ssh-bf');
    }, { timeoutMs: DetectionTimeoutMs, stepMs: 500 });
    assert.equal(alert.simulated, true);
    assert.ok(alert.decisions.every((d) => d.simulated));
    // A bouncer receives no ban for it.
    const pulled = await fetch(`${stack.engine.env.LAPI_URL}/v1/decisions?ip=${SimulatedIP}`, { headers: { 'X-Api-Key': bouncerKey } });
    assert.equal((await pulled.text()).trim(), 'null');
    // The lists and the alert's page say so.
    const page = await waitFor('the alerts page to show it', async () => {
      const list = await client.get('/alerts?simulated=only');
      return list.body.includes(SimulatedIP) && list;
    }, { timeoutMs: 20_000, stepMs: 500 });
    assert.match(page.body, /<span class="badge badge-amber" title="raised in simulation mode: its decisions are not enforced">simulated<\/span>/);
    assert.doesNotMatch((await client.get('/alerts?simulated=hide')).body, new RegExp(SimulatedIP.replace(/\./g, '\\.')));
    const detail = await client.get(`/alerts/${alert.id}`);
    assert.match(visibleText(detail.body), /Simulated\. Its scenario ran in simulation mode/);
    // Off again, for what follows.
    const engine = await client.get('/engine');
    assert.match(visibleText(engine.body), /crowdsecurity\/ssh-bf Stop simulating/);
    const off = await client.post('/simulation', { _csrf: csrfToken(engine.body), scenario: 'crowdsecurity/ssh-bf', state: 'off', back: '/engine' });
    assert.equal(flash(off.body)?.type, 'success');
    await reloadFrom('/engine');
  });
});

describe('the engine page', () => {
  test('a log source that stops growing is flagged', async () => {
    const source = `file:${join(stack.engine.logsDir, 'auth.log')}`;
    const sourceRow = (page) => namedRows(page.body, 'id="sources-table"').find((r) => r.Source?.startsWith(source));
    attack('203.0.113.90');
    await sleep(6_000);
    const growing = sourceRow(await client.get('/engine'));
    assert.ok(growing, 'the agent reads auth.log');
    assert.doesNotMatch(growing.Source, /no new line/);
    // Nothing appended: the next reading finds the count where it was.
    await sleep(6_000);
    const still = await client.get('/engine');
    const row = sourceRow(still);
    assert.match(row.Source, /no new line since \d\d:\d\d:\d\d UTC/);
    assert.match(visibleText(still.body), /Log sources \d+ flagged/);
    assert.match(visibleText(still.body), /Versions read at \d\d:\d\d:\d\d UTC/);
    assert.match(visibleText(still.body), /Running engine v1\.4\.\S+ its metrics endpoint, read at/);
    assert.match(visibleText(still.body), /Central API not connected the engine's configuration has no Central API/);
  });

  test('a bouncer that stops pulling turns stale, and the dashboard counts it', async () => {
    const wait = Math.max(0, bouncerPulledAt + 61_000 - Date.now());
    await sleep(wait);
    const page = await waitFor('the bouncer to turn stale', async () => {
      const engine = await client.get('/engine');
      const row = namedRows(engine.body, 'id="bouncers-panel"').find((r) => r.Bouncer === StaleBouncer);
      return row && /stale/.test(row['Last pull']) && engine;
    }, { timeoutMs: StaleTimeoutMs - wait, stepMs: 2_000 });
    assert.match(visibleText(page.body), /Bouncers 1 stale/);
    // The dashboard's count is kept for a minute: it turns as soon as it is read again.
    await waitFor('the dashboard to count it', async () => /Stale: 1 bouncer/.test(visibleText((await client.get('/')).body)), {
      timeoutMs: 70_000,
      stepMs: 2_000,
    });
  });
});

describe('in a browser', () => {
  test('the Allowlist, engine and hub pages at 1280 and 375 px', async () => {
    const browser = await launch();
    try {
      for (const width of [1280, 375]) {
        const context = await newContext(browser, stack.url, { width, height: 800 });
        const page = await context.newPage();
        await signIn(page, stack.username, stack.password);
        await page.goto('/allowlist?wide=1&typed.value=10.0.0.0%2F8&typed.reason=datacenter');
        await page.waitForSelector('#allowlist-add');
        await screenshot(page, 'allowlist');
        assert.deepEqual(await contrastProblems(page), []);
        await page.goto('/engine');
        await page.waitForSelector('#sources-panel');
        await screenshot(page, 'engine');
        assert.deepEqual(await contrastProblems(page), []);
        await page.goto('/hub?tab=scenarios');
        await page.waitForSelector('#hub-simulation-note');
        await screenshot(page, 'hub-scenarios');
        // Nothing runs past the page's width.
        const overflow = await page.evaluate(() => document.querySelector('main').scrollWidth - document.querySelector('main').clientWidth);
        assert.ok(overflow <= 1, `overflow ${overflow}px at ${width}`);
        await closeChecked(context);
      }
    } finally {
      await browser.close();
    }
  });
});
