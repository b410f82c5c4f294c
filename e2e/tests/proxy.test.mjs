// Palisor behind Debian's nginx, configured from docs/nginx.conf.example as an operator would:
// TLS with a self-signed certificate at nginx, Palisor on loopback with trusted_proxies naming
// nginx and cookie_secure set. Sign-in works through it, the cookie is Secure, the client address
// Palisor logs and throttles by is the browser's (taken from X-Forwarded-For, which nginx sets),
// and a client that reaches Palisor directly cannot choose its address with that header.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { Stack, freePort, palisorBin, repoRoot, startChild, stopChild, waitFor } from '../lib/stack.mjs';
import { title } from '../lib/http.mjs';

const run = promisify(execFile);
const stack = new Stack('proxy');
const nginxBin = process.env.NGINX_BIN || '/usr/sbin/nginx';
const haveNginx = spawnSync(nginxBin, ['-v']).status === 0 && spawnSync('openssl', ['version']).status === 0;
const RequestTimeoutMs = 30_000;

let nginx;
let ca;
let httpsPort;
let httpPort;

// The example with its addresses, certificate paths and upstream filled in for this machine; the
// rest (headers, redirects, time-outs) is the example's own.
function siteConfig(example, { certFile, keyFile, upstream }) {
  const replacements = [
    ['listen 80;', `listen 127.0.0.1:${httpPort};`],
    ['listen [::]:80;', ''],
    ['listen 443 ssl http2;', `listen 127.0.0.1:${httpsPort} ssl http2;`],
    ['set $palisor_https_port 443;', `set $palisor_https_port ${httpsPort};`],
    ['listen [::]:443 ssl http2;', ''],
    ['/etc/ssl/certs/palisor.example.org.pem', certFile],
    ['/etc/ssl/private/palisor.example.org.key', keyFile],
    ['http://127.0.0.1:8090', upstream],
  ];
  let text = example;
  for (const [from, to] of replacements) {
    assert.ok(text.includes(from), `the example still holds ${from}`);
    text = text.replace(from, to);
  }
  return text;
}

// One request to nginx's HTTPS port (or `port`, plain, when `plain`), from `localAddress`.
function request({ method = 'GET', path, headers = {}, body, localAddress = '127.0.0.1', port = httpsPort, plain = false }) {
  const transport = plain ? http : https;
  return new Promise((resolve, reject) => {
    const req = transport.request(
      {
        host: '127.0.0.1',
        port,
        path,
        method,
        localAddress,
        ca,
        servername: undefined,
        agent: false,
        headers: body === undefined ? headers : { ...headers, 'Content-Length': Buffer.byteLength(body) },
        timeout: RequestTimeoutMs,
      },
      (resp) => {
        let text = '';
        resp.setEncoding('utf8');
        resp.on('data', (chunk) => (text += chunk));
        resp.on('end', () => resolve({ status: resp.statusCode, headers: resp.headers, body: text }));
      },
    );
    req.on('timeout', () => req.destroy(new Error('timed out')));
    req.on('error', reject);
    req.end(body);
  });
}

function signInForm(password) {
  return new URLSearchParams({ username: stack.username, password }).toString();
}

// What a browser on this page sends with a form post.
function formHeaders() {
  return { 'Content-Type': 'application/x-www-form-urlencoded', Origin: `https://127.0.0.1:${httpsPort}` };
}

function accessLines(pattern) {
  return stack.palisor
    .log()
    .split('\n')
    .filter((line) => pattern.test(line));
}

before(async () => {
  if (!haveNginx) return;
  await stack.start({ extra: { trusted_proxies: '127.0.0.1', cookie_secure: 'true' } });
  const dir = join(repoRoot, 'build', 'e2e', 'proxy', 'nginx');
  mkdirSync(join(dir, 'logs'), { recursive: true });
  const certFile = join(dir, 'cert.pem');
  const keyFile = join(dir, 'key.pem');
  await run('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '1',
    '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', keyFile, '-out', certFile,
  ], { timeout: 20_000 });
  ca = readFileSync(certFile);
  httpsPort = await freePort();
  httpPort = await freePort();
  const example = readFileSync(join(repoRoot, 'docs', 'nginx.conf.example'), 'utf8');
  writeFileSync(join(dir, 'site.conf'), siteConfig(example, { certFile, keyFile, upstream: stack.url }));
  // One process in the foreground, its logs and temporary files in `dir`.
  writeFileSync(
    join(dir, 'nginx.conf'),
    [
      'daemon off;',
      'master_process off;',
      `pid ${join(dir, 'nginx.pid')};`,
      `error_log ${join(dir, 'logs', 'error.log')} warn;`,
      'events { worker_connections 256; }',
      'http {',
      `  access_log ${join(dir, 'logs', 'access.log')};`,
      `  client_body_temp_path ${join(dir, 'body')};`,
      `  proxy_temp_path ${join(dir, 'proxy')};`,
      `  fastcgi_temp_path ${join(dir, 'fastcgi')};`,
      `  uwsgi_temp_path ${join(dir, 'uwsgi')};`,
      `  scgi_temp_path ${join(dir, 'scgi')};`,
      `  include ${join(dir, 'site.conf')};`,
      '}',
      '',
    ].join('\n'),
  );
  nginx = startChild(nginxBin, ['-p', dir, '-e', join(dir, 'logs', 'error.log'), '-c', join(dir, 'nginx.conf')], {
    stdio: 'ignore',
  });
  await waitFor(
    'nginx to answer',
    async () => {
      if (nginx.exitCode !== null) throw new Error(`nginx exited: ${readFileSync(join(dir, 'logs', 'error.log'), 'utf8')}`);
      return (await request({ path: '/login' }).catch(() => ({ status: 0 }))).status === 200;
    },
    { timeoutMs: 15_000 },
  );
});

