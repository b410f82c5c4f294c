// The behaviour of both page frames, loaded at the end of every page: the narrow-screen drawer
// (its button says whether it is open; Escape closes it), Escape for an open dialog, the cue of
// tables that scroll sideways, the flash banner's "dismiss", the confirmation that buttons and
// links carrying data-confirm ask before they act, the times in words that keep counting, the
// tables read again while they are shown (data-live), and the health badge. Nothing here is inline
// in a page, so the pages run under a policy that allows scripts from this origin only; and no
// page needs it to be read: without scripts every page shows, only these behaviours are missing.
(function () {
  'use strict';

  var menuBtn = document.getElementById('menu-btn');
  var sidebar = document.getElementById('sidebar');
  var overlay = document.getElementById('sidebar-overlay');
  function setDrawer(open) {
    if (sidebar) { sidebar.classList.toggle('open', open); }
    if (overlay) { overlay.classList.toggle('open', open); }
    if (menuBtn) { menuBtn.setAttribute('aria-expanded', open ? 'true' : 'false'); }
  }
  function drawerOpen() {
    return !!sidebar && sidebar.classList.contains('open');
  }
  if (menuBtn) {
    menuBtn.addEventListener('click', function () {
      setDrawer(!drawerOpen());
      if (drawerOpen()) {
        var first = sidebar.querySelector('a, button');
        if (first) { first.focus(); }
      }
    });
    if (overlay) {
      overlay.addEventListener('click', function () {
        setDrawer(false);
      });
    }
  }

  // Escape closes the dialog in front (through its own close button, so that its page script
  // does what closing needs), or else the drawer.
  document.addEventListener('keydown', function (event) {
    if (event.key !== 'Escape') {
      return;
    }
    var dialog = document.querySelector('.modal-backdrop:not(.hidden)');
    if (dialog) {
      var close = dialog.querySelector('[data-close-modal]');
      if (close) {
        close.click();
      } else {
        dialog.classList.add('hidden');
      }
      event.preventDefault();
      return;
    }
    if (drawerOpen()) {
      setDrawer(false);
      if (menuBtn) { menuBtn.focus(); }
      event.preventDefault();
    }
  });

  // A table wider than its frame: data-more-left and data-more-right say on which side columns
  // lie out of view (the style sheet draws a glow there).
  var scrollers = document.querySelectorAll('.table-scroll');
  function markScroll(frame) {
    var more = frame.scrollWidth - frame.clientWidth;
    frame.toggleAttribute('data-more-left', frame.scrollLeft > 1);
    frame.toggleAttribute('data-more-right', more > 1 && frame.scrollLeft < more - 1);
  }
  for (var i = 0; i < scrollers.length; i++) {
    (function (frame) {
      markScroll(frame);
      frame.addEventListener('scroll', function () { markScroll(frame); }, { passive: true });
    })(scrollers[i]);
  }
  window.addEventListener('resize', function () {
    for (var j = 0; j < scrollers.length; j++) {
      markScroll(scrollers[j]);
    }
  });

  var flash = document.getElementById('flash-msg');
  if (flash) {
    var close = flash.querySelector('.flash-close');
    if (close) {
      close.addEventListener('click', function () {
        flash.remove();
      });
    }
  }

  // A click on an element with data-confirm goes ahead only when the operator agrees.
  document.addEventListener('click', function (event) {
    var target = event.target instanceof Element ? event.target.closest('[data-confirm]') : null;
    if (target && !window.confirm(target.getAttribute('data-confirm'))) {
      event.preventDefault();
    }
  });

  // Times in words ("5 min ago", "3 h 56 min") counted on from the moment in their datetime, on the
  // engine's clock: the page says when it was drawn (data-drawn-at), and this machine's clock is
  // read as off by what it was off then. The words are the server's: the two largest of d, h, min
  // and s, rounded down, counted on whole seconds.
  var drawnAt = Date.parse(document.body.getAttribute('data-drawn-at') || '');
  var clockOffset = isNaN(drawnAt) ? 0 : drawnAt - Date.now();
  var UNITS = [[86400, 'd'], [3600, 'h'], [60, 'min'], [1, 's']];
  function spanWords(seconds) {
    var left = Math.abs(seconds);
    for (var u = 0; u < UNITS.length; u++) {
      var count = Math.floor(left / UNITS[u][0]);
      if (count === 0) {
        continue;
      }
      var words = count + ' ' + UNITS[u][1];
      if (u + 1 < UNITS.length) {
        var next = Math.floor((left % UNITS[u][0]) / UNITS[u + 1][0]);
        if (next !== 0) {
          words += ' ' + next + ' ' + UNITS[u + 1][1];
        }
      }
      return words;
    }
    return '0 s';
  }
  function timeWords(el, now) {
    var at = Date.parse(el.getAttribute('datetime') || '');
    if (isNaN(at)) {
      return null;
    }
    var span = Math.floor(now / 1000) - Math.floor(at / 1000);
    if (el.hasAttribute('data-left')) {
      if (at <= now) {
        return 'expired';
      }
      return span === 0 ? 'under 1 s' : spanWords(span);
    }
    if (span === 0) {
      return 'just now';
    }
    return span < 0 ? 'in ' + spanWords(span) : spanWords(span) + ' ago';
  }
  function refreshTimes(root) {
    var now = Date.now() + clockOffset;
    var times = (root || document).querySelectorAll('time[data-ago], time[data-left]');
    for (var t = 0; t < times.length; t++) {
      var words = timeWords(times[t], now);
      if (words !== null && times[t].textContent !== words) {
        times[t].textContent = words;
      }
    }
  }
  window.palisorRefreshTimes = refreshTimes;
  setInterval(refreshTimes, 5000);

  // A table marked data-live="SECONDS" is read again from its page that often while the tab is
  // shown: each row (data-key) takes the fresh content and sort key of its cells marked
  // data-live-cell, so that the table keeps its order and what the operator was doing. Rows added
  // or removed since show at the next load; a page that no longer holds the table (the engine is
  // down, the session ended) leaves it as it was.
  function refreshLive(table) {
    fetch(window.location.href, { method: 'GET', credentials: 'same-origin' })
      .then(function (resp) {
        if (!resp.ok || resp.redirected) {
          throw new Error('status ' + resp.status);
        }
        return resp.text();
      })
      .then(function (markup) {
        var fresh = new DOMParser().parseFromString(markup, 'text/html').getElementById(table.id);
        if (!fresh) {
          return;
        }
        var rows = {};
        fresh.querySelectorAll('tr[data-key]').forEach(function (row) {
          rows[row.getAttribute('data-key')] = row;
        });
        table.querySelectorAll('tr[data-key]').forEach(function (row) {
          var next = rows[row.getAttribute('data-key')];
          if (!next) {
            return;
          }
          var cells = row.querySelectorAll('[data-live-cell]');
          var nextCells = next.querySelectorAll('[data-live-cell]');
          for (var c = 0; c < cells.length && c < nextCells.length; c++) {
            if (cells[c].innerHTML !== nextCells[c].innerHTML) {
              cells[c].innerHTML = nextCells[c].innerHTML;
            }
            var key = nextCells[c].getAttribute('data-sort-key');
            if (key !== null) {
              cells[c].setAttribute('data-sort-key', key);
            }
          }
        });
        refreshTimes(table);
      })
      .catch(function () {});
  }
  document.querySelectorAll('table[data-live][id]').forEach(function (table) {
    var seconds = Number(table.getAttribute('data-live'));
    if (!isFinite(seconds) || seconds <= 0) {
      return;
    }
    setInterval(function () {
      if (!document.hidden) {
        refreshLive(table);
      }
    }, seconds * 1000);
  });

  var badge = document.getElementById('health-badge');
  if (!badge) {
    return;
  }
  function show(modifier, text, title) {
    badge.className = 'status-pill ' + modifier;
    badge.title = title || '';
    badge.textContent = '';
    var dot = document.createElement('span');
    dot.className = 'status-dot';
    badge.appendChild(dot);
    badge.appendChild(document.createTextNode(text));
  }
  // The badge for a health answer, or for none (null: Palisor itself did not answer).
  function showHealth(body) {
    if (!body) {
      show('status-pill--unhealthy', 'offline');
    } else if (body.engine === 'sign-in refused') {
      // The engine answers but refuses Palisor's sign-in: its own state, with what to do.
      show('status-pill--unhealthy', 'sign-in refused', body.message);
    } else if (body.cscli === 'no rights') {
      // The engine answers, but cscli may not do the work of the engine's owner.
      show('status-pill--warning', 'cscli: no rights', body.cscli_reason);
    } else if (body.healthy === true) {
      show('status-pill--healthy', 'healthy');
    } else {
      show('status-pill--unhealthy', 'unhealthy');
    }
  }
  window.palisorShowHealth = showHealth;
  // A page whose own poll reads the health with its data (the dashboard) sets the badge itself,
  // so that badge and data turn stale together.
  if (document.querySelector('[data-owns-health-badge]')) {
    return;
  }
  function checkHealth() {
    fetch('/api/v1/health', { method: 'GET', credentials: 'same-origin' })
      .then(function (resp) { return resp.json(); })
      .then(showHealth, function () { showHealth(null); });
  }
  checkHealth();
  setInterval(checkHealth, 30000);
})();
