// The operator's paths through Palisor over HTTP, against a real CrowdSec engine: each step
// checks the page (or JSON) the operator gets back.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Stack } from '../lib/stack.mjs';
import { LocalAPI, alert } from '../lib/lapi.mjs';
import { Client, activeNav, csrfToken, flash, rowId, tableRows, title, visibleText } from '../lib/http.mjs';

const stack = new Stack('operator');
let client;
let lapi;
let csrf;

before(async () => {
  await stack.start();
  client = new Client(stack.url);
  lapi = new LocalAPI(stack.engine.env);
});

after(async () => {
  await stack.stop();
});

// Rows of the decisions page as { id, value, type, scope, origin, scenario }.
async function decisionRows(query = '') {
  const page = await client.get(`/decisions${query}`);
  assert.equal(page.status, 200);
  return tableRows(page.body, 'id="bulk-delete-form"').map((row) => ({
    id: rowId(row),
    value: row.cells[1],
    type: row.cells[2],
    scope: row.cells[3],
    origin: row.cells[4],
    scenario: row.cells[5],
  }));
}

async function alertRows(query = '') {
  const page = await client.get(`/alerts${query}`);
  assert.equal(page.status, 200);
  assert.equal(flash(page.body), null, `no error on /alerts${query}`);
  return {
    page,
    rows: tableRows(page.body, 'id="bulk-delete-form"').map((row) => ({
      id: row.cells[1],
      scenario: row.cells[2],
      source: row.cells[3],
      country: row.cells[4],
      events: row.cells[5],
      decisions: row.cells[6],
    })),
  };
}

