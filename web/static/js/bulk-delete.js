// The select-all box, the "Select all" button and "Delete selected" of a listing whose rows carry
// check boxes (input.row-check) inside the form #bulk-delete-form. The form's data-noun names what
// the rows are ("decision", "alert") in the messages.
(function () {
  'use strict';

  var form = document.getElementById('bulk-delete-form');
  if (!form) {
    return;
  }
  var noun = form.getAttribute('data-noun') || 'row';
  var headerBox = document.getElementById('select-all-box');
  var setAll = function (checked) {
    var boxes = form.querySelectorAll('input.row-check');
    for (var i = 0; i < boxes.length; i++) {
      boxes[i].checked = checked;
    }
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
      }
    });
  }
  var deleteSelected = document.getElementById('delete-selected-btn');
  if (deleteSelected) {
    deleteSelected.addEventListener('click', function () {
      var count = form.querySelectorAll('input.row-check:checked').length;
      if (count === 0) {
        window.alert('Select at least one ' + noun + '.');
        return;
      }
      if (window.confirm('Delete ' + count + ' ' + noun + '(s)?')) {
        form.submit();
      }
    });
  }
})();
