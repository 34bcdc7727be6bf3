// The notification rules page (/notifications): the rule-book editor. Rules are
// tried in order; each has an enabled switch, patterns on source names (with
// completion from the known names) and destinations of the notifiers that are
// set up (e-mail, HipChat room, Slack channel, PagerDuty, OpsGenie, VictorOps,
// Pushbullet, webhook). E-mail, Slack and Pushbullet destinations can send a
// test from here; the settings page tests the rest. Save stores the whole book.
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

  function splitAddresses(s) {
    return String(s).split(/[,;\n]/).map(function (x) { return x.trim(); }).filter(function (x) { return x; });
  }

  // ---- one destination ---------------------------------------------------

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
    var out = K.el('output', { 'class': 'k-form-status' });
    var remove = K.el('button', { type: 'button', 'class': 'k-danger', text: 'Remove' });
    var row = K.el('div', { 'class': 'k-dest' }, [field('Notify by', kindSel), fields, out, remove]);
    var read = function () { return {}; };

    function build(k, b) {
      K.clear(fields);
      K.clear(out);
      var testBtn = null;
      if (k === 'email') {
        var to = K.el('input', { type: 'text', value: (b.to || []).join(', '), placeholder: 'ops@example.com, ...' });
        var cc = K.el('input', { type: 'text', value: (b.cc || []).join(', ') });
        var pfx = K.el('input', { type: 'text', value: b.prefix || '' });
        K.append(fields, [field('To', to), field('Cc', cc), field('Subject prefix', pfx)]);
        read = function () {
          var t = splitAddresses(to.value);
          if (!t.length) throw new Error('An e-mail destination needs at least one address');
          return { email: { to: t, cc: splitAddresses(cc.value), prefix: pfx.value } };
        };
        testBtn = function () {
          return { url: '/api/v1/testemail',
                   body: { enabled: true, to: splitAddresses(to.value).join(', '), cc: splitAddresses(cc.value).join(', '),
                           prefix: pfx.value } };
        };
      } else if (k === 'hipchat' || k === 'slack') {
        var names = k === 'hipchat' ? rooms : channels;
        var sel = select(names, b.name);
        var p2 = K.el('input', { type: 'text', value: b.prefix || '' });
        K.append(fields, [field(k === 'hipchat' ? 'Room' : 'Channel', sel), field('Prefix', p2)]);
        read = function () {
          var o = {};
          o[k] = { name: sel.value, prefix: p2.value };
          if (!sel.value) throw new Error('Choose a ' + (k === 'hipchat' ? 'room' : 'channel'));
          return o;
        };
        if (k === 'slack') {
          // The stored URL of the channel stands in for the mask.
          testBtn = function () { return { url: '/api/v1/testslack', body: { channel: sel.value, url: '****' } }; };
        }
      } else if (k === 'pushbullet') {
        var p3 = K.el('input', { type: 'text', value: b.prefix || '' });
        K.append(fields, [field('Prefix', p3)]);
        read = function () { return { pushbullet: { prefix: p3.value } }; };
        testBtn = function () { return { url: '/api/v1/testpb', body: { token: '****' } }; };
      } else if (k === 'webhook') {
        var wsel = select(webhooks, b.name);
        K.append(fields, [field('Webhook', wsel)]);
        read = function () {
          if (!wsel.value) throw new Error('Choose a webhook');
          return { webhook: { name: wsel.value } };
        };
      } else {
        read = function () { var o = {}; o[k] = {}; return o; };
      }
      if (testBtn) {
        var btn = K.el('button', { type: 'button', 'class': 'k-apitest', text: 'Send a test' });
        btn.addEventListener('click', function () {
          var t;
          try { t = testBtn(); } catch (e) { out.textContent = e.message; return; }
          out.textContent = 'Sending a test\u2026';
          K.post(t.url, t.body).then(function (r) {
            if (r && typeof r.result === 'string') out.textContent = r.result === '' ? 'Test sent' : r.result;
            else out.textContent = K.replyText(r) || 'Test sent';
          });
        });
        fields.appendChild(btn);
      }
    }

    kindSel.addEventListener('change', function () { build(kindSel.value, {}); });
    remove.addEventListener('click', function () { row.parentNode.removeChild(row); });
    build(kind, body);
    row.readDestination = function () { return read(); };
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
    var card = K.el('section', { 'class': 'k-rule' }, [
      K.el('header', { 'class': 'k-rule-head' }, [
        K.el('label', { 'class': 'k-check' }, [enabled, K.el('span', { text: ' Enabled' })]),
        K.el('span', { 'class': 'k-row-actions' }, [up, ' ', down, ' ', del])
      ]),
      K.el('h3', { text: 'When an alert concerns a source matching' }),
      patterns,
      K.el('div', { 'class': 'k-inline-form' }, [patternIn, addPattern]),
      K.el('h3', { text: 'notify' }),
      dests, addDest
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

    card.readRule = function (i) {
      if (patternIn.value.trim()) addFromInput();
      var sources = Array.prototype.map.call(patterns.children, function (li) { return li.getAttribute('data-pattern'); });
      if (!sources.length) throw new Error('Rule ' + (i + 1) + ' needs at least one source pattern');
      var destinations = Array.prototype.map.call(dests.children, function (r) { return r.readDestination(); });
      if (!destinations.length) throw new Error('Rule ' + (i + 1) + ' needs at least one destination');
      return { enabled: enabled.checked, sources: sources, destinations: destinations };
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

  addRule.addEventListener('click', function () { list.appendChild(ruleCard(null)); });
  save.addEventListener('click', function () {
    var rules;
    try {
      rules = Array.prototype.map.call(list.children, function (c, i) { return c.readRule(i); });
    } catch (e) {
      status.textContent = e.message;
      status.className = 'k-form-status k-msg-error';
      return;
    }
    status.textContent = 'Saving\u2026';
    K.post('/api/v1/updatenotifcfg', { version: 0, rules: rules }).then(function (r) {
      var err = K.replyText(r);
      status.textContent = err || 'Saved';
      status.className = 'k-form-status k-msg-' + (err ? 'error' : 'ok');
    });
  });
})();
