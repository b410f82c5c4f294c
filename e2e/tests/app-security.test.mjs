// Palisor tried as a hostile client would, over HTTP against a real engine: posts that carry the
// token in the query or come from another origin, forged flash links, sessions after sign-out and
// after a restart with a new password, a flood of sign-ins from one address while the operator
// signs in from another, and machines named like hosts.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { Stack, hashPassword, randomSecret } from '../lib/stack.mjs';
import { LocalAPI } from '../lib/lapi.mjs';
import { Client, csrfToken, flash, rowId, tableRows, title } from '../lib/http.mjs';

const stack = new Stack('app-security');
const secret = randomSecret(32);
let client;
let csrf;
let lapi;

async function signedInClient(password = stack.password) {
  const c = new Client(stack.url);
  const resp = await c.post('/login', { username: stack.username, password });
  assert.deepEqual(resp.hops, [{ status: 303, location: '/' }], `sign-in: ${resp.status}`);
  return { client: c, csrf: csrfToken(resp.body) };
}

async function decisionValues() {
  const page = await client.get('/decisions');
  assert.equal(page.status, 200);
  return tableRows(page.body, 'id="bulk-delete-form"').map((row) => ({ id: rowId(row), value: row.cells[1] }));
}

// The lines of Palisor's log after its first `from` characters that match `pattern`.
function logLines(pattern, from = 0) {
  return stack.palisor
    .log()
    .slice(from)
    .split('\n')
    .filter((line) => pattern.test(line));
}

before(async () => {
  await stack.start({ secret });
  lapi = new LocalAPI(stack.engine.env);
  ({ client, csrf } = await signedInClient());
});

after(async () => {
  await stack.stop();
});

describe('requests that change things', () => {
  const add = { value: '192.0.2.41', scope: 'Ip', type: 'ban', duration: '1h' };

  test('a token in the query counts for nothing', async () => {
    // Refused, nothing added: back to the form with what was typed.
    const resp = await client.send('POST', `/decisions/add?_csrf=${csrf}`, { form: add });
    assert.equal(resp.status, 303);
    assert.match(resp.location, /^\/decisions\?typed\.value=192\.0\.2\.41&typed\.scope=Ip&typed\.type=ban&typed\.duration=1h&flash=error&/);
    assert.equal((await decisionValues()).length, 0);
  });

  test('a post from a page of another origin is refused, whatever it carries', async () => {
    const own = new URL(stack.url);
    const cases = [
      [{ Origin: 'https://evil.example' }, 403],
      [{ Origin: 'null' }, 403],
      [{ Referer: 'https://evil.example/attack.html' }, 403],
      [{ 'Sec-Fetch-Site': 'cross-site' }, 403],
      [{ 'Sec-Fetch-Site': 'same-site', Origin: own.origin }, 403],
      [{ Origin: `http://${own.hostname}:1` }, 403],
    ];
    for (const [headers, status] of cases) {
      const resp = await client.send('POST', '/decisions/add', { form: { _csrf: csrf, ...add }, headers });
      assert.equal(resp.status, status, JSON.stringify(headers));
      // The error page, which shows nothing of the session.
      assert.equal(title(resp.body), 'Forbidden — Palisor');
      assert.ok(!resp.body.includes(csrf), 'no token in a refusal');
    }
    assert.equal((await decisionValues()).length, 0);
    // The server's own pages pass.
    for (const headers of [{ Origin: own.origin }, { Referer: `${own.origin}/decisions` }, { 'Sec-Fetch-Site': 'same-origin' }]) {
      const resp = await client.send('POST', '/decisions/add', { form: { _csrf: csrf, ...add }, headers });
      assert.equal(resp.status, 303, JSON.stringify(headers));
    }
    // One decision per accepted post: the engine keeps each, and the page lists each.
    assert.deepEqual((await decisionValues()).map((d) => d.value), [add.value, add.value, add.value]);
  });

  test('only flash messages this server issued to this session are shown', async () => {
    const forged = await client.get('/decisions?flash=error&msg=' + encodeURIComponent('Session expired: sign in at evil.example'));
    assert.equal(forged.status, 200);
    assert.equal(flash(forged.body), null);

    const bad = await client.post('/decisions/add', { _csrf: csrf, ...add, duration: '1 hour' });
    const issued = bad.hops[0].location;
    assert.match(issued, /^\/decisions\?flash=error&msg=[^&]+&sig=[0-9a-f]{32}$/);
    assert.deepEqual(flash(bad.body), { type: 'error', text: 'invalid duration "1 hour": use format like 24h, 7d, 30m, 3600s' });
    // The same link in another session, or with its text changed, shows nothing.
    const other = (await signedInClient()).client;
    assert.equal(flash((await other.get(issued)).body), null);
    assert.equal(flash((await client.get(issued.replace('msg=', 'msg=x'))).body), null);
  });
});

