// The key of a write that must be recorded once (a sale, a void, a
// settlement, a payment on account, a drawer close). It belongs to the
// thing being recorded, not to a dialog or to what was typed: it is kept
// with what the screens keep for the sign-in, so a repeat after an answer
// that never came (the same dialog, after leaving the screen, after a
// reload, with another amount) carries it again and the back end records
// the thing once. It is renewed only when the write is acknowledged: its
// answer came, or the back end said that it was recorded already.
(function () {
  const KEPT = 'key:';
  const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

  // The key of `thing` (a name such as "sale" or "void:12"), made on first use.
  KV.writeKey = function (thing) {
    const kept = KV.kept(KEPT + thing);
    if (typeof kept === 'string' && UUID.test(kept)) return kept;
    const key = KV.newKey();
    KV.keep(KEPT + thing, key);
    return key;
  };

  // The thing was recorded, or is gone: its next write is another one.
  KV.writeDone = function (thing) {
    KV.keep(KEPT + thing, null);
  };

  // The back end's refusal of a repeat that differs from what its key
  // recorded: its words, one text per write, say what was recorded. Known
  // by the text's shape, whatever it holds where the text has a mark.
  const RECORDED = [
    'sales.attempt_recorded', 'sales.void_attempt_recorded', 'sales.settle_attempt_recorded',
    'sales.close_attempt_recorded', 'customers.payment_attempt_recorded', 'inventory.move_attempt_recorded',
  ];
  const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  KV.saysRecorded = function (message) {
    const text = String(message ?? '');
    return RECORDED.some((key) => {
      const template = KV.t(key);
      return template !== key && new RegExp('^' + template.split(/:[a-z_]+/).map(escape).join('.+') + '$', 's').test(text);
    });
  };

  // Sends the keyed write of `thing`: `send(key)` calls its command. An
  // answer, or the refusal that says the thing was recorded, acknowledges
  // it; that refusal is thrown on with `recorded` set.
  KV.writeOnce = async function (thing, send) {
    const key = KV.writeKey(thing);
    let answer;
    try {
      answer = await send(key);
    } catch (e) {
      const error = e instanceof Error ? e : new Error(KVCore.errorText(e));
      if (KV.saysRecorded(error.message)) {
        error.recorded = true;
        KV.writeDone(thing);
      }
      throw error;
    }
    KV.writeDone(thing);
    return answer;
  };

  // A screen's word on a keyed write that failed: the refusal that says the
  // thing was recorded already is a warning, and the screen is drawn again
  // to show the thing as it stands.
  KV.writeFailed = function (e) {
    if (!(e && e.recorded)) {
      KV.error(e);
      return;
    }
    KV.toast(e.message, 'warning');
    KV.route();
  };
})();
