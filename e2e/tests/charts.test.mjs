// The dashboard's charts and the metrics page's bars in headless Chromium against a real Palisor
// and a real engine: the charts' totals equal the counters' cards, the items lead to the filtered
// lists and the IP page, a table opened stays open through the poll's refresh, nothing sticks out
// at 375 px, planted markup stays text; screenshots at 1280 and 375 px. Every context is closed
// with closeChecked: no page may break its Content-Security-Policy or log a console error.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Stack, hashPassword, waitFor } from '../lib/stack.mjs';
import { LocalAPI, alert } from '../lib/lapi.mjs';
import { closeChecked, launch, newContext, screenshot, signIn } from '../lib/browser.mjs';

const stack = new Stack('charts');
let browser;

const planted = '<img src=x onerror="window.__xss=1">';

function hoursAgo(hours) {
  return new Date(Date.now() - hours * 3600_000).toISOString().replace(/\.\d+Z$/, 'Z');
}

function ban(ip, type = 'ban') {
  return { duration: '3h', origin: 'crowdsec', scenario: 'e2e/charts', scope: 'Ip', type, value: ip, simulated: false };
}

before(async () => {
  // The engine first, filled with alerts that started hours and days ago, then Palisor, whose
  // first read of the index takes them all in (later reads ask for what started since the last).
  await stack.engine.start({});
  const lapi = new LocalAPI(stack.engine.env);
  const alerts = [];
  // A week of detections: ssh brute force from a few addresses, some probing, one planted name.
  for (let i = 0; i < 24; i++) {
    const ip = `203.0.113.${10 + (i % 4)}`;
    alerts.push(alert({ scenario: 'crowdsecurity/ssh-bf', ip, cn: i % 3 ? 'FR' : 'DE', startAt: hoursAgo(i * 6 + 1), decisions: i % 5 ? [] : [ban(ip)] }));
  }
  for (let i = 0; i < 6; i++) {
    const ip = `198.51.100.${20 + i}`;
    alerts.push(alert({ scenario: 'crowdsecurity/http-probing', ip, cn: 'US', startAt: hoursAgo(i * 3 + 2), decisions: [ban(ip, 'captcha')] }));
  }
  alerts.push(alert({ scenario: planted, ip: '203.0.113.99', cn: 'NL', startAt: hoursAgo(5) }));
  await lapi.pushAlerts(alerts);
  await stack.engine.cscli('decisions', 'add', '--ip', '192.0.2.30', '--duration', '4h', '--type', 'ban', '--reason', 'e2e/charts');
  await stack.palisor.start({
    engineEnv: stack.engine.env,
    passwordHash: await hashPassword(stack.password),
    username: stack.username,
    pollSeconds: 2,
  });
  browser = await launch();
});

after(async () => {
  await browser?.close().catch(() => {});
  await stack.stop();
});

async function signedInPage(width) {
  const context = await newContext(browser, stack.url, { width });
  const page = await context.newPage();
  await signIn(page, stack.username, stack.password);
  return { context, page };
}

const cardNumber = (page, id) => page.$eval(`#${id}`, (el) => el.textContent.trim());
const summary = (page, id) => page.$eval(`#${id} .chart-summary`, (el) => el.textContent.trim());

