// The service management page (/manage/services): a form per service and one
// for a new service. Each kind of service gets the fields of its settings, as
// the server's table of kinds (serviceTypes) lists them: text, password,
// flag, choice, request body and request headers. The form writes the
// settings as the kind's configuration JSON, so a key is always the one the
// server stores. Every stored password arrives as "****", an empty one too,
// and is sent back as it stands, which keeps the stored one (if any) while
// the address stays. Names, required settings and addresses (as the server
// checks them: an address its kind's monitor can poll, and any address a
// change keeps) are checked before anything is sent, with the reason next to
// the field. What gets past the page (a port given as the name of a service
// this server does not know) the server refuses with a bare "bad input" and
// its reason in plain words, which stands next to the field it is about (a
// service deleted since the page was loaded: the words say so). A service's
// form saves only over the service as the page was loaded: a change saved
// since (in another tab) is said, with a reload offered.
(function () {
  'use strict';

  var K = window.Korvane;
  var types = K.data('serviceTypes', []);
  var services = K.data('services', []);

  function typeOf(code) {
    for (var i = 0; i < types.length; i++) if (types[i].type === Number(code)) return types[i];
    return null;
  }

  // How a kind reads its address (its address setting's form).
  function formOf(t) {
    var s = t && t.settings.filter(function (x) { return x.key === 'address'; })[0];
    return s ? s.addressForm : undefined;
  }

  function field(label, control, id) {
    control.id = id;
    return K.el('div', { 'class': 'k-field' }, [K.el('label', { 'for': id, text: label }), control]);
  }

  // One header row of an HTTP URL check.
  function headerRow(list, h) {
    var key = K.el('input', { type: 'text', value: h.key || '', 'aria-label': 'Header name', placeholder: 'Name',
                              spellcheck: 'false', 'data-header': 'key' });
    var value = K.el('input', { type: 'text', value: h.value || '', 'aria-label': 'Header value', placeholder: 'Value',
                                spellcheck: 'false', 'data-header': 'value' });
    var remove = K.el('button', { type: 'button', 'class': 'k-button k-small', text: 'Remove' });
    var row = K.el('div', { 'class': 'k-header-row' }, [key, value, remove]);
    remove.addEventListener('click', function () { list.removeChild(row); });
    list.appendChild(row);
  }

  // The addresses each kind takes, as the server checks them (form: the
  // setting's addressForm): the problem in words, or null for a good one.
  //   dial      host:port; :port for this machine; an IPv6 host in brackets;
  //             the port 1 to 65535 or a service name (mysql, redis)
  //   uri-host  host or host:port, without / ? @ , # % \ or blanks
  //   url-host  host, host: or host:port
  //   any       whatever the monitor makes of it (PostgreSQL)
  var FORMS = {
    dial: 'host:port (:port for this machine)',
    'uri-host': 'host or host:port',
    'url-host': 'host or host:port',
    any: 'host, host:port or a socket directory'
  };
  function portNumber(p) { return /^\d{1,5}$/.test(p) && Number(p) >= 1 && Number(p) <= 65535; }
  function addressProblem(a, form) {
    if (!form || form === 'any' || !FORMS[form]) return null;
    var m = /^(\[[^\[\]\s]+\]|[^\[\]:]*)(?::(.*))?$/.exec(a);
    var host = m ? m[1] : null, port = m ? m[2] : undefined;
    var ok = false;
    if (m && !/[\s]/.test(host)) {
      if (form === 'dial') {
        ok = port !== undefined && (portNumber(port) || /^[A-Za-z0-9._+-]*[A-Za-z._+-][A-Za-z0-9._+-]*$/.test(port));
      } else if (form === 'uri-host') {
        ok = host !== '' && !/[\/?@,#%\\]/.test(host) && (port === undefined || portNumber(port));
      } else {
        ok = host !== '' && !/[\/?#@\\]/.test(host) && (port === undefined || port === '' || portNumber(port));
      }
    }
    return ok ? null : 'The address must be ' + FORMS[form];
  }

  // The control of one setting, with read() giving its value and el the
  // element that takes a note when the value is refused; stored: the
  // setting is a password of a stored service (shown "****", set or not).
  function control(s, value, id, stored) {
    var c = {};
    if (s.kind === 'bool') {
      c.input = K.el('input', { type: 'checkbox', id: id, checked: value === true, 'data-setting': s.key });
      c.node = K.el('div', { 'class': 'k-field' }, [K.el('label', { 'class': 'k-check' }, [c.input, ' ' + s.label])]);
      c.read = function () { return c.input.checked; };
      return c;
    }
    if (s.kind === 'choice') {
      c.input = K.el('select', {}, (s.choices || []).map(function (v) {
        return K.el('option', { value: v, text: v, selected: v === value });
      }));
      c.read = function () { return c.input.value; };
    } else if (s.kind === 'headers') {
      var list = K.el('div', { 'class': 'k-header-list' });
      (Array.isArray(value) ? value : []).forEach(function (h) { headerRow(list, h || {}); });
      var add = K.el('button', { type: 'button', 'class': 'k-button k-small', text: 'Add a header' });
      add.addEventListener('click', function () { headerRow(list, {}); });
      c.input = K.el('div', { 'class': 'k-headers' }, [list, add]);
      c.read = function () {
        var out = [];
        Array.prototype.forEach.call(list.children, function (row) {
          var k = row.querySelector('[data-header="key"]').value.trim();
          var v = row.querySelector('[data-header="value"]').value;
          if (!k && !v) return;
          if (!k) throw { el: row.querySelector('[data-header="key"]'), text: 'A header needs a name' };
          out.push({ key: k, value: v });
        });
        return out;
      };
      c.node = K.el('fieldset', { 'class': 'k-field', id: id, 'data-setting': s.key },
                    [K.el('legend', { text: s.label }), c.input]);
      return c;
    } else if (s.kind === 'textarea') {
      c.input = K.el('textarea', { rows: 3, spellcheck: 'false' });
      c.input.value = typeof value === 'string' ? value : '';
      c.read = function () { return c.input.value; };
    } else {
      var password = s.kind === 'password';
      c.input = K.el('input', {
        type: password ? 'password' : 'text', value: typeof value === 'string' ? value : '',
        spellcheck: 'false',
        autocomplete: password ? 'new-password' : 'off', 'aria-required': s.required ? 'true' : null
      });
      c.read = function () { return password ? c.input.value : c.input.value.trim(); };
    }
    c.input.setAttribute('data-setting', s.key);
    c.node = field(s.label + (s.required ? ', required' : ''), c.input, id);
    if (s.kind === 'password') {
      K.fieldNote(c.input, stored ? 'Leave **** to keep the stored password, if any, while the address stays; ' +
                                    'an empty field means none'
                                  : 'Empty when the service asks for none', 'hint');
    } else if (s.addressForm && FORMS[s.addressForm]) {
      K.fieldNote(c.input, 'Usually ' + FORMS[s.addressForm] + (s.example ? ', for example ' + s.example : ''), 'hint');
    } else if (s.example) {
      K.fieldNote(c.input, 'For example ' + s.example, 'hint');
    }
    return c;
  }

  // Whether a setting's value holds "****" where the server keeps a secret:
  // a password, a URL's user-info password or query value, the value of a
  // credential header (Authorization, Proxy-Authorization, Cookie, a name
  // with "token" or "key").
  function holdsMask(s, v) {
    if (s.kind === 'password') return v === '****';
    if (s.kind === 'headers') {
      return (v || []).some(function (h) {
        return h.value === '****' && /^(authorization|proxy-authorization|cookie)$|token|key/i.test(h.key);
      });
    }
    return s.key === 'url' && typeof v === 'string' &&
      (/^[^:\/?#]+:\/\/[^\/?#@]*:\*\*\*\*@/.test(v) || /[?&;][^=&;#]*=\*\*\*\*(?=[&;#]|$)/.test(v));
  }

  // Where a URL leads: its scheme and host (its path when it has no host).
  function urlPlace(u) {
    var m = /^([^:\/?#]+):\/\/(?:[^\/?#@]*@)?([^\/?#]*)([^?#]*)/.exec(u || '');
    return m ? m[1].toLowerCase() + '://' + m[2].toLowerCase() + (m[2] ? '' : m[3]) : String(u);
  }

  // A stored service as this page compares it: its name, kind and settings.
  function storedService(svc) {
    var config;
    try { config = JSON.parse(svc.config); } catch (e) { config = svc.config; }
    return K.canonical({ name: svc.name, type: svc.type, config: config });
  }

  // The service of that name in doc, the page read anew (storedService), or
  // null when it is stored no more.
  function storedServiceIn(doc, name) {
    var now = K.data('services', [], doc);
    if (!doc.getElementById('k-data-services') || !Array.isArray(now)) {
      throw new Error('the page read again holds no list of services');
    }
    var svc = now.filter(function (x) { return x && x.name === name; })[0];
    return svc ? storedService(svc) : null;
  }

  // The form of one service (svc) or of a new one (svc null); ids begin with prefix.
  function serviceForm(prefix, svc) {
    var values = {};
    if (svc) {
      try { values = JSON.parse(svc.config) || {}; } catch (e) { values = {}; }
      if (typeof values !== 'object' || Array.isArray(values)) values = {};
    }
    var stored = Object.assign({}, values);
    var loaded = svc ? storedService(svc) : null;
    var name = K.el('input', { type: 'text', value: svc ? svc.name : '', 'data-rule': 'name', required: true });
    var type = K.el('select', {}, types.map(function (t) {
      return K.el('option', { value: t.type, text: t.name, selected: svc ? t.type === svc.type : false });
    }));
    var settings = K.el('fieldset', { 'class': 'k-service-settings', id: prefix + '-settings' });
    var status = K.el('output', { 'class': 'k-form-status', 'aria-live': 'polite' });
    var submit = K.el('button', { type: 'submit', 'class': 'k-button k-primary', text: svc ? 'Save' : 'Add' });
    var form = K.el('form', { 'class': 'k-form k-service-form', id: prefix + '-form', novalidate: true }, [
      field('Name', name, prefix + '-name'),
      field('Kind of service', type, prefix + '-type'),
      settings,
      K.el('div', { 'class': 'k-actions' }, [submit, status])
    ]);
    var controls = [];

    function keep() {
      controls.forEach(function (c) {
        try { values[c.setting.key] = c.read(); } catch (e) { /* an unfinished header row */ }
      });
    }
    function build() {
      var t = typeOf(type.value);
      K.clear(settings);
      controls = [];
      if (!t) return;
      settings.appendChild(K.el('legend', { text: 'Settings of a ' + t.name + ' service' }));
      t.settings.forEach(function (s) {
        var c = control(s, values[s.key], prefix + '-' + s.key, !!svc && values[s.key] === '****');
        c.setting = s;
        controls.push(c);
        settings.appendChild(c.node);
      });
    }
    type.addEventListener('change', function () { keep(); build(); });

    function say(text, kind) {
      status.textContent = text;
      status.className = 'k-form-status k-msg-' + (kind || 'info');
    }

    // The field the server's reason is about: a "****" that stands for no
    // stored secret, the name, or the setting it begins with ("the address
    // must be ...", "url must be specified"); null when it names none.
    function fieldOfReason(why, config) {
      if (/"\*\*\*\*"/.test(why)) {
        var masked = controls.filter(function (c) { return holdsMask(c.setting, config[c.setting.key]); })[0];
        return masked ? masked.input : null;
      }
      if (/^the name\b/.test(why)) return name;
      var m = /^(?:the )?([A-Za-z]+)\b/.exec(why);
      var named = m && controls.filter(function (c) { return c.setting.key.toLowerCase() === m[1].toLowerCase(); })[0];
      return named ? named.input : null;
    }

    form.addEventListener('submit', function (ev) {
      ev.preventDefault();
      if (!K.checkName(name)) { say('Not sent: the name does not follow the rule', 'error'); return; }
      var t = typeOf(type.value);
      var config = {};
      try {
        controls.forEach(function (c) {
          var v = c.read();
          if (c.setting.required && v === '') throw { el: c.input, text: 'A ' + t.name + ' service needs this' };
          // A change that keeps the stored address (read the same way) is never refused for it.
          var kept = svc && v === stored.address && formOf(typeOf(svc.type)) === c.setting.addressForm;
          var bad = c.setting.key === 'address' && v !== '' && !kept && addressProblem(v, c.setting.addressForm);
          if (bad) throw { el: c.input, text: bad + (c.setting.example ? ', for example ' + c.setting.example : '') };
          config[c.setting.key] = v;
          if (c.input.getAttribute('aria-invalid') === 'true') K.fieldNote(c.input, '', 'clear');
        });
      } catch (e) {
        if (!e || !e.el) throw e;
        K.fieldNote(e.el, e.text, 'error');
        e.el.focus();
        say('Not sent: ' + e.text.charAt(0).toLowerCase() + e.text.slice(1), 'error');
        return;
      }
      // The server keeps a stored secret only for the address (and HTTPS
      // setting) or the URL's scheme and host it was stored with: elsewhere
      // "****" stands for nothing, and the server refuses it.
      var moved = svc && (['address', 'https'].some(function (k) { return k in config && config[k] !== stored[k]; }) ||
                          ('url' in config && urlPlace(config.url) !== urlPlace(stored.url)));
      var masked = controls.filter(function (c) { return holdsMask(c.setting, config[c.setting.key]); });
      if (moved && masked.length) {
        K.fieldNote(masked[0].input, masked[0].setting.kind === 'password'
          ? 'Type the password again, or empty the field when the service needs none: a stored password stays ' +
            'only with the address it was stored for'
          : 'Type each **** here again: a stored secret stays only with the address it was stored for', 'error');
        masked[0].input.focus();
        say('Not sent: the password is needed again for the new address', 'error');
        return;
      }
      var defn = { name: name.value.trim(), type: t.type, config: JSON.stringify(config) };
      submit.disabled = true;
      say(svc ? 'Saving\u2026' : 'Adding\u2026');
      var send = function () {
        var sent = svc ? K.post('/api/v1/updateservice', { name: svc.name, defn: defn })
                       : K.post('/api/v1/createservice', defn);
        return sent.then(function (r) {
          var err = K.replyText(r);
          if (err) {
            say(err, 'error');
            var why = K.reasonOf(r);
            var el = why && fieldOfReason(why, config);
            if (el) K.fieldNote(el, why.charAt(0).toUpperCase() + why.slice(1), 'error');
            return;
          }
          say(svc ? 'Saved' : 'Added', 'ok');
          window.location.reload();
        });
      };
      // A stored service is saved only over the one this page was loaded with.
      var done = svc ? K.saveUnchanged({ what: 'the service', out: status, loaded: loaded, send: send,
                                         stored: function (doc) { return storedServiceIn(doc, svc.name); } })
                     : send();
      done.then(function () { submit.disabled = false; });
    });

    build();
    return form;
  }

  services.forEach(function (svc, i) {
    var host = document.getElementById('k-svc-' + i);
    if (!host) return;
    var t = typeOf(svc.type);
    var kind = host.parentNode.querySelector('.k-service-kind');
    if (kind) kind.textContent = t ? t.name : 'kind ' + svc.type;
    host.appendChild(serviceForm('k-svc-' + i, svc));
  });
  var fresh = document.getElementById('k-svc-new');
  if (fresh) fresh.appendChild(serviceForm('k-svc-new', null));
  Array.prototype.forEach.call(document.querySelectorAll('.k-service-form input[data-rule="name"]'), K.nameField);
})();
