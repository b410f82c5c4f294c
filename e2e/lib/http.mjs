// A small browser stand-in over fetch: keeps cookies, follows redirects by hand (so a test sees
// each 303), posts URL-encoded forms; and helpers that read what an operator sees on a page.
const RequestTimeoutMs = 60_000;
const MaxRedirects = 5;

export class Client {
  constructor(baseURL) {
    this.baseURL = baseURL;
    this.cookies = new Map();
  }

  cookieHeader() {
    return [...this.cookies].map(([k, v]) => `${k}=${v}`).join('; ');
  }

  storeCookies(resp) {
    for (const line of resp.headers.getSetCookie()) {
      const [pair, ...attrs] = line.split(';');
      const eq = pair.indexOf('=');
      const name = pair.slice(0, eq).trim();
      const value = pair.slice(eq + 1).trim();
      const expired = attrs.some((a) => /^\s*max-age=(0|-\d+)\s*$/i.test(a)) || value === '';
      if (expired) this.cookies.delete(name);
      else this.cookies.set(name, value);
    }
  }

  // One request, no redirect following. form: an object or a list of [key, value] pairs.
  async send(method, path, { form, headers = {} } = {}) {
    const init = { method, redirect: 'manual', headers: { ...headers }, signal: AbortSignal.timeout(RequestTimeoutMs) };
    const cookie = this.cookieHeader();
    if (cookie) init.headers.Cookie = cookie;
    if (form !== undefined) {
      const params = new URLSearchParams();
      for (const [k, v] of Array.isArray(form) ? form : Object.entries(form)) params.append(k, v);
      init.body = params.toString();
      init.headers['Content-Type'] = 'application/x-www-form-urlencoded';
    }
    const resp = await fetch(new URL(path, this.baseURL), init);
    this.storeCookies(resp);
    const body = await resp.text();
    return { status: resp.status, headers: resp.headers, body, location: resp.headers.get('location') };
  }

  // A request and the redirects after it; the answer records each hop in `hops`.
  async go(method, path, options = {}) {
    const hops = [];
    let resp = await this.send(method, path, options);
    while ([301, 302, 303, 307, 308].includes(resp.status) && hops.length < MaxRedirects) {
      hops.push({ status: resp.status, location: resp.location });
      resp = await this.send('GET', resp.location);
    }
    return { ...resp, hops, url: hops.length ? hops[hops.length - 1].location : path };
  }

  get(path) {
    return this.go('GET', path);
  }

  post(path, form) {
    return this.go('POST', path, { form });
  }

  async json(path) {
    const resp = await this.send('GET', path);
    if (resp.status !== 200) throw new Error(`GET ${path}: status ${resp.status}`);
    return JSON.parse(resp.body);
  }
}

const entities = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: ' ' };

export function decodeEntities(s) {
  return s.replace(/&(#x[0-9a-f]+|#\d+|[a-z]+);/gi, (m, e) => {
    if (e[0] === '#') {
      const code = e[1] === 'x' || e[1] === 'X' ? parseInt(e.slice(2), 16) : parseInt(e.slice(1), 10);
      return String.fromCodePoint(code);
    }
    return entities[e.toLowerCase()] ?? m;
  });
}

// The text a browser shows for an HTML fragment: scripts and styles dropped, tags removed,
// entities decoded, white space collapsed.
export function visibleText(html) {
  return decodeEntities(
    html
      .replace(/<script\b[\s\S]*?<\/script>/gi, ' ')
      .replace(/<style\b[\s\S]*?<\/style>/gi, ' ')
      // A line-break opportunity inside an address is no space.
      .replace(/<wbr\s*\/?>/gi, '')
      .replace(/<[^>]*>/g, ' '),
  )
    .replace(/\s+/g, ' ')
    .trim();
}

export function csrfToken(html) {
  const m = /name="_csrf" value="([^"]*)"/.exec(html);
  if (!m) throw new Error('no _csrf field on the page');
  return decodeEntities(m[1]);
}

// The flash banner: { type, text } or null.
export function flash(html) {
  const m = /<div id="flash-msg" class="flash flash--([a-z]+)"[^>]*>\s*<span class="flash-text">([\s\S]*?)<\/span>/.exec(html);
  return m ? { type: m[1], text: visibleText(m[2]) } : null;
}

export function title(html) {
  const m = /<title>([\s\S]*?)<\/title>/.exec(html);
  return m ? decodeEntities(m[1]) : null;
}

// The body rows of the first table after `marker` (or of the first table), each as
// { html, cells: [visible text of each td] }.
export function tableRows(html, marker) {
  let from = 0;
  if (marker) {
    from = html.indexOf(marker);
    if (from < 0) return [];
  }
  const open = html.indexOf('<tbody', from);
  if (open < 0) return [];
  const close = html.indexOf('</tbody>', open);
  const body = html.slice(open, close);
  const rows = [];
  for (const m of body.matchAll(/<tr\b[^>]*>([\s\S]*?)<\/tr>/g)) {
    const cells = [...m[1].matchAll(/<td\b[^>]*>([\s\S]*?)<\/td>/g)].map((c) => visibleText(c[1]));
    rows.push({ html: m[0], cells });
  }
  return rows;
}

// The value of the check box field "id" of a row.
export function rowId(row) {
  const m = /name="id" value="([^"]*)"/.exec(row.html);
  return m ? decodeEntities(m[1]) : null;
}

// The visible label of the active navigation item, or null.
export function activeNav(html) {
  const m = /class="nav-item nav-item--active"[^>]*>([\s\S]*?)<\/a>/.exec(html);
  return m ? visibleText(m[1]) : null;
}

// The body rows of the first table after `marker`, each as an object keyed by the visible text of
// its column headers (a header without text, such as a check box column, is left out), so that a
// test reads "Last Pull" wherever the column sits.
export function namedRows(html, marker) {
  const from = marker ? html.indexOf(marker) : 0;
  if (from < 0) return [];
  const head = html.indexOf('<thead', from);
  const body = html.indexOf('<tbody', from);
  if (head < 0 || body < 0 || head > body) return [];
  const names = [...html.slice(head, body).matchAll(/<th\b[^>]*>([\s\S]*?)<\/th>/g)].map((m) => visibleText(m[1]));
  return tableRows(html, marker).map((row) => {
    const named = { html: row.html };
    names.forEach((name, i) => {
      if (name) named[name] = row.cells[i];
    });
    return named;
  });
}

// Whether a cell shows `full`: whole, or cut short with an ellipsis.
export function shows(cell, full) {
  if (cell === full) return true;
  return cell.endsWith('…') && cell.length > 1 && full.startsWith(cell.slice(0, -1));
}
