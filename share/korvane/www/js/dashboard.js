// The dashboard page (/source/NAME, /dash/ID, /sourcegroup/NAME): one card per
// graph of the dashboard, each drawn by Korvane.graphs over the range of the
// picker, redrawn every minute while auto-refresh is on. A card of a graph in
// alert carries k-alert-warn or k-alert-crit.
(function () {
  'use strict';

  var K = window.Korvane;
  K.withPlot(run);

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
    var range = K.plot.wireToolbar(function (r) {
      range = r;
      controls.forEach(function (c) { c.refresh(r); });
    }, function () {
      controls.forEach(function (c) { c.refresh(); });
    });

    graphs.forEach(function (g) {
      var level = Number(alertStatus[String(g.id)] || 0);
      var cls = 'k-graph';
      if (K.plot.alertClass(level)) cls += ' ' + K.plot.alertClass(level);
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
      if (dash.id) card.appendChild(graphActions(card, g));
      grid.appendChild(card);
      controls.push(K.plot.draw(plot, g, { metricInfo: metricInfo, range: range }));
    });
    if (dash.id && Number(dash.type) === 2) grid.parentNode.insertBefore(addGraphForm(), grid.nextSibling);

    // Moving and deleting the graphs of a stored dashboard (the generated
    // dashboard of a source without one, id 0, has nothing stored to change).
    function graphActions(card, g) {
      var up = K.el('button', { type: 'button', text: '\u2191', title: 'Move up', 'aria-label': 'Move ' + g.name + ' up' });
      var down = K.el('button', { type: 'button', text: '\u2193', title: 'Move down', 'aria-label': 'Move ' + g.name + ' down' });
      var del = K.el('button', { type: 'button', 'class': 'k-danger', text: 'Delete', 'aria-label': 'Delete ' + g.name });
      up.addEventListener('click', function () { move(card, card.previousElementSibling, card); });
      down.addEventListener('click', function () { move(card, card, card.nextElementSibling); });
      del.addEventListener('click', function () {
        if (!window.confirm('Delete the graph ' + g.name + ' from this dashboard?')) return;
        K.post('/api/v1/deletegraph', { graphid: g.id }).then(function (r) {
          var err = K.replyText(r);
          if (err) { K.message(err, 'error'); return; }
          grid.removeChild(card);
          K.show(empty, !grid.querySelector('.k-graph'));
        });
      });
      return K.el('div', { 'class': 'k-graph-actions k-row-actions' }, [up, ' ', down, ' ', del]);
    }

    // Puts the card `first` before `second` (both cards of the grid) and
    // stores the new order; on refusal (a graph added or deleted since the
    // page was loaded) the page is reloaded with the stored one, and says why.
    // A dashboard deleted since has no page to reload: the cards go back,
    // and the server's reason stands on the page.
    function move(card, first, second) {
      if (!first || !second || first === second) return;
      var after = second.nextSibling;
      grid.insertBefore(second, first);
      var ids = Array.prototype.map.call(grid.querySelectorAll('.k-graph'), function (c) {
        return Number(c.getAttribute('data-graph-id'));
      });
      K.post('/api/v1/reorder', { dashid: dash.id, ids: ids }).then(function (r) {
        var err = K.replyText(r);
        if (err && K.unanswered(r)) {
          // Not known to the server: the cards go back as they were.
          grid.insertBefore(second, after);
          K.message('The new order was not stored: ' + err, 'error');
          return;
        }
        if (err) {
          // (The reload is done, or would find no page: the reason's own advice to reload goes.)
          var why = err.replace(/[;:,] reload the page$/, '.');
          K.pageNow(window.location.pathname).then(function () {
            K.reloadWithMessage('The new order was not stored, and the page was reloaded with the dashboard as ' +
                                'stored now. ' + why, 'error');
          }, function (e) {
            grid.insertBefore(second, after);
            K.message('The new order was not stored. ' + why + ' (This page cannot be shown again: ' + e.message +
                      '.)', 'error');
          });
          return;
        }
        card.querySelector('button').focus();
      });
    }

    // A user dashboard takes copies of the graphs of any source's dashboard.
    function addGraphForm() {
      var source = K.el('select', { id: 'k-addgraph-source' });
      var graph = K.el('select', { id: 'k-addgraph-graph' });
      var out = K.el('output', { 'class': 'k-form-status' });
      var form = K.el('form', { id: 'k-addgraph', 'class': 'k-inline-form' }, [
        K.el('label', { 'class': 'k-field' }, [K.el('span', { text: 'Source' }), source]),
        K.el('label', { 'class': 'k-field' }, [K.el('span', { text: 'Graph' }), graph]),
        K.el('button', { type: 'submit', text: 'Add the graph' }), out
      ]);
      function loadGraphs() {
        K.clear(graph);
        if (!source.value) return;
        K.get('/api/v1/getgraphs', { dash: source.value }).then(function (r) {
          (r.graphs || []).forEach(function (n) { graph.appendChild(K.el('option', { value: n, text: n })); });
        });
      }
      K.get('/api/v1/getgraphaddinfo').then(function (r) {
        (r.servers || []).concat(r.services || []).forEach(function (n) {
          source.appendChild(K.el('option', { value: n, text: n }));
        });
        loadGraphs();
      });
      source.addEventListener('change', loadGraphs);
      form.addEventListener('submit', function (ev) {
        ev.preventDefault();
        if (!source.value || !graph.value) { out.textContent = 'Choose a source and one of its graphs'; return; }
        out.textContent = 'Adding\u2026';
        K.post('/api/v1/addgraph', { graph: graph.value, source: source.value, destdash: dash.name }).then(function (r) {
          var err = K.replyText(r);
          if (err) { out.textContent = err; return; }
          window.location.reload();
        });
      });
      return K.el('section', { 'class': 'k-section k-addgraph' }, [K.el('h2', { text: 'Add a graph' }), form]);
    }
  }
})();
