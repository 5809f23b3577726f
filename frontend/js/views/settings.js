// The owner's settings: business, stores, payment methods, data and activity.
(function () {
  const dash = (v) => (v == null || v === '' ? '—' : String(v));
  const text = (v) => (v == null ? '' : String(v));

  function fillSelect(select, pairs) {
    select.replaceChildren(...pairs.map(([value, label]) => new Option(label, value)));
  }

  function pencil(onClick) {
    const btn = document.createElement('button');
    btn.type = 'button';
    btn.className = 'btn btn-sm btn-outline-secondary';
    btn.setAttribute('aria-label', KV.t('common.edit'));
    btn.innerHTML = '<i class="bi bi-pencil"></i>';
    btn.addEventListener('click', onClick);
    return btn;
  }

  function actionCell(onClick) {
    const td = document.createElement('td');
    td.className = 'text-end';
    td.append(pencil(onClick));
    return td;
  }

  // ------------------------------------------------------------ business

  function business(el, signal) {
    const form = el.querySelector('#bizForm');
    const btn = el.querySelector('#bizSave');
    const labels = KV.tmap('settings.business_types');
    fillSelect(el.querySelector('#bizType'), [['', '—'], ...Object.keys(labels).map((k) => [k, String(labels[k])])]);

    // What the back end takes for what the business has not stored.
    let defaults = null;
    async function businessDefaults() {
      if (!defaults) defaults = await KV.api('settings_defaults', null, signal);
      return defaults;
    }

    const fillIn = KV.lateFill(form);
    async function fill() {
      let b, d;
      try {
        [b, d] = await Promise.all([KV.api('settings_get', null, signal), businessDefaults()]);
      } catch (e) {
        KV.error(e);
        return;
      }
      const s = b.settings && typeof b.settings === 'object' ? b.settings : {};
      const ds = d.settings;
      const flag = (key) => (typeof s[key] === 'boolean' ? s[key] : ds[key]);
      const rate = Number(s.tax_rate);
      fillIn({
        name: text(b.name), rnc: text(b.rnc), business_type: text(b.business_type), phone: text(b.phone),
        email: text(b.email), address: text(b.address),
        receipt_footer: s.receipt_footer == null ? ds.receipt_footer : String(s.receipt_footer),
        receipt_size: s.receipt_size || ds.receipt_size,
        tax_name: s.tax_name || ds.tax_name,
        tax_rate: (s.tax_rate == null || !Number.isFinite(rate) ? ds.tax_rate : rate).toFixed(2),
        tax_included: flag('tax_included'), fiscal_enabled: flag('fiscal_enabled'),
        currency: b.currency || d.currency,
        low_stock_alerts: flag('low_stock_alerts'), allow_negative_stock: flag('allow_negative_stock'),
      });
    }

    form.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      const input = KV.formData(form);
      KV.busy(btn, true);
      try {
        if (input.tax_rate === '') input.tax_rate = (await businessDefaults()).settings.tax_rate;
        else input.tax_rate = Number(input.tax_rate);
        await KV.write('settings_save', 'settings_save', { input }, signal, { sets: true });
        const session = await KV.api('auth_session', null, signal);
        if (session) KV.setSession(session);
        KV.toast(KV.t('settings.settings_saved'));
      } catch (e) {
        KV.writeFailed(e);
      } finally {
        KV.busy(btn, false);
      }
    });
    return { fill };
  }

  // --------------------------------------------------- stores and methods

  // One list-and-form pair: the list loads, a pencil fills the form, a save
  // reloads the list.
  function catalogue(el, o, signal) {
    const form = el.querySelector('#' + o.form);
    const title = el.querySelector('#' + o.title);
    const cancel = el.querySelector('#' + o.cancel);
    const save = el.querySelector('#' + o.save);
    const rows = el.querySelector('#' + o.rows);
    // The list last drawn, from which a new record takes its presets.
    let drawn = [];
    const presetNew = () => { if (o.preset && form.elements.id.value === '') o.preset(form.elements, drawn); };

    function reset() {
      form.reset();
      form.elements.id.value = '';
      form.elements.is_active.checked = true;
      presetNew();
      title.textContent = KV.t(o.newTitle);
      cancel.classList.add('d-none');
    }

    function edit(record) {
      reset();
      o.fill(form.elements, record);
      form.elements.id.value = String(record.id);
      title.textContent = record.name;
      cancel.classList.remove('d-none');
      form.elements.name.focus();
    }

    function draw(list) {
      drawn = Array.isArray(list) ? list : [];
      // A form still as reset follows the list as it is now.
      if (!form.elements.name.value) presetNew();
      rows.replaceChildren(...drawn.map((r) => {
        const tr = o.row(r);
        if (!r.is_active) tr.style.opacity = '0.5';
        tr.append(actionCell(() => edit(r)));
        return tr;
      }));
    }

    const screen = KV.listAndForm({
      signal, form, rows, reset, draw, list: o.list, cancel, actions: {},
      save: {
        command: o.command, saved: o.saved, button: save,
        input: () => {
          const raw = KV.formData(form);
          const input = o.input(raw);
          input.id = raw.id === '' ? null : Number(raw.id);
          return input;
        },
      },
    });
    reset();
    return { load: screen.load };
  }

  function storeRow(s) {
    const kinds = KV.tmap('settings.store_kinds');
    const tr = document.createElement('tr');
    const kind = Object.prototype.hasOwnProperty.call(kinds, s.kind) ? kinds[s.kind] : s.kind;
    tr.innerHTML =
      '<td><span class="fw-semibold">' + KV.esc(s.name) + '</span>' +
      (s.is_default ? ' <span class="badge text-bg-secondary">' + KV.esc(KV.t('settings.default')) + '</span>' : '') +
      '<div class="small text-body-secondary">' + KV.esc(kind) + (s.address ? ' · ' + KV.esc(s.address) : '') + '</div></td>' +
      '<td class="font-monospace" style="font-variant-numeric: tabular-nums">' + KV.esc(s.code) + '</td>' +
      '<td class="small">' + KV.esc(dash(s.phone)) + '</td>';
    return tr;
  }

  function methodRow(m, kinds) {
    const tr = document.createElement('tr');
    tr.innerHTML =
      '<td class="fw-semibold">' + KV.esc(m.name) + '</td>' +
      '<td class="small">' + KV.esc(KV.paymentKindName(kinds, m.kind)) + '</td>' +
      '<td>' + (m.requires_reference ? '<i class="bi bi-check-lg text-success"></i>' : '—') + '</td>';
    return tr;
  }

  // ----------------------------------------------------------------- data

  function data(el, signal) {
    const info = el.querySelector('#dataInfo');
    const last = el.querySelector('#backupLast');
    const now = el.querySelector('#backupNow');
    const form = el.querySelector('#modeForm');
    const out = el.querySelector('#modeTestOut');
    const save = el.querySelector('#modeSave');

    function showGroups() {
      const mode = KV.formData(form).mode;
      el.querySelector('#modeServerFields').classList.toggle('d-none', mode !== 'server');
      el.querySelector('#modeCloudFields').classList.toggle('d-none', mode !== 'cloud');
    }

    function conn() {
      const f = KV.formData(form);
      return {
        host: f.host, port: f.port === '' ? 5432 : Number(f.port), database: f.database, user: f.user,
        password: f.password, admin_user: f.admin_user === '' ? null : f.admin_user,
        admin_password: f.admin_password === '' ? null : f.admin_password,
      };
    }

    async function load() {
      let d;
      try {
        d = await KV.api('data_info', null, signal);
      } catch (e) {
        KV.error(e);
        return;
      }
      const rows = [
        [KV.t('settings.data_mode'), KV.t('settings.mode_' + d.mode)],
        ['PostgreSQL', d.pg_version],
        [KV.t('settings.data_host'), text(d.host) + ':' + text(d.port) + ' / ' + text(d.database)],
        [KV.t('settings.data_size'), d.db_size],
        [KV.t('settings.data_dir'), d.data_dir],
      ];
      info.replaceChildren(...rows.flatMap(([term, value]) => {
        const dt = document.createElement('dt');
        dt.className = 'col-5 text-body-secondary fw-normal';
        dt.textContent = term;
        const dd = document.createElement('dd');
        dd.className = 'col-7 text-break';
        dd.textContent = dash(value);
        return [dt, dd];
      }));
      last.textContent = d.last_backup ? KV.t('settings.last_backup') + ': ' + d.last_backup : KV.t('settings.no_backups');
      try {
        const radio = form.querySelector('input[name="mode"][value="' + d.mode + '"]');
        if (radio) radio.checked = true;
        if (d.mode === 'server') {
          form.elements.host.value = text(d.host);
          form.elements.port.value = text(d.port);
          form.elements.database.value = text(d.database);
        }
        showGroups();
      } catch (_) { /* the form keeps what it holds */ }
    }

    async function backup(path) {
      KV.busy(now, true);
      try {
        const where = await KV.api('backup_now', { path }, signal);
        KV.toast(KV.t('settings.backup_done') + ' ' + where);
        await load();
      } catch (e) {
        KV.error(e);
      } finally {
        KV.busy(now, false);
      }
    }

    now.addEventListener('click', () => backup(null));
    el.querySelector('#backupTo').addEventListener('click', async () => {
      let path;
      try {
        path = await window.__KV_SHELL__.saveDialog({
          defaultPath: 'kestrova-' + KV.today() + '.backup',
          filters: [{ name: 'Respaldo PostgreSQL', extensions: ['backup'] }],
        });
      } catch (e) {
        KV.error(e);
        return;
      }
      if (path) await backup(path);
    });

    form.querySelectorAll('input[name="mode"]').forEach((r) => r.addEventListener('change', showGroups));
    el.querySelector('#modeTest').addEventListener('click', async () => {
      out.textContent = '…';
      out.className = 'small';
      try {
        out.textContent = await KV.api('data_test_connection', { input: conn() }, signal);
        out.className = 'small text-success';
      } catch (e) {
        out.textContent = e.message;
        out.className = 'small text-danger';
      }
    });
    form.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      if (!(await KV.confirm(KV.t('settings.restart_confirm'))) || signal.aborted) return;
      const mode = KV.formData(form).mode;
      KV.busy(save, true);
      try {
        await KV.api('data_save_mode', {
          mode,
          conn: mode === 'server' ? conn() : null,
          cloudUrl: mode === 'cloud' ? form.elements.cloud_url.value : null,
        }, signal);
        await KV.api('app_restart', null, signal);
      } catch (e) {
        KV.error(e);
        KV.busy(save, false);
      }
    });
    showGroups();
    return { load };
  }

  // The activity log, drawn as its own screen draws it.
  function auditPane(el, signal) {
    const pane = el.querySelector('[data-pane="audit"]');
    let log = null;
    return {
      async load() {
        if (!log) {
          const html = await KV.template('activity');
          if (signal.aborted) return;
          pane.innerHTML = html;
          KV.applyI18n(pane);
          log = KV.auditLog(pane, signal);
        }
        log.load();
      },
    };
  }

  KV.views.settings = {
    async init(el, params, query, signal) {
      let kinds = { kinds: [] };
      try {
        kinds = await KV.paymentKinds(signal);
      } catch (e) {
        KV.error(e);
      }
      const canAudit = KV.can('org.audit.view');
      el.querySelector('#tabAuditItem').classList.toggle('d-none', !canAudit);
      fillSelect(el.querySelector('#storeKind'), Object.entries(KV.tmap('settings.store_kinds')).map(([k, v]) => [k, String(v)]));
      fillSelect(el.querySelector('#pmKind'), kinds.kinds.map((k) => [k.kind, KV.t(k.label)]));

      const biz = business(el, signal);
      const tabs = {
        stores: catalogue(el, {
          form: 'storeForm', title: 'storeFormTitle', cancel: 'storeCancel', save: 'storeSave', rows: 'storeRows',
          newTitle: 'settings.new_store', list: 'stores_list', command: 'store_save', saved: 'settings.store_saved',
          row: storeRow,
          fill(f, s) {
            f.name.value = text(s.name);
            f.code.value = text(s.code);
            f.kind.value = s.kind;
            f.address.value = text(s.address);
            f.phone.value = text(s.phone);
            f.is_active.checked = !!s.is_active;
          },
          input: (f) => ({ name: f.name, code: f.code, kind: f.kind, address: f.address, phone: f.phone, is_active: f.is_active }),
        }, signal),
        payments: catalogue(el, {
          form: 'pmForm', title: 'pmFormTitle', cancel: 'pmCancel', save: 'pmSave', rows: 'pmRows',
          newTitle: 'settings.new_method', list: 'payment_methods_list', command: 'payment_method_save',
          saved: 'settings.method_saved', row: (m) => methodRow(m, kinds),
          fill(f, m) {
            f.name.value = text(m.name);
            f.kind.value = m.kind;
            f.sort.value = text(m.sort);
            f.requires_reference.checked = !!m.requires_reference;
            f.is_active.checked = !!m.is_active;
          },
          // A new method lists after the last one, so it takes no other's place (nor its key at the till).
          preset(f, list) {
            const last = list.reduce((top, m) => Math.max(top, Number(m.sort) || 0), 0);
            f.sort.value = String(last + 10);
          },
          input: (f) => ({
            name: f.name, kind: f.kind, requires_reference: f.requires_reference, is_active: f.is_active,
            sort: f.sort === '' ? 0 : Number(f.sort),
          }),
        }, signal),
        data: data(el, signal),
        audit: auditPane(el, signal),
      };

      function show(name) {
        el.querySelectorAll('[data-pane]').forEach((p) => p.classList.toggle('d-none', p.dataset.pane !== name));
        el.querySelectorAll('[data-tab]').forEach((a) => {
          const on = a.dataset.tab === name;
          a.classList.toggle('active', on);
          if (on) a.setAttribute('aria-current', 'page'); else a.removeAttribute('aria-current');
        });
        if (tabs[name]) tabs[name].load();
      }
      el.querySelectorAll('[data-tab]').forEach((a) => a.addEventListener('click', (ev) => {
        ev.preventDefault();
        show(a.dataset.tab);
      }));

      const wanted = query && query.tab;
      const known = ['business', 'stores', 'payments', 'data'].concat(canAudit ? ['audit'] : []);
      show(known.includes(wanted) ? wanted : 'business');
      biz.fill();
    },
  };
})();
