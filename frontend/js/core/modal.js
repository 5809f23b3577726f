// Dialogs: showing and hiding through their fades, and the one confirmation.
(function () {
  const { byId, setText } = KVCore;

  // Bootstrap ignores show and hide while a dialog still fades, which a fast
  // hand or a scanner reaches: such a request waits for the fade.
  function trackFade(m) {
    if (m.dataset.fade != null) return;
    m.dataset.fade = '';
    const set = (state) => () => { m.dataset.fade = state; };
    m.addEventListener('show.bs.modal', set('showing'));
    m.addEventListener('shown.bs.modal', set(''));
    m.addEventListener('hide.bs.modal', set('hiding'));
    m.addEventListener('hidden.bs.modal', set(''));
    // A close button pressed while the dialog fades in closes it once shown.
    m.addEventListener('click', (ev) => {
      if (m.dataset.fade === 'showing' && ev.target.closest('[data-bs-dismiss="modal"]')) KV.hideModal(m);
    });
  }
  KV.showModal = function (m) {
    trackFade(m);
    const modal = window.bootstrap.Modal.getOrCreateInstance(m);
    if (m.dataset.fade === 'hiding') m.addEventListener('hidden.bs.modal', () => modal.show(), { once: true });
    else modal.show();
  };
  KV.hideModal = function (m) {
    trackFade(m);
    const modal = window.bootstrap.Modal.getOrCreateInstance(m);
    if (m.dataset.fade === 'showing') m.addEventListener('shown.bs.modal', () => modal.hide(), { once: true });
    else modal.hide();
  };

  // One dialog serves every confirmation: a question asked while the last
  // one still fades out waits until it is gone, so it is shown and is not
  // answered by the last one's closing.
  let confirmFree = Promise.resolve();
  KV.confirm = function (text, title) {
    const answer = confirmFree.then(() => new Promise((resolve) => {
      const modalEl = byId('confirmModal');
      const ok = byId('confirmOk');
      setText('confirmText', text);
      setText('confirmTitle', title == null || title === '' ? KV.t('common.confirm') : title);
      let confirmed = false;
      // A quick click while the dialog still fades in is kept and acted on
      // once the dialog is shown.
      const onOk = () => { confirmed = true; KV.hideModal(modalEl); };
      const onHidden = () => {
        ok.removeEventListener('click', onOk);
        modalEl.removeEventListener('hidden.bs.modal', onHidden);
        resolve(confirmed);
      };
      ok.addEventListener('click', onOk);
      modalEl.addEventListener('hidden.bs.modal', onHidden);
      KV.showModal(modalEl);
    }));
    confirmFree = answer.then(() => undefined);
    return answer;
  };
})();
