// The lists of the pages that show them whole (bouncers, machines, hub items): a filter box
// (input[data-filter-table], naming its table and, in data-filter-count, the element that counts
// the rows shown) that appears only when this script runs, since it needs it, and sorting by the
// columns of table[data-sortable] whose headers carry data-sort.
(function () {
  'use strict';

  var filters = document.querySelectorAll('input[data-filter-table]');
  for (var i = 0; i < filters.length; i++) {
    filters[i].hidden = false;
    TableHelpers.initLiveFilter(filters[i].id, filters[i].getAttribute('data-filter-table'),
      filters[i].getAttribute('data-filter-count'));
  }
  var tables = document.querySelectorAll('table[data-sortable]');
  for (var j = 0; j < tables.length; j++) {
    TableHelpers.initSort(tables[j].id);
  }
})();
