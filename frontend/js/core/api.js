// The bridge to the back end: every command goes through KV.api.
(function () {
  const OUTSIDE_SHELL = 'Esta pantalla solo funciona dentro de la aplicación.';

  function errorText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string' && e.message) return e.message;
    try { return JSON.stringify(e); } catch (_) { return String(e); }
  }
  KVCore.errorText = errorText;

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
      throw new Error(errorText(e));
    }
    if (signal && signal.aborted) return LEFT;
    return value;
  }
  KVCore.forScreen = forScreen;

  KV.api = async function (cmd, args, signal) {
    const shell = window.__KV_SHELL__;
    if (!shell || typeof shell.invoke !== 'function') throw new Error(OUTSIDE_SHELL);
    let answer;
    try {
      answer = shell.invoke(cmd, args || {});
    } catch (e) {
      answer = Promise.reject(e);
    }
    return forScreen(answer, signal);
  };
})();
