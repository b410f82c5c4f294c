// The bouncers page: the add dialog ("Add Bouncer" opens it; "close", "Cancel" and Escape close
// it and give the focus back to the button; a click on the backdrop does not; Tab stays inside
// it), and the new key copied to the clipboard by a click on its box (or Enter on it). A form
// refused for its security token comes back with the dialog open and the name as it was typed
// (data-open).
(function () {
  'use strict';

  var modal = document.getElementById('add-modal');
  var openButton = document.getElementById('add-bouncer-btn');
  if (modal && openButton) {
    var open = function () {
      modal.classList.remove('hidden');
      var input = document.getElementById('bouncer-name');
      if (input) {
        input.focus();
      }
    };
    var close = function () {
      modal.classList.add('hidden');
      openButton.focus();
    };
    openButton.addEventListener('click', open);
    var closers = modal.querySelectorAll('[data-close-modal]');
    for (var i = 0; i < closers.length; i++) {
      closers[i].addEventListener('click', close);
    }
    modal.addEventListener('keydown', function (event) {
      if (event.key !== 'Tab') {
        return;
      }
      var focusable = modal.querySelectorAll('button, input:not([type=hidden]), select, textarea, a[href]');
      if (focusable.length === 0) {
        return;
      }
      var first = focusable[0];
      var last = focusable[focusable.length - 1];
      if (event.shiftKey && document.activeElement === first) {
        last.focus();
        event.preventDefault();
      } else if (!event.shiftKey && document.activeElement === last) {
        first.focus();
        event.preventDefault();
      }
    });
    if (modal.hasAttribute('data-open')) {
      open();
    }
  }

  var box = document.getElementById('apikey-box');
  if (box) {
    var copy = function () {
      var code = box.querySelector('code');
      var hint = document.getElementById('copy-hint');
      if (!code || !navigator.clipboard || !navigator.clipboard.writeText) {
        return;
      }
      navigator.clipboard.writeText(code.textContent.trim()).then(function () {
        if (!hint) {
          return;
        }
        hint.textContent = 'copied!';
        setTimeout(function () {
          hint.textContent = 'click to copy';
        }, 2500);
      }, function () {});
    };
    box.addEventListener('click', copy);
    box.addEventListener('keydown', function (event) {
      if (event.key === 'Enter' || event.key === ' ') {
        event.preventDefault();
        copy();
      }
    });
  }
})();
