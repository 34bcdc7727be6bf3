// Drawing one graph with uPlot from /api/v1/datapoints: the shared module of
// the dashboard and the graph page (Korvane.plot).
//
// A graph record ({gtype, interval, ptype, name, metrics, noneg}) is drawn over
// the last `range` seconds: one datapoints query per metric, at about one
// point per pixel of the plot's width. Null values of the reply (and the gap
// markers the server puts around missing stretches) are drawn as gaps; points
// of one metric that merely fall between another metric's times are joined.
// Plot type 1 stacks the metrics as filled areas, bottom to top in metric
// order, while the legend shows each metric's own value. Units and scaling
// come from metricInfo; thresholds are drawn as dashed lines (warning orange,
// critical red) and the y axis always takes them in. The y axis labels its
// ticks with as many decimals as their spacing needs, so no two read the
// same, and counts get whole-number ticks only. The legend shows the values
// under the pointer, and the newest value of each metric while the pointer is
// elsewhere.
//
// The element that receives the plot carries the drawing state for people and
// tests: data-state = loading | drawn | empty | error, data-points = the number
// of non-null values drawn, data-y-ticks = the y axis labels as JSON.
(function () {
  'use strict';

  var K = window.Korvane;
  var G = {};
  K.plot = G;

  var PALETTE = ['#1f77b4', '#2ca02c', '#9467bd', '#8c564b', '#e377c2', '#17becf', '#bcbd22', '#7f7f7f',
                 '#393b79', '#637939', '#8c6d31', '#843c39'];
  var WARN = '#e08a00';
  var CRIT = '#d62728';
  var THRESHOLD_KEYS = [['critlb', CRIT], ['warnlb', WARN], ['warnub', WARN], ['critub', CRIT]];

  // The time ranges of the picker, in seconds.
  G.RANGES = [3600, 10800, 21600, 43200, 86400, 259200, 604800, 2592000];
  G.DEFAULT_RANGE = 3600;

  // The unit suffix of a graph type: rates per interval for graph type 1.
  G.rateSuffix = function (graph) {
    if (Number(graph.gtype) !== 1) return '';
    var iv = Number(graph.interval);
    if (iv === 1) return '/s';
    if (iv === 60) return '/min';
    if (iv === 3600) return '/h';
    return '/' + iv + ' s';
  };

  // The legend label of a metric: the metric alone when every metric of the
  // graph has the same source, else "source: metric".
  G.metricLabel = function (graph, m) {
    var sources = {};
    (graph.metrics || []).forEach(function (x) { sources[x.stype + '\u0000' + x.source] = true; });
    return Object.keys(sources).length > 1 ? m.source + ': ' + m.metric : m.metric;
  };

  // The datapoints query of one metric.
  G.queryUrl = function (graph, m, from, to, width) {
    var q = [
      ['source', m.source], ['metric', m.metric], ['from', from], ['to', to],
      ['graphType', graph.gtype || 0], ['interval', graph.interval || 0],
      ['stype', m.stype || 0], ['ctype', m.ctype || 0], ['gw', Math.max(1, Math.round(width))],
      ['noneg', graph.noneg ? '1' : '0']
    ];
    return '/api/v1/datapoints?' + q.map(function (p) {
      return encodeURIComponent(p[0]) + '=' + encodeURIComponent(String(p[1]));
    }).join('&');
  };

  // The samples of one datapoints query; a refusal rejects with the
  // server's reason in plain words where it sent one (X-Korvane-Reason: the
  // group and its refused pattern, say), else with its fixed reply.
  function fetchSeries(url) {
    return fetch(url, { credentials: 'same-origin', headers: { Accept: 'application/json' } })
      .then(function (resp) {
        if (!resp.ok) throw new Error('server answered ' + resp.status);
        return resp.text().then(function (text) { return { text: text, why: K.reasonHeader(resp) }; });
      })
      .then(function (got) {
        var r;
        try { r = JSON.parse(got.text); } catch (e) { throw new Error('unreadable datapoints'); }
        if (r.error) throw new Error(got.why || r.error);
        return r.data || [];
      });
  }

  // Fills the alignment holes (undefined) of one series between two known
  // values by straight lines, so that stacking adds like with like; explicit
  // nulls (gaps) stay.
  function interpolate(xs, ys) {
    var out = ys.slice();
    var prev = -1;
    for (var i = 0; i < out.length; i++) {
      if (out[i] === undefined) continue;
      if (out[i] !== null && prev >= 0 && out[prev] !== null && i - prev > 1) {
        for (var j = prev + 1; j < i; j++) {
          out[j] = out[prev] + (out[i] - out[prev]) * (xs[j] - xs[prev]) / (xs[i] - xs[prev]);
        }
      }
      prev = i;
    }
    return out;
  }

  // Cumulative sums, bottom series first; a gap of one series stays a gap in
  // its own band and counts as 0 for the ones above it.
  function stack(xs, series) {
    var acc = xs.map(function () { return 0; });
    return series.map(function (ys) {
      var filled = interpolate(xs, ys);
      return filled.map(function (v, i) {
        if (v === null || v === undefined) return v;
        acc[i] += v;
        return acc[i];
      });
    });
  }

  function thresholdsOf(graph) {
    var out = [];
    (graph.metrics || []).forEach(function (m) {
      var t = m.thresholds || {};
      THRESHOLD_KEYS.forEach(function (k) {
        var v = t[k[0]];
        if (v !== undefined && v !== null && isFinite(v)) out.push({ value: Number(v), color: k[1] });
      });
    });
    return out;
  }

  function alpha(hex, a) {
    var n = parseInt(hex.slice(1), 16);
    return 'rgba(' + ((n >> 16) & 255) + ',' + ((n >> 8) & 255) + ',' + (n & 255) + ',' + a + ')';
  }

  // Axis steps for byte values: powers of two of each binary unit, so that the
  // labels read 512 MiB, 1 GiB, 1.5 GiB rather than 0.93 GiB.
  var BYTE_INCRS = (function () {
    var out = [0.01, 0.02, 0.05, 0.1, 0.2, 0.5];
    for (var k = 0; k < 7; k++) {
      [1, 2, 4, 8, 16, 32, 64, 128, 256, 512].forEach(function (m) { out.push(m * Math.pow(1024, k)); });
    }
    return out;
  })();

  // Axis steps for counts: whole numbers only.
  var WHOLE_INCRS = (function () {
    var out = [];
    for (var e = 0; e < 16; e++) [1, 2, 5].forEach(function (m) { out.push(m * Math.pow(10, e)); });
    return out;
  })();

  // The decimals that write v (already divided by its scale) exactly enough:
  // the fewest with which it differs from its rounding by a negligible amount.
  function decimalsOf(v) {
    for (var d = 0; d < 10; d++) {
      var x = Math.abs(v) * Math.pow(10, d);
      if (Math.abs(x - Math.round(x)) < 1e-6 * Math.max(1, x)) return d;
    }
    return 10;
  }

  // The labels of the y ticks at splits: all in the scale of the largest, each
  // with the decimals the finest tick needs, more where two would still read
  // the same.
  G.tickLabels = function (splits, info, rate) {
    var max = 0;
    splits.forEach(function (s) { if (Math.abs(s) > max) max = Math.abs(s); });
    var scale = K.valueScale(max, info, rate);
    var digits = 0;
    splits.forEach(function (s) { digits = Math.max(digits, decimalsOf(s / scale.div)); });
    for (;; digits++) {
      var labels = splits.map(function (s) { return K.fmtScaled(s, { div: scale.div, suffix: scale.suffix, digits: digits }); });
      var seen = {};
      var unique = labels.every(function (l) { if (seen[l]) return false; seen[l] = true; return true; });
      if (unique || digits >= 12) return labels;
    }
  };

  // The newest value of a series that is not a gap, or null.
  function newest(ys) {
    for (var i = ys.length - 1; i >= 0; i--) {
      if (ys[i] !== null && ys[i] !== undefined && isFinite(ys[i])) return ys[i];
    }
    return null;
  }

  function setState(el, state, points) {
    el.setAttribute('data-state', state);
    el.setAttribute('data-points', String(points || 0));
  }

  function notice(el, cls, text) {
    el.appendChild(K.el('p', { 'class': cls, text: text }));
  }

  // Draws graph into el (emptied first). opts: metricInfo (map), range
  // (seconds, default one hour), height (px). Returns a controller with
  // refresh([range]) (fetch and draw again), resize() and destroy().
  G.draw = function (el, graph, opts) {
    opts = opts || {};
    var ctl = { el: el, graph: graph, range: opts.range || G.DEFAULT_RANGE, plot: null, seq: 0 };
    var observer = null;

    // The width inside the element's padding.
    function plotWidth() {
      var cs = window.getComputedStyle(el);
      var pad = (parseFloat(cs.paddingLeft) || 0) + (parseFloat(cs.paddingRight) || 0);
      return Math.max(200, Math.floor((el.clientWidth || el.getBoundingClientRect().width || 600) - pad));
    }
    function plotHeight() {
      if (opts.height) return opts.height;
      return window.innerWidth < 600 ? 170 : 220;
    }

    function destroyPlot() {
      if (ctl.plot) { ctl.plot.destroy(); ctl.plot = null; }
      K.clear(el);
    }

    ctl.refresh = function (range) {
      if (range) ctl.range = range;
      var metrics = graph.metrics || [];
      var seq = ++ctl.seq;
      if (!metrics.length) {
        destroyPlot();
        notice(el, 'k-graph-nodata', 'This graph has no metrics');
        setState(el, 'empty', 0);
        return Promise.resolve(ctl);
      }
      if (!ctl.plot) setState(el, 'loading', 0);
      var to = Math.floor(Date.now() / 1000);
      var from = to - ctl.range;
      var width = plotWidth();
      return Promise.all(metrics.map(function (m) { return fetchSeries(G.queryUrl(graph, m, from, to, width)); }))
        .then(function (results) {
          if (seq !== ctl.seq) return ctl;  // a newer refresh is under way
          render(results, from, to, width);
          return ctl;
        }, function (err) {
          if (seq !== ctl.seq) return ctl;
          destroyPlot();
          notice(el, 'k-graph-error', 'Cannot draw this graph: ' + err.message);
          setState(el, 'error', 0);
          return ctl;
        });
    };

    function render(results, from, to, width) {
      var metrics = graph.metrics || [];
      var info = opts.metricInfo || {};
      var rate = G.rateSuffix(graph);
      var tables = results.map(function (pairs) {
        var xs = [], ys = [];
        pairs.forEach(function (p) {
          // The reply's times ascend; a repeated time would break the join.
          if (xs.length && p[0] <= xs[xs.length - 1]) return;
          xs.push(p[0]);
          ys.push(p[1] === null || p[1] === undefined ? null : Number(p[1]));
        });
        return [xs, ys];
      });
      var points = 0;
      tables.forEach(function (t) { t[1].forEach(function (v) { if (v !== null && isFinite(v)) points++; }); });
      destroyPlot();
      if (points === 0) {
        notice(el, 'k-graph-nodata', 'No data in this range');
        setState(el, 'empty', 0);
        return;
      }
      var data = window.uPlot.join(tables);
      var raw = data.slice(1);
      var stacked = Number(graph.ptype) === 1;
      var shown = stacked ? stack(data[0], raw) : raw;
      var thresholds = thresholdsOf(graph);

      var yMin = Infinity, yMax = -Infinity;
      shown.forEach(function (ys) {
        ys.forEach(function (v) {
          if (v === null || v === undefined || !isFinite(v)) return;
          if (v < yMin) yMin = v;
          if (v > yMax) yMax = v;
        });
      });
      thresholds.forEach(function (t) {
        if (t.value < yMin) yMin = t.value;
        if (t.value > yMax) yMax = t.value;
      });
      if (yMin > 0) yMin = 0;
      if (yMax <= yMin) yMax = yMin + 1;
      var axisInfo = info[metrics[0].metric];
      // Counts stay whole unless the graph divides them: rates, averages per
      // interval, averages over a group's members.
      var wholeNumbers = !rate && Number(graph.gtype) !== 5 && metrics.every(function (m) {
        var mi = info[m.metric];
        return mi && !mi.decimals && mi.units === (axisInfo && axisInfo.units) && !(Number(m.stype) === 1 && Number(m.ctype) === 1);
      });
      var yIncrs = axisInfo && axisInfo.units === 'bytes' ? BYTE_INCRS : undefined;
      if (wholeNumbers) yIncrs = (yIncrs || WHOLE_INCRS).filter(function (x) { return x >= 1; });

      // Away from the plot the time column says that the newest values are shown.
      var series = [{
        value: function (u, v, sidx, idx) { return idx === null || idx === undefined ? 'newest' : K.fmtTime(v); }
      }];
      var bands = [];
      metrics.forEach(function (m, i) {
        var color = PALETTE[i % PALETTE.length];
        var own = info[m.metric];
        series.push({
          label: G.metricLabel(graph, m),
          stroke: color,
          width: 1.5,
          fill: stacked ? alpha(color, 0.45) : undefined,
          spanGaps: false,
          value: function (u, v, sidx, idx) {
            var ys = raw[sidx - 1];
            return K.fmtValue(idx === null || idx === undefined ? newest(ys) : ys[idx], own, rate);
          }
        });
        if (stacked && i > 0) bands.push({ series: [i + 1, i], fill: alpha(color, 0.45) });
      });

      var optsU = {
        width: width,
        height: plotHeight(),
        series: series,
        bands: bands,
        scales: {
          x: { time: true, range: function () { return [from, to]; } },
          y: { range: function () { return [yMin, yMax + (yMax - yMin) * 0.05]; } }
        },
        axes: [
          { stroke: '#555', grid: { stroke: '#eee' }, ticks: { stroke: '#ddd' } },
          {
            stroke: '#555', grid: { stroke: '#eee' }, ticks: { stroke: '#ddd' },
            size: window.innerWidth < 600 ? 62 : 78,
            incrs: yIncrs,
            values: function (u, splits) {
              var labels = G.tickLabels(splits, axisInfo, rate);
              el.setAttribute('data-y-ticks', JSON.stringify(labels));
              return labels;
            }
          }
        ],
        legend: { show: true, live: true },
        cursor: { drag: { x: false, y: false } },
        hooks: {
          draw: [function (u) {
            if (!thresholds.length) return;
            var ctx = u.ctx;
            ctx.save();
            ctx.lineWidth = 1.5 * (window.devicePixelRatio || 1);
            ctx.setLineDash([6, 4]);
            thresholds.forEach(function (t) {
              var y = Math.round(u.valToPos(t.value, 'y', true));
              ctx.strokeStyle = t.color;
              ctx.beginPath();
              ctx.moveTo(u.bbox.left, y);
              ctx.lineTo(u.bbox.left + u.bbox.width, y);
              ctx.stroke();
            });
            ctx.restore();
          }]
        }
      };
      ctl.plot = new window.uPlot(optsU, [data[0]].concat(shown), el);
      setState(el, 'drawn', points);
    }

    ctl.resize = function () {
      if (!ctl.plot) return;
      var w = plotWidth();
      if (Math.abs(w - ctl.plot.width) > 2) ctl.plot.setSize({ width: w, height: plotHeight() });
    };

    ctl.destroy = function () {
      ctl.seq++;
      if (observer) observer.disconnect();
      destroyPlot();
    };

    if (window.ResizeObserver) {
      var pending = null;
      observer = new ResizeObserver(function () {
        if (pending) return;
        pending = window.requestAnimationFrame(function () { pending = null; ctl.resize(); });
      });
      observer.observe(el);
    }
    ctl.refresh();
    return ctl;
  };

  // The range picker (#k-range) and auto-refresh box (#k-refresh) of a page:
  // onRange(seconds) when the range changes, onTick() every 60 seconds while
  // auto-refresh is on. The chosen range is kept across pages.
  G.wireToolbar = function (onRange, onTick) {
    var sel = document.getElementById('k-range');
    var range = G.DEFAULT_RANGE;
    try {
      var kept = Number(window.localStorage.getItem('korvane.range'));
      if (G.RANGES.indexOf(kept) >= 0) range = kept;
    } catch (e) { /* storage off */ }
    if (sel) {
      if (Array.prototype.some.call(sel.options, function (o) { return Number(o.value) === range; })) {
        sel.value = String(range);
      } else {
        range = Number(sel.value) || G.DEFAULT_RANGE;
      }
      sel.addEventListener('change', function () {
        var r = Number(sel.value);
        if (!r) return;
        try { window.localStorage.setItem('korvane.range', String(r)); } catch (e) { /* storage off */ }
        onRange(r);
      });
    }
    var timer = null;
    K.persistCheckbox(document.getElementById('k-refresh'), 'korvane.refresh', function (on) {
      if (timer) { clearInterval(timer); timer = null; }
      if (on) timer = setInterval(onTick, 60000);
    });
    return range;
  };

  // The alert class of a graph card for an alert level (1 warning, 2 critical).
  G.alertClass = function (level) {
    return level === 2 ? 'k-alert-crit' : level === 1 ? 'k-alert-warn' : '';
  };
})();
