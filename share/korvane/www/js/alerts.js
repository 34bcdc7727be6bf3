// The open alerts page (/, /alerts): one row per graph in alert, linked to the
// graph and its dashboard, with the breached metrics; one row per silent
// source, linked to its dashboard. Reloads every minute while auto-refresh is on.
(function () {
  'use strict';

  var K = window.Korvane;
  var alerts = K.data('alerts', []);
  var graphs = K.data('graphs', {});
  var dashes = K.data('dashes', {});
  var downs = K.data('downs', []);
  var BREACH = { 1: 'critical, below', 2: 'warning, below', 3: 'warning, above', 4: 'critical, above', 5: 'no data' };

  function breached(a, g) {
    var metrics = (g && g.metrics) || [];
    var parts = [];
    (a.status || []).forEach(function (b, i) {
      if (!b) return;
      var m = metrics[i];
      var label = m ? (m.stype === 1 ? 'group ' : '') + m.source + ': ' + m.metric : 'metric ' + (i + 1);
      parts.push(label + ' (' + (BREACH[b] || 'alert ' + b) + ')');
    });
    return parts.join('; ');
  }

  var alertsBody = document.querySelector('#k-alerts-table tbody');
  K.fillTable(alertsBody, alerts, function (a, tr) {
    var g = graphs[String(a.graphid)];
    tr.className = a.ncrit ? 'k-alert-crit' : 'k-alert-warn';
    tr.setAttribute('data-graph-id', a.graphid);
    var dashName = g ? dashes[String(g.dashid)] : undefined;
    return [
      K.link(K.graphLink(a.graphid), g ? g.name : 'Graph ' + a.graphid),
      g && dashName !== undefined ? K.link(K.dashLink(g.dashid), dashName) : '',
      { node: String(a.nwarn || 0), cls: a.nwarn ? 'k-st-warn' : '' },
      { node: String(a.ncrit || 0), cls: a.ncrit ? 'k-st-crit' : '' },
      breached(a, g)
    ];
  });

  var downsBody = document.querySelector('#k-downs-table tbody');
  K.fillTable(downsBody, downs, function (d, tr) {
    tr.className = 'k-st-down';
    return [K.link(K.sourceLink(d.source), d.source), K.timeEl(d.last)];
  });
  var downsTable = document.getElementById('k-downs-table');
  K.show(downsTable, downs.length > 0);
  var alertsTable = document.getElementById('k-alerts-table');
  K.show(alertsTable, alerts.length > 0);

  var empty = document.getElementById('k-alerts-empty');
  K.show(empty, alerts.length + downs.length === 0);

  var timer = null;
  K.persistCheckbox(document.getElementById('k-refresh'), 'korvane.refresh', function (on) {
    if (timer) { clearTimeout(timer); timer = null; }
    if (on) timer = setTimeout(function () { window.location.reload(); }, 60000);
  });
})();
