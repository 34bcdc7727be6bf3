// The event history page (/eventhistory): the alert history of the last 48
// hours, newest first: threshold breaches with their graph, dashboard, value
// and threshold, and sources that went silent or report again.
(function () {
  'use strict';

  var K = window.Korvane;
  var entries = K.data('alerts', []);
  var BREACH = { 0: 'back to normal', 1: 'critical: below', 2: 'warning: below', 3: 'warning: above',
                 4: 'critical: above', 5: 'no data' };
  var CLS = { 0: 'k-st-ok', 1: 'k-st-crit', 2: 'k-st-warn', 3: 'k-st-warn', 4: 'k-st-crit', 5: 'k-st-down' };

  var body = document.querySelector('#k-history-table tbody');
  K.fillTable(body, entries, function (e) {
    if (e.down) {
      return [
        K.timeEl(e.at),
        K.link(K.sourceLink(e.down.source), e.down.source),
        '',
        { node: e.down.down ? 'stopped reporting' : 'reports again', cls: e.down.down ? 'k-st-down' : 'k-st-ok' }
      ];
    }
    var b = e.breach || {};
    var src = b.stype === 1 ? K.link(K.groupLink(b.source), b.source) : K.link(K.sourceLink(b.source), b.source);
    var where = K.el('span', null, [
      b.graphid ? K.link(K.graphLink(b.graphid), b.graphname) : b.graphname,
      b.dashid ? [' on ', K.link(K.dashLink(b.dashid), b.dashname)] : null,
      K.el('br'), K.el('small', { text: b.metric })
    ]);
    var what = BREACH[b.btype] || 'alert ' + b.btype;
    if (b.btype >= 1 && b.btype <= 4) {
      what += ' ' + K.fmtValue(b.threshold) + ' (value ' + K.fmtValue(b.value) + ')';
    }
    return [K.timeEl(e.at), src, where, { node: what, cls: CLS[b.btype] || '' }];
  }, document.getElementById('k-history-empty'));
})();
