// The dashboard page (/source/NAME, /dash/ID, /sourcegroup/NAME): one card per
// graph of the dashboard, each drawn by Korvane.graphs over the range of the
// picker, redrawn every minute while auto-refresh is on. A card of a graph in
// alert carries k-alert-warn or k-alert-crit.
(function () {
  'use strict';

  var K = window.Korvane;
  K.withGraphs(run);

  function run() {
    var dash = K.data('dashConfig', {});
    var metricInfo = K.data('metricInfo', {});
    var alertStatus = K.data('alertStatus', {});
    var grid = document.getElementById('k-graphs');
    if (!grid) return;

    var graphs = dash.graphs || [];
    var empty = document.getElementById('k-dash-empty');
    K.show(empty, graphs.length === 0);

    var controls = [];
    var range = K.graphs.wireToolbar(function (r) {
      range = r;
      controls.forEach(function (c) { c.refresh(r); });
    }, function () {
      controls.forEach(function (c) { c.refresh(); });
    });

    graphs.forEach(function (g) {
      var level = Number(alertStatus[String(g.id)] || 0);
      var cls = 'k-graph';
      if (K.graphs.alertClass(level)) cls += ' ' + K.graphs.alertClass(level);
      var title = g.id ? K.link(K.graphLink(g.id), g.name) : g.name;
      var plot = K.el('div', { 'class': 'k-graph-plot' });
      var card = K.el('article', { 'class': cls, 'data-graph-id': g.id, 'data-alert-level': level }, [
        K.el('h2', { 'class': 'k-graph-title' }, [title]),
        plot
      ]);
      if (level) {
        card.querySelector('.k-graph-title').appendChild(
          K.el('span', { 'class': 'k-graph-alert', text: level === 2 ? ' critical' : ' warning' }));
      }
      grid.appendChild(card);
      controls.push(K.graphs.draw(plot, g, { metricInfo: metricInfo, range: range }));
    });
  }
})();
