// Downloads of the lists and the audit trail against a real engine: the CSV and JSON files of a
// seeded engine's alerts and decisions hold what cscli lists for the same filter; a decision
// added and deleted through the pages shows on the Activity page and in the audit file.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, rmSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { Stack, hashPassword } from '../lib/stack.mjs';
import { Client, csrfToken, decodeEntities, flash, tableRows, visibleText } from '../lib/http.mjs';

const stack = new Stack('export-audit');
let client;
let csrf;
let auditFile;

before(async () => {
  auditFile = join(stack.base, 'palisor', 'audit.log');
  // The stack's directory outlives a run: the trail read back is this run's alone.
  rmSync(auditFile, { force: true });
  await stack.start({ seed: true, extra: { audit_log: auditFile } });
  client = new Client(stack.url);
  const home = await client.post('/login', { username: stack.username, password: stack.password });
  assert.equal(home.status, 200);
  csrf = csrfToken(home.body);
});

after(async () => {
  await stack.stop();
});

// The records of an RFC 4180 file (CRLF line ends, quoted fields with doubled quotes).
function parseCSV(text) {
  const records = [];
  let record = [];
  let field = '';
  let quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') {
        field += '"';
        i++;
      } else if (c === '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c === '"' && field === '') {
      quoted = true;
    } else if (c === ',') {
      record.push(field);
      field = '';
    } else if (c === '\r' && text[i + 1] === '\n') {
      record.push(field);
      records.push(record);
      record = [];
      field = '';
      i++;
    } else {
      field += c;
    }
  }
  assert.equal(field, '', 'the file ends with CRLF');
  assert.equal(record.length, 0, 'the file ends with CRLF');
  return records;
}

function engineAlerts(...filter) {
  return stack.engine.cscliJSON('alerts', 'list', '-a', '--limit', '0', ...filter);
}

describe('downloads', () => {
  test("the alerts CSV holds every alert of the seeded engine, the page's columns and ids", async () => {
    const resp = await client.send('GET', '/alerts?format=csv');
    assert.equal(resp.status, 200);
    assert.equal(resp.headers.get('content-type'), 'text/csv; charset=utf-8');
    assert.match(resp.headers.get('content-disposition'), /^attachment; filename="palisor-alerts-\d{8}T\d{6}Z\.csv"$/);
    const [head, ...rows] = parseCSV(resp.body);
    assert.deepEqual(head, ['ID', 'Scenario', 'Source', 'Country', 'Events', 'Decisions', 'Started']);
    const alerts = await engineAlerts();
    assert.ok(alerts.length >= 5, `the seeded engine holds alerts (${alerts.length})`);
    assert.deepEqual(
      rows.map((r) => Number(r[0])).sort((a, b) => a - b),
      alerts.map((a) => a.id).sort((a, b) => a - b),
    );
    for (const row of rows) {
      assert.equal(row.length, head.length);
      const alert = alerts.find((a) => a.id === Number(row[0]));
      assert.equal(row[1], alert.scenario);
      assert.equal(row[2], alert.source.value);
      assert.equal(Number(row[4]), alert.events_count);
      // The engine's start ("2027-01-05 03:09:45.602599592 +0000 UTC") as a date a spreadsheet reads.
      assert.match(row[6], /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
      const engineStart = Date.parse(alert.start_at.replace(/^(\S+) (\S+?)(\.\d+)? \+0000 UTC$/, '$1T$2Z'));
      assert.equal(Date.parse(row[6]), Math.floor(engineStart / 1000) * 1000, row[6]);
      for (const cell of row) assert.doesNotMatch(cell, /^[=+\-@\t\r]/, 'a formula is neutralised');
    }
  });

  test('the decisions CSV gives the time left in whole seconds and the expiry as a date', async () => {
    await stack.engine.cscli('decisions', 'add', '--ip', '192.0.2.171', '--duration', '1h', '--reason', 'e2e/export');
    const resp = await client.send('GET', '/decisions?format=csv&value=192.0.2.171');
    assert.equal(resp.status, 200);
    const [head, ...rows] = parseCSV(resp.body);
    assert.deepEqual(head, ['ID', 'Value', 'Type', 'Scope', 'Origin', 'Scenario', 'Duration (s)', 'Expires', 'Alert']);
    assert.equal(rows.length, 1);
    const [row] = rows;
    assert.match(row[6], /^\d+$/);
    assert.ok(Number(row[6]) > 3500 && Number(row[6]) <= 3600, row[6]);
    assert.match(row[7], /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    assert.ok(Math.abs(Date.parse(row[7]) - (Date.now() + Number(row[6]) * 1000)) < 10_000, row[7]);
  });

  test('a filtered download holds what cscli lists for the same filter', async () => {
    const scenario = (await engineAlerts())[0].scenario;
    const resp = await client.send('GET', `/alerts?${new URLSearchParams({ scenario, format: 'json' })}`);
    assert.equal(resp.status, 200);
    const file = JSON.parse(resp.body);
    assert.equal(file.list, 'alerts');
    assert.deepEqual(file.filter, { scenario });
    assert.equal(file.truncated, false);
    assert.equal(file.count, file.rows.length);
    const alerts = await engineAlerts('--scenario', scenario);
    assert.deepEqual(
      file.rows.map((r) => r.id).sort((a, b) => a - b),
      alerts.map((a) => a.id).sort((a, b) => a - b),
    );
    for (const row of file.rows) assert.equal(row.scenario, scenario);

    // The page's export link carries the filter.
    const page = await client.get(`/alerts?${new URLSearchParams({ scenario })}`);
    const link = /<a href="([^"]*)" class="btn-ghost" download>CSV<\/a>/.exec(page.body);
    assert.ok(link, 'the page links its CSV download');
    const csv = await client.send('GET', decodeEntities(link[1]));
    assert.equal(parseCSV(csv.body).length - 1, alerts.length);
  });
});

