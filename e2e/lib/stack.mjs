// Starts a private CrowdSec engine (scripts/engine.sh) and a Palisor server against it, both on
// free loopback ports, the way scripts/demo.sh does; stops both even when a test fails.
import { spawn, execFile } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync, openSync, closeSync, existsSync } from 'node:fs';
import net from 'node:net';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const run = promisify(execFile);

export const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const palisorBin = process.env.PALISOR_BIN || join(repoRoot, 'build', 'release', 'palisor');
const engineScript = join(repoRoot, 'scripts', 'engine.sh');

const EngineStartTimeoutMs = 120_000;
const PalisorReadyTimeoutMs = 20_000;
const StopTimeoutMs = 10_000;

// Every child this process started, killed on the way out whatever happens.
const children = new Set();
process.on('exit', () => {
  for (const child of children) {
    try {
      child.kill('SIGKILL');
    } catch {
      // already gone
    }
  }
});

export function sleep(ms) {
  return new Promise((done) => setTimeout(done, ms));
}

// Polls check() every stepMs until it returns a true value or timeoutMs pass.
export async function waitFor(what, check, { timeoutMs = 10_000, stepMs = 100 } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch (err) {
      last = err;
    }
    if (Date.now() >= deadline) {
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}${last ? `: ${last.message}` : ''}`);
    }
    await sleep(stepMs);
  }
}

function listenable(port) {
  return new Promise((resolvePort) => {
    const server = net.createServer();
    server.unref();
    server.once('error', () => resolvePort(null));
    server.listen(port, '127.0.0.1', () => {
      const chosen = server.address().port;
      server.close(() => resolvePort(chosen));
    });
  });
}

// A loopback TCP port that was free a moment ago, taken below the kernel's range of client
// source ports: a port that an open connection uses locally cannot be listened on later, and a
// busy machine may hold thousands of those.
export async function freePort() {
  let low = 32768;
  try {
    low = Number(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]) || low;
  } catch {
    // not Linux: any port the kernel gives
  }
  for (let attempt = 0; low > 11_000 && attempt < 50; attempt++) {
    const port = await listenable(10_000 + Math.floor(Math.random() * (low - 10_000)));
    if (port) return port;
  }
  return listenable(0);
}

// Spawns a child that this process kills on the way out, and that a watcher kills should this
// process die without running its exit handler.
export function startChild(command, args, options) {
  const child = spawn(command, args, options);
  children.add(child);
  child.on('exit', () => children.delete(child));
  watchParent(child.pid);
  return child;
}

// Ends a child of startChild: TERM, then KILL when it has not gone within the stop time.
export async function stopChild(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((done) => child.once('exit', done));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), StopTimeoutMs);
  await gone;
  clearTimeout(timer);
}

export function randomSecret(bytes = 24) {
  return randomBytes(bytes).toString('hex');
}

function parseEnvFile(text) {
  const env = {};
  for (const line of text.split('\n')) {
    const m = /^([A-Z_]+)=(.*)$/.exec(line);
    if (m) env[m[1]] = m[2];
  }
  return env;
}

// The engine of one test file: DIR/engine holds it (wiped and made again by engine.sh).
export class Engine {
  constructor(dir) {
    this.dir = dir;
    this.env = null;
  }

  // seed: the engine's detection replays a generated week of logs (attacks() lists what was
  // planted); agent: its agent reads the log files of logsDir as they grow (engine.sh start).
  async start({ seed = false, agent = false } = {}) {
    mkdirSync(dirname(this.dir), { recursive: true });
    const args = [engineScript, 'start', this.dir, '--watch', String(process.pid)];
    if (seed) args.push('--seed');
    if (agent) args.push('--agent');
    this.agent = agent;
    try {
      await run('bash', args, {
        timeout: EngineStartTimeoutMs,
        maxBuffer: 4 << 20,
      });
    } catch (err) {
      throw new Error(`engine.sh start failed (status ${err.code}): ${err.stderr || err.message}`);
    }
    this.env = parseEnvFile(readFileSync(join(this.dir, 'engine.env'), 'utf8'));
    return this.env;
  }

  async stop() {
    if (!existsSync(join(this.dir, 'crowdsec.pid'))) return;
    await run('bash', [engineScript, 'stop', this.dir], { timeout: StopTimeoutMs + 5_000 }).catch(() => {});
  }

  // Starts the stopped engine again as a service manager's restart does: the same directory,
  // configuration, port and database (its machines, bouncers, decisions and alerts kept), a new
  // process with a new signing secret for its tokens. Waits until the Local API answers (at most
  // 60 s); like engine.sh's, the engine stops by itself once this process has ended.
  async restart() {
    if (!this.env) throw new Error('the engine was never started');
    await this.stop();
    const log = openSync(join(this.dir, 'log', 'crowdsec.log'), 'a');
    const engine = spawn('crowdsec', ['-c', this.env.ENGINE_CONFIG, ...(this.agent ? [] : ['-no-cs'])], {
      cwd: this.dir,
      detached: true,
      stdio: ['ignore', log, log],
    });
    closeSync(log);
    engine.unref();
    writeFileSync(join(this.dir, 'crowdsec.pid'), `${engine.pid}\n`);
    this.env.ENGINE_PID = String(engine.pid);
    const watcher = spawn(
      'bash',
      ['-c', 'while kill -0 "$1" 2>/dev/null && kill -0 "$2" 2>/dev/null; do sleep 1; done; kill -TERM "$2" 2>/dev/null || true', 'engine-watch', String(process.pid), String(engine.pid)],
      { detached: true, stdio: 'ignore' },
    );
    watcher.unref();
    await waitFor(
      'the restarted Local API to answer',
      async () => {
        try {
          await fetch(`${this.env.LAPI_URL}/v1/decisions`, { signal: AbortSignal.timeout(1_000) });
          return true;
        } catch {
          return false;
        }
      },
      { timeoutMs: 60_000, stepMs: 250 },
    );
  }

  // cscli on this engine, through the wrapper engine.sh wrote.
  async cscli(...args) {
    const { stdout } = await run(this.env.CSCLI_WRAPPER, args, { timeout: 30_000, maxBuffer: 8 << 20 });
    return stdout;
  }

  // A cscli listing with -o json; the engine prints null for an empty one.
  async cscliJSON(...args) {
    return JSON.parse(await this.cscli(...args, '-o', 'json')) ?? [];
  }

  // The attacks planted in the logs of a seeded engine (scripts/gen-logs.py's attacks.json).
  attacks() {
    return JSON.parse(readFileSync(join(this.dir, 'seed', 'attacks.json'), 'utf8'));
  }

  // The folder of the log files its agent reads (engine started with agent).
  get logsDir() {
    if (!this.env?.ENGINE_LOGS) throw new Error('the engine runs no agent');
    return this.env.ENGINE_LOGS;
  }
}

// Hashes a sign-in password with Palisor's own -pwhash option (the password on its standard input).
export async function hashPassword(password) {
  const hashing = run(palisorBin, ['-pwhash'], { timeout: 20_000 });
  hashing.child.stdin.end(`${password}\n`);
  const { stdout } = await hashing;
  return stdout.trim();
}

// extra: more `key = value` lines, as an object.
export function configText({ listen, engineEnv, passwordHash, username = 'admin', pollSeconds = 15, cscliPath, secret, extra = {} }) {
  return [
    '# Written by the end-to-end tests.',
    `port = ${listen}`,
    `crowdsec_api_url = ${engineEnv.LAPI_URL}`,
    `crowdsec_api_login = ${engineEnv.MACHINE_LOGIN}`,
    `crowdsec_api_password = ${engineEnv.MACHINE_PASSWORD}`,
    `cscli_path = ${cscliPath ?? engineEnv.CSCLI_WRAPPER}`,
    `ui_username = ${username}`,
    `ui_password = ${passwordHash}`,
    `ui_session_secret = ${secret ?? randomSecret(32)}`,
    `poll_interval_sec = ${pollSeconds}`,
    ...Object.entries(extra).map(([key, value]) => `${key} = ${value}`),
    '',
  ].join('\n');
}

// One Palisor process on a free loopback port; its log goes to DIR/palisor.log.
export class Palisor {
  constructor(dir) {
    this.dir = dir;
    this.child = null;
    this.url = null;
    this.logPath = join(dir, 'palisor.log');
  }

  // secret: the ui_session_secret to write (a fresh one when not given).
  async start({ engineEnv, passwordHash, username, pollSeconds, cscliPath, secret, extra }) {
    mkdirSync(this.dir, { recursive: true });
    let lastError;
    // A port found free may be taken before Palisor binds it; then another one is tried.
    for (let attempt = 0; attempt < 3; attempt++) {
      const port = await freePort();
      const configPath = join(this.dir, 'app_config.conf');
      writeFileSync(
        configPath,
        configText({ listen: `127.0.0.1:${port}`, engineEnv, passwordHash, username, pollSeconds, cscliPath, secret, extra }),
        { mode: 0o600 },
      );
      const log = openSync(this.logPath, 'a');
      const child = startChild(palisorBin, [], {
        cwd: this.dir,
        env: { ...process.env, CONFIG_FILE: configPath },
        stdio: ['ignore', log, log],
      });
      closeSync(log);
      let exited = false;
      child.on('exit', () => {
        exited = true;
      });
      const url = `http://127.0.0.1:${port}`;
      try {
        await waitFor(
          'Palisor to answer',
          async () => {
            if (exited) throw new Error('palisor exited');
            const resp = await fetch(`${url}/login`, { signal: AbortSignal.timeout(2_000) });
            return resp.status === 200;
          },
          { timeoutMs: PalisorReadyTimeoutMs },
        );
        this.child = child;
        this.url = url;
        return url;
      } catch (err) {
        lastError = err;
        child.kill('SIGKILL');
      }
    }
    throw new Error(`palisor did not start: ${lastError?.message}\n${this.log()}`);
  }

  log() {
    try {
      return readFileSync(this.logPath, 'utf8');
    } catch {
      return '';
    }
  }

  async stop() {
    await stopChild(this.child);
  }
}

