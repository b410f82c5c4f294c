// Debian's crowdsec-custom-bouncer against a private engine, with a configuration of its own and a
// script as its bin_path that records every "add" and "del" the bouncer makes.
import { accessSync, closeSync, constants, mkdirSync, openSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startChild, stopChild, waitFor } from './stack.mjs';

const BouncerBin = '/usr/bin/crowdsec-custom-bouncer';
const RecordScript = join(dirname(fileURLToPath(import.meta.url)), 'record-call.sh');

export class Bouncer {
  // updateSeconds: the pull interval (the package's default is 10 s).
  constructor(dir, { updateSeconds = 2 } = {}) {
    this.dir = dir;
    this.updateSeconds = updateSeconds;
    this.callsPath = join(dir, 'calls.log');
    this.logPath = join(dir, 'bouncer.log');
    this.child = null;
  }

  // Runs the bouncer against the Local API at apiUrl with apiKey, the only key it is given.
  start({ apiUrl, apiKey }) {
    try {
      accessSync(BouncerBin, constants.X_OK);
    } catch {
      throw new Error(`${BouncerBin} is missing (scripts/setup.sh engine installs crowdsec-custom-bouncer)`);
    }
    mkdirSync(this.dir, { recursive: true });
    writeFileSync(this.callsPath, '');
    const configPath = join(this.dir, 'bouncer.yaml');
    writeFileSync(
      configPath,
      [
        '# Written by the end-to-end tests.',
        `bin_path: ${RecordScript}`,
        'feed_via_stdin: false',
        'total_retries: 0',
        'scenarios_containing: []',
        'scenarios_not_containing: []',
        'origins: []',
        `piddir: ${this.dir}/`,
        `update_frequency: ${this.updateSeconds}s`,
        'cache_retention_duration: 10s',
        'daemonize: false',
        'log_mode: stdout',
        'log_level: info',
        `api_url: ${apiUrl}/`,
        `api_key: ${apiKey}`,
        // Else it binds port 60602 for its own metrics.
        'prometheus:',
        '  enabled: false',
        '',
      ].join('\n'),
      { mode: 0o600 },
    );
    // A fresh log: the tests read it for the bouncer's refused pulls.
    const log = openSync(this.logPath, 'w');
    this.child = startChild(BouncerBin, ['-c', configPath], {
      cwd: this.dir,
      env: { ...process.env, BOUNCER_CALLS: this.callsPath },
      stdio: ['ignore', log, log],
    });
    closeSync(log);
  }

  // Every call of the script so far: { action, value, seconds, reason, decision }.
  calls() {
    return readFileSync(this.callsPath, 'utf8')
      .split('\n')
      .filter(Boolean)
      .map((line) => {
        const [action, value, seconds, reason, json] = line.split('\t');
        return { action, value, seconds: Number(seconds), reason, decision: JSON.parse(json) };
      });
  }

  log() {
    try {
      return readFileSync(this.logPath, 'utf8');
    } catch {
      return '';
    }
  }

  // The first call of `action` on `value`, waited for at most timeoutMs.
  async waitForCall(action, value, timeoutMs) {
    return waitFor(`the bouncer to ${action} ${value}`, () => this.calls().find((c) => c.action === action && c.value === value), {
      timeoutMs,
      stepMs: 100,
    }).catch((err) => {
      throw new Error(`${err.message}\ncalls: ${JSON.stringify(this.calls().map((c) => `${c.action} ${c.value}`))}\n${this.log().slice(-2000)}`);
    });
  }

  async stop() {
    await stopChild(this.child);
  }
}