describe('sign-in', () => {
  test('a visitor without a session is sent to the sign-in page', async () => {
    const resp = await client.send('GET', '/decisions');
    assert.equal(resp.status, 303);
    assert.equal(resp.location, '/login?next=%2Fdecisions');
    const login = await client.get('/login');
    assert.equal(login.status, 200);
    assert.equal(title(login.body), 'Login — Palisor');
    assert.match(visibleText(login.body), /Sign in to continue/);
  });

  test('wrong credentials are refused on the page', async () => {
    for (const [username, password] of [
      [stack.username, 'wrong'],
      ['Admin', stack.password],
      [stack.username, `${stack.password} `],
      ['', ''],
    ]) {
      const resp = await client.post('/login', { username, password });
      assert.equal(resp.status, 200);
      assert.match(visibleText(resp.body), /Invalid credentials\./, `${username}/${password}`);
      assert.equal(client.cookies.has('cs_session'), false);
    }
  });

  test('the right credentials open the dashboard', async () => {
    const resp = await client.post('/login', { username: `  ${stack.username} `, password: stack.password });
    assert.deepEqual(resp.hops, [{ status: 303, location: '/' }]);
    assert.ok(client.cookies.has('cs_session'));
    assert.equal(resp.status, 200);
    assert.equal(title(resp.body), 'Dashboard — Palisor');
    assert.equal(activeNav(resp.body), 'Dashboard');
    assert.match(visibleText(resp.body), /cscli: available/);
    csrf = csrfToken(resp.body);
    assert.match(csrf, /^[0-9a-f]{32,}$/);
  });

  test('a post without the page token changes nothing and comes back with what was typed', async () => {
    const resp = await client.post('/decisions/add', { value: '192.0.2.1', scope: 'Ip', type: 'captcha', duration: '1h' });
    assert.match(resp.hops[0].location, /^\/decisions\?typed\.value=192\.0\.2\.1&/);
    assert.equal(flash(resp.body).type, 'error');
    assert.match(flash(resp.body).text, /^Nothing was changed: the form's security token was missing or out of date/);
    assert.match(resp.body, /id="add-decision-panel" style="display:none;margin-bottom:16px" data-open>/);
    assert.match(resp.body, /<option value="captcha" selected>captcha<\/option>/);
    const wrong = await client.send('POST', '/decisions/add', {
      form: { _csrf: '0'.repeat(64), value: '192.0.2.1', scope: 'Ip', type: 'ban', duration: '1h' },
    });
    assert.equal(wrong.status, 303);
    const decisions = await stack.engine.cscliJSON('decisions', 'list', '-a');
    assert.ok(!(decisions || []).some((a) => a.decisions.some((d) => d.value === '192.0.2.1')));
  });
});

describe('decisions', () => {
  const added = [
    { value: '192.0.2.10', scope: 'Ip', type: 'ban', duration: '24h', scenario: '' },
    { value: '2001:db8::7', scope: 'Ip', type: 'captcha', duration: '2h', scenario: 'team/e2e-v6' },
    { value: '198.51.100.0/24', scope: 'Range', type: 'throttle', duration: '30m', scenario: 'e2e/range' },
    { value: 'DE', scope: 'Country', type: 'ban', duration: '48h', scenario: 'e2e country' },
  ];

  test('adding a decision of each scope and type shows it with a confirmation', async () => {
    for (const d of added) {
      const resp = await client.post('/decisions/add', { _csrf: csrf, ...d });
      assert.equal(resp.hops[0].status, 303);
      assert.match(resp.hops[0].location, /^\/decisions\?/);
      assert.deepEqual(flash(resp.body), {
        type: 'success',
        text: `Decision added: ${d.type} ${d.value} (${d.scope}) for ${d.duration}, reason "${d.scenario || 'manual'}".`,
      });
    }
    const rows = await decisionRows();
    for (const d of added) {
      const row = rows.find((r) => r.value === d.value);
      assert.ok(row, `row for ${d.value}`);
      assert.equal(row.type, d.type);
      assert.equal(row.scope, d.scope);
      assert.equal(row.origin, 'cscli');
      assert.match(row.id, /^\d+$/);
    }
    // The reason is kept as typed, words with spaces too; none given is "manual".
    assert.equal(rows.find((r) => r.value === 'DE').scenario, 'e2e country');
    assert.equal(rows.find((r) => r.value === '192.0.2.10').scenario, 'manual');
    assert.equal(rows.find((r) => r.value === '198.51.100.0/24').scenario, 'e2e/range');
  });

  test('invalid input comes back as an error flash and adds nothing', async () => {
    const cases = [
      [{ value: '192.0.2.11', scope: 'ip', type: 'ban', duration: '1h' }, 'invalid scope: must be Ip, Range, or Country'],
      [{ value: '192.0.2.11', scope: 'Ip', type: 'Ban', duration: '1h' }, 'invalid type: must be ban, captcha, or throttle'],
      [{ value: '   ', scope: 'Ip', type: 'ban', duration: '1h' }, 'value is required'],
      [{ value: '192.0.2.0/24', scope: 'Ip', type: 'ban', duration: '1h' }, 'invalid IP address: "192.0.2.0/24"'],
      [{ value: '10.0.0.1/33', scope: 'Range', type: 'ban', duration: '1h' }, 'invalid CIDR range: "10.0.0.1/33"'],
      [{ value: 'USA', scope: 'Country', type: 'ban', duration: '1h' }, 'invalid country code "USA": use the 2 letters of ISO 3166-1, like DE or US'],
      [{ value: '192.0.2.11', scope: 'Ip', type: 'ban', duration: '30m1h' }, 'invalid duration "30m1h": use whole numbers with the units w d h m s, largest first, like 24h, 1d12h, 90m'],
      [{ value: '192.0.2.11', scope: 'Ip', type: 'ban', duration: '0s' }, 'duration "0s" would end at once: give at least 1s'],
      [{ value: '192.0.2.11', scope: 'Ip', type: 'ban', duration: '1h', scenario: 'two\nlines' }, 'invalid reason: control characters (line breaks, tabs) are not allowed'],
    ];
    for (const [form, message] of cases) {
      const resp = await client.post('/decisions/add', { _csrf: csrf, ...form });
      assert.deepEqual(flash(resp.body), { type: 'error', text: message });
    }
    const rows = await decisionRows();
    assert.equal(rows.length, added.length);
  });

  test('the filter bar narrows the list', async () => {
    const cases = [
      ['?type=ban', ['192.0.2.10', 'DE']],
      ['?scope=Range', ['198.51.100.0/24']],
      ['?type=captcha&scope=Ip', ['2001:db8::7']],
      ['?value=DE', ['DE']],
      ['?type=throttle&scope=Country', []],
    ];
    for (const [query, values] of cases) {
      const rows = await decisionRows(query);
      assert.deepEqual(rows.map((r) => r.value).sort(), [...values].sort(), query);
    }
    const empty = await client.get('/decisions?type=throttle&scope=Country');
    assert.match(visibleText(empty.body), /No decisions found No active decisions match the current filters/);
    assert.match(empty.body, /<a href="\/decisions" class="btn-ghost">Clear<\/a>/);
  });

  test('the dashboard lists them and the counters count them', async () => {
    const stats = await client.json('/api/v1/stats');
    // The counters keep their keys and order; the engine's alert ceiling and the reasons for
    // unknown (null) counters follow.
    assert.deepEqual(Object.keys(stats), [
      'decisions', 'alerts_24h', 'alerts_7d', 'bouncers', 'machines', 'healthy', 'engine', 'alert_ceiling', 'unknown',
    ]);
    assert.deepEqual(stats.unknown, {});
    assert.equal(stats.alert_ceiling, 5000);
    assert.equal(stats.decisions, added.length);
    // cscli raises one alert per manual decision.
    assert.equal(stats.alerts_24h, added.length);
    assert.equal(stats.alerts_7d, added.length);
    assert.equal(stats.bouncers, 0);
    assert.equal(stats.machines, 2); // the engine's own cscli machine and Palisor's
    assert.equal(stats.healthy, true);
    assert.equal(stats.engine, 'healthy');
    assert.deepEqual(await client.json('/api/v1/health'), {
      healthy: true, cli_available: true, cscli: 'available', engine: 'healthy', message: '',
    });

    const dash = await client.get('/');
    const decisions = tableRows(dash.body, 'Recent Decisions');
    assert.deepEqual(decisions.map((r) => r.cells[0]).sort(), added.map((d) => d.value).sort());
    const alerts = tableRows(dash.body, 'Recent Alerts');
    assert.equal(alerts.length, added.length);
    // cscli's alert for a manual decision carries the decision's reason as its scenario.
    assert.deepEqual(alerts.map((r) => r.cells[0]).sort(), ['e2e country', 'e2e/range', 'manual', 'team/e2e-v6']);
  });

  test('a decision is deleted by its own button', async () => {
    const target = (await decisionRows()).find((r) => r.value === '192.0.2.10');
    const resp = await client.post('/decisions/delete', { _csrf: csrf, id: target.id });
    assert.deepEqual(flash(resp.body), { type: 'success', text: 'Deleted 1 decision: 192.0.2.10.' });
    const values = (await decisionRows()).map((r) => r.value);
    assert.ok(!values.includes('192.0.2.10'));
    assert.equal(values.length, added.length - 1);
  });

  test('several decisions are deleted at once; bad ids are reported', async () => {
    const rows = await decisionRows();
    const [a, b] = rows.filter((r) => r.value !== 'DE');
    const resp = await client.post('/decisions/delete', [
      ['_csrf', csrf],
      ['id', a.id],
      ['id', b.id],
    ]);
    assert.deepEqual(flash(resp.body), { type: 'success', text: `Deleted 2 decisions: ${a.value}, ${b.value}.` });
    assert.deepEqual((await decisionRows()).map((r) => r.value), ['DE']);

    const bad = await client.post('/decisions/delete', [
      ['_csrf', csrf],
      ['id', 'x'],
      ['id', '0'],
    ]);
    assert.deepEqual(flash(bad.body), { type: 'error', text: 'invalid id: "x"; invalid id: "0"' });
    const none = await client.post('/decisions/delete', { _csrf: csrf });
    assert.deepEqual(flash(none.body), { type: 'error', text: 'no decision selected' });
    assert.equal((await client.json('/api/v1/stats')).decisions, 1);
  });
});

describe('alerts', () => {
  const pagingScenario = 'e2e/paging';
  const pushed = 53;

  before(async () => {
    // Clear the alerts raised by the manual decisions so the counts below are exact.
    await stack.engine.cscli('alerts', 'delete', '--all');
    const batch = [];
    for (let i = 0; i < pushed; i++) {
      batch.push(alert({ scenario: pagingScenario, ip: `198.51.100.${i + 1}`, cn: 'NL', events: 2 }));
    }
    // The engine's scenario and IP filters match alerts through their decisions.
    batch.push(
      alert({
        scenario: 'crowdsecurity/ssh-bf',
        ip: '203.0.113.50',
        cn: 'FR',
        events: 6,
        decisions: [{ duration: '4h', origin: 'crowdsec', scenario: 'crowdsecurity/ssh-bf', scope: 'Ip', type: 'ban', value: '203.0.113.50', simulated: false }],
      }),
    );
    batch.push(
      alert({
        scenario: 'crowdsecurity/http-probing',
        ip: '203.0.113.51',
        cn: 'US',
        events: 11,
        decisions: [{ duration: '4h', origin: 'crowdsec', scenario: 'crowdsecurity/http-probing', scope: 'Ip', type: 'ban', value: '203.0.113.51', simulated: false }],
      }),
    );
    batch.push(alert({ scenario: 'update : new bouncer', ip: '203.0.113.52', cn: 'DE' }));
    const ids = await lapi.pushAlerts(batch);
    assert.equal(ids.length, batch.length);
  });

  test('the list pages at 50 rows with Next and Previous links', async () => {
    // The update alert is hidden (and counted) unless asked for.
    const shown = pushed + 2;
    const first = await alertRows();
    assert.equal(first.rows.length, 50);
    assert.match(visibleText(first.page.body), new RegExp(`Page 1 of 2 · 1\u201350 of ${shown}`));
    assert.match(first.page.body, /<a href="\/alerts\?page=2" class="btn-ghost-sm" rel="next">Next<\/a>/);
    assert.doesNotMatch(first.page.body, />Previous</);
    assert.match(visibleText(first.page.body), /1 update row hidden \u2014 show/);
    const second = await alertRows('?page=2');
    assert.equal(second.rows.length, shown - 50);
    assert.match(second.page.body, /<a href="\/alerts\?page=1" class="btn-ghost-sm" rel="prev">Previous<\/a>/);
    assert.doesNotMatch(second.page.body, />Next</);
    const ids = new Set([...first.rows, ...second.rows].map((r) => r.id));
    assert.equal(ids.size, shown, 'no alert on both pages');
    assert.ok(![...first.rows, ...second.rows].some((r) => r.scenario === 'update : new bouncer'));
    const withUpdates = await alertRows('?page=2&show_updates=1');
    assert.equal(withUpdates.rows.length, shown + 1 - 50);
    assert.ok((await alertRows('?show_updates=1&scenario=update&match=prefix')).rows.some((r) => r.scenario === 'update : new bouncer'));
  });

  test('filters by scenario, source IP and age', async () => {
    const ssh = await alertRows('?scenario=crowdsecurity/ssh-bf');
    assert.deepEqual(ssh.rows.map((r) => [r.scenario, r.source, r.country, r.events, r.decisions]), [
      ['crowdsecurity/ssh-bf', '203.0.113.50', 'FR', '6', '1'],
    ]);
    assert.match(ssh.page.body, /value="crowdsecurity\/ssh-bf"/);
    const byIP = await alertRows('?ip=203.0.113.51');
    assert.deepEqual(byIP.rows.map((r) => [r.scenario, r.decisions]), [['crowdsecurity/http-probing', '1']]);
    const recent = await alertRows('?since=1h');
    assert.equal(recent.rows.length, 50);
    assert.match(recent.page.body, /<option value="1h" selected>Last 1h<\/option>/);
    assert.match(recent.page.body, /href="\/alerts\?page=2&amp;since=1h"/);
    const recentNext = await alertRows('?page=2&since=1h');
    assert.equal(recentNext.rows.length, pushed + 2 - 50);
    const none = await alertRows('?scenario=nosuch');
    assert.equal(none.rows.length, 0);
    assert.match(visibleText(none.page.body), /No alerts found No security events match the current filters/);
  });

  test('one alert and then several are deleted', async () => {
    const ssh = (await alertRows('?scenario=crowdsecurity/ssh-bf')).rows[0];
    let resp = await client.post('/alerts/delete', { _csrf: csrf, id: ssh.id });
    assert.deepEqual(flash(resp.body), { type: 'success', text: `Deleted 1 alert: #${ssh.id} ${ssh.source}.` });
    assert.equal((await alertRows('?scenario=crowdsecurity/ssh-bf')).rows.length, 0);

    const paging = (await alertRows('?page=2')).rows;
    assert.equal(paging.length, pushed + 1 - 50);
    resp = await client.post('/alerts/delete', [['_csrf', csrf], ...paging.map((r) => ['id', r.id]), ['id', 'abc']]);
    // What went is named beside what did not.
    assert.equal(flash(resp.body).type, 'error');
    assert.match(flash(resp.body).text, new RegExp(`^Deleted ${paging.length} alerts: #${paging[0].id} .* Not deleted: invalid id: "abc"$`));
    const left = await alertRows();
    assert.equal(left.rows.length, 50);
    assert.doesNotMatch(left.page.body, />Next</);
    resp = await client.post('/alerts/delete', { _csrf: csrf });
    assert.deepEqual(flash(resp.body), { type: 'error', text: 'no alert selected' });

    // The hidden update alert still counts among the alerts of the day.
    const stats = await client.json('/api/v1/stats');
    assert.equal(stats.alerts_24h, 51);
  });
});

describe('bouncers', () => {
  const name = 'e2e-bouncer';

  test('a new bouncer shows its key once, and the key works at the Local API', async () => {
    const resp = await client.post('/bouncers/add', { _csrf: csrf, name });
    assert.equal(resp.status, 200);
    assert.equal(resp.hops.length, 1);
    assert.match(resp.hops[0].location, /^\/bouncers\/new\?ticket=[0-9a-f]{32}$/);
    const text = visibleText(resp.body);
    assert.match(text, /Bouncer "e2e-bouncer" registered\. Copy the API key below — it will not be shown again\./);
    const key = /<code[^>]*>([^<]+)<\/code>/.exec(resp.body)[1].trim();
    assert.match(key, /^[A-Za-z0-9+/=_-]{16,}$/);
    assert.ok(!resp.hops[0].location.includes(key));
    assert.equal(activeNav(resp.body), 'Bouncers');
    // Opened again, the page says the key was shown; nothing registers again.
    const again = await client.get(resp.hops[0].location);
    assert.equal(again.hops[0].location.startsWith('/bouncers?flash=info&'), true);
    assert.ok(!again.body.includes(key));
    assert.match(flash(again.body).text, /^The API key of bouncer "e2e-bouncer" was shown once and is not kept\./);
    const rows = tableRows(resp.body, 'Bouncers (1)');
    assert.deepEqual([rows[0].cells[0], rows[0].cells[5]], [name, 'valid']);

    assert.equal(await lapi.bouncerStatus(key), 200);
    assert.equal(await lapi.bouncerStatus('not-a-key'), 403);

    const list = await client.get('/bouncers');
    assert.ok(!list.body.includes(key), 'the key is shown only once');
    assert.match(visibleText(list.body), /Bouncers \(1\)/);
    assert.equal(activeNav(list.body), 'Bouncers');
    assert.equal((await client.json('/api/v1/stats')).bouncers, 1);
  });

  test('a bad name is refused before cscli runs', async () => {
    for (const bad of ['has space', 'dot.name', 'x'.repeat(65)]) {
      const resp = await client.post('/bouncers/add', { _csrf: csrf, name: bad });
      assert.deepEqual(flash(resp.body), {
        type: 'error',
        text: 'invalid name: use 1-64 alphanumeric/dash/underscore characters',
      });
    }
  });

  test('the bouncer is deleted', async () => {
    const resp = await client.post('/bouncers/delete', { _csrf: csrf, name });
    assert.deepEqual(flash(resp.body), { type: 'success', text: `Bouncer "${name}" deleted` });
    assert.match(visibleText(resp.body), /Bouncers \(0\) No bouncers registered Add a bouncer to enforce CrowdSec decisions/);
  });
});

describe('machines', () => {
  const id = 'e2e-agent';

  before(async () => {
    await lapi.registerMachine(id, 'e2e-agent-password-1');
  });

  function machineRow(body) {
    return tableRows(body, 'Machines (')
      .map((r) => ({ id: r.cells[0], status: r.cells[5], actions: r.cells[6] }))
      .find((r) => r.id === id);
  }

  test('a registered agent is pending and is validated', async () => {
    const list = await client.get('/machines');
    assert.equal(activeNav(list.body), 'Machines');
    assert.deepEqual(machineRow(list.body), { id, status: 'pending', actions: 'Validate Delete' });
    const resp = await client.post('/machines/validate', { _csrf: csrf, id });
    assert.deepEqual(flash(resp.body), { type: 'success', text: `Machine "${id}" validated` });
    assert.deepEqual(machineRow(resp.body), { id, status: 'validated', actions: 'Delete' });
  });

  test('a bad id is refused and the machine is deleted', async () => {
    const bad = await client.post('/machines/delete', { _csrf: csrf, id: 'a b' });
    assert.deepEqual(flash(bad.body), { type: 'error', text: 'invalid machine id' });
    const resp = await client.post('/machines/delete', { _csrf: csrf, id });
    assert.deepEqual(flash(resp.body), { type: 'success', text: `Machine "${id}" deleted` });
    assert.equal(machineRow(resp.body), undefined);
    assert.equal((await client.json('/api/v1/stats')).machines, 2);
  });
});

describe('hub and metrics', () => {
  test('each hub tab lists its kind', async () => {
    for (const [tab, label] of [
      ['collections', 'Collections'],
      ['parsers', 'Parsers'],
      ['scenarios', 'Scenarios'],
      ['postoverflows', 'Postoverflows'],
    ]) {
      const page = await client.get(`/hub?tab=${tab}`);
      assert.equal(page.status, 200);
      assert.equal(flash(page.body), null, tab);
      const active = /class="tab-item tab-item--active"[^>]*>([^<]*)</.exec(page.body);
      assert.equal(active[1].trim(), label);
      const rows = tableRows(page.body, 'tab-bar');
      // Every item of the local index: some installed, some to install.
      assert.ok(rows.length > 0, tab);
      // The scenarios tab has a column of simulation mode, and its switch beside the actions.
      const action = (row) => row.cells[row.cells.length - 1];
      for (const row of rows) {
        assert.match(row.cells[0], /^[\w-]+\/[\w.-]+/, `${tab} item name`);
        assert.match(row.cells[3], /^(tainted|up to date|update avail|not installed)$/);
        if (tab === 'postoverflows') assert.equal(row.cells.length, 4, 'postoverflows are shown, not changed');
        else assert.match(action(row), /^((Simulate|Stop simulating) )?(Upgrade )?Remove$|^Install$/);
        if (tab === 'scenarios') assert.match(row.cells[4], /^(live|simulated|)$/);
      }
      if (tab !== 'postoverflows') {
        assert.ok(rows.some((r) => action(r) === 'Install'), `${tab}: something to install`);
        assert.ok(rows.some((r) => action(r).endsWith('Remove')), `${tab}: something installed`);
      }
    }
    // The Debian package installs the Linux and SSH collections.
    const collections = tableRows((await client.get('/hub')).body, 'tab-bar').map((r) => r.cells[0]);
    assert.ok(collections.some((n) => n.startsWith('crowdsecurity/linux')), collections.join(', '));
  });

  test('an item\'s page says where it belongs, and its removal from the list asks there first', async () => {
    const item = '/hub/item?kind=parsers&name=crowdsecurity%2Fsshd-logs';
    const page = await client.get(item);
    assert.equal(page.status, 200);
    assert.equal(activeNav(page.body), 'Hub');
    const text = visibleText(page.body);
    assert.match(text, /Part of crowdsecurity\/sshd\./);
    assert.match(text, /State up to date Installed version \S+ Latest in the hub \S+ Stage s01-parse/);
    assert.match(text, /Belongs to crowdsecurity\/sshd/);

    const remove = await client.post('/hub/remove', { _csrf: csrf, kind: 'parsers', tab: 'parsers', name: 'crowdsecurity/sshd-logs' });
    assert.match(remove.hops[0].location, /^\/hub\/item\?kind=parsers&name=crowdsecurity%2Fsshd-logs&flash=warning&/);
    assert.match(flash(remove.body).text, /^crowdsecurity\/sshd-logs was not removed: it belongs to crowdsecurity\/sshd/);
    const still = await stack.engine.cscliJSON('parsers', 'inspect', 'crowdsecurity/sshd-logs');
    assert.equal(still.installed, true);

    const collection = visibleText((await client.get('/hub/item?kind=collections&name=crowdsecurity%2Fsshd')).body);
    assert.match(collection, /Items of this collection \(3\) Name Kind State crowdsecurity\/sshd-logs parsers installed/);
  });

  test('offline, a parser of the local hub installs, and a collection says why it does not', async () => {
    // A parser whose file the local hub holds installs without the network.
    const rows = tableRows((await client.get('/hub?tab=parsers')).body, 'tab-bar');
    let name;
    for (const row of rows.filter((r) => r.cells[4] === 'Install').slice(0, 5)) {
      const candidate = row.cells[0].split(' ')[0];
      const page = await client.get(`/hub/item?kind=parsers&name=${encodeURIComponent(candidate)}`);
      if (/yes: it installs without reaching the hub/.test(visibleText(page.body))) {
        name = candidate;
        break;
      }
    }
    assert.ok(name, 'a downloaded parser that is not installed');
    const installed = await client.post('/hub/install', { _csrf: csrf, kind: 'parsers', tab: 'parsers', name });
    assert.deepEqual(flash(installed.body), {
      type: 'success',
      text: `Installed ${name}. The engine uses the change after a reload: systemctl reload crowdsec`,
    });
    const row = tableRows(installed.body, 'tab-bar').find((r) => r.cells[0].startsWith(name));
    assert.equal(row.cells[3], 'up to date');
    const removed = await client.post('/hub/remove', { _csrf: csrf, kind: 'parsers', tab: 'parsers', name });
    assert.equal(flash(removed.body).type, 'success', JSON.stringify(flash(removed.body)));

    // A collection is fetched again from the hub: the engine's own words, not its log line.
    const collection = tableRows((await client.get('/hub')).body, 'tab-bar').find((r) => r.cells[4] === 'Install');
    const collectionName = collection.cells[0].split(' ')[0];
    const refused = await client.post('/hub/install', { _csrf: csrf, kind: 'collections', tab: 'collections', name: collectionName });
    const message = flash(refused.body);
    assert.equal(message.type, 'error');
    assert.ok(message.text.startsWith(`install failed: Error while installing '${collectionName}'`), message.text);
    assert.ok(!/level=|time=/.test(message.text), message.text);
  });

  test('postoverflows cannot be installed from the page', async () => {
    const resp = await client.post('/hub/install', { _csrf: csrf, kind: 'postoverflows', tab: 'postoverflows', name: 'crowdsecurity/seo-bots-whitelist' });
    assert.equal(resp.hops[0].location.startsWith('/hub?tab=postoverflows&'), true);
    assert.deepEqual(flash(resp.body), { type: 'error', text: 'unsupported hub type' });
    const bad = await client.post('/hub/install', { _csrf: csrf, kind: 'foo', tab: 'parsers', name: 'x' });
    assert.deepEqual(flash(bad.body), { type: 'error', text: 'invalid hub kind: "foo"' });
  });

  test('the metrics page shows the engine\'s tables', async () => {
    const page = await client.get('/metrics-ui');
    assert.equal(page.status, 200);
    assert.equal(activeNav(page.body), 'Metrics');
    assert.equal(flash(page.body), null);
    const titles = [...page.body.matchAll(/<span class="panel-title">([^<]*)<\/span>/g)].map((m) => m[1]);
    assert.ok(titles.length > 0, 'at least one metrics table');
    // This test run has called the Local API, so its route table is there.
    const lapiPanel = page.body.indexOf('Local Api Metrics');
    assert.ok(lapiPanel > 0, titles.join(' | '));
    const routes = tableRows(page.body, 'Local Api Metrics').map((r) => r.cells[0]);
    assert.ok(routes.includes('/v1/alerts'), routes.join(', '));
  });
});

describe('sign-out', () => {
  test('signing out ends the session', async () => {
    const page = await client.get('/');
    const token = csrfToken(page.body);
    assert.match(page.body, /<form method="POST" action="\/logout"/);
    const resp = await client.post('/logout', { _csrf: token });
    assert.deepEqual(resp.hops, [{ status: 303, location: '/login' }]);
    assert.equal(client.cookies.has('cs_session'), false);
    assert.equal(title(resp.body), 'Login — Palisor');
    const again = await client.send('GET', '/');
    assert.equal(again.status, 303);
    assert.equal(again.location, '/login');  // the dashboard is where a sign-in lands anyway
  });
});
