// Every write a person makes is recorded once. Its key belongs to one
// attempt of one thing, named by the command and the record it makes or
// changes ("user_toggle:12", "store_save:3", "count_save:7", a new record
// "store_save:new"), never by the figures or arguments sent. It is made
// when the thing is first sent and kept by the screen that sent it, with
// what this machine keeps for the business (KV.keepForShop), so a repeat
// after an answer that never came (the same form, after leaving the screen,
// after a reload, a sign-out, another person's sign-in or a restart)
// carries it again and the back end records the thing once. Its life ends
// only when the outcome is known: its answer, a repeat's answer, a refusal
// of kind "recorded" or "done", or the back end's word on the key
// (attempt_status, which answers whoever of the business asks). That word
// is asked by one home, the draw of the screen that keeps the key: a key is
// kept only under the visit of a screen, and every draw of that screen, by
// whoever is signed in, asks about every key it keeps. After that the same
// figures are a new thing.
//
// A different request of a thing whose key is pending is never sent under
// it before the page knows what became of the first: the page asks. When
// the first was recorded, an edit (a write that sets its record as sent)
// goes as a new attempt; anything else is refused in words that say what
// was recorded and that this was not sent.
(function () {
  const KEPT = 'keys:';
  const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

  // A random UUID, made by hand where the page is no secure context and the
  // browser offers no randomUUID.
  KV.newKey = function () {
    if (crypto.randomUUID) return crypto.randomUUID();
    const b = crypto.getRandomValues(new Uint8Array(16));
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
    return h.slice(0, 8) + '-' + h.slice(8, 12) + '-' + h.slice(12, 16) + '-' + h.slice(16, 20) + '-' + h.slice(20);
  };

  // The keys a screen keeps (by its path), { thing: key }. The till keeps
  // its carts' keys itself (views/pos/sale_key.js).
  function keysOf(owner) {
    const kept = KV.keptForShop(KEPT + owner);
    if (!kept || typeof kept !== 'object') return {};
    const keys = {};
    for (const [thing, key] of Object.entries(kept)) if (typeof key === 'string' && UUID.test(key)) keys[thing] = key;
    return keys;
  }
  const pendingKey = (owner, thing) => keysOf(owner)[thing] || null;
  function keyOf(owner, thing) {
    const keys = keysOf(owner);
    if (!keys[thing]) {
      keys[thing] = KV.newKey();
      KV.keepForShop(KEPT + owner, keys);
    }
    return keys[thing];
  }

  // What this page sent under each pending key, as text: a request that
  // differs is known as such while the page lasts. Secrets stay here, in
  // the page, never in storage.
  const sentUnder = new Map();

  // The attempt under `key` is over: the thing's next write is another one.
  function ended(owner, thing, key) {
    sentUnder.delete(key);
    const keys = keysOf(owner);
    if (keys[thing] !== key) return;
    delete keys[thing];
    KV.keepForShop(KEPT + owner, Object.keys(keys).length ? keys : null);
  }

  // What the back end says of `key`: { recorded, words, answer, when, ... },
  // or null when it cannot say now (the key then stays pending).
  async function askStatus(key, signal) {
    try {
      const status = await KV.api('attempt_status', { attemptKey: key }, signal);
      return status && typeof status === 'object' ? status : null;
    } catch (_) {
      return null;
    }
  }
  KV.attemptStatus = askStatus;
  KV.isAttemptKey = (key) => UUID.test(String(key));

  // The visits the router opened, by their signal: the screen each draws
  // and what its draw learned of the keys it keeps.
  const visits = new WeakMap();
  function screenOf(signal) {
    const visit = signal && visits.get(signal);
    if (!visit) throw new Error('a write is sent from a screen the router drew, with its signal');
    return visit;
  }

  // A visit of `screen`, for the router: its signal is aborted when the
  // router moves on; `learned` resolves once every key the screen keeps was
  // asked about. Recorded: the key ends, the back end's words are said, and
  // the status ({ answer, words, ... }) is kept for the screen
  // (KV.learned). Else (never recorded, or no word now) the key stays.
  KVCore.openVisit = function (screen) {
    const control = new AbortController();
    const { signal } = control;
    const found = new Map();
    visits.set(signal, { screen, found });
    const learned = Promise.all(Object.entries(keysOf(screen)).map(async ([thing, key]) => {
      const status = await askStatus(key, signal);
      if (!status || !status.recorded || pendingKey(screen, thing) !== key) return;
      ended(screen, thing, key);
      found.set(thing, status);
      if (status.words) KV.toast(status.words, 'info');
    })).then(async () => {
      // What was recorded may be the sign-in's own (a name, the business's
      // settings): the screen is drawn with the session as it stands.
      if (found.size === 0) return;
      try {
        const session = await KV.api('auth_session', null, signal);
        if (session) KV.setSession(session);
      } catch (_) { /* the session kept serves */ }
    });
    return { signal, abort: () => control.abort(), learned };
  };

  // What the draw of the visit of `signal` learned of `thing`: the status of
  // its key found recorded, or null.
  KV.learned = function (signal, thing) {
    return screenOf(signal).found.get(thing) || null;
  };

  // A refusal because the key recorded a request already: the back end's
  // words of what it recorded, and that what was just meant was not
  // recorded: not sent (`refused` null), or refused for another reason,
  // told as it is.
  function recordedRefusal(status, refused = null) {
    const recorded = String(status.words || '');
    const words = refused == null ? KV.t('common.attempt_not_saved', { recorded })
      : KV.t('common.attempt_refused_recorded', { recorded, refused });
    return Object.assign(new Error(words.trim()), { kind: 'recorded', recorded: true, status });
  }
  KV.recordedRefusal = recordedRefusal;

  // Sends one attempt of `thing`, kept by `owner`: `send(key)` calls its
  // command; `request` (text) is what it sends besides the key (null: the
  // page cannot compare it). An answer acknowledges it. A refusal of kind
  // "recorded" acknowledges it too: it is thrown on with `recorded` set and,
  // when the back end could say, `status` holding the record as it stands;
  // so does one of kind "done" (the thing was done already). For an edit
  // (`sets`), a recorded first attempt that differs is followed by this
  // one, as a new attempt.
  async function attempt(owner, thing, request, send, signal, sets) {
    const earlier = pendingKey(owner, thing);
    let key = keyOf(owner, thing);
    const before = sentUnder.get(key);
    if (request != null && before != null && before !== request) {
      const status = await askStatus(key, signal);
      if (status && status.recorded && pendingKey(owner, thing) === key) {
        ended(owner, thing, key);
        if (!sets) throw recordedRefusal(status);
        key = keyOf(owner, thing);
      }
    }
    if (request != null) sentUnder.set(key, request);
    let answer;
    try {
      answer = await send(key);
    } catch (e) {
      let error = e instanceof Error ? e : KVCore.failure(e);
      // A key kept from an earlier attempt, refused now for another reason
      // (sent by another person of the business, whose key it is not; a
      // right this person lacks; the answer lost again): what the key
      // recorded is said first, in the back end's words, then that this
      // was not recorded, and the refusal as it is.
      if (key === earlier && error.kind !== 'recorded' && error.kind !== 'done') {
        const status = await askStatus(key, signal);
        if (status && status.recorded && pendingKey(owner, thing) === key) error = recordedRefusal(status, error.message);
      }
      if (error.kind === 'recorded' && sets && request != null) {
        // Another request of this edit was recorded under the key: this one is the change meant now.
        ended(owner, thing, key);
        return attempt(owner, thing, request, send, signal, false);
      }
      if (error.kind === 'recorded' && !error.status) {
        error.recorded = true;
        const status = await askStatus(key, signal);
        if (status && status.recorded) error.status = status;
      }
      // Recorded under this key, or done already by someone: either way the
      // thing is done, and the next write is another one.
      if (error.kind === 'recorded' || error.kind === 'done') ended(owner, thing, key);
      throw error;
    }
    ended(owner, thing, key);
    return answer;
  }

  // The keyed write of `thing` to `command`: its arguments with the key,
  // sent from the screen of `signal`, which keeps the key. `o.sets`: the
  // write sets its record as sent (an edit, not a new record nor an amount
  // added), so a change made after a first attempt recorded is sent anew.
  KV.write = function (thing, command, args, signal, o = {}) {
    const { screen } = screenOf(signal);
    const request = JSON.stringify([command, args]);
    return attempt(screen, thing, request, (attemptKey) => KV.api(command, { ...args, attemptKey }, signal), signal, !!o.sets);
  };

  // A screen's word on a keyed write that failed: a refusal that says the
  // thing was recorded, or done already, is a warning in its own words, and
  // the screen is drawn again to show the thing as it stands.
  KV.writeFailed = function (e) {
    if (!(e && (e.recorded || e.kind === 'done'))) {
      KV.error(e);
      return;
    }
    KV.toast(e.message, 'warning');
    KV.route();
  };

  // A form that saves a record is sent once, under the key of the thing it
  // makes or changes: its command and `o.record(input)`, the record's id
  // (null: a new one). From the first submit until its answer is shown it
  // is busy: a second submit (Enter pressed twice, a double click) sends
  // nothing, a held Enter submits only once, and an Enter pressed before the
  // form was drawn (queued while the save that opened this record ran)
  // submits nothing. Once answered, `shown(answer)` shows the record: it
  // opens it, and the form stays busy as its screen goes; with `again` the
  // form is drawn empty for the next record and is ready once that is shown.
  // A refused or unanswered save leaves the form ready as it was, with the
  // key of its thing kept: a retry, here or after leaving or a reload, sends
  // the same key. A refusal of kind "recorded" of a new record ends it: the
  // record as it stands is shown, never the same save left ready as a new
  // one; an edit is sent as typed, as the change meant now. A new record
  // whose key the screen's draw found recorded is shown at once.
  //   target: the form, or the button that makes the record on its own
  //   o.button: the busy button (the target when it is one)
  //   o.input(): what to send, or null when the form has said why not
  //   o.command, o.args(input): the write (default args: { input })
  //   o.record(input): the id of the record changed, null for a new one
  //   o.saved: the text key said once saved
  //   o.shown(answer): shows the record
  //   o.failed(e): after the error is shown, for a form that says more
  //   o.signal: the screen's own, from the router
  KV.saveOnce = function (target, o) {
    const isForm = target.tagName === 'FORM';
    const button = o.button || target;
    const recordOf = (input) => (o.record ? o.record(input) ?? null : null);
    const thingOf = (record) => o.command + ':' + (record ?? 'new');
    const argsOf = o.args || ((input) => ({ input }));
    let busy = false;
    let drawnAt = performance.now();
    function hold() {
      busy = true;
      KV.busy(button, true);
    }
    function ready() {
      busy = false;
      KV.busy(button, false);
      drawnAt = performance.now();
    }
    // `said`: what to say first (false: the words were said already).
    async function show(answer, said) {
      if (said) KV.toast(said);
      try {
        await o.shown(answer);
      } catch (e) {
        KV.error(e);
      }
      if (o.again) ready();
    }
    async function save(ev) {
      ev.preventDefault();
      if (busy) return;
      const input = o.input ? o.input() : null;
      if (o.input && input == null) return;
      hold();
      const record = recordOf(input);
      let answer;
      try {
        answer = await KV.write(thingOf(record), o.command, argsOf(input), o.signal, { sets: record != null });
      } catch (e) {
        if (e.recorded) {
          KV.toast(e.message, 'warning');
          // The record as it stands; the screen drawn afresh when unknown.
          if (e.status) await show(e.status.answer, false);
          else KV.route();
          return;
        }
        KV.error(e);
        if (o.failed) o.failed(e);
        ready();
        return;
      }
      await show(answer, o.saved ? KV.t(o.saved) : false);
    }
    target.addEventListener(isForm ? 'submit' : 'click', save);
    if (isForm) {
      target.addEventListener('keydown', (ev) => {
        if (ev.key !== 'Enter' || ev.target.tagName === 'TEXTAREA') return;
        if (ev.repeat || ev.timeStamp < drawnAt) ev.preventDefault();
      });
    }
    const made = KV.learned(o.signal, thingOf(null));
    if (made) {
      hold();
      show(made.answer, false);
    }
  };
})();
