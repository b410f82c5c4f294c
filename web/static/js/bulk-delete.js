// The select-all box, the "Select all" button and "Delete selected" of a listing whose rows carry
// check boxes (input.row-check) inside the form #bulk-delete-form. The form's data-noun names what
// the rows are ("decision", "alert") in the messages, and each box's data-label what its row is
// ("61.177.172.140"). Only rows on screen count: a row hidden by a filter of the page (the update
// rows of the alerts, a live filter box) is never ticked by "Select all" and is unticked before a
// deletion, so that the confirmation names everything the form posts.
(function () {
  'use strict';

  var form = document.getElementById('bulk-delete-form');
  if (!form) {
    return;
  }
  // Labels a confirmation names before it says "…".
  var NamedInConfirmation = 3;
  var noun = form.getAttribute('data-noun') || 'row';
  var headerBox = document.getElementById('select-all-box');

  // Laid out: neither the row nor anything around it is hidden.
  var shown = function (box) {
    var row = box.closest('tr') || box;
    return row.getClientRects().length > 0;
  };
  var boxes = function () {
    return form.querySelectorAll('input.row-check');
  };
  // Unticks the boxes of hidden rows; returns the ticked boxes that are left.
  var tickedShown = function () {
    var ticked = [];
    var all = boxes();
    for (var i = 0; i < all.length; i++) {
      if (!all[i].checked) {
        continue;
      }
      if (shown(all[i])) {
        ticked.push(all[i]);
      } else {
        all[i].checked = false;
      }
    }
    return ticked;
  };
  var setAll = function (checked) {
    var all = boxes();
    for (var i = 0; i < all.length; i++) {
      all[i].checked = checked && shown(all[i]);
    }
  };
  var plural = function (count) {
    return count + ' ' + noun + (count === 1 ? '' : 's');
  };
  // "Delete 17 alerts (61.177.172.140, 192.0.2.1, 192.0.2.9 …)?"
  var question = function (ticked) {
    var labels = [];
    for (var i = 0; i < ticked.length && i < NamedInConfirmation; i++) {
      labels.push(ticked[i].getAttribute('data-label') || '#' + ticked[i].value);
    }
    var more = ticked.length > labels.length ? ' …' : '';
    return 'Delete ' + plural(ticked.length) + ' (' + labels.join(', ') + more + ')?';
  };

  if (headerBox) {
    headerBox.addEventListener('change', function () {
      setAll(headerBox.checked);
    });
  }
  var selectAll = document.getElementById('select-all-btn');
  if (selectAll) {
    selectAll.addEventListener('click', function () {
      if (headerBox) {
        headerBox.checked = !headerBox.checked;
        setAll(headerBox.checked);
      } else {
        setAll(true);
      }
    });
  }
  var deleteSelected = document.getElementById('delete-selected-btn');
  if (deleteSelected) {
    deleteSelected.addEventListener('click', function () {
      var ticked = tickedShown();
      if (ticked.length === 0) {
        window.alert('Select at least one ' + noun + '.');
        return;
      }
      if (window.confirm(question(ticked))) {
        form.submit();
      }
    });
  }
})();
