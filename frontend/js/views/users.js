// Users of the business: the members list on the left, the form that adds
// or edits one on the right. The back end decides who may be changed.
KV.views.users = {
  init(el, params, query, signal) {
    const $ = (id) => el.querySelector('#' + id);
    const form = $('usrForm');
    const rows = $('usrRows');
    const password = $('usrPassword');
    const email = $('usrEmail');
    let data = { members: [], roles: [], stores: [], me: null };

    // A new member needs a password only when the e-mail has no account yet
    // (the back end says so); an account of another business joins as it is.
    function passwordHint(key, required) {
      const hint = $('usrPwHint');
      hint.setAttribute('data-t', key);
      hint.textContent = KV.t(key);
      password.required = required;
    }

    function roleBoxes() {
      return Array.from(form.querySelectorAll('input[name="roles"]'));
    }

    function reset() {
      form.reset();
      form.elements.membership_id.value = '';
      // form.reset() would bring back the boxes ticked when they were drawn.
      for (const box of roleBoxes()) box.checked = false;
      form.elements.is_active.checked = true;
      $('usrFormTitle').textContent = KV.t('settings.new_user');
      $('usrCancel').classList.add('d-none');
      passwordHint('settings.password_new_only', false);
      email.readOnly = false;
    }

    // A seeded role reads in the user's language; a business's own role
    // keeps the name it was given.
    function roleText(r, what) {
      const texts = r.is_system ? KV.tmap(what === 'name' ? 'settings.role_names' : 'settings.role_descriptions') : {};
      return Object.prototype.hasOwnProperty.call(texts, r.key) ? String(texts[r.key]) : r[what];
    }

    // Seeded roles first, each group in the order of the names shown.
    function shownRoles() {
      const order = (a, b) => (b.is_system - a.is_system) || roleText(a, 'name').localeCompare(roleText(b, 'name'), KV.locale);
      return data.roles.slice().sort(order);
    }

    function drawRoles() {
      const box = $('usrRoles');
      box.innerHTML = shownRoles().map((r) => {
        const id = 'usrRole' + KV.esc(r.id);
        const about = roleText(r, 'description');
        const desc = about ? '<span class="small text-body-secondary"> — ' + KV.esc(about) + '</span>' : '';
        return '<div class="form-check"><input class="form-check-input" type="checkbox" name="roles" id="' + id +
          '" value="' + KV.esc(r.id) + '"><label class="form-check-label" for="' + id + '">' + KV.esc(roleText(r, 'name')) +
          desc + '</label></div>';
      }).join('');
    }

    // The member's roles as the role boxes read them, in alphabetical order.
    function memberRoles(m) {
      const held = (m.role_ids || []).map(String);
      const names = data.roles.filter((r) => held.includes(String(r.id))).map((r) => roleText(r, 'name'));
      return names.length ? names.sort((a, b) => a.localeCompare(b, KV.locale)).join(', ') : m.roles;
    }

    function drawStores() {
      const select = $('usrStore');
      select.replaceChildren(new Option('—', ''));
      for (const s of data.stores) select.append(new Option(String(s.name), String(s.id)));
    }

    function memberRow(m) {
      const mine = m.user_id === data.me;
      let name = '<div class="fw-semibold">' + KV.esc(m.name) +
        (mine ? ' <span class="badge text-bg-secondary">' + KV.esc(KV.t('settings.you')) + '</span>' : '') + '</div>' +
        '<div class="small text-body-secondary text-break">' + KV.esc(m.email) + (m.title ? ' · ' + KV.esc(m.title) : '') + '</div>';
      const roles = '<div class="small">' + KV.esc(memberRoles(m)) + '</div>' +
        (m.store_name ? '<div class="small text-body-secondary">' + KV.esc(m.store_name) + '</div>' : '');
      const login = '<span class="small text-body-secondary">' + KV.esc(m.last_login_at || '—') + '</span>';
      let actions = '<button type="button" class="btn btn-sm btn-outline-secondary" data-edit="' + KV.esc(m.membership_id) +
        '" title="' + KV.esc(KV.t('common.edit')) + '" aria-label="' + KV.esc(KV.t('common.edit') + ' ' + m.name) +
        '"><i class="bi bi-pencil"></i></button>';
      if (!mine) {
        // The button names what it does, not the state the member is in.
        const on = m.is_active;
        const act = KV.t(on ? 'settings.pause_user' : 'settings.resume_user');
        actions += ' <button type="button" class="btn btn-sm ' + (on ? 'btn-outline-warning' : 'btn-outline-success') +
          '" data-toggle-member="' + KV.esc(m.membership_id) + '" title="' + KV.esc(act) +
          '" aria-label="' + KV.esc(act + ' ' + m.name) + '"><i class="bi bi-' +
          (on ? 'pause' : 'play') + '-fill"></i></button>';
      }
      return '<tr' + (m.is_active ? '' : ' class="opacity-50"') + '><td>' + name + '</td>' +
        '<td class="d-none d-md-table-cell">' + roles + '</td>' +
        '<td class="d-none d-lg-table-cell">' + login + '</td>' +
        '<td class="text-end text-nowrap">' + actions + '</td></tr>';
    }

    function edit(id) {
      const m = data.members.find((x) => String(x.membership_id) === String(id));
      if (!m) return;
      reset();
      const f = form.elements;
      f.membership_id.value = String(m.membership_id);
      f.name.value = m.name;
      f.email.value = m.email;
      email.readOnly = true;
      f.title.value = m.title || '';
      f.default_store_id.value = m.default_store_id == null ? '' : String(m.default_store_id);
      f.is_active.checked = !!m.is_active;
      passwordHint('settings.password_keep', false);
      const held = (m.role_ids || []).map(String);
      for (const box of roleBoxes()) box.checked = held.includes(box.value);
      $('usrFormTitle').textContent = m.name;
      $('usrCancel').classList.remove('d-none');
      f.name.focus();
    }

    function draw(res) {
      data = res;
      drawStores();
      drawRoles();
      rows.innerHTML = data.members.map(memberRow).join('');
    }

    const text = (v) => (v === '' ? null : v);
    const screen = KV.listAndForm({
      signal, form, rows, reset, draw, list: 'users_list', cancel: $('usrCancel'),
      actions: {
        'data-edit': edit,
        'data-toggle-member': (id, btn) => screen.rowCommand(btn, 'user_toggle', id, { membershipId: Number(id) }, 'common.saved'),
      },
      save: {
        command: 'user_save', saved: 'settings.user_saved', button: $('usrSave'),
        failed: (e) => {
          if (e?.message !== KV.t('settings.password_new_account')) return;
          passwordHint('settings.password_new_account', true);
          password.focus();
        },
        input: () => {
          const f = form.elements;
          return {
            membership_id: f.membership_id.value === '' ? null : Number(f.membership_id.value),
            name: f.name.value,
            email: f.email.value,
            title: text(f.title.value),
            password: text(f.password.value),
            default_store_id: f.default_store_id.value === '' ? null : Number(f.default_store_id.value),
            roles: roleBoxes().filter((b) => b.checked).map((b) => Number(b.value)),
            is_active: f.is_active.checked,
          };
        },
      },
    });

    // Another e-mail may have an account: the form asks again only if the back end does.
    email.addEventListener('input', () => {
      if (form.elements.membership_id.value === '') passwordHint('settings.password_new_only', false);
    });

    reset();
    return screen.load();
  },
};
