// The bouncers page: the add dialog ("Add Bouncer" opens it, "close" and "Cancel" close it; a
// click on the backdrop does not), and the new key copied to the clipboard by a click on its box.
(function () {
  'use strict';

  var modal = document.getElementById('add-modal');
  var openButton = document.getElementById('add-bouncer-btn');
  if (modal && openButton) {
    openButton.addEventListener('click', function () {
      modal.classList.remove('hidden');
      var input = document.getElementById('bouncer-name');
      if (input) {
        input.focus();
      }
    });
    var closers = modal.querySelectorAll('[data-close-modal]');
    for (var i = 0; i < closers.length; i++) {
      closers[i].addEventListener('click', function () {
        modal.classList.add('hidden');
      });
    }
  }

  var box = document.getElementById('apikey-box');
  if (box) {
    box.addEventListener('click', function () {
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
    });
  }
})();
