// The bridge to the back end: every command goes through KV.api.
(function () {
  const OUTSIDE_SHELL = 'Esta pantalla solo funciona dentro de la aplicación.';

  function errorText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string' && e.message) return e.message;
    if (e && typeof e.error === 'string' && e.error) return e.error;
    try { return JSON.stringify(e); } catch (_) { return String(e); }
  }
  KVCore.errorText = errorText;

  // The error a screen gets: the text it shows, and the kind the back end
  // gave it ("recorded", "done"), read as a word, never from the text.
  function failure(e) {
    const error = new Error(errorText(e));
    if (e && typeof e === 'object' && typeof e.kind === 'string' && e.kind) error.kind = e.kind;
    return error;
  }

  // `signal` is the one a screen got from the router: once the cashier has
  // left that screen, the answer never reaches it (the call stays pending), so
  // nothing after the await paints over the screen that took its place.
  const LEFT = new Promise(() => {});
  async function forScreen(answer, signal) {
    let value;
    try {
      value = await answer;
    } catch (e) {
      if (signal && signal.aborted) return LEFT;
      throw failure(e);
    }
    if (signal && signal.aborted) return LEFT;
    return value;
  }
  KVCore.forScreen = forScreen;
  KVCore.failure = failure;

  // A call still unanswered after a while may be waiting on a silent
  // database (the back end cuts it at its bound). The status never waits on
  // the database: when it says the database does not answer, the page says
  // so while the call waits, once for all the calls waiting then.
  const SLOW_CALL_MS = 2000;
  const TOLD_FOR_MS = 6000;
  let asking = false;
  let toldUntil = 0;
  async function tellIfDatabaseSilent(shell) {
    if (asking || Date.now() < toldUntil) return;
    asking = true;
    try {
      const status = await shell.invoke('app_status', {});
      if (status && status.database === 'down' && typeof KV.toast === 'function') {
        toldUntil = Date.now() + TOLD_FOR_MS;
        KV.toast(KV.t('common.db_unavailable'), 'warning');
      }
    } catch (_) {
      // The status itself failed: the call's own answer will say why.
    } finally {
      asking = false;
    }
  }

  KV.api = async function (cmd, args, signal) {
    const shell = window.__KV_SHELL__;
    if (!shell || typeof shell.invoke !== 'function') throw new Error(OUTSIDE_SHELL);
    let answer;
    try {
      answer = Promise.resolve(shell.invoke(cmd, args || {}));
    } catch (e) {
      answer = Promise.reject(e);
    }
    if (cmd !== 'app_status') {
      const slow = setTimeout(() => tellIfDatabaseSilent(shell), SLOW_CALL_MS);
      answer.then(() => clearTimeout(slow), () => clearTimeout(slow));
    }
    return forScreen(answer, signal);
  };
})();
