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
    screenWaits(answer, signal);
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
  // the database, and one question is shared by every call waiting then.
  const SLOW_CALL_MS = 2000;
  const TOLD_FOR_MS = 6000;
  let statusAsked = null;
  function databaseSilent(shell) {
    statusAsked ??= (async () => {
      try {
        const status = await shell.invoke('app_status', {});
        return !!(status && status.database === 'down');
      } catch (_) {
        // The status itself failed: the call's own answer will say why.
        return false;
      }
    })().finally(() => { statusAsked = null; });
    return statusAsked;
  }

  // When it does not answer, the page says so while the call waits, once
  // for all the calls waiting then.
  let toldUntil = 0;
  async function tellIfDatabaseSilent(shell) {
    if (!(await databaseSilent(shell))) return false;
    if (Date.now() >= toldUntil && typeof KV.toast === 'function') {
      toldUntil = Date.now() + TOLD_FOR_MS;
      KV.toast(KV.t('common.db_unavailable'), 'warning');
    }
    return true;
  }

  // A screen whose data has not come says so on the screen itself: while an
  // answer for the screen (one awaited with the signal of its visit) is out after
  // WAIT_SHOWN_MS, the strip above it says it is loading; once the status
  // says the database does not answer, it says that, for as long as the
  // screen waits, and after a call the database left unanswered, until the
  // screen is drawn again or a later call of it is answered.
  const WAIT_SHOWN_MS = 800;
  const waiting = new Set();
  let silent = false;
  let failedSilent = null;
  function drawWaiting() {
    const strip = document.getElementById('viewWaiting');
    if (!strip) return;
    const shown = [...waiting].some((w) => w.shown && !w.signal.aborted);
    const left = failedSilent && !failedSilent.aborted;
    if (!shown) silent = false;
    strip.classList.toggle('d-none', !shown && !left);
    const down = (shown && silent) || (!shown && left);
    strip.classList.toggle('alert-warning', down);
    strip.classList.toggle('alert-light', !down);
    const text = strip.querySelector('[data-waiting-text]');
    if (text) text.textContent = KV.t(down ? 'common.db_silent' : 'common.loading');
    strip.querySelector('.spinner-border')?.classList.toggle('d-none', !shown);
    strip.querySelector('[data-waiting-retry]')?.classList.toggle('d-none', shown || !left);
  }
  function screenWaits(answer, signal) {
    const shell = window.__KV_SHELL__;
    if (!signal || signal.aborted || !shell) return;
    if (failedSilent && failedSilent !== signal) failedSilent = null;
    const w = { signal, shown: false };
    waiting.add(w);
    const show = setTimeout(() => { w.shown = true; drawWaiting(); }, WAIT_SHOWN_MS);
    const ask = setTimeout(async () => {
      if (await databaseSilent(shell) && waiting.has(w)) silent = true;
      drawWaiting();
    }, SLOW_CALL_MS);
    const left = () => done(false);
    function done(failed) {
      clearTimeout(show);
      clearTimeout(ask);
      signal.removeEventListener('abort', left);
      if (!waiting.delete(w)) return;
      if (!failed && failedSilent === signal) failedSilent = null;
      else if (failed && silent && !signal.aborted) failedSilent = signal;
      drawWaiting();
    }
    answer.then(() => done(false), () => done(true));
    signal.addEventListener('abort', left, { once: true });
  }
  KVCore.retryScreen = () => {
    failedSilent = null;
    drawWaiting();
    KV.route();
  };

  function shellOrThrow() {
    const shell = window.__KV_SHELL__;
    if (!shell || typeof shell.invoke !== 'function') throw new Error(OUTSIDE_SHELL);
    return shell;
  }

  function call(shell, cmd, args) {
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
    return answer;
  }

  KV.api = async function (cmd, args, signal) {
    const shell = shellOrThrow();
    return forScreen(call(shell, cmd, args), signal);
  };

  // A search asked again at each key typed in the field named `turn`: each
  // call ends the one before it in the page, so an older answer, however
  // late, is never drawn over a newer one, and the back end cancels the
  // older one's statement itself (the field's turn: another caller of the
  // same command never cancels it). Answers the function that asks, as
  // KV.api does, for the screen of `signal`. An older call may still reach
  // the back end after a newer one and take the turn from it there (calls
  // travel apart): the newest, answered so, asks again, a bounded number
  // of times.
  const SUPERSEDED_TRIES = 3;
  KV.searchCalls = function (signal, turn) {
    let last = null;
    return async (cmd, args) => {
      if (last) last.abort();
      const mine = new AbortController();
      last = mine;
      const until = signal ? AbortSignal.any([signal, mine.signal]) : mine.signal;
      for (let tries = 1; ; tries += 1) {
        try {
          return await KV.api(cmd, { ...args, turn }, until);
        } catch (e) {
          if (e.kind !== 'superseded' || last !== mine || tries >= SUPERSEDED_TRIES) throw e;
        }
      }
    };
  };

  // A call a person repeats when told to (a scan): once the page has said the
  // database does not answer, it fails with those words, and its answer,
  // should it come later, is dropped, so what was repeated counts once.
  KV.apiOrRepeat = async function (cmd, args, signal) {
    const shell = shellOrThrow();
    const answer = call(shell, cmd, args);
    let timer = 0;
    const gaveUp = new Promise((_, fail) => {
      timer = setTimeout(async () => {
        if (await databaseSilent(shell)) fail(new Error(KV.t('common.db_unavailable')));
      }, SLOW_CALL_MS);
    });
    try {
      return await forScreen(Promise.race([answer, gaveUp]), signal);
    } finally {
      clearTimeout(timer);
    }
  };
})();
