// Attacks the engine detects itself: a week of sshd and nginx logs with planted attacks
// (scripts/gen-logs.py) goes through the engine's own detection (engine.sh start --seed), and
// Palisor's pages must show what `cscli` reports for the same engine. Then lines appended to the
// logs its agent watches raise new alerts while Palisor looks on.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { setTimeout as sleep } from 'node:timers/promises';
import { Stack, repoRoot, waitFor } from '../lib/stack.mjs';
import { Client, decodeEntities, flash, namedRows, shows, visibleText } from '../lib/http.mjs';
import { launch, newContext, screenshot, signIn } from '../lib/browser.mjs';

const run = promisify(execFile);
const stack = new Stack('detection');
// The page holds 50 rows; the planted week raises about 20 alerts, the live bursts a few more.
const MaxPages = 5;
const LiveTimeoutMs = 30_000;
const CatchUpMs = 90_000;
let client;
let planted;

before(async () => {
  await stack.start({ seed: true, agent: true, pollSeconds: 2 });
  planted = stack.engine.attacks();
  client = new Client(stack.url);
  const home = await client.post('/login', { username: stack.username, password: stack.password });
  assert.equal(home.status, 200);
});

after(async () => {
  await stack.stop();
});

// Every alert the engine holds for a filter, as cscli lists it (--limit 0: all of them; the
// engine's listing loop only ends for 0 or limits of at most 100). -a: alerts of every origin,
// as the Local API lists them to Palisor; without it cscli leaves out every alert that holds no
// decision of its own machines' origins.
function engineAlerts(...filter) {
  return stack.engine.cscliJSON('alerts', 'list', '-a', '--limit', '0', ...filter);
}

// The page's rows are exactly the engine's alerts (by id); a difference is named alert by alert.
function assertSameAlerts(rows, alerts, what) {
  const pageIds = new Set(rows.map((r) => Number(r.ID)));
  const engineIds = new Set(alerts.map((a) => a.id));
  const onlyPage = rows.filter((r) => !engineIds.has(Number(r.ID)));
  const onlyEngine = alerts.filter((a) => !pageIds.has(a.id));
  const describeAlert = (a) =>
    `${a.id} ${a.scenario} ${a.source?.value} created ${a.created_at} decisions ${JSON.stringify((a.decisions ?? []).map((d) => [d.origin, d.duration]))}`;
  assert.ok(
    onlyPage.length === 0 && onlyEngine.length === 0 && rows.length === pageIds.size,
    `${what}: ${rows.length} rows, ${alerts.length} alerts in the engine\n` +
      `only on the page: ${JSON.stringify(onlyPage)}\nonly in the engine: ${onlyEngine.map(describeAlert).join('; ')}\n` +
      `page ids: ${rows.map((r) => r.ID).join(' ')}\nengine ids: ${alerts.map((a) => a.id).join(' ')}`,
  );
}

// The rows of every page of /alerts for a query, keyed by their column headers; later pages are
// reached through the page's own "Next" link.
async function pageAlerts(query = {}) {
  const rows = [];
  let path = `/alerts?${new URLSearchParams({ ...query, show_updates: '1' })}`;
  for (let page = 1; page <= MaxPages; page++) {
    const resp = await client.get(path);
    assert.equal(resp.status, 200);
    assert.equal(flash(resp.body), null, `no error on ${path}`);
    rows.push(...namedRows(resp.body, 'id="bulk-delete-form"'));
    const next = /<a href="([^"]*)"[^>]*>Next<\/a>/.exec(resp.body);
    if (!next) return rows;
    path = decodeEntities(next[1]);
  }
  throw new Error(`more than ${MaxPages} pages of alerts`);
}

