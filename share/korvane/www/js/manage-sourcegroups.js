// The source group management page (/manage/sourcegroups): before a group's
// form is sent, the members of a list group are checked against the names of
// the sources (servers and services) the page was given, and every member
// that is none is named; a secret access key left "****" where no key is
// stored for it (a new AWS group, or a group that was of another kind) is
// asked for. The server refuses either with its fixed words only.
(function () {
  'use strict';

  var K = window.Korvane;
  var known = K.data('sourceNames', []);
  var groups = K.data('sourcegroups', []);

  function quoted(names) {
    var q = names.map(function (n) { return '"' + n + '"'; });
    return q.length === 1 ? q[0] : q.slice(0, -1).join(', ') + ' and ' + q[q.length - 1];
  }

  function storedKind(name) {
    for (var i = 0; i < groups.length; i++) if (groups[i].name === name) return groups[i].type;
    return null;
  }

  K.formChecks.sourcegroup = function (form, body) {
    var defn = body.defn || body;
    var prefix = body.defn ? 'defn.' : '';
    var clear = function (el) { if (el && el.getAttribute('aria-invalid') === 'true') K.fieldNote(el, '', 'clear'); };
    var members = form.querySelector('[data-json="' + prefix + 'sources"]');
    var secret = form.querySelector('[data-json="' + prefix + 'secretAccessKey"]');
    if (defn.type === 0) {
      var unknown = [];
      (defn.sources || []).forEach(function (m) {
        if (known.indexOf(m) < 0 && unknown.indexOf(m) < 0) unknown.push(m);
      });
      if (unknown.length) {
        return { el: members, text: (unknown.length === 1 ? 'No source is named ' : 'No sources are named ') +
                 quoted(unknown) + ': a list takes the names of servers and services that have reported' };
      }
      if (!(defn.sources || []).length) return { el: members, text: 'A list group needs at least one member' };
    }
    clear(members);
    if (defn.type === 3 && defn.secretAccessKey === '****' && !(body.defn && storedKind(body.name) === 3)) {
      return { el: secret, text: 'Type the secret access key: **** stands only for the key of a stored AWS group' };
    }
    clear(secret);
    return null;
  };
})();
