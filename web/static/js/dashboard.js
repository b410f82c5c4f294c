// The open dashboard's poll: every period one poll reads the health and the counters together,
// then the charts, and turns the badge, the counters and the tables stale together while the
// engine is not reachable ("as of 03:09:12 UTC, engine unreachable"), and fresh again after.
// The page gives the poll interval (seconds) and whether cscli is available in the
// data-poll-interval and data-cli-available attributes of #dashboard, and the moment it was
// drawn in data-drawn-at. A counter keeps its last value while it refreshes or cannot be read
// (its tooltip says so and since when); it shows "—", the reason as its tooltip, only when no
// value is known: the last values are kept for the tab in sessionStorage.
'use strict';

(function () {
  var settings = document.getElementById('dashboard');
  if (settings) {
    window._pollInterval = Number(settings.getAttribute('data-poll-interval'));
    window._cliAvailable = settings.getAttribute('data-cli-available') === 'true';
  }
})();

var DASHBOARD_DEFAULT_POLL_SECONDS = 15;
var DASHBOARD_COUNTERS_KEY = 'palisor.dashboard.counters';

function dashboardPollPeriod() {
  var seconds = Number(window._pollInterval);
  if (!isFinite(seconds) || seconds <= 0) {
    seconds = DASHBOARD_DEFAULT_POLL_SECONDS;
  }
  return seconds * 1000;
}

// "03:09:12 UTC".
function utcClock(date) {
  return date.toISOString().slice(11, 19) + ' UTC';
}

// The counters' last known values and when each was read: { id: { value, at } }.
function knownCounters() {
  try {
    return JSON.parse(window.sessionStorage.getItem(DASHBOARD_COUNTERS_KEY) || '{}') || {};
  } catch (e) {
    return {};
  }
}

function keepCounters(known) {
  try {
    window.sessionStorage.setItem(DASHBOARD_COUNTERS_KEY, JSON.stringify(known));
  } catch (e) {
    // A tab without storage shows "—" at load, as before.
  }
}

// Sets a counter; a change from one number to another dims the value briefly.
function animateTo(el, value) {
  var next = String(value);
  var current = (el.textContent || '').trim();
  if (isNaN(parseInt(current, 10)) || current === next) {
    el.textContent = next;
    return;
  }
  el.style.opacity = '0.4';
  setTimeout(function () {
    el.textContent = next;
    el.style.opacity = '1';
  }, 150);
}

var COUNTERS = [
  ['stat-decisions', 'decisions'],
  ['stat-active-values', 'active_values'],
  ['stat-alerts-24h', 'alerts_24h'],
  ['stat-alerts-7d', 'alerts_7d'],
  ['stat-bouncers', 'bouncers', true],
  ['stat-machines', 'machines', true],
];

// A counter shown as known now, or as its last value (stale, `why` in its tooltip), or "—".
function showCounter(id, value, why, known) {
  var el = document.getElementById(id);
  if (!el) {
    return;
  }
  if (typeof value === 'number') {
    el.classList.remove('stat-value--stale');
    el.removeAttribute('title');
    animateTo(el, value);
    known[id] = { value: value, at: new Date().toISOString() };
    return;
  }
  var last = known[id];
  if (last && typeof last.value === 'number') {
    el.textContent = String(last.value);
    el.classList.add('stat-value--stale');
    el.title = 'as of ' + utcClock(new Date(last.at)) + ', ' + why;
  } else {
    el.classList.remove('stat-value--stale');
    el.textContent = '\u2014';
    el.title = why;
  }
}

// At load, before the first answer: the last values, marked as refreshing.
(function () {
  var known = knownCounters();
  COUNTERS.forEach(function (c) {
    if (c[2] && window._cliAvailable !== true) {
      return;
    }
    if (known[c[0]]) {
      showCounter(c[0], undefined, 'refreshing', known);
    }
  });
})();

function getJSON(path) {
  return fetch(path, { method: 'GET', credentials: 'same-origin' }).then(function (resp) {
    if (!resp.ok) {
      throw new Error(path + ': status ' + resp.status);
    }
    return resp.json();
  });
}

// The last moment the page's data was known fresh: the drawing of the page, then each good poll.
var dashboardFreshAt = (function () {
  var settings = document.getElementById('dashboard');
  var drawn = settings ? Date.parse(settings.getAttribute('data-drawn-at') || '') : NaN;
  return isNaN(drawn) ? new Date() : new Date(drawn);
})();
var dashboardStale = false;
// The page was just drawn with its charts: the first poll leaves them.
var dashboardChartsDrawn = true;

