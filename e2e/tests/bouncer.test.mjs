// A real bouncer: Debian's crowdsec-custom-bouncer, given only the key Palisor's bouncers page
// showed once, enforces what the engine detected itself and what the operator decides in Palisor,
// and loses access when Palisor deletes it.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { Stack, waitFor } from '../lib/stack.mjs';
import { LocalAPI } from '../lib/lapi.mjs';
import { Bouncer } from '../lib/bouncer.mjs';
import { Client, csrfToken, flash, namedRows, rowId, tableRows } from '../lib/http.mjs';

const stack = new Stack('bouncer');
const name = 'edge-custom';
// A decision reaches the bouncer at its next pull; the script runs right after.
const PullSeconds = 2;
const DeliveryTimeoutMs = (2 * PullSeconds + 3) * 1000;
const bouncer = new Bouncer(join(stack.base, 'bouncer'), { updateSeconds: PullSeconds });
let client;
let csrf;
let key;

before(async () => {
  await stack.start({ seed: true });
  client = new Client(stack.url);
  const home = await client.post('/login', { username: stack.username, password: stack.password });
  csrf = csrfToken(home.body);
});

after(async () => {
  await bouncer.stop();
  await stack.stop();
});

async function bouncerRow() {
  const page = await client.get('/bouncers');
  assert.equal(page.status, 200);
  return namedRows(page.body, 'Bouncers (').find((r) => r.Name === name);
}

// The active decisions of the engine, one per value (a bouncer gets one per value).
async function engineDecisionValues() {
  const alerts = await stack.engine.cscliJSON('decisions', 'list', '-a');
  return new Set(alerts.flatMap((a) => a.decisions.map((d) => d.value)));
}

describe('a real bouncer', () => {
  test('registered on the bouncers page, it runs with the key shown once and enforces the engine\'s own bans', async () => {
    const resp = await client.post('/bouncers/add', { _csrf: csrf, name });
    assert.equal(resp.status, 200);
    key = /<code[^>]*>([^<]+)<\/code>/.exec(resp.body)[1].trim();
    const fresh = namedRows(resp.body, 'Bouncers (').find((r) => r.Name === name);
    assert.equal(fresh.Status, 'valid');
    assert.notEqual(fresh.Type, 'crowdsec-custom-bouncer', 'no pull yet: the engine knows no type');

    bouncer.start({ apiUrl: stack.engine.env.LAPI_URL, apiKey: key });
    // The replayed attacks of the last hours left bans; the first pull brings every one of them.
    const banned = await engineDecisionValues();
    assert.ok(banned.size >= 3, `active bans from the detections: ${[...banned].join(', ')}`);
    for (const value of banned) await bouncer.waitForCall('add', value, DeliveryTimeoutMs);
    const adds = bouncer.calls().filter((c) => c.action === 'add');
    for (const call of adds) {
      assert.equal(call.decision.type, 'ban');
      assert.equal(call.decision.origin, 'crowdsec');
      assert.match(call.reason, /^crowdsecurity\//);
      // A detection's ban lasts 4 hours from the attack's last line, so less than that is left.
      assert.ok(call.seconds > 0 && call.seconds <= 4 * 3600, `${call.value}: ${call.seconds} s`);
    }
    assert.deepEqual(new Set(adds.map((c) => c.value)), banned);
  });

  test('the bouncers page shows its real last pull, version and type', async () => {
    const [engine] = (await stack.engine.cscliJSON('bouncers', 'list')).filter((b) => b.name === name);
    assert.equal(engine.type, 'crowdsec-custom-bouncer');
    const row = await bouncerRow();
    assert.equal(row.Type, engine.type);
    assert.equal(row.Version, engine.version);
    assert.equal(row['IP Address'], '127.0.0.1');
    assert.equal(row.Status, 'valid');
    // The engine's time of the last pull, shown as a date and time (cut to the minute) or, on a
    // page that says how long ago, as a recent time.
    const lastPull = engine.last_pull;
    assert.ok(Date.now() - Date.parse(lastPull) < 60_000, lastPull);
    assert.ok(
      row['Last Pull'] === lastPull.slice(0, 16) || row['Last Pull'].startsWith(lastPull.slice(0, 16)) || /just now|\bago\b/.test(row['Last Pull']),
      `Last Pull "${row['Last Pull']}" against the engine's ${lastPull}`,
    );
  });

  test('a decision added in Palisor reaches the bouncer within its pull interval, and its deletion too', async () => {
    const added = [
      { value: '192.0.2.55', scope: 'Ip', type: 'ban', duration: '1h', scenario: 'e2e/bouncer' },
      { value: '2001:db8:77::/48', scope: 'Range', type: 'captcha', duration: '2h', scenario: 'e2e/bouncer' },
    ];
    for (const d of added) {
      const resp = await client.post('/decisions/add', { _csrf: csrf, ...d });
      assert.equal(flash(resp.body)?.type, 'success', JSON.stringify(flash(resp.body)));
      const call = await bouncer.waitForCall('add', d.value, DeliveryTimeoutMs);
      assert.equal(call.decision.type, d.type);
      assert.equal(call.decision.scope, d.scope);
      assert.equal(call.decision.origin, 'cscli');
      assert.equal(call.reason, d.scenario);
      const hours = Number(d.duration.replace('h', ''));
      assert.ok(call.seconds > hours * 3600 - 60 && call.seconds <= hours * 3600, `${call.seconds} s`);
    }

    const page = await client.get('/decisions');
    const row = tableRows(page.body, 'id="bulk-delete-form"').find((r) => r.cells.includes('192.0.2.55'));
    const resp = await client.post('/decisions/delete', { _csrf: csrf, id: rowId(row) });
    assert.deepEqual(flash(resp.body), { type: 'success', text: 'Deleted 1 decision: 192.0.2.55.' });
    const call = await bouncer.waitForCall('del', '192.0.2.55', DeliveryTimeoutMs);
    assert.equal(call.decision.origin, 'cscli');
    assert.equal(bouncer.calls().filter((c) => c.action === 'del' && c.value === '2001:db8:77::/48').length, 0, 'the other one stays');
  });

  test('a bouncer deleted in Palisor is refused at its next pull', async () => {
    const forbidden = () => (bouncer.log().match(/access forbidden/g) || []).length;
    assert.equal(forbidden(), 0);
    const resp = await client.post('/bouncers/delete', { _csrf: csrf, name });
    assert.deepEqual(flash(resp.body), { type: 'success', text: `Bouncer "${name}" deleted` });
    assert.equal(await bouncerRow(), undefined);
    assert.equal(await new LocalAPI(stack.engine.env).bouncerStatus(key), 403);
    await waitFor('the bouncer\'s pull to be refused', () => forbidden() >= 1, { timeoutMs: DeliveryTimeoutMs });

    // It keeps asking and gets nothing: a decision made now never reaches it.
    const before = bouncer.calls().length;
    const added = await client.post('/decisions/add', { _csrf: csrf, value: '192.0.2.56', scope: 'Ip', type: 'ban', duration: '1h', scenario: 'e2e/bouncer' });
    assert.equal(flash(added.body)?.type, 'success');
    const seen = forbidden();
    await waitFor('two more refused pulls', () => forbidden() >= seen + 2, { timeoutMs: DeliveryTimeoutMs + PullSeconds * 1000 });
    assert.equal(bouncer.calls().length, before);
  });
});
