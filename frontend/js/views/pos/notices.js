// The till's red notes: a code not found, a quantity not understood, a scan
// the back end refused (the session ended, the database away). A note
// shows where the cashier looks (in the dialog open at the time, else under
// the search field) and goes as soon as the sale moves on, so an old miss
// never makes the cashier scan and charge again.
KVTill.notices = function (v) {
  const boxes = () => v.el.querySelectorAll('[data-till-note]');

  function show(text, { marksSearch = false, tone = true } = {}) {
    clear();
    const dialog = v.openDialog();
    const box = (dialog && dialog.querySelector('[data-till-note]')) || v.$('posMiss');
    box.textContent = text;
    box.classList.remove('d-none');
    if (marksSearch && box.id === 'posMiss') v.search.classList.add('is-invalid');
    if (tone) KV.missTone();
  }

  // A miss at a till is a lost sale line: the code is named and a short tone sounds.
  const missed = (code) => show(KV.t('sales.scan_not_found', { code }), { marksSearch: true });
  // A refusal is no lost line: its own words (sign in again, no connection), no tone.
  const refused = (text) => show(text, { tone: false });

  function clear() {
    v.search.classList.remove('is-invalid');
    for (const box of boxes()) {
      box.classList.add('d-none');
      box.textContent = '';
    }
  }

  return { missed, refused, say: show, clear };
};
