// Talks to the engine's Local API directly, as an agent would: signs in as a machine, pushes
// alerts, registers machines, pulls decisions as a bouncer.
const UserAgent = 'palisor-e2e/1.0';
const TimeoutMs = 15_000;

async function call(url, { method = 'GET', token, apiKey, body } = {}) {
  const headers = { 'User-Agent': UserAgent };
  if (token) headers.Authorization = `Bearer ${token}`;
  if (apiKey) headers['X-Api-Key'] = apiKey;
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const resp = await fetch(url, {
    method,
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(TimeoutMs),
  });
  const text = await resp.text();
  return { status: resp.status, text, json: () => JSON.parse(text) };
}

export class LocalAPI {
  constructor(engineEnv) {
    this.base = engineEnv.LAPI_URL;
    this.login = engineEnv.MACHINE_LOGIN;
    this.password = engineEnv.MACHINE_PASSWORD;
    this.token = null;
  }

  async signIn() {
    const resp = await call(`${this.base}/v1/watchers/login`, {
      method: 'POST',
      body: { machine_id: this.login, password: this.password, scenarios: [] },
    });
    if (resp.status !== 200) throw new Error(`watchers/login: ${resp.status} ${resp.text}`);
    this.token = resp.json().token;
  }

  // Pushes alerts (see alert() for the shape); gives back their ids.
  async pushAlerts(alerts) {
    if (!this.token) await this.signIn();
    const resp = await call(`${this.base}/v1/alerts`, { method: 'POST', token: this.token, body: alerts });
    if (resp.status !== 201 && resp.status !== 200) throw new Error(`POST /v1/alerts: ${resp.status} ${resp.text}`);
    return resp.json();
  }

  // Registers a machine the way an agent does; it stays pending until validated.
  async registerMachine(machineId, password) {
    const resp = await call(`${this.base}/v1/watchers`, {
      method: 'POST',
      body: { machine_id: machineId, password },
    });
    if (resp.status !== 201 && resp.status !== 200) throw new Error(`POST /v1/watchers: ${resp.status} ${resp.text}`);
  }

  // A bouncer's view: the status of GET /v1/decisions with its API key.
  async bouncerStatus(apiKey) {
    return (await call(`${this.base}/v1/decisions`, { apiKey })).status;
  }
}

// One alert as an agent pushes it, from an IP source; decisions optional.
export function alert({ scenario, ip = '203.0.113.10', value, cn = 'FR', events = 1, message, decisions = [], startAt } = {}) {
  const at = startAt ?? new Date().toISOString().replace(/\.\d+Z$/, 'Z');
  return {
    scenario,
    scenario_hash: '',
    scenario_version: '',
    message: message ?? `Ip ${ip} performed '${scenario}'`,
    events_count: events,
    start_at: at,
    stop_at: at,
    capacity: 0,
    leakspeed: '0',
    simulated: false,
    events: [],
    source: { scope: 'Ip', value: value ?? ip, ip, cn },
    decisions,
  };
}
