// The lists against a real engine holding real data: the detections of a generated week of logs
// (engine.sh start --seed), alerts pushed as an agent pushes them and one `cscli decisions import`,
// enough for several pages of each list. The totals, every page reached through "Next", the page
// past the end, the filters, the sort and the way back after an action must agree with what
// `cscli` lists for the same engine.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Stack, sleep } from '../lib/stack.mjs';
import { Client, csrfToken, decodeEntities, flash, rowId, tableRows } from '../lib/http.mjs';
import { LocalAPI, alert } from '../lib/lapi.mjs';

const stack = new Stack('lists');
const PageRows = 50;
const Pushed = 120; // alerts with a ban each, beyond the detections
const Imported = 140; // decisions of one import (another origin, one alert)
const MaxPages = 20;
// The replayed detections may still be raising alerts when the engine first answers: the lists
// are compared once the engine's count has held still this long (and at most SettleMaxMs).
const SettleMs = 3_000;
const SettleMaxMs = 60_000;
let client;
let csrf;

before(async () => {
  await stack.start({ seed: true });
  const lapi = new LocalAPI(stack.engine.env);
  const batch = [];
  for (let i = 1; i <= Pushed; i++) {
    const ip = `198.51.100.${i}`;
    batch.push(
      alert({
        scenario: 'e2e/lists',
        ip,
        cn: i % 2 ? 'NL' : 'DE',
        events: i,
        decisions: [{ duration: `${i}h`, origin: 'crowdsec', scenario: 'e2e/lists', scope: 'Ip', type: 'ban', value: ip, simulated: false }],
      }),
    );
  }
  assert.equal((await lapi.pushAlerts(batch)).length, Pushed);
  const csv = join(stack.base, 'import.csv');
  const lines = ['duration,scope,value,reason,type'];
  for (let i = 1; i <= Imported; i++) lines.push(`3h,ip,100.64.20.${i},e2e-lists-import,ban`);
  writeFileSync(csv, `${lines.join('\n')}\n`);
  await stack.engine.cscli('decisions', 'import', '-i', csv);

  let count = -1;
  let stillSince = Date.now();
  for (const end = Date.now() + SettleMaxMs; Date.now() < end; await sleep(500)) {
    const now = (await engineAlerts()).length;
    if (now !== count) {
      count = now;
      stillSince = Date.now();
    } else if (Date.now() - stillSince >= SettleMs) {
      break;
    }
  }

  client = new Client(stack.url);
  const home = await client.post('/login', { username: stack.username, password: stack.password });
  assert.equal(home.status, 200);
  csrf = csrfToken((await client.get('/decisions')).body);
});

after(async () => {
  await stack.stop();
});

// Every alert cscli lists for a filter (-a: every origin; --limit 0: all, a limit the engine's
// listing always ends for).
function engineAlerts(...filter) {
  return stack.engine.cscliJSON('alerts', 'list', '-a', '--limit', '0', ...filter);
}

// Every active decision the engine holds, of every origin: the decisions of every alert that
// have time left (an expired one, a deleted one among them, has a negative time left). `cscli
// decisions list` shows one decision per value (a second ban of an address is left out of its
// answer), so the whole set is read from the alerts.
async function engineDecisions() {
  const alerts = await engineAlerts();
  return alerts.flatMap((a) => a.decisions ?? []).filter((d) => !String(d.duration).startsWith('-'));
}

// The values `cscli decisions list` shows: one decision per banned value, of every origin.
async function cscliDecisionValues() {
  const alerts = await stack.engine.cscliJSON('decisions', 'list', '-a', '--limit', '0');
  return new Set(alerts.flatMap((a) => a.decisions ?? []).filter((d) => !String(d.duration).startsWith('-')).map((d) => d.value));
}

// The total a list page states: "(51–100 of 1,342)" or "(Page 9 is past the end of 1,342)".
function statedTotal(body) {
  const m = /id="visible-count"[^>]*>\((?:.* )?of ([\d,]+)\)</.exec(body);
  assert.ok(m, 'the page states its total');
  return Number(m[1].replaceAll(',', ''));
}

function nextLink(body, label) {
  const m = new RegExp(`<a href="([^"]*)"[^>]*>${label}</a>`).exec(body);
  return m ? decodeEntities(m[1]) : null;
}

// Every page of a list from `path` on, through its own "Next" links: the ids and the cells of
// every row, and the number of pages. Every page but the last holds PageRows rows.
async function walk(path) {
  const rows = [];
  let total = null;
  for (let page = 1; page <= MaxPages; page++) {
    const resp = await client.get(path);
    assert.equal(resp.status, 200, path);
    assert.equal(flash(resp.body), null, `no error on ${path}`);
    const here = tableRows(resp.body, 'id="bulk-delete-form"').map((r) => ({ id: Number(rowId(r)), cells: r.cells }));
    const stated = statedTotal(resp.body);
    if (total === null) total = stated;
    assert.equal(stated, total, `${path}: the total holds from page to page`);
    rows.push(...here);
    const next = nextLink(resp.body, 'Next');
    if (!next) {
      assert.ok(here.length >= 1 || total === 0, `${path}: the last page holds rows`);
      return { rows, total, pages: page };
    }
    assert.equal(here.length, PageRows, `${path}: a page before the last is full`);
    path = next;
  }
  throw new Error(`more than ${MaxPages} pages from ${path}`);
}

