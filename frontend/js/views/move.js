// A manual stock movement: in, out or adjust, for one product of the store.
(function () {
  const t = (k) => KV.t(k);

  KV.views.move = {
    async init(el, params, query, signal) {
      const $ = (id) => el.querySelector('#' + id);
      const select = $('moveProduct');
      let products = [];
      let usable = false;
      try {
        products = await KV.api('inventory_products', {}, signal);
        usable = true;
      } catch (e) {
        KV.error(e);
      }
      if (!Array.isArray(products)) products = [];
      const options = [new Option('—', '')];
      for (const p of products) options.push(new Option(String(p.name) + (p.sku ? ' (' + p.sku + ')' : ''), String(p.id)));
      select.replaceChildren(...options);
      const wanted = query && query.product != null ? String(query.product) : '';
      if (products.some((p) => String(p.id) === wanted)) select.value = wanted;

      function showStock() {
        const p = products.find((x) => String(x.id) === select.value);
        $('moveStock').textContent = p ? t('inventory.current_stock') + ': ' + KV.qty(p.stock) + ' ' + p.unit : '';
      }
      select.addEventListener('change', showStock);
      showStock();

      if (!usable) {
        for (const c of el.querySelectorAll('input, select, button')) c.disabled = true;
        return;
      }

      KV.saveOnce($('moveForm'), {
        button: $('moveSave'),
        input: () => {
          const productId = select.value === '' ? null : Number(select.value);
          const qty = KV.parseQty($('moveQty').value);
          if (productId == null || qty == null || !(qty > 0)) {
            KV.toast(t('validation.required_fields'), 'error');
            return null;
          }
          const kind = el.querySelector('input[name="kind"]:checked').value;
          const note = $('moveNote').value;
          return { product_id: productId, kind, milli_qty: qty, note: note.trim() === '' ? null : note };
        },
        send: (input, attemptKey) => KV.api('inventory_move', { input, attemptKey }, signal),
        shown: () => {
          KV.toast(t('inventory.movement_saved'));
          KV.go('/inventory');
        },
      });
      $('moveQty').focus();
    },
  };
})();
