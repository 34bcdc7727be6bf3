// The graph page (/graph/ID): the graph drawn over the picker's range and its
// editor. The editor changes the name, graph type and interval, plot type,
// negative values and the metrics (source or source group with completion from
// the server's name and metric lists, combine type for groups, the four
// thresholds); Check asks the server whether every metric exists and how the
// thresholds stand now; Save stores the graph and re-evaluates its alert
// state; Add to dashboard copies the edited graph into a user dashboard, new
// or existing. The preview follows every change. The interval and the
// thresholds are read as typed (K.readNumber): a text that is no number as
// written ("1,5") is refused beside its field, never stored as another number.
(function () {
  'use strict';

  var K = window.Korvane;
  K.withPlot(run);

  function run() {
    var req = K.data('request', null);
    var editor = document.getElementById('k-graph-editor');
    var plotEl = document.getElementById('k-graph-plot');
    if (!req || !req.graphConfig || !editor) return;

    var metricInfo = req.metricInfo || {};
    var original = req.graphConfig;
    var THRESHOLDS = [['critlb', 'Critical below'], ['warnlb', 'Warning below'],
                      ['warnub', 'Warning above'], ['critub', 'Critical above']];
    var BREACH = { 1: 'critical: below its lower bound', 2: 'warning: below its lower bound',
                   3: 'warning: above its upper bound', 4: 'critical: above its upper bound', 5: 'no data' };
    var GRAPH_TYPES = [[0, 'Raw values'], [1, 'Change per interval (rate)'], [2, 'Sum per interval'],
                       [3, 'Minimum per interval'], [4, 'Maximum per interval'], [5, 'Average per interval']];

    // ---- form --------------------------------------------------------------

    function options(list, selected) {
      return list.map(function (o) {
        return K.el('option', { value: o[0], text: o[1], selected: String(o[0]) === String(selected) });
      });
    }

    function field(label, control, extra) {
      return K.el('label', { 'class': 'k-field' + (extra ? ' ' + extra : '') }, [K.el('span', { text: label }), control]);
    }

    var nameIn = K.el('input', { id: 'k-graph-name', type: 'text', maxlength: 64, required: true, value: original.name });
    var gtypeIn = K.el('select', { id: 'k-graph-gtype' }, options(GRAPH_TYPES, original.gtype));
    // Numbers are typed as text and read as written (K.readNumber).
    var intervalIn = K.el('input', { id: 'k-graph-interval', type: 'text', inputmode: 'numeric', autocomplete: 'off',
                                     value: original.interval || '' });
    var ptypeIn = K.el('select', { id: 'k-graph-ptype' }, options([[0, 'Lines'], [1, 'Stacked areas']], original.ptype));
    var nonegIn = K.el('input', { id: 'k-graph-noneg', type: 'checkbox', checked: !!original.noneg });
    var rows = K.el('div', { id: 'k-metric-rows' });
    var addMetricBtn = K.el('button', { type: 'button', id: 'k-metric-add', text: 'Add metric' });
    var checkBtn = K.el('button', { type: 'button', id: 'k-graph-check', text: 'Check' });
    var saveBtn = K.el('button', { type: 'submit', id: 'k-graph-save', 'class': 'k-primary', text: 'Save' });
    var status = K.el('output', { id: 'k-graph-status', 'class': 'k-form-status', 'aria-live': 'polite' });

    var srcList = K.el('datalist', { id: 'k-dl-sources' });
    var sgList = K.el('datalist', { id: 'k-dl-groups' });

    var form = K.el('form', { id: 'k-graph-form', 'class': 'k-graph-form', novalidate: true }, [
      K.el('fieldset', { 'class': 'k-graph-settings' }, [
        K.el('legend', { text: 'Graph' }),
        field('Name', nameIn, 'k-wide'),
        field('Values', gtypeIn),
        field('Interval (seconds)', intervalIn),
        field('Plot', ptypeIn),
        K.el('label', { 'class': 'k-field k-check' }, [nonegIn, K.el('span', { text: 'Show negative values as 0' })])
      ]),
      K.el('fieldset', { 'class': 'k-graph-metrics' }, [
        K.el('legend', { text: 'Metrics' }),
        rows,
        addMetricBtn
      ]),
      K.el('div', { 'class': 'k-actions' }, [checkBtn, saveBtn, status]),
      srcList, sgList
    ]);

    // One metric row; m is a GraphMetric or undefined for a new one.
    var rowSeq = 0;
    function metricRow(m) {
      m = m || { stype: 0, source: (original.metrics && original.metrics[0] || {}).source || '', metric: '', ctype: 0 };
      var n = ++rowSeq;
      var metricList = K.el('datalist', { id: 'k-dl-metrics-' + n });
      var stype = K.el('select', { 'data-field': 'stype', 'aria-label': 'Source type' },
                       options([[0, 'Source'], [1, 'Source group']], m.stype || 0));
      var source = K.el('input', { 'data-field': 'source', type: 'text', value: m.source, 'aria-label': 'Source',
                                   autocomplete: 'off', spellcheck: 'false' });
      var metric = K.el('input', { 'data-field': 'metric', type: 'text', value: m.metric, 'aria-label': 'Metric',
                                   list: metricList.id, autocomplete: 'off', spellcheck: 'false' });
      var ctype = K.el('select', { 'data-field': 'ctype', 'aria-label': 'Combine' },
                       options([[1, 'Average of the members'], [2, 'Sum of the members']], m.ctype || 1));
      var ctypeField = field('Combine', ctype, 'k-ctype');
      var t = m.thresholds || {};
      // A threshold may be negative and have decimals: its keyboard is the
      // full one (inputmode "text"). The number pads lack what it needs on
      // some phones: "decimal" and "numeric" have no minus sign on iOS, and
      // iOS's decimal pad offers only the separator of the phone's language
      // ("," in many), which a threshold cannot take ("1,5" is refused as
      // ambiguous): -5 or 1.5 could not be typed at all.
      var thresholds = THRESHOLDS.map(function (k) {
        var v = t[k[0]];
        return field(k[1], K.el('input', { type: 'text', inputmode: 'text', autocomplete: 'off', spellcheck: 'false',
                                           'data-threshold': k[0], 'aria-label': k[1] + ' (metric ' + n + ')',
                                           value: v === undefined || v === null ? '' : v }), 'k-threshold');
      });
      var rowStatus = K.el('span', { 'class': 'k-metric-status' });
      var remove = K.el('button', { type: 'button', 'class': 'k-metric-remove', text: 'Remove' });
      var row = K.el('div', { 'class': 'k-metric-row' }, [
        field('From', stype), field('Name', source, 'k-wide'), ctypeField, field('Metric', metric, 'k-wide'),
        K.el('div', { 'class': 'k-thresholds' }, thresholds),
        K.el('div', { 'class': 'k-row-end' }, [rowStatus, remove]),
        metricList
      ]);

      function syncType() {
        var group = stype.value === '1';
        source.setAttribute('list', group ? sgList.id : srcList.id);
        K.show(ctypeField, group);
      }
      var lastSource = null;
      function loadMetrics() {
        var key = stype.value + '\u0000' + source.value;
        if (key === lastSource) return;
        lastSource = key;
        K.clear(metricList);
        if (!source.value) return;
        var p = stype.value === '1' ? K.get('/api/v1/getsgmetrics', { sourcegroup: source.value })
                                    : K.get('/api/v1/getsrcmetrics', { source: source.value });
        p.then(function (r) {
          if (key !== lastSource) return;
          (r.metrics || []).forEach(function (name) { metricList.appendChild(K.el('option', { value: name })); });
        });
      }
      stype.addEventListener('change', function () { syncType(); loadMetrics(); changed(); });
      source.addEventListener('change', function () { loadMetrics(); changed(); });
      source.addEventListener('input', debounce(loadMetrics, 400));
      remove.addEventListener('click', function () {
        rows.removeChild(row);
        changed();
      });
      syncType();
      loadMetrics();
      return row;
    }

    function debounce(fn, ms) {
      var t = null;
      return function () {
        if (t) clearTimeout(t);
        t = setTimeout(function () { t = null; fn(); }, ms);
      };
    }

    function syncGraphType() {
      var raw = gtypeIn.value === '0';
      intervalIn.disabled = raw;
      if (!raw && !intervalIn.value) intervalIn.value = gtypeIn.value === '1' ? 1 : 60;
    }

    // ---- the edited graph --------------------------------------------------

    // An Error with the user's text about the field el (or none); note: the
    // words beside the field, where they need not name it.
    function refusal(text, el, note) {
      var e = new Error(text);
      e.el = el || null;
      e.note = note ? note.charAt(0).toUpperCase() + note.slice(1) : text;
      return e;
    }

    // The number of a field as typed (whole: a whole number), null when it is
    // empty; where names the field in the refusal of a text that is none.
    function numberOf(el, where, whole) {
      var n = K.readNumber(el.value, whole);
      if (n.problem) throw refusal(where + ': ' + n.problem, el, n.problem);
      return n.value;
    }

    // The graph as the form holds it; throws an Error with the user's text when
    // a value is not acceptable, its el the field it is about.
    function currentGraph() {
      var name = nameIn.value.trim();
      if (!name) throw refusal('The graph needs a name', nameIn);
      if (/[<>]/.test(name) || name.length > 64) {
        throw refusal('A graph name has at most 64 characters, without < and >', nameIn);
      }
      var gtype = Number(gtypeIn.value);
      var interval = gtype === 0 ? 0 : numberOf(intervalIn, 'The interval', true);
      if (gtype !== 0 && !(interval >= 1)) {
        throw refusal('The interval is a whole number of seconds, at least 1', intervalIn);
      }
      var metrics = Array.prototype.map.call(rows.querySelectorAll('.k-metric-row'), function (row, i) {
        var q = function (f) { return row.querySelector('[data-field="' + f + '"]'); };
        var stype = Number(q('stype').value);
        var m = { stype: stype, source: q('source').value.trim(), metric: q('metric').value.trim(),
                  ctype: stype === 1 ? Number(q('ctype').value) : 0 };
        if (!m.source || !m.metric) {
          throw refusal('Metric ' + (i + 1) + ' needs a source and a metric name', m.source ? q('metric') : q('source'));
        }
        var t = {};
        THRESHOLDS.forEach(function (k) {
          var el = row.querySelector('[data-threshold="' + k[0] + '"]');
          var v = numberOf(el, 'Metric ' + (i + 1) + ', ' + k[1].toLowerCase(), false);
          if (v !== null) t[k[0]] = v;
        });
        if (Object.keys(t).length) m.thresholds = t;
        return m;
      });
      return { id: req.graphId, dashid: req.dashId, gtype: gtype, interval: interval, ptype: Number(ptypeIn.value),
               name: name, metrics: metrics, noneg: nonegIn.checked };
    }

    // Sets the status line; with text null, gives what it says.
    function say(text, kind) {
      if (text === null) return status.textContent;
      status.textContent = text;
      status.className = 'k-form-status k-msg-' + (kind || 'info');
      return text;
    }

    // A refusal of the page's own reading (e: from currentGraph): beside its
    // field until the field reads well, and in the status line (out) after
    // lead ("Not saved", ...) as long as the note stands.
    var shown = null; // {el, lead, out, text}: the refusal in a status line
    function refused(e, lead, out) {
      var text = lead + ': ' + e.message.charAt(0).toLowerCase() + e.message.slice(1);
      out(text, 'error');
      shown = e.el ? { el: e.el, lead: lead, out: out, text: text } : null;
      if (!e.el) return;
      K.fieldNote(e.el, e.note, 'error');
      e.el.focus();
    }
    // A marked field is read again as it is edited: its note, and the status
    // line that names it (unless another message took its place), follow
    // what it holds; mended, both go.
    form.addEventListener('input', function (ev) {
      var el = ev.target;
      if (!el || el.getAttribute('aria-invalid') !== 'true') return;
      var line = shown && shown.el === el && shown.out(null) === shown.text ? shown : null;
      try {
        currentGraph();
        K.fieldNote(el, '', 'clear');
        if (line) { line.out('', 'info'); shown = null; }
      } catch (e) {
        if (e.el === el) {
          K.fieldNote(el, e.note, 'error');
          if (line) refused(e, line.lead, line.out);
        } else {
          K.fieldNote(el, '', 'clear');
          if (line) { line.out('', 'info'); shown = null; }
        }
      }
    });

    // The page's own mentions of the graph's name follow a saved rename: the
    // last part of the title and of the breadcrumb.
    function renamed(from, to) {
      if (from === to) return;
      var i = document.title.lastIndexOf(from);
      if (i >= 0) document.title = document.title.slice(0, i) + to + document.title.slice(i + from.length);
      var h = document.getElementById('k-page-title');
      var last = h && h.lastChild;
      while (last && last.nodeType === 3 && !last.nodeValue.trim()) last = last.previousSibling;
      if (last && last.nodeType === 3 && last.nodeValue.trim() === from) last.nodeValue = last.nodeValue.replace(from, to);
    }

    function showRowStates(list, textOf) {
      Array.prototype.forEach.call(rows.querySelectorAll('.k-metric-row'), function (row, i) {
        var el = row.querySelector('.k-metric-status');
        var st = textOf(list[i], i);
        el.textContent = st ? st.text : '';
        el.className = 'k-metric-status' + (st && st.cls ? ' ' + st.cls : '');
      });
    }

    function breachState(b) {
      b = Number(b || 0);
      if (!b) return { text: 'OK', cls: 'k-st-ok' };
      return { text: BREACH[b] || 'alert ' + b, cls: b === 1 || b === 4 ? 'k-st-crit' : b === 5 ? 'k-st-down' : 'k-st-warn' };
    }

    // ---- preview -----------------------------------------------------------

    var ctl = null;
    var range = K.plot.wireToolbar(function (r) {
      range = r;
      if (ctl) ctl.refresh(r);
    }, function () {
      if (ctl) ctl.refresh();
    });

    function redraw() {
      var g;
      try { g = currentGraph(); } catch (e) { return; }
      if (ctl) ctl.destroy();
      if (plotEl) ctl = K.plot.draw(plotEl, g, { metricInfo: metricInfo, range: range });
    }
    var changed = debounce(redraw, 500);

    // ---- actions -----------------------------------------------------------

    function check() {
      var g;
      try { g = currentGraph(); } catch (e) { refused(e, 'Not checked', say); return Promise.resolve(false); }
      say('Checking\u2026');
      var list = g.metrics.map(function (m) { return { stype: m.stype, source: m.source, metric: m.metric }; });
      return K.get('/api/v1/check', { metrics: list }).then(function (r) {
        var err = K.replyText(r);
        if (err) { say(err, 'error'); return false; }
        Object.keys(r.metricInfo || {}).forEach(function (k) { metricInfo[k] = r.metricInfo[k]; });
        var results = r.results || [];
        var bad = results.some(function (c) { return c !== 0; });
        showRowStates(results, function (code, i) {
          if (code === 0) return { text: 'Found', cls: 'k-st-ok' };
          if (g.metrics[i].stype === 1) return { text: 'No such source group', cls: 'k-st-crit' };
          return { text: code === 1 ? 'No such source' : 'The source has no such metric', cls: 'k-st-crit' };
        });
        if (bad) { say('Some metrics do not exist', 'error'); return false; }
        return K.get('/api/v1/alertcheck', g).then(function (a) {
          var aerr = K.replyText(a);
          if (aerr) { say(aerr, 'error'); return false; }
          showRowStates(a.alertStatus || [], breachState);
          say('Every metric exists', 'ok');
          redraw();
          return true;
        });
      });
    }

    function save(ev) {
      if (ev) ev.preventDefault();
      var g;
      try { g = currentGraph(); } catch (e) { refused(e, 'Not saved', say); return; }
      saveBtn.disabled = true;
      say('Saving\u2026');
      K.post('/api/v1/save', g).then(function (r) {
        var err = K.replyText(r);
        if (err) { say(err, 'error'); return; }
        renamed(original.name, g.name);
        original = g;
        return K.post('/api/v1/alertupdate', { graphid: g.id }).then(function (a) {
          if (K.replyText(a)) say('Saved; its alert state follows at the next alert check', 'ok');
          else say('Saved', 'ok');
        });
      }).then(function () { saveBtn.disabled = false; }, function () { saveBtn.disabled = false; });
    }

    // ---- add to a dashboard ------------------------------------------------

    var NEW = '\u0000new';
    var dashSel = K.el('select', { id: 'k-add-dash' }, [K.el('option', { value: NEW, text: 'New dashboard\u2026' })]);
    var titleIn = K.el('input', { id: 'k-add-title', type: 'text', maxlength: 255 });
    var titleField = field('New dashboard name', titleIn, 'k-wide');
    var addBtn = K.el('button', { type: 'button', id: 'k-add-go', text: 'Add to dashboard' });
    var addStatus = K.el('output', { id: 'k-add-status', 'class': 'k-form-status', 'aria-live': 'polite' });
    var addBox = K.el('fieldset', { 'class': 'k-graph-add' }, [
      K.el('legend', { text: 'Add a copy to a dashboard' }),
      field('Dashboard', dashSel), titleField,
      K.el('div', { 'class': 'k-actions' }, [addBtn, addStatus])
    ]);

    function syncDashSel() { K.show(titleField, dashSel.value === NEW); }
    // The add line (as say).
    function sayAdd(text) {
      if (text === null) return addStatus.textContent;
      addStatus.textContent = text;
      return text;
    }

    function addToDash() {
      var g;
      try {
        g = currentGraph();
      } catch (e) {
        refused(e, 'Not added', sayAdd);
        return;
      }
      var isNew = dashSel.value === NEW;
      var title = isNew ? titleIn.value.trim() : dashSel.value;
      if (isNew && !K.checkName(titleIn)) { addStatus.textContent = 'Not sent: the name does not follow the rule'; return; }
      g.id = 0;
      g.dashid = 0;
      addStatus.textContent = 'Adding\u2026';
      K.post('/api/v1/addtodash', { newDash: isNew, dashTitle: title, graph: g }).then(function (r) {
        K.clear(addStatus);
        if (r.dashExists) { addStatus.textContent = 'A dashboard of that name exists already: choose it from the list'; return; }
        var err = K.replyText(r);
        if (err) { addStatus.textContent = err; return; }
        K.append(addStatus, ['Added to ', K.link(K.dashLink(r.dashId), title)]);
        if (isNew) {
          dashSel.insertBefore(K.el('option', { value: title, text: title }), dashSel.options[1] || null);
          dashSel.value = title;
          syncDashSel();
        }
      });
    }

    // ---- start -------------------------------------------------------------

    (original.metrics || []).forEach(function (m) { rows.appendChild(metricRow(m)); });
    if (req.alertStatus) showRowStates(req.alertStatus, breachState);
    syncGraphType();
    K.clear(editor);
    editor.appendChild(form);
    editor.appendChild(addBox);
    K.nameField(titleIn);
    syncDashSel();

    gtypeIn.addEventListener('change', function () { syncGraphType(); changed(); });
    [nameIn, intervalIn].forEach(function (el) { el.addEventListener('change', changed); });
    [ptypeIn, nonegIn].forEach(function (el) { el.addEventListener('change', changed); });
    rows.addEventListener('change', function (ev) {
      if (ev.target && (ev.target.hasAttribute('data-threshold') || ev.target.getAttribute('data-field') === 'metric')) changed();
    });
    addMetricBtn.addEventListener('click', function () {
      var row = metricRow();
      rows.appendChild(row);
      row.querySelector('[data-field="metric"]').focus();
    });
    checkBtn.addEventListener('click', check);
    form.addEventListener('submit', save);
    dashSel.addEventListener('change', syncDashSel);
    addBtn.addEventListener('click', addToDash);

    K.get('/api/v1/getsrcnames').then(function (r) {
      (r.servers || []).concat(r.services || []).forEach(function (n) { srcList.appendChild(K.el('option', { value: n })); });
    });
    K.get('/api/v1/getsgnames').then(function (r) {
      (r.sourcegroups || []).forEach(function (n) { sgList.appendChild(K.el('option', { value: n })); });
    });
    K.get('/api/v1/getgraphaddinfo').then(function (r) {
      (r.dashes || []).forEach(function (n) { dashSel.appendChild(K.el('option', { value: n, text: n })); });
    });

    if (plotEl) ctl = K.plot.draw(plotEl, original, { metricInfo: metricInfo, range: range });
  }
})();