describe('audit trail', () => {
  test('a decision added and deleted shows on the Activity page and in the audit file', async () => {
    const value = '192.0.2.77';
    const added = await client.post('/decisions/add', { _csrf: csrf, value, scope: 'Ip', type: 'ban', duration: '2h', scenario: 'e2e/audit' });
    assert.equal(flash(added.body).type, 'success');

    const file = JSON.parse((await client.send('GET', `/decisions?value=${value}&format=json`)).body);
    assert.equal(file.count, 1);
    const id = file.rows[0].id;
    assert.equal(file.rows[0].origin, 'cscli');

    const deleted = await client.post('/decisions/delete', { _csrf: csrf, id: String(id) });
    assert.equal(flash(deleted.body).type, 'success');

    const activity = await client.get('/activity');
    assert.equal(activity.status, 200);
    const rows = tableRows(activity.body, 'id="activity-table"').map((r) => r.cells.map((c) => visibleText(c)));
    assert.ok(rows.length >= 2, JSON.stringify(rows)); // the add and the delete
    const [del, add] = rows;
    assert.deepEqual(del.slice(1, 4), [stack.username, '127.0.0.1', 'decisions/delete']);
    // The deletion names the address its id stood for.
    assert.match(del[4], new RegExp(`ids=${id}\\s*values=192\\.0\\.2\\.77\\s*scenarios=`));
    assert.match(del[5], /^ok$/);
    assert.deepEqual(add.slice(1, 4), [stack.username, '127.0.0.1', 'decisions/add']);
    assert.match(add[4], /value=192\.0\.2\.77\s*scope=Ip\s*type=ban\s*duration=2h\s*scenario=e2e\/audit/);
    // Sign-ins are kept apart from the changes.
    assert.ok(!rows.some((r) => r[3] === 'login'));
    const signIns = tableRows((await client.get('/activity?show=sign-ins')).body, 'id="activity-table"').map((r) => r.cells.map((c) => visibleText(c)));
    assert.ok(signIns.some((r) => r[3] === 'login'), JSON.stringify(signIns));

    assert.equal(statSync(auditFile).mode & 0o777, 0o600);
    const lines = readFileSync(auditFile, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
    const last = lines.slice(-2);
    assert.equal(last[0].action, 'decisions/add');
    assert.equal(last[0].values.value, value);
    assert.equal(last[1].action, 'decisions/delete');
    assert.equal(last[1].values.ids, String(id));
    assert.equal(last[1].values.values, value);
    assert.equal(last[1].outcome, 'ok');
  });

  test('after a restart the Activity page reads the file back and filters it', async () => {
    await stack.palisor.stop();
    await stack.palisor.start({
      engineEnv: stack.engine.env,
      passwordHash: await hashPassword(stack.password),
      username: stack.username,
      extra: { audit_log: auditFile },
    });
    client = new Client(stack.url);
    const home = await client.post('/login', { username: stack.username, password: stack.password });
    csrf = csrfToken(home.body);
    const refused = await client.post('/decisions/add', { _csrf: csrf, value: '192.0.2.78', scope: 'Ip', type: 'ban', duration: '5x' });
    assert.equal(flash(refused.body).type, 'error');

    const rowsOf = async (query) =>
      tableRows((await client.get(`/activity?${new URLSearchParams(query)}`)).body, 'id="activity-table"').map((r) => r.cells.map((c) => visibleText(c)));
    const all = await rowsOf({});
    assert.ok(all.some((r) => r[3] === 'decisions/delete'), 'the delete made before the restart is read back');
    const onValue = await rowsOf({ value: '192.0.2.77' });
    assert.deepEqual(onValue.map((r) => r[3]), ['decisions/delete', 'decisions/add']);
    const failed = await rowsOf({ outcome: 'failed' });
    assert.ok(failed.length >= 1 && failed.every((r) => !/^ok$/.test(r[5])), JSON.stringify(failed));
    assert.ok(failed.some((r) => r[4].includes('192.0.2.78')));
    const deletes = await rowsOf({ action: 'decisions/delete', user: stack.username });
    assert.ok(deletes.length >= 1 && deletes.every((r) => r[3] === 'decisions/delete'));
    const signIns = await rowsOf({ show: 'sign-ins' });
    assert.ok(signIns.filter((r) => r[3] === 'login').length >= 2, 'both sign-ins, before and after the restart');
  });
});
