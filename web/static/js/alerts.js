// The alerts page: update alerts (scenario beginning "update :" or "update:") are hidden until
// "Show updates"; the counter says how many rows show, and the choice travels with the next filter
// submission. The page gives the starting choice in data-show-updates of #toggle-updates.
(function () {
  'use strict';

  var tbody = document.getElementById('alerts-tbody');
  var counter = document.getElementById('visible-count');
  var toggle = document.getElementById('toggle-updates');
  var filterForm = document.getElementById('filter-form');
  var showUpdates = toggle ? toggle.getAttribute('data-show-updates') === 'true' : false;

  var isUpdate = function (scenario) {
    return scenario.indexOf('update :') === 0 || scenario.indexOf('update:') === 0;
  };

  var applyRowFilter = function () {
    var shown = 0;
    if (tbody) {
      var rows = tbody.querySelectorAll('tr');
      for (var i = 0; i < rows.length; i++) {
        var hide = !showUpdates && isUpdate(rows[i].getAttribute('data-scenario') || '');
        rows[i].style.display = hide ? 'none' : '';
        if (!hide) {
          shown++;
        }
      }
    }
    if (counter) {
      counter.textContent = '(' + shown + ' shown)';
    }
  };

  if (toggle) {
    toggle.addEventListener('click', function () {
      showUpdates = !showUpdates;
      toggle.textContent = showUpdates ? 'Hide updates' : 'Show updates';
      applyRowFilter();
      if (filterForm) {
        var field = filterForm.querySelector('input[name="show_updates"]');
        if (showUpdates && !field) {
          field = document.createElement('input');
          field.type = 'hidden';
          field.name = 'show_updates';
          field.value = '1';
          filterForm.appendChild(field);
        } else if (!showUpdates && field) {
          field.parentNode.removeChild(field);
        }
      }
    });
  }

  applyRowFilter();
})();
