// The user's own name, phone and language, and the password change.
(function () {
  const t = (k) => KV.t(k);

  KV.views.profile = {
    async init(el, params, query, signal) {
      const $ = (id) => el.querySelector('#' + id);
      const s = KV.session || {};
      $('profName').value = s.name == null ? '' : s.name;
      $('profEmail').value = s.email == null ? '' : s.email;
      $('profLocale').value = (s.locale || KV.locale) === 'en' ? 'en' : 'es';

      // The session carries no phone: read the stored one, and keep the form
      // from saving until it is known, so a save never wipes it.
      const save = $('profSave');
      const fillIn = KV.lateFill($('profForm'));
      save.disabled = true;
      try {
        const stored = await KV.api('profile_get', null, signal);
        fillIn({ phone: stored.phone == null ? '' : stored.phone });
        save.disabled = false;
      } catch (e) {
        KV.error(e);
      }

      $('profForm').addEventListener('submit', async (ev) => {
        ev.preventDefault();
        const phone = $('profPhone').value;
        KV.busy(save, true);
        try {
          const session = await KV.write('profile_update', 'profile_update', {
            name: $('profName').value, locale: $('profLocale').value, phone: phone === '' ? null : phone,
          }, signal, { sets: true });
          if (session.locale !== KV.locale) await KV.loadLang(session.locale);
          KV.setSession(session);
          KV.toast(t('common.saved'));
        } catch (e) {
          KV.writeFailed(e);
        } finally {
          KV.busy(save, false);
          // The label put back is the one saved before a change of language.
          KV.applyI18n(save);
        }
      });

      $('pwForm').addEventListener('submit', async (ev) => {
        ev.preventDefault();
        const fields = [$('pwCurrent'), $('pwNew'), $('pwConfirm')];
        if (fields[1].value !== fields[2].value) {
          KV.toast(t('auth.password_mismatch'), 'error');
          return;
        }
        const btn = $('pwSave');
        KV.busy(btn, true);
        try {
          await KV.write('profile_password', 'profile_password', { current: fields[0].value, new: fields[1].value }, signal);
          KV.toast(t('auth.password_changed'));
          for (const f of fields) f.value = '';
        } catch (e) {
          KV.writeFailed(e);
        } finally {
          KV.busy(btn, false);
        }
      });
    },
  };
})();