// A time as the engine prints it in alerts ("2026-12-20 13:05:14.708908 +0000 UTC"), in ms.
function engineTime(text) {
  const m = /^(\d{4}-\d\d-\d\d) (\d\d:\d\d:\d\d)(\.\d+)? \+0000 UTC$/.exec(text);
  if (!m) throw new Error(`unexpected engine time: ${text}`);
  return Date.parse(`${m[1]}T${m[2]}Z`) + Math.round(Number(m[3] ?? 0) * 1000);
}

// The decisions of `alerts` that have time left. They are read from the alert listing, not from
// `cscli decisions list`: that one shows a single decision per value (an address banned by two
// scenarios shows once) and keeps the expired decisions of an alert that holds an active one.
function activeDecisions(alerts) {
  return alerts.flatMap((a) => a.decisions ?? []).filter((d) => !String(d.duration).startsWith('-'));
}

describe('real detections', () => {
  test('the engine detected every planted attack itself, with events, meta and bans', async () => {
    const alerts = await engineAlerts();
    assert.ok(alerts.length >= planted.attacks.length, `${alerts.length} alerts`);
    for (const attack of planted.attacks) {
      for (const scenario of attack.scenarios) {
        const alert = alerts.find((a) => a.scenario === scenario && a.source.value === attack.ip);
        assert.ok(alert, `${attack.what} from ${attack.ip}: no ${scenario} alert`);
        assert.equal(alert.source.scope, 'Ip');
        assert.ok(alert.events_count > 0 && alert.events.length > 0, `${scenario}: events`);
        for (const event of alert.events) {
          const meta = Object.fromEntries(event.meta.map((m) => [m.key, m.value]));
          assert.equal(meta.source_ip, attack.ip);
          assert.match(meta.log_type, /^(ssh_failed-auth|http_access-log)$/);
          assert.equal(meta.datasource_path, join(stack.engine.dir, 'seed', attack.log));
        }
        // The engine's profile bans every address that set off a scenario, for 4 hours.
        assert.deepEqual(
          alert.decisions.map((d) => [d.type, d.scope, d.value, d.origin, d.scenario]),
          [['ban', 'Ip', attack.ip, 'crowdsec', scenario]],
        );
        // The scenario counted in the time of the lines: the alert starts when the attack did.
        const stop = engineTime(alert.stop_at);
        assert.ok(Math.abs(stop - Date.parse(attack.at)) < 5 * 60_000, `${scenario}: stop ${alert.stop_at}, attack at ${attack.at}`);
      }
    }
    // Ordinary traffic sets nothing off.
    const benign = new Set(planted.benign);
    assert.deepEqual(alerts.filter((a) => benign.has(a.source.value)).map((a) => `${a.scenario} ${a.source.value}`), []);
  });

  test('the alerts page lists exactly the engine\'s alerts', async () => {
    // Alerts the engine stores after Palisor's first read of it, with start times days back, join
    // the pages at the next full read of the index (about a minute): compared until then.
    let alerts;
    let rows;
    for (const end = Date.now() + CatchUpMs; ; await sleep(2_000)) {
      [alerts, rows] = await Promise.all([engineAlerts(), pageAlerts()]);
      const ids = new Set(rows.map((r) => Number(r.ID)));
      if ((ids.size === alerts.length && alerts.every((a) => ids.has(a.id))) || Date.now() > end) break;
    }
    assertSameAlerts(rows, alerts, 'every alert');
    for (const alert of alerts) {
      const row = rows.find((r) => Number(r.ID) === alert.id);
      assert.ok(shows(row.Scenario, alert.scenario), `${row.Scenario} for ${alert.scenario}`);
      assert.equal(row.Source, alert.source.value);
      assert.equal(row.Events, String(alert.events_count));
      assert.equal(row.Decisions, String((alert.decisions ?? []).length), JSON.stringify({ ...alert, events: undefined }));
    }
  });

  test('the filters find what cscli finds: scenario, IPv4 and IPv6 source, age', async () => {
    const v6 = planted.attacks.find((a) => a.ip.includes(':') && a.log === 'auth.log').ip;
    const v4 = planted.attacks.find((a) => a.what === 'http probing').ip;
    const cases = [
      [{ scenario: 'crowdsecurity/ssh-bf' }, ['--scenario', 'crowdsecurity/ssh-bf']],
      [{ scenario: 'crowdsecurity/http-crawl-non_statics' }, ['--scenario', 'crowdsecurity/http-crawl-non_statics']],
      [{ ip: v6 }, ['--ip', v6]],
      [{ ip: v4 }, ['--ip', v4]],
      [{ since: '1h' }, ['--since', '1h']],
      [{ since: '24h' }, ['--since', '24h']],
      [{ since: '7d' }, ['--since', '7d']],
      [{ scenario: 'crowdsecurity/ssh-slow-bf', since: '24h' }, ['--scenario', 'crowdsecurity/ssh-slow-bf', '--since', '24h']],
    ];
    for (const [query, filter] of cases) {
      const [alerts, rows] = await Promise.all([engineAlerts(...filter), pageAlerts(query)]);
      assert.ok(alerts.length > 0, `the planted week has alerts for ${JSON.stringify(query)}`);
      assertSameAlerts(rows, alerts, JSON.stringify(query));
    }
    // The windows split the week as the planted attacks do.
    const lastDay = planted.attacks.filter((a) => Date.now() - Date.parse(a.at) < 24 * 3600_000);
    assert.ok(lastDay.length > 0 && lastDay.length < planted.attacks.length);
  });

  test('the counters and the dashboard agree with the engine', async () => {
    const [day, week, decisions] = await Promise.all([
      engineAlerts('--since', '24h'),
      engineAlerts('--since', '168h'),
      engineAlerts(),
    ]);
    const stats = await client.json('/api/v1/stats');
    const ids = (list) => list.map((a) => a.id).join(' ');
    assert.equal(stats.alerts_24h, day.length, `last 24 hours: ${ids(day)}`);
    assert.equal(stats.alerts_7d, week.length, `last 7 days: ${ids(week)}`);
    assert.equal(stats.decisions, activeDecisions(decisions).length);
    assert.ok(stats.alerts_24h > 0 && stats.alerts_24h < stats.alerts_7d, JSON.stringify(stats));

    const dash = await client.get('/');
    const recent = namedRows(dash.body, 'Recent Alerts');
    assert.equal(recent.length, Math.min(10, week.length));
    for (const row of recent) {
      assert.ok(
        week.some((a) => a.source.value === row.Source && shows(row.Scenario, a.scenario)),
        `${row.Scenario} from ${row.Source} is one of the engine's alerts`,
      );
    }
    const values = new Set(activeDecisions(decisions).map((d) => d.value));
    const recentDecisions = namedRows(dash.body, 'Recent Decisions');
    assert.ok(recentDecisions.length > 0);
    for (const row of recentDecisions) assert.ok(values.has(row.Value), row.Value);
  });

  test('the decisions page shows the bans the engine gave, and none that ran out', async () => {
    const engine = activeDecisions(await engineAlerts());
    const page = await client.get('/decisions');
    assert.equal(page.status, 200);
    const rows = namedRows(page.body, 'id="bulk-delete-form"');
    const pairs = (list) => [...new Set(list)].sort();
    assert.deepEqual(
      pairs(rows.map((r) => `${r.Value} ${r.Type} ${r.Origin}`)),
      pairs(engine.map((d) => `${d.value} ${d.type} ${d.origin}`)),
    );
    for (const row of rows) assert.ok(engine.some((d) => d.value === row.Value && shows(row.Scenario, d.scenario)), row.Scenario);
    // Bans last 4 hours from the attack: the attacks of the last hours are banned, older ones not.
    for (const attack of planted.attacks) {
      const age = Date.now() - Date.parse(attack.at);
      const listed = rows.some((r) => r.Value === attack.ip);
      if (age < 3.5 * 3600_000) assert.ok(listed, `${attack.what} from ${attack.ip} is banned`);
      if (age > 4.5 * 3600_000) assert.ok(!listed, `${attack.what} from ${attack.ip} is no longer banned`);
    }
  });

  test('an alert\'s own page shows its events', async (t) => {
    const [alert] = await engineAlerts('--scenario', 'crowdsecurity/ssh-bf_user-enum', '--ip', planted.attacks.find((a) => a.what === 'ssh user enumeration').ip);
    const page = await client.get(`/alerts/${alert.id}`);
    if (page.status === 404) {
      t.skip('this build has no alert page');
      return;
    }
    assert.equal(page.status, 200);
    const text = visibleText(page.body);
    assert.ok(text.includes(alert.scenario), 'scenario');
    assert.ok(text.includes(alert.source.value), 'source');
    const users = new Set(alert.events.flatMap((e) => e.meta.filter((m) => m.key === 'target_user').map((m) => m.value)));
    assert.ok(users.size > 1);
    for (const user of users) assert.ok(text.includes(user), `event meta target_user ${user}`);
  });
});