function sameIds(rows, records, what) {
  const page = rows.map((r) => r.id).sort((a, b) => a - b);
  const engine = records.map((r) => r.id).sort((a, b) => a - b);
  assert.deepEqual(page, engine, what);
}

describe('alerts', () => {
  test('the total, every page and the page past the end agree with cscli', async () => {
    // The engine's own scenario filter matches through an alert's decisions and misses an alert
    // that has none of that scenario; the page filters on the alert's scenario, so that filter is
    // checked against every alert cscli lists. The address is pushed with its ban, so cscli's
    // --ip finds it.
    const ofScenario = (scenario) => async () => (await engineAlerts()).filter((a) => a.scenario === scenario);
    const cases = [
      [{}, () => engineAlerts()],
      [{ scenario: 'e2e/lists' }, ofScenario('e2e/lists')],
      [{ scenario: 'crowdsecurity/ssh-bf' }, ofScenario('crowdsecurity/ssh-bf')],
      [{ since: '24h' }, () => engineAlerts('--since', '24h')],
      [{ ip: '198.51.100.7' }, () => engineAlerts('--ip', '198.51.100.7')],
    ];
    for (const [query, listed] of cases) {
      const what = JSON.stringify(query);
      const alerts = await listed();
      assert.ok(alerts.length > 0, `${what}: the engine holds alerts`);
      const list = await walk(`/alerts?${new URLSearchParams({ ...query, show_updates: '1' })}`);
      // The ids first: a difference then names the alerts that differ.
      sameIds(list.rows, alerts, `${what}: the rows of every page`);
      assert.equal(list.total, alerts.length, `${what}: the stated total`);
      assert.equal(list.pages, Math.ceil(alerts.length / PageRows), `${what}: pages`);

      const past = await client.get(`/alerts?${new URLSearchParams({ ...query, show_updates: '1', page: String(list.pages + 1) })}`);
      assert.equal(tableRows(past.body, 'id="bulk-delete-form"').length, 0);
      assert.match(past.body, new RegExp(`Page ${list.pages + 1} is past the end of ${alerts.length.toLocaleString('en-US')}`));
      assert.equal(new URLSearchParams(nextLink(past.body, 'Previous').split('?')[1]).get('page'), String(list.pages));
      assert.equal(nextLink(past.body, 'Next'), null);
    }
  });

  test('sorted by a column, the pages together hold every alert in order', async () => {
    const alerts = await engineAlerts();
    const byId = await walk('/alerts?show_updates=1&sort=id&dir=asc');
    assert.deepEqual(byId.rows.map((r) => r.id), alerts.map((a) => a.id).sort((a, b) => a - b));
    const byEvents = await walk('/alerts?show_updates=1&sort=events&dir=desc');
    const events = byEvents.rows.map((r) => Number(r.cells[5]));
    assert.equal(events.length, alerts.length);
    assert.deepEqual(events, [...events].sort((a, b) => b - a));
  });
});

describe('decisions', () => {
  test('the total and every page agree with cscli, for every origin', async () => {
    const decisions = await engineDecisions();
    assert.ok(decisions.length > Pushed + Imported - 1, `${decisions.length} decisions`);
    const list = await walk('/decisions');
    sameIds(list.rows, decisions, 'every decision');
    assert.equal(list.total, decisions.length);
    assert.equal(list.pages, Math.ceil(decisions.length / PageRows));
    // Every value cscli shows is on the pages, and nothing else.
    const values = await cscliDecisionValues();
    assert.deepEqual(new Set(list.rows.map((r) => r.cells[1])), values);

    const origins = [...new Set(decisions.map((d) => d.origin))];
    assert.ok(origins.includes('cscli-import') && origins.includes('crowdsec'), origins.join());
    for (const origin of origins) {
      const mine = decisions.filter((d) => d.origin === origin);
      const byOrigin = await walk(`/decisions?origin=${encodeURIComponent(origin)}`);
      assert.equal(byOrigin.total, mine.length, origin);
      sameIds(byOrigin.rows, mine, origin);
    }
    // An address finds its own decision; a prefix finds the imported block.
    assert.equal((await walk('/decisions?value=100.64.20.7')).total, 1);
    assert.equal((await walk('/decisions?value=100.64.20.&match=prefix')).total, Imported);
  });

  test('a delete from page 2 of a filtered list returns to it, one decision fewer', async () => {
    const back = '/decisions?origin=cscli-import&page=2';
    const page = await client.get(back);
    const before = statedTotal(page.body);
    const id = rowId(tableRows(page.body, 'id="bulk-delete-form"')[0]);
    const resp = await client.post('/decisions/delete', { _csrf: csrf, id, back });
    assert.equal(resp.hops[0].status, 303);
    const to = new URL(resp.hops[0].location, stack.url);
    assert.equal(to.pathname, '/decisions');
    assert.equal(to.searchParams.get('origin'), 'cscli-import');
    assert.equal(to.searchParams.get('page'), '2');
    assert.equal(flash(resp.body)?.type, 'success', resp.body);
    assert.equal(statedTotal(resp.body), before - 1);
    assert.equal((await engineDecisions()).filter((d) => d.origin === 'cscli-import').length, before - 1);
  });
});
