// Product form: create (with opening stock) or edit and delete one product.
(function () {
  const money = (cents) => ((Number(cents) || 0) / 100).toFixed(2);

  function option(value, text) {
    const opt = document.createElement('option');
    opt.value = String(value);
    opt.textContent = text;
    return opt;
  }

  KV.views.product = {
    async init(el, params, query, signal) {
      const $ = (id) => el.querySelector('#' + id);
      const form = $('productForm');
      const f = form.elements;
      const isNew = params.id == null;
      const fillIn = KV.lateFill(form);
      const listCrumb = { label: KV.t('catalog.products'), href: '#/products' };

      $('pCostWrap').classList.toggle('d-none', !KV.can('org.products.cost.view'));
      const units = KV.tmap('catalog.units');
      for (const code of Object.keys(units)) $('pUnit').append(option(code, units[code]));
      f.unit.value = 'UND';

      try {
        for (const c of await KV.api('categories_list', null, signal)) {
          if (c.is_active) $('pCategory').append(option(c.id, c.name));
        }
      } catch (e) {
        KV.error(e);
      }

      // What the price, cost and stock fields expect: the product's own
      // price and cost; where it has none (a new product), the span of its
      // category's, else of the catalogue's, judged more widely; its stock
      // on hand; for opening stock, the store's deliveries.
      const own = { price: 0, cost: 0, stock: 0 };
      const shop = { category: null, shop: null, delivered: 0 };
      const spanSays = (span) => (span.low === span.high ? KV.money(span.high) : KV.money(span.low) + ' – ' + KV.money(span.high));
      // { span, says } of the price or the cost; null when the shop has none to judge it by.
      function judgedBy(what) {
        if (own[what] > 0) return { span: own[what], says: 'catalog.' + what };
        const category = shop.category && shop.category[what];
        if (category) return { span: category, says: 'catalog.category_' + what };
        const usual = shop.shop && shop.shop[what];
        return usual ? { span: usual, says: 'catalog.usual_' + what } : null;
      }
      for (const what of ['price', 'cost']) {
        KV.expect(f[what], {
          kind: () => (own[what] > 0 ? 'price' : 'newPrice'), expected: () => { const j = judgedBy(what); return j ? j.span : null; }, show: KV.money,
          says: (span) => KV.t(judgedBy(what).says) + ': ' + spanSays(typeof span === 'object' ? span : { low: span, high: span }),
        });
      }
      // The prices of the category chosen and of the catalogue, as the shop
      // has them now: read again only when the category is another.
      let figuresAsked = 0;
      let figuresOf;
      async function readFigures() {
        const category = f.category_id.value === '' ? null : Number(f.category_id.value);
        if (category === figuresOf) return;
        figuresOf = category;
        const asked = ++figuresAsked;
        try {
          const figures = await KV.api('catalogue_figures', { categoryId: category }, signal);
          if (asked === figuresAsked) Object.assign(shop, { category: figures.category, shop: figures.shop });
        } catch (_) {
          // Nothing to judge by (the keys are still judged); asked again at the next change.
          if (asked === figuresAsked) figuresOf = undefined;
        }
      }
      f.category_id.addEventListener('change', readFigures);
      const inUnits = (n) => KV.qty(n) + ' ' + f.unit.value;
      KV.expect(f.min_stock, {
        kind: 'level', expected: () => (isNew ? KV.parseQty(f.initial_stock.value) || 0 : own.stock), show: inUnits,
        says: (n) => KV.t('inventory.current_stock') + ': ' + inUnits(n),
      });
      KV.expect(f.initial_stock, {
        kind: 'entry', expected: () => ({ low: 0, high: 0, store: shop.delivered }), show: inUnits,
        says: (n, most) => KV.t('validation.up_to', { figure: inUnits(most) }),
      });

      if (isNew) {
        const title = KV.t('catalog.new_product');
        KV.setTitle(title, [listCrumb, { label: title }]);
        readFigures();
        KV.api('stock_deliveries', { productId: null }, signal).then((d) => { shop.delivered = Number(d.store_most) || 0; }, () => {});
        try {
          // The business's own values; the back end's defaults where it stored none.
          const defaults = (await KV.api('settings_defaults', null, signal)).settings;
          fillIn({
            tax_rate: (Number(KV.setting('tax_rate', defaults.tax_rate)) || 0).toFixed(2),
            tax_included: KV.setting('tax_included', defaults.tax_included) !== false,
          });
        } catch (e) {
          KV.error(e);
        }
      } else {
        let p;
        try {
          p = await KV.api('product_get', { id: Number(params.id) }, signal);
        } catch (e) {
          KV.error(e);
          KV.go('/products');
          return;
        }
        KV.setTitle(p.name, [listCrumb, { label: p.name }]);
        // A deactivated category stays the product's until someone changes it.
        if (p.category_id != null && !$('pCategory').querySelector('option[value="' + p.category_id + '"]')) {
          $('pCategory').append(option(p.category_id, p.category_name == null ? '#' + p.category_id : p.category_name));
        }
        if (!$('pUnit').querySelector('option[value="' + CSS.escape(p.unit) + '"]')) $('pUnit').append(option(p.unit, p.unit));
        fillIn({
          id: String(p.id), name: p.name, sku: p.sku || '', barcode: p.barcode || '',
          category_id: p.category_id == null ? '' : String(p.category_id), description: p.description || '',
          cost: p.cost == null ? '' : money(p.cost), price: money(p.price), tax_rate: (Number(p.tax_rate) || 0).toFixed(2),
          tax_included: !!p.tax_included, unit: p.unit, track_stock: !!p.track_stock, sells_loose: !!p.sells_loose,
          min_stock: KV.qty(p.min_stock), is_active: !!p.is_active,
        });
        Object.assign(own, { price: Number(p.price) || 0, cost: Number(p.cost) || 0, stock: Number(p.stock) || 0 });
        readFigures();
        $('pInitialWrap').classList.add('d-none');
        $('pCurrentWrap').classList.remove('d-none');
        $('pCurrent').textContent = KV.qty(p.stock) + ' ' + p.unit;
        $('pDelete').classList.remove('d-none');
      }

      function input() {
        const d = KV.formData(form);
        const price = KV.parseMoney(d.price);
        const cost = KV.parseMoney(d.cost);
        if (price == null || cost == null) {
          KV.toast(KV.t('validation.numeric'), 'error');
          (price == null ? f.price : f.cost).focus();
          return null;
        }
        const qty = (text) => KV.parseQty(text) || 0;
        return {
          id: isNew ? null : Number(d.id),
          name: d.name,
          sku: d.sku,
          barcode: d.barcode,
          category_id: d.category_id === '' ? null : Number(d.category_id),
          cost,
          price,
          tax_rate: d.tax_rate.trim() === '' ? null : Number(d.tax_rate),
          tax_included: d.tax_included,
          unit: d.unit,
          track_stock: d.track_stock,
          sells_loose: d.sells_loose,
          min_stock: qty(d.min_stock),
          description: d.description,
          is_active: d.is_active,
          initial_stock: isNew ? qty(d.initial_stock) : 0,
        };
      }

      // A new product opens as saved; an edit goes back to the list.
      KV.saveOnce(form, {
        button: $('pSave'), input, signal, record: () => (isNew ? null : Number(params.id)),
        command: 'product_save', saved: 'catalog.product_saved',
        shown: (id) => KV.go(isNew ? '/products/' + encodeURIComponent(id) : '/products'),
      });

      $('pDelete').addEventListener('click', async () => {
        if (!(await KV.confirm(KV.t('common.confirm_delete'))) || signal.aborted) return;
        try {
          await KV.write('product_delete:' + params.id, 'product_delete', { id: Number(params.id) }, signal);
          KV.toast(KV.t('catalog.product_deleted'));
          KV.go('/products');
        } catch (e) {
          KV.writeFailed(e);
        }
      });

      f.name.focus();
    },
  };
})();
