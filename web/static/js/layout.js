// The behaviour of both page frames, loaded at the end of every page: the narrow-screen drawer
// (its button says whether it is open; Escape closes it), Escape for an open dialog, the cue of
// tables that scroll sideways, the flash banner's "dismiss", the confirmation that buttons and
// links carrying data-confirm ask before they act, and the health badge. Nothing here is inline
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
  function checkHealth() {
    fetch('/api/v1/health', { method: 'GET', credentials: 'same-origin' })
      .then(function (resp) { return resp.json(); })
      .then(function (body) {
        if (body && body.engine === 'sign-in refused') {
          // The engine answers but refuses Palisor's sign-in: its own state, with what to do.
          show('status-pill--unhealthy', 'sign-in refused', body.message);
        } else if (body && body.cscli === 'no rights') {
          // The engine answers, but cscli may not do the work of the engine's owner.
          show('status-pill--warning', 'cscli: no rights', body.cscli_reason);
        } else if (body && body.healthy === true) {
          show('status-pill--healthy', 'healthy');
        } else {
          show('status-pill--unhealthy', 'unhealthy');
        }
      }, function () {
        show('status-pill--unhealthy', 'offline');
      });
  }
  checkHealth();
  setInterval(checkHealth, 30000);
})();
