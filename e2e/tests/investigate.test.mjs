// The alert page and the address page against the engine's own detections (engine.sh start
// --seed): the alert page shows every event's meta as the engine holds it, the address page's
// totals are what cscli reports, the actions reach the real cscli, and both pages hold up in a
// browser at 1280 and 375 px without a policy breach or a console error.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Stack } from '../lib/stack.mjs';
import { Client, csrfToken, decodeEntities, flash, visibleText } from '../lib/http.mjs';
import { closeChecked, launch, newContext, screenshot, signIn } from '../lib/browser.mjs';

const stack = new Stack('investigate');
let client;
let alerts; // every alert of the engine, as cscli lists it

before(async () => {
  await stack.start({ seed: true });
  client = new Client(stack.url);
  const home = await client.post('/login', { username: stack.username, password: stack.password });
  assert.equal(home.status, 200);
  alerts = await stack.engine.cscliJSON('alerts', 'list', '-a', '--limit', '0');
  assert.ok(alerts.length > 10, `the seeded engine holds ${alerts.length} alerts`);
});

after(async () => {
  await stack.stop();
});

// A decision's time left as the engine prints it ("3h59m59.3s", "-136h0m49s") is positive.
const active = (d) => !String(d.duration ?? '').startsWith('-');

// An address that raised alerts with events and meta, and one of its alerts.
function detected() {
  const alert = alerts.find((a) => (a.events ?? []).some((e) => (e.meta ?? []).length > 2) && a.source?.ip);
  assert.ok(alert, 'a detection alert with events and meta');
  return alert;
}

// What cscli says concerns a value: alerts from it or holding an active decision on it, and the
// active decisions of every origin on it.
async function cscliTotals(value) {
  const concerning = alerts.filter(
    (a) => a.source?.value === value || (a.decisions ?? []).some((d) => d.value === value && active(d)),
  );
  const decisions = (await stack.engine.cscliJSON('decisions', 'list', '-a', '--limit', '0')).flatMap((a) =>
    (a.decisions ?? []).filter((d) => d.value === value),
  );
  return { alerts: concerning.length, decisions: decisions.length };
}

describe('the alert page', () => {
  test('shows the scenario, the source and every event with its meta as the engine holds it', async () => {
    const alert = detected();
    const resp = await client.get(`/alerts/${alert.id}`);
    assert.equal(resp.status, 200);
    assert.equal(flash(resp.body), null);
    const text = visibleText(resp.body);
    assert.ok(text.includes(`Alert #${alert.id}: ${alert.scenario}`));
    if (alert.scenario_version) assert.ok(text.includes(`v${alert.scenario_version}`));
    assert.ok(text.includes(alert.machine_id));
    assert.ok(text.includes(`Decisions (${alert.decisions.length}, ${alert.decisions.filter(active).length} active)`));
    const tables = [...resp.body.matchAll(/<table class="data-table event-meta">([\s\S]*?)<\/table>/g)].map((m) => m[1]);
    assert.equal(tables.length, alert.events.filter((e) => (e.meta ?? []).length).length);
    alert.events.forEach((event, i) => {
      for (const { key, value } of event.meta ?? []) {
        const cells = [...tables[i].matchAll(/<td[^>]*>([\s\S]*?)<\/td>/g)].map((m) => decodeEntities(m[1]));
        const at = cells.indexOf(key);
        assert.ok(at >= 0 && cells[at + 1] === value, `event ${i + 1}: ${key} = ${value}`);
      }
    });
    assert.match(resp.body, new RegExp(`href="/ip/${alert.source.value.replace(/\./g, '\\.')}"`));
  });

  test('a missing and a malformed id are the 404 page', async () => {
    for (const path of ['/alerts/987654', '/alerts/x1']) {
      const resp = await client.get(path);
      assert.equal(resp.status, 404, path);
      assert.ok(visibleText(resp.body).includes('Page not found'), path);
    }
  });
});

