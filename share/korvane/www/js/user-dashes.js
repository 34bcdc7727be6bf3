// The custom dashboards page (/dashes): one row per user dashboard with its
// alert counts, renamed in place or deleted after a confirmation.
(function () {
  'use strict';

  var K = window.Korvane;
  var dashes = K.data('dashes', []);
  var body = document.querySelector('#k-dashes-table tbody');

  function renameCell(d, nameCell) {
    var input = K.el('input', { type: 'text', value: d.name, maxlength: 255, 'aria-label': 'New name' });
    var out = K.el('output', { 'class': 'k-form-status' });
    var form = K.el('form', { 'class': 'k-inline-form' }, [input, K.el('button', { type: 'submit', text: 'Rename' }), out]);
    form.addEventListener('submit', function (ev) {
      ev.preventDefault();
      var name = input.value.trim();
      if (!K.checkName(input)) return;
      K.post('/api/v1/renamedash', { id: d.id, name: name }).then(function (r) {
        var err = K.replyText(r);
        if (err) {
          // (A name taken: the reason names what holds it.)
          out.textContent = err;
          out.className = 'k-form-status k-msg-error';
          return;
        }
        d.name = name;
        K.clear(nameCell);
        nameCell.appendChild(K.link(K.dashLink(d.id), name));
      });
    });
    K.clear(nameCell);
    nameCell.appendChild(form);
    K.nameField(input);
    input.focus();
  }

  K.fillTable(body, dashes, function (d, tr) {
    tr.setAttribute('data-dash-id', d.id);
    if (d.ncrit) tr.className = 'k-alert-crit';
    else if (d.nwarn) tr.className = 'k-alert-warn';
    var rename = K.el('button', { type: 'button', text: 'Rename' });
    var del = K.el('button', { type: 'button', 'class': 'k-danger', text: 'Delete' });
    rename.addEventListener('click', function () { renameCell(d, tr.firstChild); });
    del.addEventListener('click', function () {
      if (!window.confirm('Delete the dashboard ' + d.name + ' with its graphs?')) return;
      K.post('/api/v1/rmdash', { id: d.id }).then(function (r) {
        var err = K.replyText(r);
        if (err) { K.message(err, 'error'); return; }
        tr.parentNode.removeChild(tr);
      });
    });
    return [
      K.link(K.dashLink(d.id), d.name),
      { node: String(d.nwarn || 0), cls: d.nwarn ? 'k-st-warn' : '' },
      { node: String(d.ncrit || 0), cls: d.ncrit ? 'k-st-crit' : '' },
      K.el('span', { 'class': 'k-row-actions' }, [rename, ' ', del])
    ];
  }, document.getElementById('k-dashes-empty'));
})();
