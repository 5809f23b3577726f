// Product list: filters by text, category and low stock, 25 per page.
(function () {
  const SEARCH_DELAY = 300;
  const esc = (v) => KV.esc(v);

  // The badge's background is its colour at about 12 % opacity (alpha 1f).
  function badgeColours(colour) {
    const solid = KV.solidColour(colour);
    return solid ? { text: solid, background: solid + '1f' } : null;
  }

  function productCell(p) {
    const codes = [p.sku, p.barcode].filter((v) => v != null && v !== '').join(' ');
    return '<div class="d-flex align-items-center gap-2">' +
      '<span class="kv-thumb"><i class="bi bi-box-seam"></i></span>' +
      '<div class="min-w-0"><div class="fw-bold text-break">' + esc(p.name) + '</div>' +
      (codes ? '<div class="small text-body-secondary">' + esc(codes) + '</div>' : '') + '</div></div>';
  }

  function categoryCell(p) {
    const colours = badgeColours(p.category_color);
    if (p.category_name == null) return '<span class="text-body-secondary">—</span>';
    const style = colours ? ' style="color:' + colours.text + ';background-color:' + colours.background + '"' : '';
    return '<span class="badge' + (colours ? '' : ' text-bg-secondary') + '"' + style + '>' + esc(p.category_name) + '</span>';
  }

  function stockCell(p) {
    const stock = Number(p.stock) || 0;
    if (p.sells_loose) {
      return '<span class="badge text-bg-warning">' + esc(KV.t('catalog.loose_badge')) + '</span>' +
        (p.track_stock ? '<div class="small text-body-secondary">' + esc(KV.qty(stock)) + '</div>' : '');
    }
    if (!p.track_stock) return '<span class="text-body-secondary">—</span>';
    let kind = 'secondary';
    if (stock <= 0) kind = 'danger';
    else if (stock <= (Number(p.min_stock) || 0)) kind = 'warning';
    return '<span class="badge text-bg-' + kind + ' kv-stock">' + esc(KV.qty(stock)) + '</span>';
  }

  function actionsCell(p) {
    let html = '';
    if (KV.can('org.products.manage')) {
      html += '<a class="btn btn-sm btn-outline-secondary" href="#/products/' + esc(p.id) + '" title="' +
        esc(KV.t('catalog.edit_product')) + '" aria-label="' + esc(KV.t('catalog.edit_product')) + '"><i class="bi bi-pencil"></i></a>';
    }
    if (p.track_stock && KV.can('org.inventory.manage')) {
      html += ' <a class="btn btn-sm btn-outline-success" href="#/inventory/move?product=' + esc(p.id) + '" title="' +
        esc(KV.t('inventory.stock_in')) + '" aria-label="' + esc(KV.t('inventory.stock_in')) + '"><i class="bi bi-box-arrow-in-down"></i></a>';
    }
    return html;
  }

  function row(p, showCost) {
    return '<tr' + (p.is_active ? '' : ' class="opacity-50"') + ' data-id="' + esc(p.id) + '">' +
      '<td>' + productCell(p) + '</td>' +
      '<td class="d-none d-md-table-cell">' + categoryCell(p) + '</td>' +
      (showCost
        ? '<td class="num small text-body-secondary text-nowrap d-none d-lg-table-cell">' + esc(KV.money(p.cost)) + '</td>'
        : '<td class="d-none"></td>') +
      '<td class="num fw-bold text-nowrap">' + esc(KV.money(p.price)) + '</td>' +
      '<td class="text-center">' + stockCell(p) + '</td>' +
      '<td class="text-end text-nowrap">' + actionsCell(p) + '</td></tr>';
  }

  KV.views.products = {
    async init(el, params, query, signal) {
      const $ = (id) => el.querySelector('#' + id);
      const form = $('prodFilter');
      const q = $('prodQ');
      const category = $('prodCategory');
      const low = $('prodLow');
      const showCost = KV.can('org.products.cost.view');
      let page = Math.max(1, parseInt(query.page, 10) || 1);
      // A slower answer to an older filter never replaces a newer one.
      const ask = KV.searchCalls(signal, 'prodQ');

      if (!showCost) $('prodCostHead').remove();
      $('prodNew').classList.toggle('d-none', !KV.can('org.products.manage'));

      try {
        const cats = await KV.api('categories_list', null, signal);
        for (const c of cats) {
          if (!c.is_active) continue;
          const opt = document.createElement('option');
          opt.value = String(c.id);
          opt.textContent = c.name;
          category.append(opt);
        }
      } catch (e) {
        KV.error(e);
      }

      q.value = query.q || '';
      if (query.category && category.querySelector('option[value="' + CSS.escape(query.category) + '"]')) {
        category.value = query.category;
      }
      low.checked = query.low === '1';

      const search = KV.searchList({
        signal, ask, command: 'products_list', note: $('prodFailed'),
        args: () => ({
          q: q.value,
          categoryId: category.value === '' ? null : Number(category.value),
          low: low.checked,
          page,
        }),
        draw(res) {
          const items = Array.isArray(res.items) ? res.items : [];
          $('prodEmpty').classList.toggle('d-none', items.length > 0);
          $('prodTableWrap').classList.toggle('d-none', items.length === 0);
          KV.fillRows($('prodRows'), items.map((p) => row(p, showCost)).join(''));
          KV.pager($('prodPager'), $('prodShowing'), $('prodPages'), res, (p) => { page = p; load(); });
        },
        clear() {
          $('prodEmpty').classList.add('d-none');
          $('prodTableWrap').classList.add('d-none');
          KV.fillRows($('prodRows'), '');
          $('prodPager').classList.add('d-none');
        },
      });
      const load = () => search.load();
      const fromFirst = () => { page = 1; load(); };
      const typed = KV.debounce(fromFirst, SEARCH_DELAY);

      form.addEventListener('submit', (ev) => { ev.preventDefault(); fromFirst(); });
      category.addEventListener('change', fromFirst);
      low.addEventListener('change', fromFirst);
      q.addEventListener('input', typed);

      await load();
      q.focus();
    },
  };
})();
