// Common browser code of every page: reading the page's data islands, building
// DOM from untrusted names (always as text, never as HTML), calling the web API,
// formatting times and values with their units, reading e-mail addresses as
// the server does and typed numbers as written, the phone menu, the generic API forms
// (form.k-apiform) and their test buttons, with the server's reason of a
// refusal beside the field it names, a field's hint (data-hint) under it,
// the check that a whole stored record a page saves did not change since
// the page was loaded, and a message carried across a reload. Page scripts (/js/<page>.js)
// use it through the global Korvane; it must run on any page, known or not.
(function () {
  'use strict';

  var K = {};
  window.Korvane = K;

  // ---- page data ---------------------------------------------------------

  // The JSON of the data island k-data-<key>; fallback when the island is
  // missing or holds null (a list the server never filled). doc: the page
  // read (K.pageNow), or this one when left out.
  K.data = function (key, fallback, doc) {
    var el = (doc || document).getElementById('k-data-' + key);
    if (!el) return fallback;
    try {
      var v = JSON.parse(el.textContent);
      return v === null || v === undefined ? fallback : v;
    } catch (e) {
      K.message('Page data "' + key + '" is unreadable', 'error');
      return fallback;
    }
  };

  // ---- DOM ---------------------------------------------------------------

  // An element with attributes and children; text children become text
  // nodes, so names are never parsed as HTML. Attribute values go through
  // setAttribute (properties for on*-free keys like value, checked).
  K.el = function (tag, attrs, children) {
    var el = document.createElement(tag);
    if (attrs) {
      Object.keys(attrs).forEach(function (k) {
        var v = attrs[k];
        if (v === undefined || v === null || v === false) return;
        if (k === 'text') el.textContent = String(v);
        else if (k === 'value') el.value = String(v);
        else if (k === 'checked' || k === 'disabled' || k === 'selected' || k === 'hidden') el[k] = !!v;
        else if (k === 'onclick' || k === 'onchange' || k === 'oninput' || k === 'onsubmit') el[k] = v;
        else el.setAttribute(k, v === true ? '' : String(v));
      });
    }
    K.append(el, children);
    return el;
  };

  K.append = function (el, children) {
    if (children === undefined || children === null) return el;
    if (!Array.isArray(children)) children = [children];
    children.forEach(function (c) {
      if (c === undefined || c === null || c === false) return;
      if (Array.isArray(c)) { K.append(el, c); return; }
      el.appendChild(typeof c === 'string' || typeof c === 'number' ? document.createTextNode(String(c)) : c);
    });
    return el;
  };

  // Shows or hides an element, also against a style sheet that sets its display.
  K.show = function (el, on) {
    if (!el) return;
    el.hidden = !on;
    el.style.display = on ? '' : 'none';
  };

  K.clear = function (el) {
    while (el && el.firstChild) el.removeChild(el.firstChild);
    return el;
  };

  // Links to named things: the name is one percent-encoded path segment.
  K.sourceLink = function (name) { return '/source/' + encodeURIComponent(name); };
  K.groupLink = function (name) { return '/sourcegroup/' + encodeURIComponent(name); };
  K.dashLink = function (id) { return '/dash/' + encodeURIComponent(String(id)); };
  K.graphLink = function (id) { return '/graph/' + encodeURIComponent(String(id)); };

  K.link = function (href, text, cls) { return K.el('a', { href: href, text: text, 'class': cls }); };

  // Fills a table body with one row per item; row(item) returns a list of
  // cells (texts or nodes, or {node, cls}). Shows emptyEl when there is none.
  K.fillTable = function (tbody, items, row, emptyEl) {
    if (!tbody) return;
    K.clear(tbody);
    var labels = columnLabels(tbody.parentNode);
    items.forEach(function (item) {
      var tr = K.el('tr');
      row(item, tr).forEach(function (c) {
        var td = K.el('td');
        if (c && typeof c === 'object' && !(c instanceof Node) && !Array.isArray(c)) {
          if (c.cls) td.className = c.cls;
          K.append(td, c.node);
        } else {
          K.append(td, c);
        }
        labelCell(td, labels[tr.children.length]);
        tr.appendChild(td);
      });
      tbody.appendChild(tr);
    });
    K.show(emptyEl, items.length === 0);
  };

  // On a narrow screen each row of a table stands as a card of its own, every
  // cell under the name of its column (the style sheet shows data-label);
  // these are the names, from the table's head.
  function columnLabels(table) {
    var ths = table && table.tHead ? table.tHead.rows[0].cells : [];
    return Array.prototype.map.call(ths, function (th) { return th.textContent.trim(); });
  }
  function labelCell(cell, label) {
    if (label && !cell.hasAttribute('data-label')) cell.setAttribute('data-label', label);
  }
  function labelTable(table) {
    var labels = columnLabels(table);
    Array.prototype.forEach.call(table.tBodies, function (body) {
      Array.prototype.forEach.call(body.rows, function (tr) {
        Array.prototype.forEach.call(tr.cells, function (cell, i) { labelCell(cell, labels[i]); });
      });
    });
  }

  // ---- messages ----------------------------------------------------------

  // A notice in #k-messages (kind: "info" or "error"); replaces the last one.
  // The box stays in view while the page scrolls (the style sheet: under the
  // top bar), so a notice shown with the page scrolled down (restored after
  // a reload, or said of a card far down) stands where the user is looking;
  // its button takes it away, uncovering what it stood over.
  K.message = function (text, kind) {
    var box = document.getElementById('k-messages');
    if (!box) return;
    K.clear(box);
    if (!text) return;
    box.appendChild(dismissable(K.el('p', { 'class': 'k-msg k-msg-' + (kind || 'info'), text: text })));
  };

  // The notice p of #k-messages with a button that takes it away (its words
  // its label alone: the notice's text stays its words).
  function dismissable(p) {
    p.insertBefore(K.el('button', { type: 'button', 'class': 'k-msg-dismiss', title: 'Dismiss this notice',
                                    'aria-label': 'Dismiss this notice',
                                    onclick: function () { if (p.parentNode) p.parentNode.removeChild(p); } }),
                   p.firstChild);
    return p;
  }

  // ---- web API -----------------------------------------------------------

  // The server's reason of a reply, in plain words (the header
  // X-Korvane-Reason, percent-encoded), kept beside the reply record: the
  // record itself is the server's fixed reply.
  var reasons = new WeakMap();

  // The reason of a fetch Response, decoded, or null (for the pages' own
  // fetches outside K.get and K.post: the drawing module's datapoints).
  K.reasonHeader = function (resp) {
    var h = resp.headers.get('X-Korvane-Reason');
    if (!h) return null;
    try { return decodeURIComponent(h); } catch (e) { return h; }
  };

  function readJson(resp) {
    if (resp.status === 401) return Promise.resolve({ error: 'Not authorised' });
    if (!resp.ok) return Promise.resolve({ error: 'Server answered ' + resp.status });
    var reason = K.reasonHeader(resp);
    return resp.json().then(function (r) {
      if (reason && r && typeof r === 'object') reasons.set(r, reason);
      return r;
    }, function () { return { error: 'Unreadable answer from the server' }; });
  }
  // The replies made here for a request that got no answer (K.unanswered).
  var unanswered = new WeakSet();
  function failed(e) {
    var r = { error: 'Server not reachable (' + (e && e.message ? e.message : e) + ')' };
    unanswered.add(r);
    return r;
  }
  // True for the reply of a request the server did not answer (it was not reached).
  K.unanswered = function (r) { return !!r && typeof r === 'object' && unanswered.has(r); };

  // GET path with the request record in the query parameter "data" (or no
  // parameter when data is undefined). Resolves to the reply record; a
  // transport failure resolves to {error: text}.
  K.get = function (path, data) {
    var url = path + (data === undefined ? '' : '?data=' + encodeURIComponent(JSON.stringify(data)));
    return fetch(url, { credentials: 'same-origin', headers: { Accept: 'application/json' } })
      .then(readJson, failed);
  };

  // POST a JSON body; the browser asks for credentials on 401 when the server
  // requires them.
  K.post = function (path, body) {
    return fetch(path, {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
      body: JSON.stringify(body)
    }).then(readJson, failed);
  };

  // Why the server refused a request, in its plain words, or null: the
  // reason it sent with the reply (r: the reply record K.get or K.post gave).
  K.reasonOf = function (r) {
    return r && typeof r === 'object' ? reasons.get(r) || null : null;
  };

  // The user's text for a web API reply (null for plain success). The pages
  // check what they send and say what is wrong themselves; what gets past
  // them is refused with the server's fixed words, and its reason in plain
  // words comes beside them (K.reasonOf).
  K.replyText = function (r) {
    if (!r || typeof r !== 'object') return 'Unexpected answer';
    var why = K.reasonOf(r);
    if (r.error === 'bad input') {
      return why ? 'The server refused it: ' + why : 'The server refused it as bad input (its log says why)';
    }
    if (r.error) return why ? 'The server refused it: ' + why : r.error;
    if (r.exists) return why ? why.charAt(0).toUpperCase() + why.slice(1) : 'That name is already taken';
    if (r.dashExists) return 'A dashboard of that name exists already';
    if (r.notfound) return why ? 'Not found: ' + why : 'Not found';
    if (r.rxerror) return 'Bad regular expression: ' + r.rxerror;
    if (r.code) return why ? 'Bad e-mail settings: ' + why : 'Bad e-mail settings (' + r.code + ')';
    return null;
  };

  // The text of a test send's reply: "Test sent", or why it was not sent (the
  // server's plain words where it refused it, else the outside service's answer).
  K.testText = function (r) {
    if (r && typeof r.result === 'string') {
      if (r.result === '') return null;
      var why = K.reasonOf(r);
      return why ? 'Not sent: ' + why : r.result;
    }
    return K.replyText(r);
  };

  // ---- changes saved behind an open page ---------------------------------
  //
  // A page that saves a whole stored record (the notification rule book, a
  // notifier's settings, a source group, a service) keeps the record as it
  // was loaded. Before it saves, it reads the record again (the page anew, as
  // a reload would show it; K.saveUnchanged) and saves only when it is still
  // the same: a change saved since in another tab or by another user is
  // said, with a reload offered, never undone in silence; a record that
  // cannot be read again is not saved. After a save, what was saved is the
  // page's record. Both sides
  // are compared in one form (K.canonical), secrets masked as the page shows
  // them: a secret changed elsewhere under its mask is not seen, and needs
  // not be, since "****" sent back keeps the stored secret.

  // The JSON text of v in one form: every object's keys sorted, members that
  // say nothing (null, "", [], false: as the server leaves them out) left
  // out. Two records that say the same give the same text.
  K.canonical = function (v) {
    return JSON.stringify(canonicalValue(v));
  };
  function canonicalValue(v) {
    if (Array.isArray(v)) return v.map(canonicalValue);
    if (!v || typeof v !== 'object') return v;
    var out = {};
    Object.keys(v).sort().forEach(function (k) {
      var x = v[k];
      if (x === null || x === undefined || x === '' || x === false || (Array.isArray(x) && !x.length)) return;
      out[k] = canonicalValue(x);
    });
    return out;
  }

  // The page at path as the server renders it now: resolves to its document,
  // parsed and inert (no script of it runs); rejects with an Error saying why
  // it could not be read.
  K.pageNow = function (path) {
    return fetch(path, { credentials: 'same-origin', cache: 'no-store', headers: { Accept: 'text/html' } })
      .then(function (resp) {
        if (!resp.ok) throw new Error('the server answered ' + resp.status);
        return resp.text();
      }, function (e) {
        throw new Error('the server is not reachable (' + (e && e.message ? e.message : e) + ')');
      })
      .then(function (html) { return new DOMParser().parseFromString(html, 'text/html'); });
  };

  // Says in out (an output element) that what (words: "the rules") was not
  // saved because a change was saved since the page was loaded, with a
  // button that reloads the page. more (optional): {words: what the page
  // found changed, said after that; after: what the page says once
  // reloaded}.
  K.sayStale = function (out, what, more) {
    var cls = 'k-form-status k-msg-error k-stale';
    var inBox = !out;
    if (inBox) {
      // A form without a status line: the page's messages.
      var box = document.getElementById('k-messages');
      if (!box) return;
      out = K.el('p');
      K.clear(box).appendChild(out);
      cls = 'k-msg k-msg-error k-stale';
    }
    K.clear(out);
    out.className = cls;
    if (inBox) dismissable(out);
    K.append(out, [
      'Not saved: another change to ' + what + ' was saved since this page was loaded (in another tab or by ' +
      'someone else), and saving now would undo it. ' + (more && more.words ? more.words + ' ' : '') +
      'Reload the page to see it, then make your change again. ',
      K.el('button', { type: 'button', 'class': 'k-button k-reload', text: 'Reload the page',
                       onclick: function () {
                         if (more && more.after) K.reloadWithMessage(more.after, 'info');
                         else window.location.reload();
                       } })
    ]);
  };

  // Why a save of what was not made when the stored record could not be
  // read again (e: the Error of K.pageNow).
  K.uncheckedWords = function (what, e) {
    return 'Not saved: ' + what + ' stored now could not be read, to see whether another change was saved ' +
      'since this page was loaded: ' + e.message;
  };

  // Saves a whole stored record only over the one the page was loaded with
  // (every page that saves one goes through here). o: {
  //   what:   words for the record ("the rules"),
  //   out:    the output element that says what happened (null: the page's messages),
  //   loaded: the record as loaded, or as last saved (K.canonical's text),
  //   stored: function (doc): the record in doc, the page read anew, as
  //           K.canonical gives it; null when doc no longer holds it (an
  //           entry of a list deleted since: the reply to the save says so);
  //           throws an Error when it cannot be read there,
  //   send:   function (): saves; its promise is the result's,
  //   changed: optional, function (doc, now): more words on what changed
  //           ({words, after} as K.sayStale takes them), or null}.
  // Resolves once it is said or sent; a record that cannot be read again
  // is never saved unchecked.
  K.saveUnchanged = function (o) {
    var here = document.body ? document.body.getAttribute('data-page') : null;
    return K.pageNow(window.location.pathname).then(function (doc) {
      var page = doc.body ? doc.body.getAttribute('data-page') : null;
      if (page !== here) throw new Error('the server answered with another page' + (page ? ' ("' + page + '")' : ''));
      return { doc: doc, now: o.stored(doc) };
    }).then(function (read) {
      if (read.now === null || read.now === o.loaded) return o.send();
      K.sayStale(o.out, o.what, o.changed ? o.changed(read.doc, read.now) : null);
    }, function (e) {
      sayIn(o.out, K.uncheckedWords(o.what, e), 'error');
    });
  };

  // text in out (an output element), else in the page's messages.
  function sayIn(out, text, kind) {
    if (!out) { K.message(text, kind); return; }
    out.textContent = text;
    out.className = 'k-form-status k-msg-' + (kind || 'info');
  }

  // ---- a message across a reload -----------------------------------------

  var PENDING_KEY = 'korvane.message';

  // Reloads the page, which then shows text in its messages (kind as
  // K.message): for a change refused because the page no longer shows what
  // is stored.
  K.reloadWithMessage = function (text, kind) {
    try {
      window.sessionStorage.setItem(PENDING_KEY, JSON.stringify({ path: window.location.pathname, text: text,
                                                                  kind: kind }));
    } catch (e) { /* storage off: the reload alone */ }
    window.location.reload();
  };

  function showPendingMessage() {
    var m = null;
    try {
      m = JSON.parse(window.sessionStorage.getItem(PENDING_KEY) || 'null');
      window.sessionStorage.removeItem(PENDING_KEY);
    } catch (e) { return; }
    if (m && m.path === window.location.pathname && typeof m.text === 'string') K.message(m.text, m.kind);
  }

  // ---- times -------------------------------------------------------------

  function pad(n) { return n < 10 ? '0' + n : String(n); }

  K.fmtTime = function (unix) {
    if (!unix) return 'never';
    var d = new Date(unix * 1000);
    return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + ' ' +
      pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds());
  };

  K.fmtAge = function (unix) {
    if (!unix) return '';
    var s = Math.round(Date.now() / 1000 - unix);
    if (s < 0) s = 0;
    if (s < 60) return s + ' s ago';
    if (s < 3600) return Math.floor(s / 60) + ' min ago';
    if (s < 86400) return Math.floor(s / 3600) + ' h ago';
    return Math.floor(s / 86400) + ' d ago';
  };

  // A <time> element with local time and age.
  K.timeEl = function (unix) {
    var t = K.el('time', { 'class': 'k-ts', 'data-ts': unix });
    fillTime(t);
    return t;
  };

  function fillTime(t) {
    var unix = Number(t.getAttribute('data-ts'));
    if (!isFinite(unix)) return;
    if (!unix) { t.textContent = 'never'; return; }
    t.textContent = K.fmtTime(unix) + ' (' + K.fmtAge(unix) + ')';
    t.setAttribute('datetime', new Date(unix * 1000).toISOString());
    t.title = new Date(unix * 1000).toString();
  }

  // ---- values and units --------------------------------------------------

  var BYTE_UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB', 'EiB'];
  var SI_UNITS = ['', 'k', 'M', 'G', 'T', 'P', 'E'];

  function trimNum(v, digits) {
    var s = v.toFixed(digits);
    if (s.indexOf('.') >= 0) s = s.replace(/0+$/, '').replace(/\.$/, '');
    return s === '-0' ? '0' : s;
  }

  // A scale for values up to |max| in the given units: {div, suffix, digits}.
  // Bytes scale by 1024, plain counts by 1000 (k, M, G), milliseconds and
  // seconds move to s / min / h. info: {units, decimals} from metricInfo or
  // undefined; rate: text appended to the unit ("/s"), or "".
  K.valueScale = function (max, info, rate) {
    var units = info && info.units ? info.units : '';
    var decimals = info ? !!info.decimals : true;
    var a = Math.abs(max) || 0;
    var i = 0;
    rate = rate || '';
    if (units === 'bytes') {
      while (a >= 1024 && i < BYTE_UNITS.length - 1) { a /= 1024; i++; }
      return { div: Math.pow(1024, i), suffix: ' ' + BYTE_UNITS[i] + rate, digits: i === 0 && !decimals && !rate ? 0 : 2 };
    }
    if (units === 'millisec') {
      if (a >= 1000) return { div: 1000, suffix: ' s' + rate, digits: 2 };
      return { div: 1, suffix: ' ms' + rate, digits: 2 };
    }
    if (units === 'seconds') {
      if (a >= 7200) return { div: 3600, suffix: ' h' + rate, digits: 2 };
      if (a >= 120) return { div: 60, suffix: ' min' + rate, digits: 2 };
      return { div: 1, suffix: ' s' + rate, digits: 2 };
    }
    if (units === '%' || units === '\u00b0C') {
      return { div: 1, suffix: (units === '%' ? '%' : ' \u00b0C') + rate, digits: 2 };
    }
    while (a >= 1000 && i < SI_UNITS.length - 1) { a /= 1000; i++; }
    var sfx = SI_UNITS[i];
    return { div: Math.pow(1000, i), suffix: (sfx ? ' ' + sfx : '') + rate,
             digits: i === 0 && !decimals && !rate ? 0 : 2 };
  };

  K.fmtScaled = function (v, scale) {
    if (v === null || v === undefined || !isFinite(v)) return '\u2013';
    return trimNum(v / scale.div, scale.digits) + scale.suffix;
  };

  // One value with its own best scale.
  K.fmtValue = function (v, info, rate) {
    if (v === null || v === undefined || !isFinite(v)) return '\u2013';
    return K.fmtScaled(v, K.valueScale(v, info, rate));
  };

  // ---- phone menu --------------------------------------------------------

  function wireMenu() {
    var btn = document.getElementById('k-menu-toggle');
    if (!btn) return;
    btn.addEventListener('click', function () {
      var open = !document.body.classList.contains('k-menu-open');
      document.body.classList.toggle('k-menu-open', open);
      btn.setAttribute('aria-expanded', open ? 'true' : 'false');
    });
  }

  // ---- names and field messages ------------------------------------------

  // The rule every name of a source, service, source group or dashboard
  // follows; the server refuses any other with a bare "bad input".
  K.NAME_RULE = {
    re: /^[_a-zA-Z0-9.-]{1,255}$/,
    text: 'Up to 255 letters a-z and A-Z, digits, "_", "." and "-": no blanks, no "/", no accented letters'
  };

  // The text of a name that breaks the rule, or null for a good one.
  K.nameProblem = function (name) {
    if (K.NAME_RULE.re.test(name)) return null;
    if (!name) return 'A name is needed. ' + K.NAME_RULE.text;
    var bad = name.replace(/[_a-zA-Z0-9.-]/g, '');
    if (!bad) return 'At most 255 characters. ' + K.NAME_RULE.text;
    var shown = Array.from(new Set(Array.from(bad))).map(function (c) { return c === ' ' ? 'blank' : '"' + c + '"'; });
    return 'Not allowed: ' + shown.join(', ') + '. ' + K.NAME_RULE.text;
  };

  var hintSeq = 0;
  // The line under a field that says what it takes (kind "hint") or what is
  // wrong with it (kind "error"); the field points to it for screen readers.
  K.fieldNote = function (input, text, kind) {
    var note = input._kNote;
    if (!note) {
      note = K.el('small', { 'class': 'k-field-note', id: 'k-note-' + (++hintSeq) });
      input.parentNode.insertBefore(note, input.nextSibling);
      input.setAttribute('aria-describedby', note.id);
      input._kNote = note;
      input._kHint = '';
    }
    if (kind === 'hint') input._kHint = text;
    var error = kind === 'error';
    note.textContent = error ? text : input._kHint;
    note.className = 'k-field-note' + (error ? ' k-msg-error' : '');
    if (error) input.setAttribute('aria-invalid', 'true');
    else input.removeAttribute('aria-invalid');
    K.show(note, !!note.textContent);
  };

  // A name field: the rule under it from the start, checked as it is typed
  // once it was refused, and before anything is sent (K.checkName).
  K.nameField = function (input) {
    if (input._kName) return;
    input._kName = true;
    input.setAttribute('maxlength', '255');
    input.setAttribute('spellcheck', 'false');
    input.setAttribute('autocomplete', 'off');
    K.fieldNote(input, K.NAME_RULE.text, 'hint');
    input.addEventListener('input', function () {
      if (input.getAttribute('aria-invalid') !== 'true') return;
      var p = K.nameProblem(input.value.trim());
      K.fieldNote(input, p || '', p ? 'error' : 'clear');
    });
  };

  // True for a name that follows the rule; otherwise says why next to the field.
  K.checkName = function (input) {
    var p = K.nameProblem(input.value.trim());
    K.fieldNote(input, p || '', p ? 'error' : 'clear');
    if (p) input.focus();
    return !p;
  };

  // ---- e-mail addresses --------------------------------------------------

  // The server's parser of one e-mail address (src/models/mail_address.cpp),
  // step for step, so that the pages refuse exactly what the server refuses:
  // "ops@example.com", "Ops <ops@example.com>", "\"Doe, Ann\" <ann@example.com>",
  // comments in parentheses, a group of one address ("Ops: ops@example.com;").
  // Returns null for an address the server takes, else the parser's fault
  // ("no angle-addr", ...), which mailAddressProblem puts in plain words, and
  // the text left where it stopped: {fault, rest}.
  function mailAddressFault(text) {
    var s = String(text);
    var i = 0;
    function empty() { return i >= s.length; }
    function peek() { return s.charAt(i); }
    function consume(c) {
      if (empty() || s.charAt(i) !== c) return false;
      i++;
      return true;
    }
    function skipSpace() { while (!empty() && ' \t\r\n'.indexOf(s.charAt(i)) >= 0) i++; }
    // Folding white space and comments; false on an unclosed comment.
    function skipCfws() {
      skipSpace();
      while (consume('(')) {
        var depth = 1;
        while (depth > 0 && !empty()) {
          var c = s.charAt(i++);
          if (c === '\\' && !empty()) i++;
          else if (c === '(') depth++;
          else if (c === ')') depth--;
        }
        if (depth > 0) return false;
        skipSpace();
      }
      return true;
    }
    function code(c) { return c.charCodeAt(0); }
    function isAtext(c, dot) {
      if (code(c) >= 0x80 || /[A-Za-z0-9]/.test(c)) return true;
      if (c === '.') return dot;
      return "!#$%&'*+-/=?^_`{|}~".indexOf(c) >= 0;
    }
    function isQtext(c) { var n = code(c); return n >= 0x80 || (n >= 0x21 && n <= 0x7e && c !== '\\' && c !== '"'); }
    function isVchar(c) { var n = code(c); return n >= 0x80 || (n >= 0x21 && n <= 0x7e); }
    function isWsp(c) { return c === ' ' || c === '\t'; }
    function isDtext(c) { var n = code(c); return n >= 0x80 || (n >= 0x21 && n <= 0x7e && '[]\\'.indexOf(c) < 0); }

    // Each step returns a fault text, or null having moved past what it read.
    function atom(dot, permissive) {
      var j = i;
      while (j < s.length && isAtext(s.charAt(j), dot)) j++;
      if (j === i) return 'invalid string';
      var a = s.slice(i, j);
      if (!permissive && (a.charAt(0) === '.' || a.charAt(a.length - 1) === '.' || a.indexOf('..') >= 0)) {
        return 'invalid string';
      }
      i = j;
      return null;
    }
    function quoted() {
      i++; // the opening quote
      var escaped = false;
      for (;;) {
        if (empty()) return 'unclosed quoted-string';
        var c = s.charAt(i++);
        if (escaped) {
          if (!isVchar(c) && !isWsp(c)) return 'bad character in quoted-string';
          escaped = false;
        } else if (c === '\\') {
          escaped = true;
        } else if (c === '"') {
          return null;
        } else if (!isQtext(c) && !isWsp(c)) {
          return 'bad character in quoted-string';
        }
      }
    }
    function bareAddress() {
      var orig = i;
      var fault = (function () {
        skipSpace();
        if (empty()) return 'no address';
        var f = peek() === '"' ? quoted() : atom(true, false);
        if (f) return f;
        if (!consume('@')) return 'missing @ in address';
        skipSpace();
        if (empty()) return 'no domain in address';
        if (peek() !== '[') return atom(true, false);
        i++;
        while (!empty() && peek() !== ']') {
          if (!isDtext(peek()) && !isWsp(peek())) return 'bad character in domain-literal';
          i++;
        }
        return consume(']') ? null : 'unclosed domain-literal';
      })();
      if (fault) i = orig;
      return fault;
    }
    function phrase() {
      for (var first = true; ; first = false) {
        skipCfws();
        if (!empty() && peek() === '"') {
          var f = quoted();
          if (f) return f;
        } else if (atom(true, true)) {
          return first ? 'missing word in phrase: invalid string' : null;
        }
      }
    }
    // One address (or, where groups may stand, a group) added to count.
    var count = 0;
    function address(handleGroup) {
      skipSpace();
      var saved = i;
      if (!bareAddress()) { count++; return null; }
      i = saved;
      if (!empty() && peek() !== '<') {
        var f = phrase();
        if (f) return f;
      }
      skipSpace();
      if (handleGroup && consume(':')) return groupList();
      if (!consume('<')) return 'no angle-addr';
      var b = bareAddress();
      if (b) return b;
      if (!consume('>')) return 'unclosed angle-addr';
      count++;
      return null;
    }
    function groupList() {
      skipSpace();
      if (consume(';')) return null;
      for (;;) {
        skipSpace();
        var f = address(false);
        if (f) return f;
        if (!skipCfws()) return 'misformatted parenthetical comment';
        if (consume(';')) { skipCfws(); return null; }
        if (!consume(',')) return 'expected comma';
      }
    }
    function stop(f) { return { fault: f, rest: s.slice(i) }; }
    var fault = address(true);
    if (fault) return stop(fault);
    if (!skipCfws()) return stop('misformatted parenthetical comment');
    if (!empty()) return stop('expected single address');
    if (count === 0) return stop('empty group');
    if (count > 1) return stop('group with multiple addresses');
    return null;
  }

  // What stands after a whole address, in plain words (rest: that text).
  function afterAddress(rest) {
    rest = rest.trim();
    if (rest.charAt(0) === '@') return 'it has more than one "@"';
    if (rest.indexOf('@') >= 0) return 'it holds more than one address: separate them with commas';
    if (/[<>]/.test(rest)) return 'its "<" and ">" do not enclose one address';
    return '"' + rest + '" follows the address: a name goes before it, with the address in "<" and ">"';
  }

  // Why text is no e-mail address the server takes, in plain words, or null.
  K.mailAddressProblem = function (text) {
    var found = mailAddressFault(text);
    if (!found) return null;
    var fault = found.fault;
    var what = '"' + text + '" is not an e-mail address: ';
    if (fault === 'expected single address') return what + afterAddress(found.rest);
    var plain = {
      'unclosed quoted-string': 'a quoted name or part is not closed by a second "\\""',
      'bad character in quoted-string': 'its quoted part holds a character a mail address cannot',
      'misformatted parenthetical comment': 'a "(" comment is not closed by ")"',
      'unclosed angle-addr': 'its "<" is not closed by ">"',
      'group with multiple addresses': 'it is a group of more than one address: write each address on its own',
      'empty group': 'it is a group without an address',
      'unclosed domain-literal': 'its "[" is not closed by "]"',
      'bad character in domain-literal': 'its domain in "[" and "]" holds a character a domain cannot'
    }[fault];
    if (plain) return what + plain;
    // The address itself, without comments and a name before it in "<" and ">".
    var t = String(text).replace(/\([^()]*\)/g, ' ').trim();
    var m = /^[^<>]*<([^<>]*)>$/.exec(t);
    var addr = m ? m[1].trim() : t;
    var at = addr.lastIndexOf('@');
    if (at < 0) return what + 'it has no "@"';
    if (at === 0) return what + 'nothing stands before the "@"';
    if (at === addr.length - 1) return what + 'no domain follows the "@"';
    if (addr.indexOf('@') !== at && addr.charAt(0) !== '"') return what + 'it has more than one "@"';
    if (/^\.|\.@|@\.|\.$|\.\./.test(addr) && addr.charAt(0) !== '"') {
      return what + 'a "." stands at the start or end of its name or domain, or two stand in a row';
    }
    if (/[<>]/.test(addr)) return what + 'its "<" and ">" do not enclose one address';
    if (/[()]/.test(addr)) return what + 'its "(" and ")" do not enclose a comment';
    if (!m && /\s/.test(addr)) return what + 'a name goes before the address in "<" and ">"';
    return what + 'write it as name@example.com or as Name <name@example.com>';
  };

  // The addresses of a list as RFC 5322 separates them: at the commas (and,
  // as people type them, semicolons and line ends) outside quoted strings,
  // comments, "<...>", domain literals "[...]" and groups ("Ops: a@x, b@y;"
  // stays one piece); each piece trimmed, the empty ones left out.
  K.splitAddresses = function (text) {
    var s = String(text);
    var out = [];
    var cur = '';
    var quote = false, comment = 0, angle = false, literal = false, group = false;
    for (var i = 0; i < s.length; i++) {
      var c = s.charAt(i);
      if (quote || comment) {
        cur += c;
        if (c === '\\' && i + 1 < s.length) cur += s.charAt(++i);
        else if (quote && c === '"') quote = false;
        else if (comment && c === '(') comment++;
        else if (comment && c === ')') comment--;
        continue;
      }
      if (c === '"') quote = true;
      else if (c === '(') comment = 1;
      else if (literal) literal = c !== ']';
      else if (c === '[') literal = true;
      else if (angle) angle = c !== '>';
      else if (c === '<') angle = true;
      else if (group) group = c !== ';';
      else if (c === ':') group = true;
      else if (c === ',' || c === ';' || c === '\n') {
        out.push(cur);
        cur = '';
        continue;
      }
      cur += c;
    }
    out.push(cur);
    return out.map(function (x) { return x.trim(); }).filter(function (x) { return x; });
  };

  // ---- numbers typed -----------------------------------------------------

  // A number as typed in a form: {value} (null for an empty text), or
  // {problem} in plain words for a text that is no number as written (whole:
  // only whole numbers are taken). Number fields are text fields read here,
  // never a browser's number field: that one reads "1,5" as 15 in some
  // languages and as nothing in others, and the page would store a number
  // nobody typed.
  K.readNumber = function (text, whole) {
    var s = String(text === undefined || text === null ? '' : text).trim();
    if (s === '') return { value: null };
    var what = '"' + s + '" is not a ' + (whole ? 'whole ' : '') + 'number';
    if (/^[+-]?(\d+\.?\d*|\.\d+)(e[+-]?\d+)?$/i.test(s)) {
      var v = Number(s);
      if (!isFinite(v)) return { problem: what };
      if (whole && Math.floor(v) !== v) return { problem: what };
      return { value: v };
    }
    if (/^[+-]?[\d.,' ]*\d[\d.,' ]*$/.test(s)) {
      return { problem: what + ' as written: ' + (whole ? 'write its digits alone, without separators'
                                                        : 'write the decimal point as "." (1.5), without separators ' +
                                                          'between thousands') };
    }
    return { problem: what };
  };

  // ---- generic API forms -------------------------------------------------

  // Sets obj at the dotted path; numeric parts index lists.
  function setPath(obj, path, value) {
    var parts = path.split('.');
    var cur = obj;
    for (var i = 0; i < parts.length - 1; i++) {
      var key = /^\d+$/.test(parts[i]) ? Number(parts[i]) : parts[i];
      if (cur[key] === undefined || cur[key] === null) cur[key] = /^\d+$/.test(parts[i + 1]) ? [] : {};
      cur = cur[key];
    }
    var last = /^\d+$/.test(parts[parts.length - 1]) ? Number(parts[parts.length - 1]) : parts[parts.length - 1];
    cur[last] = value;
  }

  function getPath(obj, path) {
    return path.split('.').reduce(function (cur, part) {
      return cur === undefined || cur === null ? undefined : cur[/^\d+$/.test(part) ? Number(part) : part];
    }, obj);
  }

  function insideDisabledFieldset(el, form) {
    for (var p = el.parentElement; p && p !== form; p = p.parentElement) {
      if (p.tagName === 'FIELDSET' && p.disabled) return true;
    }
    return false;
  }

  // An entry of a list (fieldset[data-json-item]) is left out when its
  // remove box is ticked, or when it is marked data-skip-empty and every text
  // field in it is empty (the blank "add" row).
  function skippedItem(item) {
    if (item.querySelector('input.k-remove:checked')) return true;
    if (!item.hasAttribute('data-skip-empty')) return false;
    var texts = item.querySelectorAll('input:not([type]), input[type="text"], input[type="password"], ' +
                                      'input[type="url"], input[type="email"], textarea');
    return Array.prototype.every.call(texts, function (t) { return String(t.value).trim() === ''; });
  }

  function insideSkippedItem(el, form) {
    for (var p = el.parentElement; p && p !== form; p = p.parentElement) {
      if (p.tagName === 'FIELDSET' && p.hasAttribute('data-json-item') && skippedItem(p)) return true;
    }
    return false;
  }

  // Drops the holes that left-out entries leave in lists, at any depth.
  function compact(v) {
    if (Array.isArray(v)) return v.filter(function (x) { return x !== undefined; }).map(compact);
    if (v && typeof v === 'object') {
      Object.keys(v).forEach(function (k) { v[k] = compact(v[k]); });
    }
    return v;
  }

  // An Error with the user's text about the field el.
  function fieldError(el, text) {
    var e = new Error(text.charAt(0).toUpperCase() + text.slice(1));
    e.el = el;
    return e;
  }

  // A value of form that cannot be read (e: from formJson): beside its field, and in the status line.
  function formRefusedHere(form, e) {
    formStatus(form, 'Not sent: ' + e.message.charAt(0).toLowerCase() + e.message.slice(1), 'error');
    if (!e.el) return;
    reasonNote(form, e.el, e.message);
    e.el.focus();
  }

  // The JSON object of a form from its [data-json] elements. Throws an Error
  // with the user's text for a value that cannot be read (its el: the field).
  // A number (data-kind="number", data-whole for whole numbers, data-min for
  // the least one taken) is read as written (K.readNumber). Lists of entries
  // come out without holes, and a list whose every entry was left out as [];
  // with keepHoles the entries keep their numbers (for a test of one entry).
  // With masked, each field that holds a secret (data-secret) reads "****"
  // unless empty: the record as the server shows it once stored.
  K.formJson = function (form, keepHoles, masked) {
    var out = {};
    var els = form.querySelectorAll('[data-json]');
    for (var i = 0; i < els.length; i++) {
      var el = els[i];
      if (insideDisabledFieldset(el, form) || insideSkippedItem(el, form)) continue;
      var path = el.getAttribute('data-json');
      var kind = el.getAttribute('data-kind') || 'text';
      var v;
      if (kind === 'number') {
        var n = K.readNumber(el.value, el.hasAttribute('data-whole'));
        if (n.problem) throw fieldError(el, n.problem);
        if (n.value === null) continue;
        v = n.value;
        var min = el.getAttribute('data-min');
        if (min !== null && v < Number(min)) throw fieldError(el, 'The least number this takes is ' + min);
      } else if (kind === 'bool') {
        v = !!el.checked;
      } else if (kind === 'lines') {
        v = String(el.value).split('\n').map(function (s) { return s.trim(); }).filter(function (s) { return s; });
      } else if (kind === 'json') {
        try { v = JSON.parse(el.value); } catch (e) { throw fieldError(el, 'Not valid JSON: ' + (el.name || path)); }
      } else if (kind === 'tags') {
        v = [];
        String(el.value).split('\n').forEach(function (line) {
          line = line.trim();
          if (!line) return;
          var eq = line.indexOf('=');
          if (eq <= 0) throw fieldError(el, 'A tag is written key=value: ' + line);
          v.push({ key: line.slice(0, eq).trim(), value: line.slice(eq + 1).trim() });
        });
      } else if (kind === 'const') {
        try { v = JSON.parse(el.getAttribute('data-value')); } catch (e) { throw new Error('Bad form constant: ' + path); }
      } else {
        v = el.value;
        if (masked && el.hasAttribute('data-secret') && v !== '') v = '****';
      }
      setPath(out, path, v);
    }
    if (keepHoles) return out;
    Array.prototype.forEach.call(form.querySelectorAll('fieldset[data-json-item]'), function (item) {
      if (insideDisabledFieldset(item, form)) return;
      var list = item.getAttribute('data-json-item').replace(/\.\d+$/, '');
      if (getPath(out, list) === undefined) setPath(out, list, []);
    });
    return compact(out);
  };

  // The checks of the API forms that say data-check="name": check(form,
  // body) gives {el, text}, what is wrong and the field it is about, or null
  // when the body may be sent. Page scripts add theirs.
  K.formChecks = {};

  // What the API forms that say data-check="name" do after the server
  // refused a change: refused(form, r, why, el) with the reply, its reason
  // (or null) and the field its note stands beside (or null). Page scripts
  // add theirs.
  K.formRefused = {};

  // The status line of an API form (output.k-form-status), else the page's message.
  function formStatus(form, text, kind) {
    sayIn(form.querySelector('output.k-form-status'), text, kind);
  }

  // ---- a refusal beside its field ----------------------------------------
  //
  // The server's reason names what it refused in words; the fields say which
  // words are theirs (data-reason-words="hook URL|URL"), and an entry of a
  // list (fieldset[data-json-item]) is named by its place among the entries
  // sent ("entry 2") or by its name in quotes (the value of its field
  // [data-entry-name], as in 'channel "#ops"').

  // Where word stands in text as a whole word (case aside), or -1.
  function wordAt(text, word) {
    var re = new RegExp('(^|[^A-Za-z0-9])' + word.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '(?![A-Za-z0-9])', 'i');
    var m = re.exec(text);
    return m ? m.index + m[1].length : -1;
  }

  // The entries of a form's lists as the form sends them (removed and blank ones left out).
  function sentItems(form) {
    return Array.prototype.filter.call(form.querySelectorAll('fieldset[data-json-item]'), function (item) {
      return !insideDisabledFieldset(item, form) && !skippedItem(item) && !insideSkippedItem(item, form);
    });
  }

  // The entry of form a reason names ('Slack channel "#ops" (entry 2): the
  // URL ...'): {item, rest: the words about it, after the ": " that follows
  // its naming}, or null.
  function namedEntry(form, why) {
    var items = sentItems(form);
    var item = null, end = -1;
    var m = /\bentry (\d+)\b/i.exec(why);
    if (m && items[m[1] - 1]) {
      item = items[m[1] - 1];
      end = m.index + m[0].length;
    }
    for (var i = 0; !item && i < items.length; i++) {
      var n = items[i].querySelector('[data-entry-name]');
      var q = n && n.value.trim() ? '"' + n.value.trim() + '"' : '';
      var at = q ? why.indexOf(q) : -1;
      if (at >= 0) {
        item = items[i];
        end = at + q.length;
      }
    }
    if (!item) return null;
    var colon = why.indexOf(': ', end);
    return { item: item, rest: colon >= 0 ? why.slice(colon + 2) : why.slice(end) };
  }

  // The field of scope (a form or an entry of it) that text is about: the
  // one whose words come first in it, quoted values aside; null for none.
  K.reasonField = function (scope, text) {
    var form = scope.tagName === 'FORM' ? scope : scope.closest('form');
    var bare = String(text).replace(/"(?:[^"\\]|\\.)*"/g, '""');
    var best = null, bestAt = -1, bestLen = 0;
    Array.prototype.forEach.call(scope.querySelectorAll('[data-reason-words]'), function (el) {
      if (el.disabled || (form && insideDisabledFieldset(el, form))) return;
      el.getAttribute('data-reason-words').split('|').forEach(function (w) {
        var at = wordAt(bare, w);
        if (at < 0) return;
        if (!best || at < bestAt || (at === bestAt && w.length > bestLen)) { best = el; bestAt = at; bestLen = w.length; }
      });
    });
    return best;
  };

  // The field of form that a refusal is about (text: the server's reason, or
  // the page's words of its reply); within the entry it names, if any (its
  // field named after the naming, else anywhere in the text, else its name),
  // and within scope (an entry the request was about) when given.
  function refusedField(form, text, scope) {
    if (!text) return null;
    var entry = namedEntry(form, text);
    if (entry && (!scope || scope === entry.item)) {
      return K.reasonField(entry.item, entry.rest) || K.reasonField(entry.item, text) ||
        entry.item.querySelector('[data-entry-name]');
    }
    return K.reasonField(scope || form, text);
  }

  // The server's refusal in a note beside the field it is about, until the
  // field is edited or the form is sent again.
  function reasonNote(form, el, text) {
    K.fieldNote(el, text.charAt(0).toUpperCase() + text.slice(1), 'error');
    form._kReasonNotes = (form._kReasonNotes || []).concat([el]);
    var mended = function () {
      ['input', 'change'].forEach(function (t) { el.removeEventListener(t, mended); });
      if (el.getAttribute('aria-invalid') === 'true') K.fieldNote(el, '', 'clear');
    };
    ['input', 'change'].forEach(function (t) { el.addEventListener(t, mended); });
  }
  function clearReasonNotes(form) {
    (form._kReasonNotes || []).forEach(function (el) { K.fieldNote(el, '', 'clear'); });
    form._kReasonNotes = [];
  }

  // A refused reply r of a form (err: its text): the note beside the field,
  // then the page's own steps.
  function showRefusal(form, r, err, scope) {
    var why = K.reasonOf(r);
    var el = refusedField(form, why || err, scope);
    if (el) reasonNote(form, el, why || err);
    var after = K.formRefused[form.getAttribute('data-check')];
    if (after) after(form, r, why, el);
  }

  // The record of a form that saves a whole stored record
  // (form[data-stale-check]) in doc, the page read anew: the form of the
  // same id there, its choices of parts made as on this page, in the form
  // K.canonical gives, its secrets masked. A form of one entry of a list
  // (data-stale-entry) that doc no longer holds: null, the entry is gone.
  // Throws an Error when it cannot be read.
  function storedForm(form, doc) {
    var now = doc.getElementById(form.id);
    if (!now || now.tagName !== 'FORM') {
      if (form.hasAttribute('data-stale-entry')) return null;
      throw new Error('the page read again has no such form');
    }
    Array.prototype.forEach.call(now.querySelectorAll('select[data-switch]'), syncSwitch);
    return K.canonical(K.formJson(now, false, true));
  }

  function wireApiForm(form) {
    // A form that saves a whole stored record keeps it as loaded (its
    // fields hold nothing typed yet), to compare before it saves; a record
    // this page cannot read as loaded is saved unchecked.
    if (form.hasAttribute('data-stale-check') && form.id) {
      try { form._kLoaded = K.canonical(K.formJson(form, false, true)); } catch (e) { /* saved unchecked */ }
    }
    form.addEventListener('submit', function (ev) {
      ev.preventDefault();
      var names = form.querySelectorAll('input[data-rule="name"]');
      for (var i = 0; i < names.length; i++) {
        if (insideDisabledFieldset(names[i], form)) continue;
        if (!K.checkName(names[i])) { formStatus(form, 'Not sent: the name does not follow the rule', 'error'); return; }
      }
      clearReasonNotes(form);
      var body;
      try { body = K.formJson(form); } catch (e) { formRefusedHere(form, e); return; }
      // The page's own check of what the server would refuse (form[data-check]).
      var check = K.formChecks[form.getAttribute('data-check')];
      var problem = check ? check(form, body) : null;
      if (problem) {
        K.fieldNote(problem.el, problem.text, 'error');
        problem.el.focus();
        formStatus(form, 'Not sent: ' + problem.text.charAt(0).toLowerCase() + problem.text.slice(1), 'error');
        return;
      }
      var confirmText = form.getAttribute('data-confirm');
      if (confirmText && !window.confirm(confirmText)) return;
      var sentStored = form._kLoaded !== undefined ? K.canonical(K.formJson(form, false, true)) : null;
      formStatus(form, 'Saving\u2026');
      var send = function () {
        return K.post(form.getAttribute('data-api'), body).then(function (r) {
          var err = K.replyText(r);
          if (err) {
            formStatus(form, err, 'error');
            showRefusal(form, r, err, null);
            return;
          }
          if (sentStored !== null) form._kLoaded = sentStored;
          formStatus(form, 'Saved', 'ok');
          if (form.hasAttribute('data-redirect')) window.location.assign(form.getAttribute('data-redirect'));
          else if (form.hasAttribute('data-reload')) window.location.reload();
        });
      };
      if (sentStored === null) { send(); return; }
      K.saveUnchanged({ what: form.getAttribute('data-stale-check'), out: form.querySelector('output.k-form-status'),
                        loaded: form._kLoaded, stored: function (doc) { return storedForm(form, doc); }, send: send });
    });
    var tests = form.querySelectorAll('button.k-apitest');
    Array.prototype.forEach.call(tests, function (btn) {
      btn.addEventListener('click', function () {
        var body;
        var root = btn.getAttribute('data-json-root');
        try {
          body = root ? getPath(K.formJson(form, true), root) : K.formJson(form);
        } catch (e) { formRefusedHere(form, e); return; }
        if (body === undefined) { formStatus(form, 'Nothing to test', 'error'); return; }
        clearReasonNotes(form);
        formStatus(form, 'Sending a test\u2026');
        K.post(btn.getAttribute('data-api'), body).then(function (r) {
          var err = K.testText(r);
          formStatus(form, err || 'Test sent', err ? 'error' : 'ok');
          // The test of one entry: its reason is about a field of that entry.
          var scope = root ? form.querySelector('fieldset[data-json-item="' + root + '"]') : null;
          if (err && K.reasonOf(r)) showRefusal(form, r, err, scope);
        });
      });
    });
  }

  // A choice that selects one part of a form: <select data-switch="X"> shows
  // and enables the fieldsets [data-switch-for="X"] whose data-case equals its
  // value (a space-separated list of values counts too) and hides and disables
  // the others, so that formJson skips their fields.
  function wireSwitch(sel) {
    sel.addEventListener('change', function () { syncSwitch(sel); });
    syncSwitch(sel);
  }
  function syncSwitch(sel) {
    var key = sel.getAttribute('data-switch');
    var scope = sel.form || sel.ownerDocument;
    Array.prototype.forEach.call(scope.querySelectorAll('fieldset[data-switch-for]'), function (fs) {
      if (fs.getAttribute('data-switch-for') !== key) return;
      var on = (fs.getAttribute('data-case') || '').split(/\s+/).indexOf(sel.value) >= 0;
      fs.disabled = !on;
      K.show(fs, on);
    });
  }

  // ---- auto-refresh preference -------------------------------------------

  // A checkbox whose state is kept across pages; cb(on) on every change and
  // once at start.
  K.persistCheckbox = function (el, key, cb) {
    if (!el) return;
    try { if (window.localStorage.getItem(key) !== null) el.checked = window.localStorage.getItem(key) === '1'; } catch (e) { /* storage off */ }
    el.addEventListener('change', function () {
      try { window.localStorage.setItem(key, el.checked ? '1' : '0'); } catch (e) { /* storage off */ }
      if (cb) cb(el.checked);
    });
    if (cb) cb(el.checked);
  };

  // ---- scripts -----------------------------------------------------------

  // Runs fn once the drawing module (plot.js, with uPlot before it) is
  // there, loading what the page did not include itself.
  K.withPlot = function (fn) {
    function load(src) {
      return new Promise(function (resolve, reject) {
        var s = document.createElement('script');
        s.src = src;
        s.onload = resolve;
        s.onerror = function () { reject(new Error('cannot load ' + src)); };
        document.head.appendChild(s);
      });
    }
    var p = Promise.resolve();
    if (!window.uPlot) p = p.then(function () { return load('/js/vendor/uPlot.iife.min.js'); });
    if (!K.plot) p = p.then(function () { return load('/js/plot.js'); });
    p.then(fn, function (e) { K.message('The graphs cannot be drawn: ' + e.message, 'error'); });
  };

  // ---- start -------------------------------------------------------------

  function start() {
    wireMenu();
    showPendingMessage();
    // A field's hint of what it takes (data-hint), under it from the start.
    Array.prototype.forEach.call(document.querySelectorAll('[data-hint]'), function (el) {
      K.fieldNote(el, el.getAttribute('data-hint'), 'hint');
    });
    Array.prototype.forEach.call(document.querySelectorAll('time.k-ts[data-ts]'), fillTime);
    Array.prototype.forEach.call(document.querySelectorAll('table.k-table'), labelTable);
    Array.prototype.forEach.call(document.querySelectorAll('input[data-rule="name"]'), K.nameField);
    Array.prototype.forEach.call(document.querySelectorAll('select[data-switch]'), wireSwitch);
    Array.prototype.forEach.call(document.querySelectorAll('form.k-apiform'), wireApiForm);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
