// The report catalogue: the reports this user may open, one card per group.
(function () {
  const esc = (v) => KV.esc(v);

  // Groups in the order their first entry stands; entries keep their order.
  function groups(entries) {
    const byTitle = new Map();
    for (const e of entries) {
      const title = String(e.group == null ? '' : e.group);
      if (!byTitle.has(title)) byTitle.set(title, []);
      byTitle.get(title).push(e);
    }
    return Array.from(byTitle, ([title, items]) => ({ title, items }));
  }

  function card(group) {
    const links = group.items.map((e) =>
      '<a class="list-group-item list-group-item-action d-flex align-items-center gap-2" href="#/reports/' +
      esc(encodeURIComponent(e.key)) + '"><i class="bi ' + esc(e.icon) + ' text-brand"></i><span class="flex-grow-1">' +
      esc(e.label) + '</span><i class="bi bi-chevron-right text-body-secondary"></i></a>').join('');
    return '<div class="col-md-6 col-xl-4"><div class="card h-100"><div class="card-header fw-semibold">' +
      esc(group.title) + '</div><div class="list-group list-group-flush">' + links + '</div></div></div>';
  }

  KV.views.reports = {
    async init(el, params, query, signal) {
      let entries;
      try {
        entries = await KV.api('report_catalogue', {}, signal);
      } catch (e) {
        KV.error(e);
        return;
      }
      const list = Array.isArray(entries) ? entries : [];
      el.querySelector('#repCatalogue').innerHTML = groups(list).map(card).join('');
    },
  };
})();
