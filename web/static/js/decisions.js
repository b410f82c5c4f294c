// The decisions page: "Add Decision" shows the add form and puts the cursor in its first field;
// "Cancel" hides it again. A form refused for its security token comes back open, with what was
// typed (data-open).
(function () {
  'use strict';

  var panel = document.getElementById('add-decision-panel');
  if (!panel) {
    return;
  }
  function toggleAddForm(show) {
    if (typeof show !== 'boolean') {
      show = panel.style.display === 'none';
    }
    panel.style.display = show ? '' : 'none';
    if (show) {
      var input = document.getElementById('decision-value');
      if (input) {
        input.focus();
      }
    }
  }
  var open = document.getElementById('add-decision-btn');
  if (open) {
    open.addEventListener('click', function () {
      toggleAddForm();
    });
  }
  var cancel = document.getElementById('add-decision-cancel');
  if (cancel) {
    cancel.addEventListener('click', function () {
      toggleAddForm(false);
    });
  }
  if (panel.hasAttribute('data-open')) {
    toggleAddForm(true);
  }
})();