// Kills pid once this test process has ended (like engine.sh --watch does for the engine).
function watchParent(pid) {
  const watcher = spawn(
    'bash',
    ['-c', 'while kill -0 "$1" 2>/dev/null && kill -0 "$2" 2>/dev/null; do sleep 1; done; kill -KILL "$2" 2>/dev/null', 'palisor-watch', String(process.pid), String(pid)],
    { detached: true, stdio: 'ignore' },
  );
  watcher.unref();
}

// The engine and Palisor of one test file, in build/e2e/NAME.
export class Stack {
  constructor(name) {
    this.base = join(repoRoot, 'build', 'e2e', name);
    this.engine = new Engine(join(this.base, 'engine'));
    this.palisor = new Palisor(join(this.base, 'palisor'));
    this.username = 'admin';
    this.password = randomSecret(12);
  }

  // extra: more settings for Palisor's configuration file (configText).
  async start({ pollSeconds = 15, seed = false, agent = false, secret, extra } = {}) {
    try {
      await this.engine.start({ seed, agent });
      await this.palisor.start({
        engineEnv: this.engine.env,
        passwordHash: await hashPassword(this.password),
        username: this.username,
        pollSeconds,
        secret,
        extra,
      });
    } catch (err) {
      await this.stop();
      throw err;
    }
    return this;
  }

  get url() {
    return this.palisor.url;
  }

  async stop() {
    await this.palisor.stop();
    await this.engine.stop();
  }
}
