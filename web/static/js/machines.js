// The machines page: the filter and sorting of the table (the filter box shows only when this
// script runs, since it needs it).
(function () {
  'use strict';

  var filter = document.getElementById('machines-filter');
  if (filter) {
    filter.hidden = false;
    TableHelpers.initLiveFilter('machines-filter', 'machines-table', 'machines-count');
  }
  TableHelpers.initSort('machines-table');
})();
