// The notification rules page (/notifications): the rule-book editor. Rules are
// tried in order; each has an enabled switch, patterns on source names (with
// completion from the known names) and destinations of the notifiers that are
// set up (e-mail, HipChat room, Slack channel, PagerDuty, OpsGenie, VictorOps,
// Pushbullet, webhook). E-mail, Slack and Pushbullet destinations can send a
// test from here; the settings page tests the rest. Save stores the whole book.
// Before it sends, the page checks what the server checks, and says in plain
// words what is wrong, naming the rule and the destination by their places
// ("rule 2, destination 1: ..."): an empty pattern list, an e-mail address
// that is none (read as the server reads it: a list splits as RFC 5322 says,
// so "Doe, Ann" <ann@example.com> is one address), a HipChat room or Slack
// channel that is not set up. The message stands beside that field while
// the page's check still finds the field wrong (a test send changes nothing),
// and goes once it is mended or a save succeeds. What gets past the page (a
// channel removed since the page was loaded) the server refuses with a bare
// "bad input" and its reason in plain words, which stands beside the field it
// names until that field is edited. A test send is checked the same way; its
// reply stands under the destination's fields until a field changes or a
// save succeeds. A Slack test sends only the channel, whose hook URL the
// server keeps: a channel without one is named, with where to set it up.
// Save stores the book only over the one this page was loaded with: it reads
// the stored book again first, and a change saved since (in another tab, or a
// destination pruned with its channel) is said, with a reload offered; a
// HipChat room, Slack channel or webhook removed on System Settings since is
// named, with the destinations that went with it, also once reloaded.
// An e-mail test's reason that is about no field (no mail server set) stands
// in the test's own line only.
(function () {
  'use strict';

  var K = window.Korvane;
  var host = document.getElementById('k-rulebook-editor');
  if (!host) return;

  var book = K.data('notifConfig', { version: 0, rules: [] }) || { version: 0, rules: [] };
  var rooms = K.data('hipChatRooms', []);
  var channels = K.data('slackChannels', []);
  var webhooks = K.data('webhookNames', []);
  var sourceNames = K.data('sourceNames', []);
  var flags = K.data('notifFlags', {});

  var KINDS = [
    ['email', 'E-mail', !!flags.emailEnabled],
    ['hipchat', 'HipChat room', rooms.length > 0],
    ['slack', 'Slack channel', channels.length > 0],
    ['pagerduty', 'PagerDuty', !!flags.pagerDutyEnabled],
    ['opsgenie', 'OpsGenie', !!flags.opsGenieEnabled],
    ['victorops', 'VictorOps', !!flags.victorOpsEnabled],
    ['pushbullet', 'Pushbullet', !!flags.pushbulletEnabled],
    ['webhook', 'Webhook', webhooks.length > 0]
  ];

  function kindOf(d) {
    for (var i = 0; i < KINDS.length; i++) if (d && d[KINDS[i][0]]) return KINDS[i][0];
    return null;
  }

  function field(label, control) {
    return K.el('label', { 'class': 'k-field' }, [K.el('span', { text: label }), control]);
  }

  function select(list, value) {
    var sel = K.el('select');
    list.forEach(function (n) { sel.appendChild(K.el('option', { value: n, text: n, selected: n === value })); });
    if (value && list.indexOf(value) < 0) sel.appendChild(K.el('option', { value: value, text: value + ' (not set up)', selected: true }));
    return sel;
  }

  // The addresses of a To or Cc field, as the server reads a list.
  function splitAddresses(s) { return K.splitAddresses(s); }

  // The first address of list that the server's parser refuses, in words, or null.
  function listProblem(field, list) {
    for (var i = 0; i < list.length; i++) {
      var p = K.mailAddressProblem(list[i]);
      if (p) return '"' + field + '": ' + p;
    }
    return null;
  }

  // ---- one destination ---------------------------------------------------

  // Why a Slack channel cannot be tested from here: no hook URL is stored
  // for it (the page's list of channels lacks it, or the server's does).
  function noHookWords(channel) {
    return 'the Slack channel "' + channel + '" has no incoming webhook URL stored: set the channel up ' +
      'under Slack on System Settings first';
  }

  function destinationRow(d) {
    var kind = kindOf(d) || (KINDS.filter(function (k) { return k[2]; })[0] || KINDS[0])[0];
    var body = (d && d[kind]) || {};
    var kindSel = K.el('select', { 'class': 'k-dest-kind', 'aria-label': 'Notifier' });
    KINDS.forEach(function (k) {
      if (k[2] || k[0] === kind) {
        kindSel.appendChild(K.el('option', { value: k[0], text: k[1] + (k[2] ? '' : ' (not set up)'), selected: k[0] === kind }));
      }
    });
    var fields = K.el('div', { 'class': 'k-dest-fields' });
    var out = K.el('output', { 'class': 'k-form-status k-dest-status' });
    var remove = K.el('button', { type: 'button', 'class': 'k-danger', text: 'Remove' });
    var row = K.el('div', { 'class': 'k-dest' }, [field('Notify by', kindSel), fields, remove, out]);
    var read = function () { return {}; };
    var fieldOf = null; // the control a refusal's text is about
    // The field a test send's refusal marks: {el, server} (server: the
    // server's reason, which the page cannot check again), or null.
    var marked = null;

    function setOut(text, kind) {
      out.textContent = text;
      out.className = 'k-form-status k-dest-status' + (kind ? ' k-msg-' + kind : '');
    }
    function unmark() {
      if (marked) K.fieldNote(marked.el, '', 'clear');
      marked = null;
    }
    function mark(el, text, server) {
      unmark();
      K.fieldNote(el, text.charAt(0).toUpperCase() + text.slice(1), 'error');
      marked = { el: el, server: !!server };
    }
    // What the page's check finds wrong with the destination now: {el, text} or null.
    function problem() {
      try {
        read();
        return null;
      } catch (e) {
        if (!e || !e.el) throw e;
        return e;
      }
    }

    function build(k, b) {
      K.clear(fields);
      setOut('');
      marked = null;
      fieldOf = null;
      var testBtn = null;
      if (k === 'email') {
        var to = K.el('input', { type: 'text', value: (b.to || []).join(', '), placeholder: 'ops@example.com, ...' });
        var cc = K.el('input', { type: 'text', value: (b.cc || []).join(', ') });
        var pfx = K.el('input', { type: 'text', value: b.prefix || '' });
        K.append(fields, [field('To', to), field('Cc', cc), field('Subject prefix', pfx)]);
        // The field a reason names first; none for a reason about no field
        // (no mail server is set), which stands in the test's line alone.
        fieldOf = function (text) {
          var t = text.search(/"To"|\bTo address/);
          var c = text.search(/"Cc"|\bCc address/);
          if (t < 0 && c < 0) return null;
          return t >= 0 && (c < 0 || t < c) ? to : cc;
        };
        read = function () {
          var t = splitAddresses(to.value);
          var c = splitAddresses(cc.value);
          if (!t.length) throw { el: to, text: '"To" needs at least one address' };
          var bad = listProblem('To', t);
          if (bad) throw { el: to, text: bad };
          bad = listProblem('Cc', c);
          if (bad) throw { el: cc, text: bad };
          return { email: { to: t, cc: c, prefix: pfx.value } };
        };
        // The addresses are checked here too, in the same words as a save.
        testBtn = function () {
          read();
          return { url: '/api/v1/testemail',
                   body: { enabled: true, to: splitAddresses(to.value).join(', '), cc: splitAddresses(cc.value).join(', '),
                           prefix: pfx.value } };
        };
      } else if (k === 'hipchat' || k === 'slack') {
        var names = k === 'hipchat' ? rooms : channels;
        var sel = select(names, b.name);
        var p2 = K.el('input', { type: 'text', value: b.prefix || '' });
        fieldOf = function () { return sel; };
        K.append(fields, [field(k === 'hipchat' ? 'Room' : 'Channel', sel), field('Prefix', p2)]);
        read = function () {
          var o = {};
          o[k] = { name: sel.value, prefix: p2.value };
          var what = k === 'hipchat' ? 'HipChat room' : 'Slack channel';
          if (!sel.value) throw { el: sel, text: 'Choose a ' + (k === 'hipchat' ? 'room' : 'channel') };
          if (names.indexOf(sel.value) < 0) {
            throw { el: sel, text: 'the ' + what + ' "' + sel.value + '" is not set up: choose one that is, or set it ' +
                                   'up on System Settings first' };
          }
          return o;
        };
        if (k === 'slack') {
          // The stored URL of the channel stands in for the mask: a channel
          // this page does not list has none.
          testBtn = function () {
            if (!sel.value) throw { el: sel, text: 'Choose a channel' };
            if (names.indexOf(sel.value) < 0) throw { el: sel, text: noHookWords(sel.value) };
            return { url: '/api/v1/testslack', body: { channel: sel.value, url: '****' }, channel: sel.value };
          };
        }
      } else if (k === 'pushbullet') {
        var p3 = K.el('input', { type: 'text', value: b.prefix || '' });
        K.append(fields, [field('Prefix', p3)]);
        read = function () { return { pushbullet: { prefix: p3.value } }; };
        testBtn = function () { return { url: '/api/v1/testpb', body: { token: '****' } }; };
      } else if (k === 'webhook') {
        var wsel = select(webhooks, b.name);
        K.append(fields, [field('Webhook', wsel)]);
        fieldOf = function () { return wsel; };
        read = function () {
          if (!wsel.value) throw { el: wsel, text: 'Choose a webhook' };
          return { webhook: { name: wsel.value } };
        };
      } else {
        read = function () { var o = {}; o[k] = {}; return o; };
      }
      if (testBtn) {
        var btn = K.el('button', { type: 'button', 'class': 'k-apitest', text: 'Send a test' });
        btn.addEventListener('click', function () {
          var t;
          try {
            t = testBtn();
          } catch (e) {
            if (!e || !e.el) throw e;
            mark(e.el, e.text);
            setOut('Not sent: ' + e.text, 'error');
            return;
          }
          unmark();
          setOut('Sending a test\u2026');
          K.post(t.url, t.body).then(function (r) {
            var text = K.testText(r);
            if (!text) { setOut('Test sent', 'ok'); return; }
            // The Slack test sends nothing but the channel: refused, the
            // server has no hook URL for it (the channel was removed since
            // the page was loaded).
            if (t.channel && r && r.result === 'bad input') {
              mark(sel, noHookWords(t.channel), true);
              setOut('Not sent: ' + noHookWords(t.channel), 'error');
              return;
            }
            setOut(text, 'error');
            // The server's reason names the field it is about: the note stands beside it.
            var why = K.reasonOf(r);
            var el = why && fieldOf && fieldOf(why);
            if (el) mark(el, why, true);
          });
        });
        fields.appendChild(btn);
      }
    }

    // A change of a field takes an old test reply away; a field marked by a
    // test stays marked while the page's check still finds it wrong (the
    // server's reason: until that field is edited).
    function edited(ev) {
      if (ev.target === kindSel) return;
      if (out.textContent && out.textContent !== 'Sending a test\u2026') setOut('');
      if (!marked) return;
      if (marked.server) {
        if (ev.target === marked.el) unmark();
        return;
      }
      var p = problem();
      if (p && p.el === marked.el) mark(p.el, p.text);
      else unmark();
    }
    fields.addEventListener('input', edited);
    fields.addEventListener('change', edited);

    kindSel.addEventListener('change', function () { build(kindSel.value, {}); });
    remove.addEventListener('click', function () { row.parentNode.removeChild(row); });
    build(kind, body);
    row.readDestination = function () { return read(); };
    // The control that a refusal of this destination is about.
    row.fieldFor = function (text) { return (fieldOf && /\(/.test(text) && fieldOf(text)) || kindSel; };
    // A save went through: an old test refusal is gone with it.
    row.saved = function () {
      if (/k-msg-error/.test(out.className)) setOut('');
      unmark();
    };
    return row;
  }

  // ---- one rule ----------------------------------------------------------

  var ruleSeq = 0;
  function ruleCard(rule) {
    rule = rule || { enabled: true, sources: [], destinations: [] };
    var n = ++ruleSeq;
    var enabled = K.el('input', { type: 'checkbox', checked: !!rule.enabled });
    var patterns = K.el('ul', { 'class': 'k-patterns' });
    var patternIn = K.el('input', { type: 'text', list: 'k-dl-source-names', placeholder: 'web-* or a source name',
                                    'aria-label': 'Source pattern ' + n });
    var addPattern = K.el('button', { type: 'button', text: 'Add' });
    var dests = K.el('div', { 'class': 'k-dests' });
    var addDest = K.el('button', { type: 'button', text: 'Add a destination' });
    var up = K.el('button', { type: 'button', text: 'Up', 'aria-label': 'Move rule up' });
    var down = K.el('button', { type: 'button', text: 'Down', 'aria-label': 'Move rule down' });
    var del = K.el('button', { type: 'button', 'class': 'k-danger', text: 'Delete rule' });
    var destsNote = K.el('p', { 'class': 'k-field-note k-msg-error k-rule-note' });
    K.show(destsNote, false);
    var card = K.el('section', { 'class': 'k-rule' }, [
      K.el('header', { 'class': 'k-rule-head' }, [
        K.el('label', { 'class': 'k-check' }, [enabled, K.el('span', { text: ' Enabled' })]),
        K.el('span', { 'class': 'k-row-actions' }, [up, ' ', down, ' ', del])
      ]),
      K.el('h3', { text: 'When an alert concerns a source matching' }),
      patterns,
      K.el('div', { 'class': 'k-inline-form' }, [patternIn, addPattern]),
      K.el('h3', { text: 'notify' }),
      dests, addDest, destsNote
    ]);

    function pattern(p) {
      var rm = K.el('button', { type: 'button', 'class': 'k-chip-remove', text: '\u00d7', 'aria-label': 'Remove ' + p });
      var li = K.el('li', { 'class': 'k-chip', 'data-pattern': p }, [K.el('span', { text: p }), rm]);
      rm.addEventListener('click', function () { patterns.removeChild(li); });
      patterns.appendChild(li);
    }
    function addFromInput() {
      var p = patternIn.value.trim();
      if (!p) return;
      pattern(p);
      patternIn.value = '';
      patternIn.focus();
    }
    (rule.sources || []).forEach(pattern);
    (rule.destinations || []).forEach(function (d) { dests.appendChild(destinationRow(d)); });
    addPattern.addEventListener('click', addFromInput);
    patternIn.addEventListener('keydown', function (ev) {
      if (ev.key === 'Enter') { ev.preventDefault(); addFromInput(); }
    });
    addDest.addEventListener('click', function () { dests.appendChild(destinationRow(null)); });
    up.addEventListener('click', function () {
      if (card.previousElementSibling) card.parentNode.insertBefore(card, card.previousElementSibling);
    });
    down.addEventListener('click', function () {
      if (card.nextElementSibling) card.parentNode.insertBefore(card.nextElementSibling, card);
    });
    del.addEventListener('click', function () { card.parentNode.removeChild(card); });

    // A refusal {text, el}: el is the field it is about, or a note of the rule.
    function refusal(where, text, el) { return { text: where + ': ' + text, el: el }; }
    // The rule as the book holds it (i: its place); a pattern typed but not
    // added is added, or with dry only counted.
    card.readRule = function (i, dry) {
      var where = 'rule ' + (i + 1);
      var typed = patternIn.value.trim();
      if (typed && !dry) addFromInput();
      var sources = Array.prototype.map.call(patterns.children, function (li) { return li.getAttribute('data-pattern'); });
      if (typed && dry) sources.push(typed);
      if (!sources.length) throw refusal(where, 'needs at least one source pattern', patternIn);
      var destinations = Array.prototype.map.call(dests.children, function (r, j) {
        try {
          return r.readDestination();
        } catch (e) {
          if (!e || !e.el) throw e;
          throw refusal(where + ', destination ' + (j + 1), e.text, e.el);
        }
      });
      if (!destinations.length) throw refusal(where, 'needs at least one destination', destsNote);
      return { enabled: enabled.checked, sources: sources, destinations: destinations };
    };
    // The field that the server's refusal text (after "rule N") is about.
    card.fieldFor = function (text) {
      var d = /^, destination (\d+)/.exec(text);
      if (d && dests.children[d[1] - 1]) return dests.children[d[1] - 1].fieldFor(text);
      return /source pattern/.test(text) ? patternIn : destsNote;
    };
    card.saved = function () {
      Array.prototype.forEach.call(dests.children, function (r) { r.saved(); });
    };
    return card;
  }

  // ---- page --------------------------------------------------------------

  var list = K.el('div', { id: 'k-rules' });
  var addRule = K.el('button', { type: 'button', id: 'k-rule-add', text: 'Add a rule' });
  var save = K.el('button', { type: 'button', id: 'k-rules-save', 'class': 'k-primary', text: 'Save the rules' });
  var status = K.el('output', { id: 'k-rules-status', 'class': 'k-form-status', 'aria-live': 'polite' });
  var names = K.el('datalist', { id: 'k-dl-source-names' });
  sourceNames.forEach(function (n) { names.appendChild(K.el('option', { value: n })); });

  (book.rules || []).forEach(function (r) { list.appendChild(ruleCard(r)); });
  K.clear(host);
  K.append(host, [
    K.el('p', { 'class': 'k-hint', text: 'Rules apply in order; patterns match source names, with * and ? as wildcards.' }),
    list, K.el('div', { 'class': 'k-actions' }, [addRule, save, status]), names
  ]);
  if (!KINDS.some(function (k) { return k[2]; })) {
    host.insertBefore(K.el('p', { 'class': 'k-msg k-msg-info' }, [
      'No notifier is set up yet: see ', K.link('/settings', 'System Settings'), '.']), host.firstChild);
  }

  function say(text, kind) {
    status.textContent = text;
    status.className = 'k-form-status k-msg-' + kind;
  }

  // The refusal shown now, {el, card, server}: its note beside the field.
  // The page's own stays while the rule's check still finds it (following
  // what the check finds as the rule is edited); the server's goes once the
  // field it names is edited or the rule's parts change. Both go when a save
  // succeeds.
  var shown = null;
  function unshow() {
    if (!shown) return;
    if (shown.el.classList.contains('k-rule-note')) {
      shown.el.textContent = '';
      K.show(shown.el, false);
    } else {
      K.fieldNote(shown.el, '', 'clear');
    }
    if (status.className.indexOf('k-msg-error') >= 0) say('', 'info');
    shown = null;
  }
  function show(text, el, server) {
    unshow();
    say('Not saved: ' + text, 'error');
    if (!el) return;
    if (el.classList.contains('k-rule-note')) {
      el.textContent = text;
      K.show(el, true);
    } else {
      K.fieldNote(el, text, 'error');
    }
    shown = { el: el, card: el.closest('.k-rule'), server: !!server };
  }
  // An edit of the rule whose refusal is shown (a test send changes
  // nothing); structural: a button changed the rule's parts.
  function edited(target, structural) {
    if (!shown || !shown.card || !shown.card.contains(target)) return null;
    var was = shown;
    return function () {
      if (shown !== was) return;
      if (shown.server) {
        if (structural || target === shown.el) unshow();
        return;
      }
      // The rule is read again as a save reads it: the note stays while its field is wrong.
      var i = Array.prototype.indexOf.call(list.children, shown.card);
      try {
        if (i >= 0) shown.card.readRule(i, true);
        unshow();
      } catch (e) {
        if (!e || !e.el) throw e;
        if (e.el === shown.el) show(e.text, e.el);
        else unshow();
      }
    };
  }
  ['input', 'change'].forEach(function (t) {
    list.addEventListener(t, function (ev) {
      var then = edited(ev.target, false);
      if (then) then();
    });
  });
  list.addEventListener('click', function (ev) {
    var b = ev.target.closest('button');
    if (!b || b.classList.contains('k-apitest')) return;
    // After the button's own handler has changed the rule.
    var then = edited(b, true);
    if (then) setTimeout(then, 0);
  });
  // The server's refusal: its reason in plain words where it sent one,
  // beside the rule, destination and field it names ("rule 2, destination 1
  // (Slack): ..."); else its fixed words.
  function showServer(r, err) {
    var why = K.reasonOf(r);
    if (!why) { show(err, null); return; }
    var m = /^rule (\d+)(.*)$/.exec(why);
    var card = m && list.children[m[1] - 1];
    show('the server refused it: ' + why, card ? card.fieldFor(m[2]) : null, true);
  }

  // The rule book as this page was loaded, or as it last saved it (K.canonical).
  var loaded = K.canonical(book);
  // The rule book stored in doc, the page read anew (K.canonical).
  function storedIn(doc) {
    var now = K.data('notifConfig', null, doc);
    if (!now) throw new Error('the page read again holds no rules');
    return K.canonical(now);
  }

  // What the page read anew (doc) says of the rooms, channels and webhooks
  // removed on System Settings since this page was loaded: the destinations
  // that sent to them went with them (a rule left with none went too).
  // {words, after} for K.sayStale, or null when none was removed.
  function prunedSince(doc) {
    var kinds = [['hipchat', 'HipChat room', rooms, K.data('hipChatRooms', [], doc)],
                 ['slack', 'Slack channel', channels, K.data('slackChannels', [], doc)],
                 ['webhook', 'webhook', webhooks, K.data('webhookNames', [], doc)]];
    var gone = []; // {what, name, dests: ["rule 1, destination 2"], rules: ["rule 1"]}
    (book.rules || []).forEach(function (rule, i) {
      var dests = rule.destinations || [];
      var left = dests.length;
      dests.forEach(function (d, j) {
        kinds.forEach(function (k) {
          var name = d && d[k[0]] ? d[k[0]].name : undefined;
          if (name === undefined || k[2].indexOf(name) < 0 || k[3].indexOf(name) >= 0) return;
          var g = gone.filter(function (x) { return x.what === k[1] && x.name === name; })[0];
          if (!g) gone.push(g = { what: k[1], name: name, dests: [], rules: [] });
          g.dests.push('rule ' + (i + 1) + ', destination ' + (j + 1));
          left--;
          if (!left) g.rules.push('rule ' + (i + 1));
        });
      });
    });
    if (!gone.length) return null;
    var list = function (items) {
      return items.length === 1 ? items[0] : items.slice(0, -1).join('; ') + ' and ' + items[items.length - 1];
    };
    // numbered: what stands after the places of the destinations.
    var words = function (numbered) {
      return gone.map(function (g) {
        return 'the ' + g.what + ' "' + g.name + '" was removed on System Settings, and with it ' +
          (g.dests.length === 1 ? 'the destination that sent to it (' : 'the destinations that sent to it (') +
          list(g.dests) + numbered + ')' +
          (g.rules.length ? ', and ' + list(g.rules) + ', which had no other destination' : '');
      }).join('; ') + '.';
    };
    return { words: 'Since then ' + words(''),
             after: 'Reloaded with the rules as stored now: ' + words(', as numbered before the reload') };
  }

  addRule.addEventListener('click', function () { list.appendChild(ruleCard(null)); });
  save.addEventListener('click', function () {
    var rules;
    try {
      rules = Array.prototype.map.call(list.children, function (c, i) { return c.readRule(i); });
    } catch (e) {
      if (!e || !e.el) throw e;
      show(e.text, e.el);
      e.el.focus();
      return;
    }
    unshow();
    say('Saving\u2026', 'info');
    var sent = { version: 0, rules: rules };
    // Saved only over the book this page was loaded with: a change saved
    // since (a rule deleted, a destination pruned with its channel, which is
    // named) is said, and a reload offered.
    K.saveUnchanged({ what: 'the rules', out: status, loaded: loaded, stored: storedIn, changed: prunedSince,
                      send: function () {
                        return K.post('/api/v1/updatenotifcfg', sent).then(function (r) {
                          var err = K.replyText(r);
                          if (err) { showServer(r, err); return; }
                          loaded = K.canonical(sent);
                          book = sent;
                          say('Saved', 'ok');
                          Array.prototype.forEach.call(list.children, function (c) { c.saved(); });
                        });
                      } });
  });
})();
