// Categories: the list on the left, the form to create or edit on the right.
(function () {
  const esc = (v) => KV.esc(v);
  const DEFAULT_COLOUR = '#0f766e';

  function row(c) {
    const colour = KV.colour(c.color);
    const dot = '<span class="kv-dot"' + (colour ? ' style="background-color:' + colour + '"' : '') + '></span>';
    const edit = '<button type="button" class="btn btn-sm btn-outline-secondary" data-edit="' + esc(c.id) + '" title="' +
      esc(KV.t('common.edit')) + '" aria-label="' + esc(KV.t('common.edit')) + '"><i class="bi bi-pencil"></i></button>';
    const trash = Number(c.product_count) === 0
      ? ' <button type="button" class="btn btn-sm btn-outline-danger" data-delete="' + esc(c.id) + '" title="' +
        esc(KV.t('common.delete')) + '" aria-label="' + esc(KV.t('common.delete')) + '"><i class="bi bi-trash"></i></button>'
      : '';
    return '<tr' + (c.is_active ? '' : ' class="opacity-50"') + '>' +
      '<td>' + dot + esc(c.name) + '</td>' +
      '<td class="num">' + esc(c.product_count) + '</td>' +
      '<td class="text-end text-nowrap">' + edit + trash + '</td></tr>';
  }

  KV.views.categories = {
    async init(el, params, query, signal) {
      const $ = (id) => el.querySelector('#' + id);
      const form = $('catForm');
      const f = form.elements;
      let rows = [];

      function reset() {
        form.reset();
        f.id.value = '';
        f.color.value = DEFAULT_COLOUR;
        f.sort.value = '0';
        f.is_active.checked = true;
        $('catFormTitle').textContent = KV.t('common.new');
        $('catCancel').classList.add('d-none');
      }

      async function load() {
        try {
          rows = await KV.api('categories_list', null, signal);
        } catch (e) {
          KV.error(e);
          return;
        }
        $('catEmpty').classList.toggle('d-none', rows.length > 0);
        $('catTableWrap').classList.toggle('d-none', rows.length === 0);
        $('catRows').innerHTML = rows.map(row).join('');
      }

      $('catRows').addEventListener('click', async (ev) => {
        const editBtn = ev.target.closest('[data-edit]');
        const delBtn = ev.target.closest('[data-delete]');
        if (editBtn) {
          const c = rows.find((r) => String(r.id) === editBtn.dataset.edit);
          if (!c) return;
          f.id.value = String(c.id);
          f.name.value = c.name;
          f.color.value = KV.solidColour(c.color) || DEFAULT_COLOUR;  // a picker takes #rrggbb only
          f.sort.value = String(c.sort);
          f.is_active.checked = !!c.is_active;
          $('catFormTitle').textContent = c.name;
          $('catCancel').classList.remove('d-none');
          f.name.focus();
        } else if (delBtn) {
          if (!(await KV.confirm(KV.t('common.confirm_delete'))) || signal.aborted) return;
          try {
            const id = Number(delBtn.dataset.delete);
            await KV.write('category_delete:' + id, 'category_delete', { id }, signal);
            KV.toast(KV.t('common.deleted'));
            if (f.id.value === delBtn.dataset.delete) reset();
            await load();
          } catch (e) {
            KV.writeFailed(e);
          }
        }
      });

      $('catCancel').addEventListener('click', () => { reset(); f.name.focus(); });

      KV.saveOnce(form, {
        button: $('catSave'), again: true,
        input: () => {
          const d = KV.formData(form);
          const sort = parseInt(d.sort, 10);
          return {
            id: d.id === '' ? null : Number(d.id),
            name: d.name,
            color: d.color,
            sort: Number.isFinite(sort) ? sort : 0,
            is_active: d.is_active,
          };
        },
        signal, record: (input) => input.id,
        command: 'category_save', saved: 'catalog.category_saved',
        shown: async () => {
          reset();
          await load();
          f.name.focus();
        },
      });

      reset();
      await load();
      f.name.focus();
    },
  };
})();
