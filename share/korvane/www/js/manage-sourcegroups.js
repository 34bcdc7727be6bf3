// The source group management page (/manage/sourcegroups): before a group's
// form is sent, the members of a list group are checked against the names of
// the sources (servers and services) the page was given, and every member
// that is none is named and the first of them marked (selected) in the list;
// a secret access key left "****" where no key is stored for it (a new AWS
// group, or a group that was of another kind) is asked for. What gets past
// the page the server refuses with its fixed reply and its reason in plain
// words, beside the field it names (korvane.js); the members it names as no
// source (deleted since the page was loaded: it names every one) are known as
// none from then on, and the first of them marked in the list. A group's
// form saves only over the group as the page was loaded: a change saved
// since (in another tab) is said, with a reload offered (korvane.js).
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

  // Marks a member in the list of members (one name a line): its line is selected.
  function markMember(members, name) {
    var lines = members.value.split('\n');
    var at = 0;
    for (var i = 0; i < lines.length; i++) {
      var lead = lines[i].length - lines[i].replace(/^\s+/, '').length;
      if (lines[i].trim() === name) {
        members.setSelectionRange(at + lead, at + lead + name.length);
        return;
      }
      at += lines[i].length + 1;
    }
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
        markMember(members, unknown[0]);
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

  // The names in quotes of a text.
  function quotedNames(text) {
    var out = [];
    text.replace(/"((?:[^"\\]|\\.)*)"/g, function (all, name) { out.push(name.replace(/\\(.)/g, '$1')); return all; });
    return out;
  }

  K.formRefused.sourcegroup = function (form, r, why, el) {
    // Members the server names as no source: no longer known here, and marked.
    var members = form.querySelector('[data-json$="sources"]');
    if (why && el && el === members) {
      var lines = members.value.split('\n').map(function (l) { return l.trim(); });
      var gone = quotedNames(why).filter(function (n) { return lines.indexOf(n) >= 0; });
      gone.forEach(function (n) { if (known.indexOf(n) >= 0) known.splice(known.indexOf(n), 1); });
      if (gone.length) {
        markMember(members, gone[0]);
        members.focus();
      }
    }
  };
})();