describe('the address page', () => {
  test('its totals are what cscli reports for the address', async () => {
    const { source } = detected();
    const resp = await client.get(`/ip/${source.value}`);
    assert.equal(resp.status, 200);
    const want = await cscliTotals(source.value);
    const total = (id) => Number(new RegExp(`id="${id}">([^<]*)<`).exec(resp.body)?.[1]);
    assert.equal(total('total-alerts'), want.alerts);
    assert.equal(total('total-decisions'), want.decisions);
  });

  test('ban, give another duration, and unban go through cscli and show in its listing', async () => {
    const value = '198.51.100.77';
    let page = await client.get(`/ip/${value}`);
    const add = await client.post('/decisions/add', {
      _csrf: csrfToken(page.body), value, scope: 'Ip', type: 'ban', duration: '1h', scenario: 'inspect-e2e',
    });
    assert.equal(flash(add.body)?.type, 'success', JSON.stringify(flash(add.body)));
    const listed = async () =>
      (await stack.engine.cscliJSON('decisions', 'list', '-a', '--limit', '0', '-i', value)).flatMap((a) => a.decisions ?? []);
    const [first] = await listed();
    assert.equal(first.scenario, 'inspect-e2e');

    page = await client.get(`/ip/${value}`);
    const retimed = await client.post(`/ip/retime?value=${value}`, { _csrf: csrfToken(page.body), id: String(first.id), duration: '24h' });
    assert.equal(flash(retimed.body)?.type, 'success', JSON.stringify(flash(retimed.body)));
    const after = await listed();
    assert.equal(after.length, 1);
    assert.notEqual(after[0].id, first.id);
    assert.deepEqual([after[0].type, after[0].scope, after[0].value, after[0].scenario], ['ban', 'Ip', value, 'inspect-e2e']);
    assert.ok(/^2[34]h/.test(after[0].duration), after[0].duration);

    page = await client.get(`/ip/${value}`);
    assert.ok(page.body.includes(`Delete 1 active decision(s) on ${value}?`));
    const unban = await client.post(`/ip/unban?value=${value}`, { _csrf: csrfToken(page.body) });
    assert.equal(flash(unban.body)?.text, `1 decision(s) on ${value} deleted`);
    assert.deepEqual(await listed(), []);
  });
  test('a 2-day ban from the address page, then 1d12h: any duration of the decision form', async () => {
    const value = '198.51.100.78';
    let page = await client.get(`/ip/${value}`);
    assert.ok(page.body.includes('name="duration" value="4h" list="duration-presets"'), 'the ban form takes a typed duration');
    assert.ok(page.body.includes('as a new manual alert'));
    const add = await client.post('/decisions/add', { _csrf: csrfToken(page.body), value, scope: 'Ip', type: 'ban', duration: '2d' });
    assert.equal(flash(add.body)?.type, 'success', JSON.stringify(flash(add.body)));
    const listed = async () =>
      (await stack.engine.cscliJSON('decisions', 'list', '-a', '--limit', '0', '-i', value)).flatMap((a) => a.decisions ?? []);
    const [first] = await listed();
    assert.ok(/^4[78]h/.test(first.duration), first.duration);

    page = await client.get(`/ip/${value}`);
    const retimed = await client.post(`/ip/retime?value=${value}`, { _csrf: csrfToken(page.body), id: String(first.id), duration: '1d12h' });
    assert.equal(flash(retimed.body)?.type, 'success', JSON.stringify(flash(retimed.body)));
    const after = await listed();
    assert.equal(after.length, 1);
    assert.ok(/^3[56]h/.test(after[0].duration), after[0].duration);
    await client.post(`/ip/unban?value=${value}`, { _csrf: csrfToken((await client.get(`/ip/${value}`)).body) });
  });
});

describe('addresses in other forms', () => {
  test('a decision the engine holds in another form is found from its one page; the form stores the one form', async () => {
    // Written by another tool as it typed them.
    await stack.engine.cscli('decisions', 'add', '--ip', '2001:DB8:0::77', '--duration', '1h', '--reason', 'odd-form');
    const moved = await client.send('GET', '/ip/2001:0DB8::77');
    assert.equal(moved.status, 301);
    assert.equal(moved.location, '/ip/2001:db8::77');
    const page = await client.get('/ip/2001:db8::77');
    assert.equal(Number(/id="total-decisions">([^<]*)</.exec(page.body)?.[1]), 1);
    assert.ok(page.body.includes('Delete 1 active decision(s) on 2001:db8::77?'));

    // Through the ban form: a range with a padded prefix and the mapped form of an IPv4 address.
    for (const [value, scope, stored] of [['198.51.100.4/024', 'Range', '198.51.100.0/24'], ['::ffff:198.51.100.88', 'Ip', '198.51.100.88']]) {
      const form = await client.get('/decisions');
      const add = await client.post('/decisions/add', { _csrf: csrfToken(form.body), value, scope, type: 'ban', duration: '1h' });
      assert.equal(flash(add.body)?.type, 'success', JSON.stringify(flash(add.body)));
      const listed = (await stack.engine.cscliJSON('decisions', 'list', '-a', '--limit', '0')).flatMap((a) => a.decisions ?? []);
      assert.ok(listed.some((d) => d.value === stored && d.scope === scope), `${stored} in ${JSON.stringify(listed.map((d) => d.value))}`);
    }
    // Unban from another form of the address deletes what the engine holds.
    const before = await client.get('/ip/2001:db8::77');
    const unban = await client.post('/ip/unban?value=2001:DB8::77', { _csrf: csrfToken(before.body) });
    assert.equal(flash(unban.body)?.text, '1 decision(s) on 2001:db8::77 deleted');
  });
});

describe('in a browser', () => {
  test('the search box opens the pages; both pages at 1280 and 375 px without problems', async () => {
    const { id, source } = detected();
    const browser = await launch();
    try {
      for (const width of [1280, 375]) {
        const context = await newContext(browser, stack.url, { width, height: 800 });
        const page = await context.newPage();
        await signIn(page, stack.username, stack.password);
        // The keyboard alone: the search field, then Enter.
        await page.locator('input[name=q]').focus();
        await page.keyboard.type(source.value);
        await Promise.all([page.waitForURL((url) => url.pathname === `/ip/${source.value}`), page.keyboard.press('Enter')]);
        await screenshot(page, 'ip-page');
        await page.goto(`/alerts/${id}`);
        await page.locator('.event-meta').first().waitFor();
        await screenshot(page, 'alert-page');
        // The row link of the alerts list leads to the page, and back leads to the list.
        await page.goto('/alerts');
        await Promise.all([page.waitForURL((url) => /^\/alerts\/\d+$/.test(url.pathname)), page.locator('#alerts-tbody a').first().click()]);
        await Promise.all([page.waitForURL((url) => url.pathname === '/alerts'), page.getByText('Back to the list').click()]);
        await closeChecked(context);
      }
    } finally {
      await browser.close();
    }
  });
});
