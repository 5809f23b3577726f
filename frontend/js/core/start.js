// The start: follows the back end's boot, wires the frame once and routes
// the first screen.
(function () {
  const { byId, errorText, readStore, setText } = KVCore;

  // The frame's controls are wired once, when the boot reaches the app.
  function wireFrame() {
    document.addEventListener('keydown', KVCore.enterToNext);
    // Ahead of every field's and screen's own keys, so a burst's Enter acts on nothing else.
    window.addEventListener('keydown', KVCore.scanBurst, true);
    window.addEventListener('focusin', KVCore.focusMoved, true);
    KVCore.wireFieldWords();
    document.querySelector('#viewWaiting [data-waiting-retry]')?.addEventListener('click', KVCore.retryScreen);

    // The skip link moves the focus without touching the hash, which is the router's.
    const skip = document.querySelector('.skip-link');
    if (skip) {
      skip.addEventListener('click', (ev) => {
        ev.preventDefault();
        byId('main').focus();
      });
    }

    KVCore.wireLanguage();
    KVCore.wireTheme();

    const logout = byId('btnLogout');
    if (logout) {
      logout.addEventListener('click', async (ev) => {
        ev.preventDefault();
        try { await KV.api('auth_logout'); } catch (_) { /* signs out regardless */ }
        KV.setSession(null);
        KV.go('/login');
      });
    }

    const search = byId('globalSearch');
    if (search) {
      search.addEventListener('submit', (ev) => {
        ev.preventDefault();
        const q = byId('globalSearchInput').value.trim();
        if (q) KV.go('/search?q=' + encodeURIComponent(q));
      });
    }

    window.addEventListener('hashchange', () => { KV.route(); });
  }

  // ------------------------------------------------------------------ boot

  function showLoading(show, message) {
    const screen = byId('screenLoading');
    if (!screen) return;
    screen.classList.toggle('d-none', !show);
    if (message != null) setText('loadingMessage', message);
  }

  KVCore.showLoading = showLoading;

  async function showFailed(status, cloudAddress) {
    document.body.classList.add('auth-mode');
    const el = byId('view');
    let html;
    try {
      const res = await fetch('views/failed.html', { cache: 'no-store' });
      html = res.ok ? await res.text() : null;
    } catch (_) {
      html = null;
    }
    el.innerHTML = html == null ? '<pre id="failedMessage"></pre>' : html;
    KV.applyI18n(el);
    setText('failedMessage', status.message);
    setText('failedDir', status.data_dir);
    // A refused cloud address is no database failure: the intro would mislead.
    if (cloudAddress) { const intro = byId('failedIntro'); if (intro) intro.classList.add('d-none'); }
    // The back end runs its start again from the step that failed; the
    // reloaded page follows it as it follows any start.
    const retry = byId('failedRetry');
    if (retry) {
      retry.addEventListener('click', async () => {
        KV.busy(retry, true);
        try {
          if (!cloudAddress) await KV.api('app_retry_start');
          window.location.reload();
        } catch (e) {
          setText('failedMessage', errorText(e));
          KV.busy(retry, false);
        }
      });
    }
    // A server that stopped answering must not lock the owner out: home to the built-in database.
    const home = byId('failedEmbedded');
    if (home && status.mode === 'server') {
      home.classList.remove('d-none');
      byId('failedServer').classList.remove('d-none');
      const intro = byId('failedIntro');
      if (intro) intro.classList.add('d-none');
      home.addEventListener('click', async () => {
        // This till's sales would stay here from now on: asked before anything changes.
        if (!(await KV.confirm(KV.t('setup.use_embedded_confirm'), KV.t('settings.use_embedded')))) return;
        KV.busy(home, true);
        try {
          await KV.api('data_use_embedded');
          window.location.reload();
        } catch (e) {
          setText('failedMessage', errorText(e));
          KV.busy(home, false);
        }
      });
    }
    showLoading(false);
  }

  function isHttps(address) {
    try {
      return new URL(String(address)).protocol === 'https:';
    } catch (_) {
      return false;
    }
  }

  KV.boot = async function () {
    const stored = readStore('kv-locale');
    let first = true;
    let status;
    for (;;) {
      try {
        status = await KV.api('app_status');
      } catch (e) {
        showLoading(true, e.message);
        await KV.sleep(1000);
        continue;
      }
      if (first) {
        first = false;
        // Without a catalogue the screens still work, showing keys as text.
        try { await KV.loadLang(stored || status.locale || 'es'); } catch (_) { /* go on */ }
      }
      setText('appVersion', 'v' + status.version);
      if (status.failed) {
        await showFailed(status);
        return;
      }
      // Ready, but the database does not answer (a stopped server): the page
      // says so and asks again rather than opening a screen that cannot work.
      if (status.ready && status.database === 'down') {
        showLoading(true, status.message || KV.t('common.db_unavailable'));
        await KV.sleep(1000);
        continue;
      }
      if (status.ready) break;
      showLoading(true, status.message || KV.t('common.loading'));
      // Asked again soon: the database comes up while the page loads, and the
      // sign-in screen should follow it at once, not up to half a second later.
      await KV.sleep(100);
    }
    KV.status = status;

    if (status.mode === 'cloud') {
      // Only an https address may take the window away from the app.
      if (isHttps(status.cloud_url)) {
        window.location.replace(status.cloud_url);
      } else {
        await showFailed({ message: KV.t('setup.cloud_url_invalid', { url: status.cloud_url }), data_dir: status.data_dir }, true);
      }
      return;
    }

    wireFrame();
    KV.booted = true;

    let target = '/login';
    if (status.needs_setup === true) {
      target = '/setup';
    } else {
      let session = null;
      try { session = await KV.api('auth_session'); } catch (_) { session = null; }
      if (session) {
        KV.setSession(session);
        const wanted = window.location.hash.replace(/^#/, '');
        target = wanted === '' || wanted === '/login' || wanted === '/setup' ? '/dashboard' : wanted;
      }
    }
    // Replacing the hash fires no hashchange, so the first screen is routed once, here.
    window.history.replaceState(null, '', '#' + target);
    await KV.route();
  };
})();
