// The source groups page (/sourcegroups): one row per group with its kind and
// alert counts, linked to the group's dashboard; a group whose stored pattern
// the server refuses has the words why under its name.
(function () {
  'use strict';

  var K = window.Korvane;
  var groups = K.data('sourcegroups', []);
  var refused = K.data('refusedPatterns', {});
  var KINDS = { 0: 'List of sources', 1: 'Shell pattern', 2: 'Regular expression', 3: 'AWS EC2 tags' };
  var body = document.querySelector('#k-sourcegroups-table tbody');
  K.fillTable(body, groups, function (g, tr) {
    tr.setAttribute('data-source-group', g.name);
    if (g.ncrit) tr.className = 'k-alert-crit';
    else if (g.nwarn) tr.className = 'k-alert-warn';
    var why = Object.prototype.hasOwnProperty.call(refused, g.name) ? refused[g.name] : '';
    return [
      [K.link(K.groupLink(g.name), g.name),
       why ? K.el('small', { 'class': 'k-field-note k-msg-error', 'data-pattern-refused': true },
                   'Its pattern is refused: ' + why + '. Edit it on Manage source groups.') : null],
      KINDS[g.type] || String(g.type),
      { node: String(g.nwarn || 0), cls: g.nwarn ? 'k-st-warn' : '' },
      { node: String(g.ncrit || 0), cls: g.ncrit ? 'k-st-crit' : '' }
    ];
  }, document.getElementById('k-sourcegroups-empty'));
})();
