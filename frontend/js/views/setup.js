// First-run setup: the business and its owner.
KV.views.setup = {
  init(el, params, query, signal) {
    const form = el.querySelector('#setupForm');
    const error = el.querySelector('#setupError');
    const btn = el.querySelector('#setupBtn');

    const types = el.querySelector('#setupBusinessType');
    types.replaceChildren(new Option('—', ''));
    const labels = KV.tmap('settings.business_types');
    for (const key of Object.keys(labels)) types.append(new Option(String(labels[key]), key));
    el.querySelector('#setupLocale').value = KV.locale;

    const showError = (text) => {
      error.textContent = text;
      error.classList.remove('d-none');
    };

    form.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      error.classList.add('d-none');
      const input = KV.formData(form);
      if (input.password !== input.password2) {
        showError(KV.t('auth.password_mismatch'));
        return;
      }
      delete input.password2;
      KV.busy(btn, true);
      try {
        const session = await KV.api('app_setup_business', { input }, signal);
        if (input.locale !== KV.locale) {
          // The business exists now; a missing catalogue must not hide that.
          try { await KV.loadLang(input.locale); } catch (_) { /* keys stay as text */ }
        }
        KV.setSession(session);
        KV.toast(KV.t('setup.created'));
        KV.go('/dashboard');
      } catch (e) {
        showError(e.message);
      } finally {
        KV.busy(btn, false);
      }
    });
    el.querySelector('#setupName').focus();
  },
};