describe('names the engine accepts', () => {
  test('a machine named like a host is validated and deleted', async () => {
    const id = 'web-01.example.com';
    await lapi.registerMachine(id, 'host-named-machine-pw-1');
    const list = await client.get('/machines');
    const row = () => tableRows(list.body, 'Machines (').find((r) => r.cells[0] === id);
    assert.ok(row(), 'listed');
    let resp = await client.post('/machines/validate', { _csrf: csrf, id });
    assert.deepEqual(flash(resp.body), { type: 'success', text: `Machine "${id}" validated` });
    const machines = JSON.parse(await stack.engine.cscli('machines', 'list', '-o', 'json'));
    assert.equal(machines.find((m) => m.machineId === id).isValidated, true);
    resp = await client.post('/machines/delete', { _csrf: csrf, id });
    assert.deepEqual(flash(resp.body), { type: 'success', text: `Machine "${id}" deleted` });
    const left = JSON.parse(await stack.engine.cscli('machines', 'list', '-o', 'json'));
    assert.equal(left.find((m) => m.machineId === id), undefined);
    // A name cscli would read as an option never reaches it.
    resp = await client.post('/machines/delete', { _csrf: csrf, id: '-a' });
    assert.deepEqual(flash(resp.body), { type: 'error', text: 'invalid machine id' });
  });

  test('a decision id is decimal digits only', async () => {
    const before = await decisionValues();
    const [decision] = before;
    const resp = await client.post('/decisions/delete', { _csrf: csrf, id: `+${decision.id}` });
    assert.deepEqual(flash(resp.body), { type: 'error', text: `invalid id: "+${decision.id}"` });
    assert.deepEqual(await decisionValues(), before);
  });
});

describe('sessions', () => {
  test('signing out needs the token and ends the session for every copy of its cookie', async () => {
    const { client: browser, csrf: token } = await signedInClient();
    const copy = new Client(stack.url);
    copy.cookies = new Map(browser.cookies);

    const refused = await browser.send('POST', '/logout', { form: {} });
    assert.equal(refused.status, 303);
    assert.match(refused.location, /^\/\?flash=error&/);
    assert.equal((await copy.send('GET', '/decisions')).status, 200, 'a sign-out without the token changes nothing');

    const out = await browser.post('/logout', { _csrf: token });
    assert.deepEqual(out.hops, [{ status: 303, location: '/login' }]);
    assert.equal(title(out.body), 'Login — Palisor');
    // The copy, with its token, can change nothing any more.
    const replay = await copy.send('POST', '/decisions/add', {
      form: { _csrf: token, value: '192.0.2.42', scope: 'Ip', type: 'ban', duration: '1h' },
    });
    assert.equal(replay.status, 303);
    assert.equal(replay.location, '/login');  // a posted form is no page to come back to
    assert.ok(!(await decisionValues()).some((d) => d.value === '192.0.2.42'));
  });

  test('a restart with a new password ends every earlier session', async () => {
    const newPassword = randomSecret(12);
    await stack.palisor.stop();
    await stack.palisor.start({
      engineEnv: stack.engine.env,
      passwordHash: await hashPassword(newPassword),
      username: stack.username,
      secret, // the same session secret: only the sign-in changed
    });
    const old = new Client(stack.url);
    old.cookies = new Map(client.cookies);
    const resp = await old.send('GET', '/decisions');
    assert.equal(resp.status, 303);
    assert.equal(resp.location, '/login?next=%2Fdecisions');

    const refused = await new Client(stack.url).post('/login', { username: stack.username, password: stack.password });
    assert.equal(refused.status, 200);
    assert.deepEqual(refused.hops, []);
    ({ client, csrf } = await signedInClient(newPassword));
    stack.password = newPassword;
  });
});

