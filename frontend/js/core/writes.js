// Every write a person makes is recorded once. Its key belongs to the thing
// being recorded (a cart, a payment, a settlement, a movement, a new record,
// an edit), not to a dialog or to what was typed: it is made when the thing
// is first sent and kept with what the screens keep for the sign-in, so a
// repeat after an answer that never came (the same form, after leaving the
// screen, after a reload, with other figures) carries it again and the back
// end records the thing once. Its life ends the moment the screen learns
// that the thing was recorded: its answer, a repeat's answer, a refusal of
// kind "recorded", or the back end's word on the key when a screen is drawn
// again with it still pending. After that the same figures are a new thing.
(function () {
  const KEPT = 'key:';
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

  // The pending key of `thing` (a name such as "sale" or "void:12"), or null.
  function pendingKey(thing) {
    const kept = KV.kept(KEPT + thing);
    return typeof kept === 'string' && UUID.test(kept) ? kept : null;
  }

  // The key of `thing`, made on first use.
  KV.writeKey = function (thing) {
    const kept = pendingKey(thing);
    if (kept) return kept;
    const key = KV.newKey();
    KV.keep(KEPT + thing, key);
    return key;
  };

  // The thing was recorded, or is gone: its next write is another one.
  KV.writeDone = function (thing) {
    KV.keep(KEPT + thing, null);
  };

  // What the back end says of `key`: { recorded, words, answer, ... }, or
  // null when it cannot say now (the key then stays pending).
  async function askStatus(key, signal) {
    try {
      const status = await KV.api('attempt_status', { attemptKey: key }, signal);
      return status && typeof status === 'object' ? status : null;
    } catch (_) {
      return null;
    }
  }

  // Sends the keyed write of `thing`: `send(key)` calls its command. An
  // answer acknowledges it. A refusal of kind "recorded" acknowledges it
  // too: it is thrown on with `recorded` set and, when the back end could
  // say, `status` holding the record as it stands; so does one of kind
  // "done" (the thing was done already).
  KV.writeOnce = async function (thing, send, signal) {
    const key = KV.writeKey(thing);
    let answer;
    try {
      answer = await send(key);
    } catch (e) {
      const error = e instanceof Error ? e : KVCore.failure(e);
      if (error.kind === 'recorded') {
        error.recorded = true;
        const status = await askStatus(key, signal);
        if (status && status.recorded) error.status = status;
      }
      // Recorded under this key, or done already by someone: either way the
      // thing is done, and the next write is another one.
      if (error.kind === 'recorded' || error.kind === 'done') KV.writeDone(thing);
      throw error;
    }
    KV.writeDone(thing);
    return answer;
  };

  // The keyed write of `thing` to `command`: its arguments with the key.
  KV.write = function (thing, command, args, signal) {
    return KV.writeOnce(thing, (attemptKey) => KV.api(command, { ...args, attemptKey }, signal), signal);
  };

  // A screen drawn while `thing` has a pending key asks what became of it.
  // Recorded: the key's life ends, its words are shown and the status
  // ({ answer, words, ... }) is answered for the screen to show the record.
  // Otherwise (never recorded, or no word now) null, and the key stays.
  KV.writeLearn = async function (thing, signal) {
    const key = pendingKey(thing);
    if (!key) return null;
    const status = await askStatus(key, signal);
    if (!status || !status.recorded || pendingKey(thing) !== key) return null;
    KV.writeDone(thing);
    if (status.words) KV.toast(status.words, 'info');
    return status;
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
  // makes or changes. From the first submit until its answer is shown it is
  // busy: a second submit (Enter pressed twice, a double click) sends
  // nothing, a held Enter submits only once, and an Enter pressed before the
  // form was drawn (queued while the save that opened this record ran)
  // submits nothing. Once answered, `shown(answer)` shows the record: it
  // opens it, and the form stays busy as its screen goes; with `again` the
  // form is drawn empty for the next record and is ready once that is shown.
  // A refused or unanswered save leaves the form ready as it was, with the
  // key of its thing kept: a retry, here or after leaving or a reload, sends
  // the same key. A refusal of kind "recorded" ends the edit: the record as
  // it stands is shown, never the same save left ready as a new one. Drawn
  // with the key of `pending` still kept, the form first learns what became
  // of it, and shows the record when it was recorded.
  //   target: the form, or the button that makes the record on its own
  //   o.button: the busy button (the target when it is one)
  //   o.thing: the thing's name, or input => name (a new record, an edit)
  //   o.pending: the name asked about when drawn (default: o.thing as a name)
  //   o.input(): what to send, or null when the form has said why not
  //   o.command, o.args(input): the write (default args: { input })
  //   o.saved: the text key said once saved
  //   o.shown(answer): shows the record
  //   o.failed(e): after the error is shown, for a form that says more
  //   o.signal: the screen's own, from the router
  KV.saveOnce = function (target, o) {
    const isForm = target.tagName === 'FORM';
    const button = o.button || target;
    const thingOf = (input) => (typeof o.thing === 'function' ? o.thing(input) : o.thing);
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
      let answer;
      try {
        answer = await KV.write(thingOf(input), o.command, argsOf(input), o.signal);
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
    const pending = o.pending || (typeof o.thing === 'string' ? o.thing : null);
    if (pending && pendingKey(pending)) {
      hold();
      KV.writeLearn(pending, o.signal).then((status) => {
        if (status) show(status.answer, false);
        else ready();
      });
    }
  };
})();
