// The till (views/pos.js) is made of parts, one file each under views/pos/:
// notices, the sale's key, catalogue and scanner, cart, loose dialog,
// pricing, payment, customer. Each keeps its own state and is handed only
// the few functions of the others it needs. This file holds what they all use.
const KVTill = (function () {
  const FOCUS_DELAY = 350;

  const asNumber = (v) => {
    const n = Number(v);
    return Number.isFinite(n) ? n : 0;
  };

  // Units are stored as codes; the cashier reads their names.
  function unitName(code) {
    const names = KV.tmap('catalog.units');
    return Object.prototype.hasOwnProperty.call(names, code) ? String(names[code]) : String(code ?? '');
  }

  // What one visit of the screen shares: its root, its abort signal, its
  // timers (all cancelled when it goes) and the search field, where every
  // part sends the cashier back for the next scan.
  function visit(el, signal) {
    const $ = (id) => el.querySelector('#' + id);
    const timers = new Set();
    let gone = false;

    function later(fn, ms) {
      const id = setTimeout(() => { timers.delete(id); fn(); }, ms);
      timers.add(id);
      return id;
    }
    function cancel(id) {
      clearTimeout(id);
      timers.delete(id);
    }

    // The delayed focus of a dialog's first field waits until the dialog is
    // shown (Bootstrap then takes the focus for the dialog, and the frame's
    // script for its autofocus field) and never takes the caret from a field
    // the cashier already went to, nor from the field itself once it has it:
    // what was typed there stays as typed.
    function focusSoon(modal, field, then) {
      const go = () => {
        if (!modal.classList.contains('show') || !field.isConnected) return;
        const at = document.activeElement;
        if (at !== field && !(at && modal.contains(at) && at.matches('input, select, textarea'))) {
          field.focus();
          field.select();
        }
        if (then) then();
      };
      later(() => {
        if (modal.dataset.fade) modal.addEventListener('shown.bs.modal', go, { once: true });
        else go();
      }, FOCUS_DELAY);
    }

    // The dialog of the till now open (the note of a sale made aside).
    const openDialog = () => el.querySelector('.modal.show:not(#doneModal)');

    return {
      el, $, signal, later, cancel, focusSoon, openDialog,
      search: $('posSearch'),
      alive: () => !gone,
      end() {
        gone = true;
        for (const id of timers) clearTimeout(id);
        timers.clear();
      },
    };
  }

  return { asNumber, unitName, visit };
})();
