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
        onPick: (p) => { showStock(p); readDeliveries(p); },
        onDone: () => { if (picker.current()) $('moveQty').focus(); },
      });

      // The quantity by the movement's kind: an entry against the
      // product's and the store's deliveries, an exit or an adjustment
      // against the stock on hand.
      const KINDS = { IN: 'entry', OUT: 'exit', ADJUST: 'level' };
      const chosenKind = () => KINDS[el.querySelector('input[name="kind"]:checked').value];
      const delivered = { product: 0, store: 0 };
      const unitOf = () => picker.current().unit;
      const stockSays = (stock) => t('inventory.current_stock') + ': ' + KV.qty(stock) + ' ' + unitOf();
      KV.expect($('moveQty'), {
        kind: chosenKind,
        expected: () => {
          const p = picker.current();
          if (!p) return null;
          const stock = Number(p.stock) || 0;
          return chosenKind() === 'entry' ? { low: delivered.product, high: delivered.product, store: delivered.store, stock } : stock;
        },
        show: (n) => KV.qty(n) + (picker.current() ? ' ' + unitOf() : ''),
        says: (e, most) => (typeof e === 'object'
          ? stockSays(e.stock) + ' · ' + KV.t('validation.up_to', { figure: KV.qty(most) + ' ' + unitOf() })
          : stockSays(e)),
      });
      // The deliveries of the product picked, as the store has taken them in.
      let deliveriesAsked = 0;
      async function readDeliveries(p) {
        const asked = ++deliveriesAsked;
        Object.assign(delivered, { product: 0, store: delivered.store });
        if (!p) return;
        try {
          const d = await KV.api('stock_deliveries', { productId: p.id }, signal);
          if (asked === deliveriesAsked) Object.assign(delivered, { product: Number(d.product_most) || 0, store: Number(d.store_most) || 0 });
        } catch (_) { /* judged by the store's usual at least */ }
      }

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
      readDeliveries(picker.current());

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