after(async () => {
  await stopChild(nginx);
  await stack.stop();
});

describe('behind nginx', { skip: haveNginx ? false : 'nginx or openssl is not installed (scripts/setup.sh all)' }, () => {
  test('plain HTTP is sent to HTTPS, at its own port, with the path kept', async () => {
    const resp = await request({ path: '/alerts?page=2', port: httpPort, plain: true });
    assert.equal(resp.status, 301);
    assert.equal(resp.headers.location, `https://127.0.0.1:${httpsPort}/alerts?page=2`);
  });

  test("the example's Palisor lines pass -check-config as they stand", async () => {
    const example = readFileSync(join(repoRoot, 'docs', 'nginx.conf.example'), 'utf8');
    const lines = example
      .split('\n')
      .filter((line) => /^#   [a-z_]+ = /.test(line))
      .map((line) => line.slice(4));
    assert.deepEqual(
      lines.map((line) => line.split(' = ')[0]),
      ['port', 'trusted_proxies', 'cookie_secure', 'public_hosts'],
    );
    const dir = join(repoRoot, 'build', 'e2e', 'proxy', 'copied');
    mkdirSync(dir, { recursive: true });
    const file = join(dir, 'palisor.conf');
    const port = await freePort();
    const copied = readFileSync(join(stack.palisor.dir, 'app_config.conf'), 'utf8')
      .split('\n')
      .filter((line) => !/^(port|trusted_proxies|cookie_secure|public_hosts) *=/.test(line))
      .concat(lines.map((line) => line.replace('127.0.0.1:8090', `127.0.0.1:${port}`)))
      .join('\n');
    writeFileSync(file, `${copied}\n`, { mode: 0o600 });
    const { stdout, stderr } = await run(palisorBin, ['-config', file, '-check-config'], { timeout: 20_000 });
    assert.match(stdout + stderr, /configuration .* is valid/);
    assert.doesNotMatch(stdout + stderr, /WARN/);
  });

  test('the operator signs in through TLS; the cookie is Secure and the log names the browser', async () => {
    const resp = await request({
      method: 'POST',
      path: '/login',
      headers: { ...formHeaders(), 'X-Forwarded-For': '203.0.113.9' },
      body: signInForm(stack.password),
      localAddress: '127.0.0.2',
    });
    assert.equal(resp.status, 303);
    assert.equal(resp.headers.location, '/');
    const [cookie] = resp.headers['set-cookie'];
    assert.match(cookie, /^cs_session=[^;]+;.*\bSecure\b/);
    assert.match(resp.headers['strict-transport-security'] ?? '', /max-age=\d+/);

    const dashboard = await request({ path: '/', headers: { Cookie: cookie.split(';')[0] }, localAddress: '127.0.0.2' });
    assert.equal(dashboard.status, 200);
    assert.equal(title(dashboard.body), 'Dashboard — Palisor');
    assert.match(dashboard.headers['content-security-policy'], /script-src 'self'/);

    // nginx replaced the forged header by the address it saw.
    await waitFor('the access lines', async () => accessLines(/^\S+ \S+ GET \/ 200 /).length > 0);
    assert.ok(accessLines(/ POST \/login 303 \S+ 127\.0\.0\.2$/).length > 0, stack.palisor.log());
    assert.equal(accessLines(/203\.0\.113\.9/).length, 0);
  });

  test('failed sign-ins are held back per browser address, not for everyone behind the proxy', async () => {
    const guess = (localAddress, password = 'not-the-password') =>
      request({ method: 'POST', path: '/login', headers: formHeaders(), body: signInForm(password), localAddress });
    let held = null;
    for (let i = 0; i < 12 && !held; i++) {
      const resp = await guess('127.0.0.3');
      if (resp.status === 429) held = resp;
      else assert.equal(resp.status, 200);
    }
    assert.ok(held, 'the guessing address is held back');
    assert.match(String(held.headers['retry-after']), /^[1-9]\d*$/);
    assert.ok(accessLines(/sign-in failed for user "admin" from 127\.0\.0\.3$/).length >= 5);
    // The operator, behind the same proxy from another address, still gets in.
    const resp = await guess('127.0.0.4', stack.password);
    assert.equal(resp.status, 303);
  });

  test('a client that reaches Palisor directly cannot pick its address with X-Forwarded-For', async () => {
    const palisor = new URL(stack.url);
    const resp = await request({
      path: '/login',
      headers: { 'X-Forwarded-For': '198.51.100.7' },
      localAddress: '127.0.0.5',
      port: Number(palisor.port),
      plain: true,
    });
    assert.equal(resp.status, 200);
    await waitFor('the access line', async () => accessLines(/ GET \/login 200 \S+ 127\.0\.0\.5$/).length > 0);
    assert.equal(accessLines(/198\.51\.100\.7/).length, 0);
  });
});
