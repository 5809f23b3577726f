// A barcode scanner types a code fast, into whatever has the focus, and
// most readers end it with Enter. One rule for its burst on every screen.
(function () {
  // Keys are judged by when they were made (the event's time stamp), not by
  // when a busy page got to them, bunched or late: a burst is a run of at
  // least SCAN_MIN_KEYS characters each made within SCAN_GAP_MS of the one
  // before, which no hand keeps up (a person's quickest figures come 35 ms
  // a key and more). Keys with one time stamp came in one packet (wireless
  // readers send so); a keyboard's keys are stamped one by one as they are
  // made, never alike. The run is the sign of a scanner, whatever its
  // characters, not its Enter: that may trail by up to SCAN_ENTER_MS
  // (packets, a pause before the suffix), and some readers send none.
  const SCAN_MIN_KEYS = 6;
  const SCAN_GAP_MS = 30;
  const SCAN_ENTER_MS = 350;
  // How long past that a burst with no Enter yet waits for one.
  const SCAN_QUIET_MS = 150;
  // The latest a reader's Enter comes after its code, however it sends it
  // (the slowest trail it by 600 ms): an Enter made later is a person's.
  const SCAN_LAST_ENTER_MS = 1000;
  // Keys kept for judging: a code is far shorter, what came long before is no part of it.
  const KEPT_KEYS = 100;
  // Keys a scanner presses around its characters (Shift for capitals): no break in a code.
  const MODIFIERS = new Set(['Shift', 'Control', 'Alt', 'Meta', 'CapsLock']);
  KV.isModifier = (ev) => MODIFIERS.has(ev.key);

  // A key as the rule judges it. A key the keyboard repeats (held down) is
  // a person's, however fast it comes.
  KV.keyMade = (ev) => ({ key: ev.key, at: ev.timeStamp, person: !!ev.repeat });

  // Keys heard one by one (modifiers aside), for judging at an Enter
  // whether a scanner typed them: `hear(ev)` false for a modifier;
  // `scanned()` at the Enter just heard, which it forgets the keys.
  KV.keyLog = function () {
    let keys = [];
    return {
      hear(ev) {
        if (KV.isModifier(ev)) return false;
        keys.push(KV.keyMade(ev));
        if (keys.length > KEPT_KEYS) keys.shift();
        return true;
      },
      scanned() {
        const start = KV.scanStart(keys);
        keys = [];
        return start >= 0;
      },
      clear() { keys = []; },
    };
  };

  // Whether `k` goes on a run after `prev`: a character, not a person's,
  // made with it or soon after.
  function inRun(prev, k) {
    const gap = k.at - prev.at;
    return k.key.length === 1 && prev.key.length === 1 && !k.person && !prev.person && gap >= 0 && gap <= SCAN_GAP_MS;
  }
  // For rules of their own over keys as KV.keyMade gives them: whether `k`
  // came after `prev` faster than any hand, and how fast that is.
  KV.inRun = inRun;
  KV.SCAN_GAP_MS = SCAN_GAP_MS;

  // Where the burst starts in keys ({ key, at, person }: see KV.keyMade)
  // ending with Enter: the index of its first key, or -1 when a hand typed them.
  KV.scanStart = function (keys) {
    const enter = keys.length - 1;
    if (enter < 1 || keys[enter].key !== 'Enter' || keys[enter - 1].key.length !== 1 || keys[enter - 1].person) return -1;
    if (keys[enter].at - keys[enter - 1].at > SCAN_ENTER_MS) return -1;
    const start = runStart(keys, enter);
    return enter - start >= SCAN_MIN_KEYS ? start : -1;
  };

  // The first of the characters before `end` that came each in a run after the one before.
  function runStart(keys, end) {
    let i = end - 1;
    while (i > 0 && inRun(keys[i - 1], keys[i])) i -= 1;
    return i;
  }

  // By where a burst lands:
  // - a field that takes codes (searches; SKU, barcode, document number and
  //   reference fields, marked data-enter-next or data-code) takes it as
  //   typed, and its Enter does what Enter does there;
  // - a password field takes it as typed: password managers and sign-in
  //   badges type that way, and what it holds is never shown anywhere;
  // - a field of the till marked data-scan: the field is put back as it was
  //   before the burst, and the code goes to the screen as a "kv:scan" event
  //   from the field (a screen that cancels it keeps the text as typed);
  // - anywhere else (a name, an amount, a quantity, a note, a button) the
  //   burst is no one's data: the field is put back as it was before it, its
  //   Enter submits nothing, the miss tone sounds and a notice says a code
  //   was read.
  // A figure's field (an amount, a quantity; a date, a choice) is put back
  // as soon as the run shows a burst, and its further keys never reach it:
  // nothing that reads the field meanwhile takes a code for a figure. Its
  // burst ends with its Enter, or when its reader goes quiet: no Enter comes
  // from some readers.
  // A field of words (a name, an e-mail, a note) takes the burst's keys as
  // typed, whatever they are, until it is over (its Enter, its reader
  // quiet, a person's key, a move of the focus); then the code is taken out
  // when the field holds just what it held with the code typed in, and
  // stays otherwise, so a person's own text is never cut. Either way its
  // Enter submits nothing and the notice says a code was read. The same
  // for a button or a switch, which holds no text.
  // A burst's Enter is the burst's, however late a reader sends it: the very
  // next key after a burst, when it is Enter made within SCAN_LAST_ENTER_MS,
  // submits nothing. A person's own key or a move of the focus in between,
  // or a pause no reader makes, makes the next Enter theirs again.
  const TAKES_CODES = 'input[type=search], [data-enter-next], [data-code]';
  KV.takesCodes = (el) => !!(el && el.matches && el.matches(TAKES_CODES));
  const isPassword = (el) => el.matches('input[type=password]');
  const WORDS = 'textarea, input:not([type]), input[type=text], input[type=email], input[type=tel], input[type=url]';
  const holdsWords = (el) => el.matches(WORDS) && !el.matches('[data-figure]');

  let typed = null;
  // The burst being read: { field, code, before, till, words, lastAt, timer }
  // (words: its keys stay as typed until it is over; before: null when the
  // field holds no text).
  let burst = null;
  // The last burst over without its Enter: its Enter, if the next key, is its own. { field, at }
  let over = null;
  // Keys a screen held back until its field had the focus and then put there
  // itself ({ key, at, before }: before, what the field held before the key)
  // count as typed in that field: a burst that goes on there is judged whole.
  KV.typedAhead = function (field, keys) {
    typed = { field, keys: keys.filter((k) => k.key.length === 1) };
  };
  // Keys a screen takes for a field that has not the focus yet (the till's
  // amount while its dialog opens) are the screen's: it judges them whole as
  // it puts them there (KV.typedAhead). `taking()` is true while it does.
  let taking = () => false;
  KV.keysTakenAhead = function (fn) {
    taking = fn;
  };
  // A scanner never moves the focus: keys before a move are no part of a burst after it.
  function focusMoved() {
    typed = null;
    over = null;
    if (burst) endBurst();
  }

  // What a field holds, for putting it back (null: nothing a key changes).
  function heldBy(el) {
    if (!('value' in el) || el.type === 'checkbox' || el.type === 'radio' || el.tagName === 'BUTTON') return null;
    return el.value;
  }

  // Whether `now` is `was` with `code` typed in at one place (over a selection or not).
  function typedInto(was, now, code) {
    for (let i = now.indexOf(code); i >= 0; i = now.indexOf(code, i + 1)) {
      const head = now.slice(0, i);
      const tail = now.slice(i + code.length);
      if (head.length + tail.length <= was.length && was.startsWith(head) && was.endsWith(tail)) return true;
    }
    return false;
  }

  // Puts back what the field held before the burst. The field's own listeners
  // hear it as input (and change), then "kv:restored": a screen or form that
  // counts what a person changed takes the field back as it was. A till's
  // field hears input only: its screen takes the code as a scan.
  function restore(field, before, { quiet = false } = {}) {
    if (before == null) return;
    field.value = before;
    field.dispatchEvent(new Event('input', { bubbles: true }));
    if (quiet) return;
    field.dispatchEvent(new Event('change', { bubbles: true }));
    field.dispatchEvent(new CustomEvent('kv:restored', { bubbles: true, detail: { value: before } }));
  }

  // Whether `now` is `was` with the code typed in, or as much of its start
  // as the field has room for (a field of bounded length drops the rest).
  function codeTypedInto(was, now, code) {
    for (let n = code.length; n > 0; n -= 1) if (typedInto(was, now, code.slice(0, n))) return true;
    return false;
  }

  // The burst's field as it was before it: a figure's at once; a field of
  // words only when what it holds is that with the code typed in.
  function putBack(b, quiet) {
    if (b.words && !(b.before != null && codeTypedInto(b.before, b.field.value, b.code))) return;
    if (b.words || b.till) restore(b.field, b.before, { quiet });
  }

  // A short low tone, the till's sound for a code it could not use.
  let audio = null;
  KV.missTone = function () {
    try {
      audio ??= new AudioContext();
      const osc = audio.createOscillator();
      const gain = audio.createGain();
      osc.frequency.value = 220;
      gain.gain.value = 0.08;
      osc.connect(gain).connect(audio.destination);
      osc.start();
      osc.stop(audio.currentTime + 0.25);
    } catch (_) { /* no sound device: the notice stays */ }
  };

  function swallow(ev) {
    ev.preventDefault();
    ev.stopImmediatePropagation();
  }

  function sayRefused(code) {
    KV.missTone();
    KV.toast(KV.t('common.scan_refused', { code: code.trim() }), 'warning');
  }

  // A till's field hands the code to its screen; a screen that cancels the
  // event (a document read into the customer field) keeps the text as typed,
  // and its Enter does what Enter does there. True when it was kept.
  function handToTill(field, code, before, text) {
    const kept = !field.dispatchEvent(new CustomEvent('kv:scan', { bubbles: true, cancelable: true, detail: { code, before, text } }));
    if (kept && text != null && field.value !== text) {
      field.value = text;
      field.dispatchEvent(new Event('input', { bubbles: true }));
    }
    return kept;
  }

  // The burst is over: its Enter came, its reader went quiet, or a person's
  // key or a move of the focus followed it. A till's field is put back before its
  // screen hears of the scan, so nothing that reads the field as the screen
  // moves on takes the code for what was typed there. True when the screen
  // kept the text as typed. `byEnter`: its own Enter ended it.
  function endBurst({ byEnter = false } = {}) {
    const b = burst;
    burst = null;
    clearTimeout(b.timer);
    b.field.removeEventListener('blur', endBurstOnLeaving);
    let kept = false;
    if (b.till) {
      const text = b.field.value;
      putBack(b, true);
      kept = handToTill(b.field, b.code, b.before, text);
    } else {
      putBack(b, false);
      sayRefused(b.code);
    }
    over = kept || byEnter ? null : { field: b.field, at: b.lastAt };
    return kept;
  }
  // Before the field's own listeners hear it lose the focus.
  function endBurstOnLeaving() {
    if (burst) endBurst();
  }

  function goOnBurst() {
    clearTimeout(burst.timer);
    burst.timer = setTimeout(() => { if (burst) endBurst(); }, SCAN_ENTER_MS + SCAN_QUIET_MS);
  }

  // The run of keys ending with this one shows a burst. A figure's field
  // that takes no codes is put back at once and hears no more of it; a
  // till's field takes the keys until the burst is over (a document read
  // into the customer field stays as typed); a field of words, or one that
  // holds no text, takes them as typed until the burst is over.
  function startBurst(field, keys, ev) {
    const start = runStart(keys, keys.length);
    if (keys.length - start < SCAN_MIN_KEYS) return false;
    const before = keys[start].before;
    const code = keys.slice(start).map((k) => k.key).join('');
    const words = before == null || holdsWords(field);
    const till = field.matches('[data-scan]');
    burst = { field, code, before, till, words, lastAt: keys.at(-1).at, timer: 0 };
    typed = null;
    if (till || words) {
      field.addEventListener('blur', endBurstOnLeaving);
    } else {
      swallow(ev);
      restore(field, before);
    }
    goOnBurst();
    return true;
  }

  // A key while a burst is read: true when the burst took it.
  function burstTook(ev, key, printable) {
    if (burst.field !== ev.target) {
      endBurst();
      return false;
    }
    if (printable && inRun({ key: 'x', at: burst.lastAt }, key)) {
      if (!burst.till && !burst.words) swallow(ev);
      burst.code += ev.key;
      burst.lastAt = key.at;
      goOnBurst();
      return true;
    }
    if (ev.key === 'Enter' && key.at - burst.lastAt <= SCAN_LAST_ENTER_MS) {
      if (!endBurst({ byEnter: true })) swallow(ev);
      return true;
    }
    endBurst();
    return false;
  }

  function scanBurst(ev) {
    const field = ev.target;
    // A password's keys are never kept, so no notice can ever hold them.
    if (ev.isComposing || !field || !field.matches || isPassword(field)) {
      typed = null;
      over = null;
      return;
    }
    if (taking()) {
      typed = null;
      return;
    }
    // A scanner holds Shift for capitals: no break in the code.
    if (KV.isModifier(ev)) return;
    const key = KV.keyMade(ev);
    const printable = ev.key.length === 1 && !ev.ctrlKey && !ev.altKey && !ev.metaKey;
    if (burst && burstTook(ev, key, printable)) return;
    // Only the very next key may be the Enter of a burst over.
    const trailing = over;
    over = null;
    if (ev.key === 'Enter' && trailing && trailing.field === field && key.at - trailing.at <= SCAN_LAST_ENTER_MS) {
      swallow(ev);
      return;
    }
    if (KV.takesCodes(field)) {
      typed = null;
      return;
    }
    if (!printable) {
      typed = null;
      return;
    }
    if (!typed || typed.field !== field) typed = { field, keys: [] };
    typed.keys.push({ ...key, before: heldBy(field) });
    if (typed.keys.length > KEPT_KEYS) typed.keys.shift();
    startBurst(field, typed.keys, ev);
  }

  KVCore.scanBurst = scanBurst;
  KVCore.focusMoved = focusMoved;
})();