describe('dashboard charts', () => {
  for (const width of [1280, 375]) {
    test(`at ${width} px: the counters' numbers, links, a table kept open through the poll`, async () => {
      const { context, page } = await signedInPage(width);
      await page.waitForFunction(() => /^\d+$/.test(document.getElementById('stat-alerts-7d').textContent.trim()));
      assert.equal(await page.locator('svg.chart').count(), 8);

      const day = await cardNumber(page, 'stat-alerts-24h');
      const week = await cardNumber(page, 'stat-alerts-7d');
      const decisions = await cardNumber(page, 'stat-decisions');
      assert.ok(Number(week) >= 31, week); // the pushed alerts, and the one cscli's decision made
      assert.equal(await summary(page, 'chart-alerts-hourly'), `${day} alerts in the last 24 hours`);
      assert.equal(await summary(page, 'chart-alerts-daily'), `${week} alerts in the last 7 days`);
      assert.equal(await summary(page, 'chart-decisions-type'), `${decisions} active decisions`);

      // The hourly columns: one title per non-empty hour, each with its count; their sum is the card.
      const hourly = await page.$$eval('#chart-alerts-hourly + .panel-body rect.chart-bar title', (titles) =>
        titles.map((t) => Number(/: (\d+) alerts?$/.exec(t.textContent)[1])),
      );
      assert.equal(hourly.reduce((a, b) => a + b, 0), Number(day));

      // Items lead to the filtered lists and the IP page; the planted scenario is text.
      const scenarioLink = page.locator('svg.chart a[href="/alerts?scenario=crowdsecurity%2Fssh-bf&since=168h"]');
      assert.equal(await scenarioLink.count(), 1);
      assert.equal(await page.locator('svg.chart a[href="/ip/203.0.113.10"]').count(), 1);
      assert.equal(await page.locator('svg.chart a[href="/decisions?type=captcha"]').count(), 1);
      assert.ok((await page.locator('#dashboard-charts').textContent()).includes(planted));

      // Nothing sticks out sideways.
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `the dashboard at ${width} px overflows by ${overflow} px`);
      const chartWidth = await page.$eval('#chart-top-scenarios + .panel-body svg', (svg) => svg.getBoundingClientRect().width);
      assert.ok(chartWidth > 200 && chartWidth <= width, `the chart is ${chartWidth} px wide`);

      // The text alternative: opened by keyboard, still open after the poll redrew the section.
      const details = page.locator('details[data-chart="chart-top-scenarios"]');
      await details.locator('summary').focus();
      await page.keyboard.press('Enter');
      assert.equal(await details.evaluate((d) => d.open), true);
      const rows = await details.locator('tbody tr').allTextContents();
      assert.ok(rows[0].includes('crowdsecurity/ssh-bf') && rows[0].includes('24'), rows[0]);
      await page.waitForResponse((resp) => resp.url().endsWith('/dashboard/charts') && resp.status() === 200);
      await page.waitForTimeout(200);
      assert.equal(await page.locator('details[data-chart="chart-top-scenarios"]').evaluate((d) => d.open), true);

      await screenshot(page, 'dashboard-charts');
      assert.equal(await page.evaluate(() => window.__xss), undefined);

      // A link of a chart opens the filtered list.
      await Promise.all([page.waitForURL((url) => url.pathname === '/alerts'), scenarioLink.click()]);
      assert.equal(new URL(page.url()).searchParams.get('scenario'), 'crowdsecurity/ssh-bf');
      await closeChecked(context);
    });
  }

  test('a new alert reaches the charts through the poll alone', async () => {
    const { context, page } = await signedInPage(1280);
    await page.waitForFunction(() => /^\d+$/.test(document.getElementById('stat-alerts-24h').textContent.trim()));
    const before = Number(await cardNumber(page, 'stat-alerts-24h'));
    await new LocalAPI(stack.engine.env).pushAlerts([alert({ scenario: 'crowdsecurity/ssh-slow-bf', ip: '203.0.113.77' })]);
    await waitFor('the charts redrawn', async () => (await summary(page, 'chart-alerts-hourly')) === `${before + 1} alerts in the last 24 hours`, {
      timeoutMs: 20_000,
    });
    await waitFor('the card', async () => Number(await cardNumber(page, 'stat-alerts-24h')) === before + 1, { timeoutMs: 20_000 });
    assert.equal(await page.locator('svg.chart a[href="/alerts?scenario=crowdsecurity%2Fssh-slow-bf&since=168h"]').count(), 1);
    await closeChecked(context);
  });
});

describe('metrics bars', () => {
  for (const width of [1280, 375]) {
    test(`at ${width} px every table with counts has a bar per row`, async () => {
      const { context, page } = await signedInPage(width);
      await page.goto('/metrics-ui');
      const tables = await page.$$eval('table.data-table', (all) =>
        all.map((t) => ({ rows: t.querySelectorAll('tbody tr').length, bars: t.querySelectorAll('tbody svg.meter').length })),
      );
      assert.ok(tables.length > 0, 'the engine printed no metrics table');
      assert.ok(tables.some((t) => t.bars > 0), JSON.stringify(tables));
      for (const t of tables) assert.ok(t.bars === 0 || t.bars === t.rows, JSON.stringify(t));
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `the metrics page at ${width} px overflows by ${overflow} px`);
      await screenshot(page, 'metrics-bars');
      await closeChecked(context);
    });
  }
});
