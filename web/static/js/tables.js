// Client-side helpers for data tables: live filtering of body rows and sorting by a column.
// Loading this file only defines the global TableHelpers; pages call its functions themselves.
var TableHelpers = (function () {
  'use strict';

  // Shows the body rows of table tableId whose text contains what is typed into inputId. When
  // countId names an element, it says "N of M shown" while a filter is typed, and gets its own
  // text back once the filter is cleared.
  function initLiveFilter(inputId, tableId, countId) {
    var input = document.getElementById(inputId);
    var table = document.getElementById(tableId);
    if (!input || !table) {
      return;
    }
    var count = countId ? document.getElementById(countId) : null;
    var countText = count ? count.textContent : '';
    input.addEventListener('input', function () {
      var query = input.value.trim().toLowerCase();
      var rows = table.querySelectorAll('tbody tr');
      var shown = 0;
      for (var i = 0; i < rows.length; i++) {
        var text = (rows[i].textContent || '').toLowerCase();
        var show = query === '' || text.indexOf(query) !== -1;
        rows[i].style.display = show ? '' : 'none';
        if (show) {
          shown++;
        }
      }
      if (count) {
        count.textContent = query === '' ? countText : shown + ' of ' + rows.length + ' shown';
      }
    });
  }

  // The sort key of a row: its data cell at column col, trimmed and lower-cased, or the cell's
  // data-sort-key when it has one (a relative time sorts by its moment, not by its words).
  function cellText(row, col) {
    var cells = [];
    for (var i = 0; i < row.children.length; i++) {
      if (row.children[i].tagName === 'TD') {
        cells.push(row.children[i]);
      }
    }
    if (col < 0 || col >= cells.length) {
      return '';
    }
    var key = cells[col].getAttribute('data-sort-key');
    if (key !== null) {
      return key;
    }
    return (cells[col].textContent || '').trim().toLowerCase();
  }

  // Keys that both start with a number compare as numbers, all others as locale text.
  function compareKeys(a, b, ascending) {
    var na = parseFloat(a);
    var nb = parseFloat(b);
    var order;
    if (!isNaN(na) && !isNaN(nb)) {
      order = na < nb ? -1 : na > nb ? 1 : 0;
    } else {
      order = a.localeCompare(b);
    }
    return ascending ? order : -order;
  }

  function sortTable(table, col, ascending) {
    var body = table.tBodies && table.tBodies[0];
    if (!body) {
      return;
    }
    var entries = [];
    for (var i = 0; i < body.rows.length; i++) {
      entries.push({ row: body.rows[i], key: cellText(body.rows[i], col), index: i });
    }
    entries.sort(function (x, y) {
      return compareKeys(x.key, y.key, ascending) || x.index - y.index;
    });
    for (var j = 0; j < entries.length; j++) {
      body.appendChild(entries[j].row);
    }
  }

  // Header cells carrying data-sort sort the table by their column on click; the first click
  // sorts ascending and each further click on the same header flips the order. Each such header's
  // text goes into a button, so that the keyboard reaches it (Enter and Space sort), and the
  // header that sorted last carries aria-sort.
  function initSort(tableId) {
    var table = document.getElementById(tableId);
    if (!table || !table.tHead) {
      return;
    }
    var headers = table.tHead.querySelectorAll('[data-sort]');
    for (var i = 0; i < headers.length; i++) {
      (function (th) {
        th.style.cursor = 'pointer';
        var button = document.createElement('button');
        button.type = 'button';
        button.className = 'sort-btn';
        while (th.firstChild) {
          button.appendChild(th.firstChild);
        }
        th.appendChild(button);
        th.addEventListener('click', function () {
          var ascending = th.getAttribute('data-sort-dir') !== 'asc';
          th.setAttribute('data-sort-dir', ascending ? 'asc' : 'desc');
          for (var j = 0; j < headers.length; j++) {
            headers[j].removeAttribute('aria-sort');
          }
          th.setAttribute('aria-sort', ascending ? 'ascending' : 'descending');
          sortTable(table, th.cellIndex, ascending);
        });
      })(headers[i]);
    }
  }

  return {
    initLiveFilter: initLiveFilter,
    initSort: initSort,
    sortTable: sortTable,
    cellText: cellText
  };
})();
