// The business's activity log: who did what and when, 40 events a page. Its
// own screen for whoever may read it; Settings shows the same log in a tab.
(function () {
  const dash = (v) => (v == null || v === '' ? '—' : String(v));

  function eventRow(a) {
    const tr = document.createElement('tr');
    const after = a.after == null ? '' : JSON.stringify(a.after).slice(0, 120);
    tr.innerHTML =
      '<td class="small text-nowrap">' + KV.esc(a.occurred_at) + '</td>' +
      '<td>' + KV.esc(dash(a.actor_name)) + '</td>' +
      '<td><code>' + KV.esc(a.verb) + '</code> <span class="small text-body-secondary">' + KV.esc(a.entity_type) +
      (a.entity_id != null ? ' #' + KV.esc(a.entity_id) : '') + '</span></td>' +
      '<td class="small text-body-secondary text-break">' + KV.esc(after) + '</td>';
    return tr;
  }

  // The log inside `el`, which holds the template views/activity.html.
  KV.auditLog = function (el, signal) {
    const rows = el.querySelector('#auditRows');
    async function load(page) {
      let res;
      try {
        res = await KV.api('audit_list', { page }, signal);
      } catch (e) {
        KV.error(e);
        return;
      }
      rows.replaceChildren(...res.items.map(eventRow));
      KV.pager(el.querySelector('#auditPager'), el.querySelector('#auditShowing'), el.querySelector('#auditPages'), res, load);
    }
    return { load: () => load(1) };
  };

  KV.views.activity = {
    init(el, params, query, signal) {
      return KV.auditLog(el, signal).load();
    },
  };
})();
