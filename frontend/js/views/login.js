// Sign-in screen.
KV.views.login = {
  init(el, params, query, signal) {
    const form = el.querySelector('#loginForm');
    const error = el.querySelector('#loginError');
    const btn = el.querySelector('#loginBtn');
    const password = el.querySelector('#loginPassword');
    el.querySelector('#loginEmail').focus();

    form.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      error.classList.add('d-none');
      const data = KV.formData(form);
      KV.busy(btn, true);
      try {
        const session = await KV.api('auth_login', { email: data.email, password: data.password }, signal);
        if (session.locale && session.locale !== KV.locale) {
          // A missing catalogue must not undo a successful sign-in.
          try { await KV.loadLang(session.locale); } catch (_) { /* keys stay as text */ }
        }
        KV.signedIn(session);
        KV.go('/dashboard');
      } catch (e) {
        error.textContent = e.message;
        error.classList.remove('d-none');
        password.select();
      } finally {
        KV.busy(btn, false);
      }
    });
  },
};
