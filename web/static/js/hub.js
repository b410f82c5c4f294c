// The hub pages: the filter box over the item table (shown only when this script runs, since it
// needs it) and sorting by the columns whose headers carry data-sort.
(function () {
  'use strict';

  var filter = document.getElementById('hub-filter');
  if (filter) {
    filter.hidden = false;
    TableHelpers.initLiveFilter('hub-filter', 'hub-table', 'hub-count');
  }
  TableHelpers.initSort('hub-table');
  TableHelpers.initSort('members-table');
})();
