// The behaviour of both page frames, loaded at the end of every page: the fade-in, the
// narrow-screen drawer, the flash banner's "dismiss", the confirmation that buttons and links
// carrying data-confirm ask before they act, and the health badge. Nothing here is inline in a
// page, so the pages run under a policy that allows scripts from this origin only.
(function () {
  'use strict';

  document.body.classList.add('ready');

  var menuBtn = document.getElementById('menu-btn');
  var sidebar = document.getElementById('sidebar');
  var overlay = document.getElementById('sidebar-overlay');
  if (menuBtn) {
    menuBtn.addEventListener('click', function () {
      if (sidebar) { sidebar.classList.toggle('open'); }
      if (overlay) { overlay.classList.toggle('open'); }
    });
    if (overlay) {
      overlay.addEventListener('click', function () {
        if (sidebar) { sidebar.classList.remove('open'); }
        overlay.classList.remove('open');
      });
    }
  }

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
  function show(modifier, text) {
    badge.className = 'status-pill ' + modifier;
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
        if (body && body.healthy === true) {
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