// Marks the tables, charts and notice stale (`why` set) or fresh (`why` null).
function showStale(why) {
  var notice = document.getElementById('dashboard-stale');
  document.querySelectorAll('#dashboard .dash-panels .panel, #dashboard-charts').forEach(function (el) {
    el.classList.toggle('panel--stale', !!why);
  });
  if (notice) {
    notice.hidden = !why;
    var text = notice.querySelector('.flash-text');
    if (text && why) {
      text.textContent = 'Counters, tables and charts as of ' + utcClock(dashboardFreshAt) + ', ' + why +
        '. They are read again once it answers.';
    }
  }
}

// The tables drawn again from the page, once the engine answers after an outage.
function refreshPanels() {
  return fetch(window.location.pathname, { method: 'GET', credentials: 'same-origin' })
    .then(function (resp) {
      if (!resp.ok || resp.redirected) {
        throw new Error('dashboard: status ' + resp.status);
      }
      return resp.text();
    })
    .then(function (markup) {
      var next = new DOMParser().parseFromString(markup, 'text/html').querySelector('#dashboard .dash-panels');
      var shown = document.querySelector('#dashboard .dash-panels');
      if (next && shown) {
        shown.replaceWith(document.importNode(next, true));
      }
    });
}

function pollDashboard() {
  var health = getJSON('/api/v1/health').catch(function () { return null; });
  var stats = getJSON('/api/v1/stats').catch(function () { return null; });
  return Promise.all([health, stats]).then(function (answers) {
    var body = answers[0];
    var counts = answers[1];
    if (window.palisorShowHealth) {
      window.palisorShowHealth(body);
    }
    var why = null;
    if (!body || !counts) {
      why = 'Palisor unreachable';
    } else if (body.engine !== 'healthy') {
      why = 'engine ' + body.engine;
    }
    var known = knownCounters();
    var unknown = (counts && counts.unknown) || {};
    COUNTERS.forEach(function (c) {
      if (c[2] && window._cliAvailable !== true) {
        return;
      }
      var value = why ? undefined : counts[c[1]];
      showCounter(c[0], value, why || unknown[c[1]] || 'unknown', known);
    });
    keepCounters(known);
    var ceiling = document.getElementById('alert-ceiling');
    if (ceiling && counts) {
      var reached = typeof counts.alerts_7d === 'number' && counts.alerts_7d >= counts.alert_ceiling;
      ceiling.style.display = reached ? '' : 'none';
    }
    var wasStale = dashboardStale;
    dashboardStale = !!why;
    if (window.palisorRefreshTimes) {
      window.palisorRefreshTimes();
    }
    if (why) {
      showStale(why);
      dashboardChartsDrawn = false;
      return null;
    }
    dashboardFreshAt = new Date();
    var again = wasStale ? refreshPanels().catch(function () {}) : Promise.resolve();
    var charts = dashboardChartsDrawn ? Promise.resolve() : fetchCharts();
    dashboardChartsDrawn = false;
    return again.then(function () { return charts; }).then(function () {
      showStale(null);
      if (window.palisorRefreshTimes) {
        window.palisorRefreshTimes();
      }
    });
  });
}

// Charts: the server draws them from the snapshot the counters read; each good poll fetches the
// section again and puts it in place of the old one, keeping the tables that were open. An answer
// that is not the section (a sign-in page after the session ended) is left alone.
function fetchCharts() {
  var current = document.getElementById('dashboard-charts');
  if (!current) {
    return Promise.resolve();
  }
  return fetch('/dashboard/charts', { method: 'GET', credentials: 'same-origin' })
    .then(function (resp) {
      if (!resp.ok || resp.redirected) {
        throw new Error('charts: status ' + resp.status);
      }
      return resp.text();
    })
    .then(function (markup) {
      var parsed = new DOMParser().parseFromString(markup, 'text/html');
      var next = parsed.getElementById('dashboard-charts');
      var shown = document.getElementById('dashboard-charts');
      if (!next || !shown) {
        return;
      }
      var open = {};
      shown.querySelectorAll('details[data-chart]').forEach(function (d) {
        open[d.getAttribute('data-chart')] = d.open;
      });
      next.querySelectorAll('details[data-chart]').forEach(function (d) {
        if (open[d.getAttribute('data-chart')]) {
          d.open = true;
        }
      });
      // Focus inside the charts stays where it was: the section is kept when nothing changed.
      if (next.innerHTML === shown.innerHTML) {
        return;
      }
      shown.replaceWith(document.importNode(next, true));
    })
    .catch(function () {
      // The charts keep their last drawing; the poll's notice says when the engine is down.
    });
}

pollDashboard();
setInterval(pollDashboard, dashboardPollPeriod());
