// Dashboard counters: fetched from the status API at load and then every poll period.
// The page gives the poll interval (seconds) and whether cscli is available in the
// data-poll-interval and data-cli-available attributes of #dashboard.
// A counter the API could not learn is null: the card shows "—" and the reason as its tooltip.
'use strict';

(function () {
  var settings = document.getElementById('dashboard');
  if (settings) {
    window._pollInterval = Number(settings.getAttribute('data-poll-interval'));
    window._cliAvailable = settings.getAttribute('data-cli-available') === 'true';
  }
})();

var DASHBOARD_DEFAULT_POLL_SECONDS = 15;

function dashboardPollPeriod() {
  var seconds = Number(window._pollInterval);
  if (!isFinite(seconds) || seconds <= 0) {
    seconds = DASHBOARD_DEFAULT_POLL_SECONDS;
  }
  return seconds * 1000;
}

// Sets a counter; a change from one number to another dims the value briefly.
function animateTo(id, value) {
  var el = document.getElementById(id);
  if (!el) {
    return;
  }
  el.removeAttribute('title');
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

function fetchStats() {
  return fetch('/api/v1/stats', { method: 'GET', credentials: 'same-origin' })
    .then(function (resp) {
      if (!resp.ok) {
        throw new Error('stats: status ' + resp.status);
      }
      return resp.json();
    })
    .then(function (stats) {
      var unknown = stats.unknown || {};
      var set = function (id, key) {
        var value = stats[key];
        if (typeof value === 'number') {
          animateTo(id, value);
        } else if (value === null) {
          var el = document.getElementById(id);
          if (el) {
            el.textContent = '\u2014';
            el.title = unknown[key] || 'unknown';
          }
        }
      };
      set('stat-decisions', 'decisions');
      set('stat-active-values', 'active_values');
      set('stat-alerts-24h', 'alerts_24h');
      set('stat-alerts-7d', 'alerts_7d');
      if (window._cliAvailable === true) {
        set('stat-bouncers', 'bouncers');
        set('stat-machines', 'machines');
      }
      var ceiling = document.getElementById('alert-ceiling');
      if (ceiling) {
        var reached = typeof stats.alerts_7d === 'number' && stats.alerts_7d >= stats.alert_ceiling;
        ceiling.style.display = reached ? '' : 'none';
      }
    })
    .catch(function () {
      // Silent: the cards keep their last values and the health badge shows connectivity.
    });
}

// Charts: the server draws them from the snapshot the counters read; every poll fetches the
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
      // Silent, like the counters: the charts keep their last drawing.
    });
}

fetchStats();
setInterval(fetchStats, dashboardPollPeriod());
setInterval(fetchCharts, dashboardPollPeriod());