describe('live detection', () => {
  test('lines appended to the watched logs raise alerts that the pages and counters show', async () => {
    const before = await client.json('/api/v1/stats');
    // The demo's own feeder, two bursts: an sshd brute force, then an HTTP probe from IPv6.
    await run('/usr/bin/python3', [join(repoRoot, 'scripts', 'gen-logs.py'), 'follow', stack.engine.logsDir, '--interval', '0.2', '--bursts', '2'], {
      timeout: 20_000,
    });
    const expected = [
      ['crowdsecurity/ssh-bf', '203.0.113.150'],
      ['crowdsecurity/http-probing', '2001:db8:feed::2'],
    ];
    const found = await waitFor(
      'the live alerts',
      async () => {
        const alerts = await engineAlerts('--since', '1h');
        return expected.every(([s, ip]) => alerts.some((a) => a.scenario === s && a.source.value === ip)) && alerts;
      },
      { timeoutMs: LiveTimeoutMs, stepMs: 500 },
    );
    assert.ok(found);
    const [rows, lastHour] = await Promise.all([pageAlerts({ since: '1h' }), engineAlerts('--since', '1h')]);
    for (const [scenario, ip] of expected) assert.ok(rows.some((r) => r.Source === ip && shows(r.Scenario, scenario)), `${scenario} ${ip}`);
    assertSameAlerts(rows, lastHour, 'the last hour');
    const after = await client.json('/api/v1/stats');
    assert.ok(after.alerts_24h >= before.alerts_24h + expected.length, `${before.alerts_24h} -> ${after.alerts_24h}`);
    assert.ok(after.decisions > before.decisions);

    // The metrics page shows the agent reading both files.
    const metrics = await client.get('/metrics-ui');
    const sources = namedRows(metrics.body, 'Acquisition Metrics');
    for (const file of ['auth.log', 'access.log']) {
      const row = sources.find((r) => r.Source?.endsWith(`/logs/${file}`));
      assert.ok(row && Number(row['Lines read']) > 0, `${file}: ${JSON.stringify(sources)}`);
    }
  });
});

describe('in a browser', () => {
  test('the dashboard shows the detections: counters, recent decisions and alerts', async () => {
    const browser = await launch();
    try {
      const context = await newContext(browser, stack.url, { width: 1280, height: 800 });
      const page = await context.newPage();
      await signIn(page, stack.username, stack.password);
      const stats = await client.json('/api/v1/stats');
      await page.waitForFunction((n) => document.getElementById('stat-alerts-7d').textContent.trim() === String(n), stats.alerts_7d);
      assert.ok(stats.alerts_7d > 20);
      const recent = page.locator('tbody tr', { hasText: 'crowdsecurity/' });
      assert.ok((await recent.count()) >= 10);
      // The picture of the README (docs/dashboard.png is a copy of it).
      await screenshot(page, 'dashboard-detections');
      await context.close();
    } finally {
      await browser.close();
    }
  });
});
