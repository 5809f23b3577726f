// A manual stock movement: in, out or adjust, for one product of the store.
(function () {
  const t = (k) => KV.t(k);

  KV.views.move = {
    async init(el, params, query, signal) {
      const $ = (id) => el.querySelector('#' + id);

      function showStock(p) {
        $('moveStock').textContent = p ? t('inventory.current_stock') + ': ' + KV.qty(p.stock) + ' ' + p.unit : '';
      }
      const picker = KV.productPicker($('moveProduct'), {
        signal,
        onPick: showStock,
        onDone: () => { if (picker.current()) $('moveQty').focus(); },
      });

      // The quantity against the chosen product's stock on hand.
      KV.expect($('moveQty'), {
        kind: 'stock',
        expected: () => (picker.current() ? Number(picker.current().stock) || 0 : null),
        show: (n) => KV.qty(n) + ' ' + picker.current().unit,
        says: (n) => t('inventory.current_stock') + ': ' + KV.qty(n) + ' ' + picker.current().unit,
      });

      // Opened from a stock row: that product alone is read.
      const wanted = query && query.product != null ? Number(query.product) : NaN;
      if (Number.isSafeInteger(wanted)) {
        try {
          const rows = await KV.api('inventory_products', { id: wanted }, signal);
          picker.set(Array.isArray(rows) ? rows[0] : null);
        } catch (e) {
          KV.error(e);
          for (const c of el.querySelectorAll('input, select, button')) c.disabled = true;
          return;
        }
      }
      showStock(picker.current());

      KV.saveOnce($('moveForm'), {
        button: $('moveSave'),
        input: () => {
          const product = picker.current();
          if (KV.figureRefused([$('moveQty')])) return null;
          const qty = KV.parseQty($('moveQty').value);
          if (product == null || qty == null || !(qty > 0)) {
            KV.toast(t('validation.required_fields'), 'error');
            return null;
          }
          const kind = el.querySelector('input[name="kind"]:checked').value;
          const note = $('moveNote').value;
          return { product_id: product.id, kind, milli_qty: qty, note: note.trim() === '' ? null : note };
        },
        signal, command: 'inventory_move', saved: 'inventory.movement_saved',
        shown: () => KV.go('/inventory'),
      });
      // The product first, unless the link named it.
      (picker.current() ? $('moveQty') : $('moveProduct')).focus();
    },
  };
})();