// One POST /login from `localAddress`, through `agent`.
function postLogin(baseURL, agent, localAddress, form) {
  const body = new URLSearchParams(form).toString();
  const url = new URL('/login', baseURL);
  return new Promise((resolve, reject) => {
    const req = http.request(
      {
        host: url.hostname,
        port: url.port,
        path: url.pathname,
        method: 'POST',
        agent,
        localAddress,
        headers: { 'Content-Type': 'application/x-www-form-urlencoded', 'Content-Length': Buffer.byteLength(body) },
        timeout: 30_000,
      },
      (resp) => {
        resp.resume();
        resp.on('end', () => resolve({ status: resp.statusCode, headers: resp.headers }));
      },
    );
    req.on('timeout', () => req.destroy(new Error('timed out')));
    req.on('error', reject);
    req.end(body);
  });
}

describe('sign-in under a flood', () => {
  test('guessing from one address is held back while the operator signs in from another', async () => {
    const Connections = 32;
    const FloodMs = 2_500;
    const MaxRequests = 20_000;
    const attacker = '127.0.0.2';
    const agent = new http.Agent({ keepAlive: true, maxSockets: Connections, localAddress: attacker });
    const statuses = new Map();
    const logFrom = stack.palisor.log().length; // the log file outlives earlier runs
    let sent = 0;
    const deadline = Date.now() + FloodMs;
    const worker = async (n) => {
      for (let i = 0; Date.now() < deadline && sent < MaxRequests; i++) {
        sent++;
        const resp = await postLogin(stack.url, agent, attacker, { username: stack.username, password: `guess-${n}-${i}` });
        statuses.set(resp.status, (statuses.get(resp.status) ?? 0) + 1);
        if (resp.status === 429) assert.match(String(resp.headers['retry-after']), /^[1-9]\d*$/);
      }
    };
    const flood = Promise.all(Array.from({ length: Connections }, (_, n) => worker(n)));

    // In the middle of it, the operator signs in from the usual address.
    await new Promise((done) => setTimeout(done, 500));
    const operator = new Client(stack.url);
    const started = performance.now();
    const signIn = await operator.send('POST', '/login', { form: { username: stack.username, password: stack.password } });
    const signInMs = performance.now() - started;
    assert.equal(signIn.status, 303);
    const dashboard = await operator.get('/');
    assert.equal(dashboard.status, 200);
    const pageMs = performance.now() - started - signInMs;
    await flood;
    agent.destroy();

    // Almost every guess was turned away before any password check.
    const failures = logLines(/sign-in failed for user "admin" from 127\.0\.0\.2/, logFrom);
    assert.ok(failures.length >= 5 && failures.length <= 9, `${failures.length} password checks for the attacker`);
    assert.ok((statuses.get(429) ?? 0) > sent / 2, JSON.stringify([...statuses]));
    assert.equal(statuses.get(303), undefined);
    for (const line of failures) assert.doesNotMatch(line, /guess-/);
    console.log(
      `flood: ${sent} sign-ins from ${attacker} in ${FloodMs} ms (${JSON.stringify(Object.fromEntries(statuses))}), ` +
        `${failures.length} password checks; meanwhile the operator's sign-in took ${signInMs.toFixed(0)} ms ` +
        `and the dashboard after it ${pageMs.toFixed(0)} ms`,
    );
  });
});
