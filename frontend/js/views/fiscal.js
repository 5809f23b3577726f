// NCF sequences: the authorised ranges on the left, the form that adds or
// edits one on the right. The back end checks every range.
KV.views.fiscal = {
  init(el, params, query, signal) {
    const $ = (id) => el.querySelector('#' + id);
    const form = $('ncfForm');
    const rows = $('ncfRows');
    let data = { fiscal_enabled: true, types: [], stores: [], sequences: [] };
    // The store of the sequence being edited: kept when the store field is
    // hidden (one store), so an edit never moves it to every store.
    let editedStore = null;

    const storeShown = () => !$('ncfStoreWrap').classList.contains('d-none');

    function reset() {
      form.reset();
      const f = form.elements;
      f.id.value = '';
      f.range_start.value = '1';
      f.alert_threshold.value = '50';
      f.is_active.checked = true;
      editedStore = null;
      $('ncfFormTitle').textContent = KV.t('fiscal.new_sequence');
      $('ncfCancel').classList.add('d-none');
    }

    function dayMonthYear(ymd) {
      return ymd ? String(ymd).split('-').reverse().join('/') : '—';
    }

    function tone(s) {
      if (s.remaining <= 0) return 'danger';
      if (s.remaining <= s.alert_threshold) return 'warning';
      return 'success';
    }

    function sequenceRow(s) {
      const names = KV.tmap('fiscal.ncf_types');
      const name = Object.prototype.hasOwnProperty.call(names, s.ncf_type) ? String(names[s.ncf_type]) : '';
      const sub = KV.esc(name) + (s.store_id != null ? ' · ' + KV.esc(s.store_name) : '');
      const t = tone(s);
      return '<tr' + (s.is_active ? '' : ' class="opacity-50"') + '>' +
        '<td><div class="fw-semibold">' + KV.esc(s.ncf_type) + '</div><div class="small text-body-secondary">' + sub + '</div></td>' +
        '<td class="text-end num">' + KV.esc(s.range_start) + ' – ' + KV.esc(s.range_end) + '</td>' +
        '<td class="text-end num">' + KV.esc(s.next_number) + '</td>' +
        '<td class="text-end"><span class="badge num bg-' + t + '-subtle text-' + t + '-emphasis">' + KV.esc(s.remaining) + '</span></td>' +
        '<td class="text-nowrap">' + KV.esc(dayMonthYear(s.expires_at)) + '</td>' +
        '<td class="text-end text-nowrap">' +
        '<button type="button" class="btn btn-sm btn-outline-secondary" data-edit="' + KV.esc(s.id) + '" title="' +
        KV.esc(KV.t('common.edit')) + '" aria-label="' + KV.esc(KV.t('common.edit') + ' ' + s.ncf_type) +
        '"><i class="bi bi-pencil"></i></button> ' +
        '<button type="button" class="btn btn-sm btn-outline-danger" data-delete="' + KV.esc(s.id) + '" title="' +
        KV.esc(KV.t('common.delete')) + '" aria-label="' + KV.esc(KV.t('common.delete') + ' ' + s.ncf_type) +
        '"><i class="bi bi-trash"></i></button></td></tr>';
    }

    function draw(res) {
      data = res;
      $('ncfDisabled').classList.toggle('d-none', data.fiscal_enabled !== false);
      const type = $('ncfType');
      const chosenType = type.value;
      type.replaceChildren(...data.types.map(([code, label]) => new Option(code + ' — ' + label, code)));
      if (chosenType) type.value = chosenType;
      const many = data.stores.length > 1;
      $('ncfStoreWrap').classList.toggle('d-none', !many);
      const store = $('ncfStore');
      store.replaceChildren(new Option(KV.t('reports.all_stores'), ''));
      if (many) for (const s of data.stores) store.append(new Option(String(s.name), String(s.id)));
      const empty = data.sequences.length === 0;
      $('ncfEmpty').classList.toggle('d-none', !empty);
      $('ncfTable').classList.toggle('d-none', empty);
      rows.innerHTML = data.sequences.map(sequenceRow).join('');
    }

    function edit(id) {
      const s = data.sequences.find((x) => String(x.id) === String(id));
      if (!s) return;
      const f = form.elements;
      f.id.value = String(s.id);
      f.ncf_type.value = s.ncf_type;
      editedStore = s.store_id == null ? null : s.store_id;
      const store = $('ncfStore');
      // A store no longer listed (switched off) still shows as this range's own.
      if (s.store_id != null && !Array.from(store.options).some((o) => o.value === String(s.store_id))) {
        store.append(new Option(String(s.store_name || s.store_id), String(s.store_id)));
      }
      f.store_id.value = s.store_id == null ? '' : String(s.store_id);
      f.range_start.value = String(s.range_start);
      f.range_end.value = String(s.range_end);
      f.next_number.value = String(s.next_number);
      f.expires_at.value = s.expires_at || '';
      f.alert_threshold.value = String(s.alert_threshold);
      f.is_active.checked = !!s.is_active;
      $('ncfFormTitle').textContent = s.ncf_type;
      $('ncfCancel').classList.remove('d-none');
      f.ncf_type.focus();
    }

    async function remove(id, btn) {
      if (!(await KV.confirm(KV.t('fiscal.delete_confirm'))) || signal.aborted) return;
      await screen.rowCommand(btn, 'ncf_delete', id, { id: Number(id) }, 'fiscal.sequence_deleted', () => {
        if (form.elements.id.value === String(id)) reset();
      });
    }

    const number = (v) => (v === '' ? null : Number(v));
    const screen = KV.listAndForm({
      signal, form, rows, reset, draw, list: 'ncf_list', cancel: $('ncfCancel'),
      actions: { 'data-edit': edit, 'data-delete': remove },
      save: {
        command: 'ncf_save', saved: 'fiscal.sequence_saved', button: $('ncfSave'),
        input: () => {
          const f = form.elements;
          let store = editedStore;
          if (storeShown()) store = number(f.store_id.value);
          return {
            id: number(f.id.value),
            ncf_type: f.ncf_type.value,
            store_id: store,
            range_start: Number(f.range_start.value),
            range_end: Number(f.range_end.value),
            next_number: number(f.next_number.value),
            expires_at: f.expires_at.value === '' ? null : f.expires_at.value,
            alert_threshold: f.alert_threshold.value === '' ? 50 : Number(f.alert_threshold.value),
            is_active: f.is_active.checked,
          };
        },
      },
    });

    return screen.load();
  },
};
