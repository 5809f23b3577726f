// A barcode scanner types a code fast, into whatever has the focus, and
// most readers end it with Enter. One rule for its burst on every screen.
(function () {
  // Faster than a hand, the one rule for every field: keys are judged by
  // when they were made (the event's time stamp), never by when a busy page
  // got to them, bunched or late. A run of at least READER_KEYS characters,
  // each made within READER_GAP_MS of the one before (or with its very time
  // stamp: wireless readers send in packets), came from a reader, whatever
  // its characters: a hand's rollover makes one or two quick gaps, never
  // three in a row (a person's quickest keys come 35 ms apart and more), so
  // a shop's own 4- or 5-digit code is a code, and a person's short words
  // never are. Its Enter is a reader's when made within READER_ENTER_MS of
  // its last key (packets, a suffix delay: the slowest trail by 600 ms);
  // later it is a person's. Some readers send none.
  const READER_KEYS = 4;
  const READER_GAP_MS = 30;
  const READER_ENTER_MS = 1000;
  // Stamps reach the page rounded to a tenth of a millisecond, each on its
  // own: a key stamped a hair before the one ahead of it was made with it.
  const STAMP_ROUNDING_MS = 1;
  // How long, by the page's clock, a burst waits for more keys or its Enter
  // before it is over. On a busy machine (the wait ended late, or its last
  // key reached the page late) it waits once more: keys made meanwhile may
  // still be on their way.
  const BURST_QUIET_MS = 500;
  const HELD_UP_MS = 100;
  // Keys kept for judging: a code is far shorter, what came long before is no part of it.
  const KEPT_KEYS = 100;
  // Keys a scanner presses around its characters (Shift for capitals): no break in a code.
  const MODIFIERS = new Set(['Shift', 'Control', 'Alt', 'Meta', 'CapsLock']);
  KV.isModifier = (ev) => MODIFIERS.has(ev.key);

  // A key as the rule judges it. A key the keyboard repeats (held down) or
  // pressed with Ctrl, Alt or Meta is a person's, however fast it comes.
  KV.keyMade = (ev) => ({ key: ev.key, at: ev.timeStamp, person: !!ev.repeat || ev.ctrlKey || ev.altKey || ev.metaKey });

  // Whether `k` goes on a run after `prev`: a character, not a person's,
  // made with it or soon after.
  function inRun(prev, k) {
    const gap = k.at - prev.at;
    return k.key.length === 1 && prev.key.length === 1 && !k.person && !prev.person && gap >= -STAMP_ROUNDING_MS && gap <= READER_GAP_MS;
  }

  // The first of the characters before `end` that came each in a run after the one before.
  function runStart(keys, end) {
    let i = end - 1;
    while (i > 0 && inRun(keys[i - 1], keys[i])) i -= 1;
    return i;
  }

  // Where the run faster than a hand that ends `keys[0..end)` starts, or -1
  // when those keys end with a hand's.
  function fastFrom(keys, end = keys.length) {
    if (end < 1) return -1;
    const start = runStart(keys, end);
    return end - start >= READER_KEYS ? start : -1;
  }

  // Where the burst starts in keys ({ key, at, person }: see KV.keyMade)
  // ending with Enter: the index of its first key, or -1 when a hand typed them.
  KV.scanStart = function (keys) {
    const enter = keys.length - 1;
    if (enter < 1 || keys[enter].key !== 'Enter' || keys[enter].at - keys[enter - 1].at > READER_ENTER_MS) return -1;
    return fastFrom(keys, enter);
  };

  // Keys heard one by one (modifiers aside), for judging whether a reader
  // typed them: `hear(ev)` false for a modifier; `add(k)`, a key as
  // KV.keyMade gives it; `fast()`, whether the keys so far end with a run
  // faster than a hand; `scanned()` at the Enter just heard, which it
  // forgets the keys.
  KV.keyLog = function () {
    let keys = [];
    const add = (k) => {
      keys.push(k);
      if (keys.length > KEPT_KEYS) keys.shift();
    };
    return {
      add,
      hear(ev) {
        if (KV.isModifier(ev)) return false;
        add(KV.keyMade(ev));
        return true;
      },
      fast: () => fastFrom(keys) >= 0,
      scanned() {
        const start = KV.scanStart(keys);
        keys = [];
        return start >= 0;
      },
      clear() { keys = []; },
    };
  };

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
  // next key after a burst, when it is Enter made within READER_ENTER_MS,
  // submits nothing. A person's own key or a move of the focus in between,
  // or a pause no reader makes, makes the next Enter theirs again. The very
  // next key, when its stamp goes on the burst's run, goes on the burst:
  // a page that got to the keys too late to wait for them reads one label,
  // never a tail of it as a person's text.
  const TAKES_CODES = 'input[type=search], [data-enter-next], [data-code]';
  KV.takesCodes = (el) => !!(el && el.matches && el.matches(TAKES_CODES));
  const isPassword = (el) => el.matches('input[type=password]');
  const WORDS = 'textarea, input:not([type]), input[type=text], input[type=email], input[type=tel], input[type=url]';
  const holdsWords = (el) => el.matches(WORDS) && !el.matches('[data-figure]');

  let typed = null;
  // The burst being read: { field, code, inField, before, till, words,
  // last, timer, heldUp, late, notice, toned } (words: its keys stay as typed
  // until it is over; before: null when the field holds no text; last: its
  // last key).
  let burst = null;
  // The last burst over without its Enter: the next key, if its Enter or on
  // its run, is its own.
  let over = null;
  // Keys a screen held back until its field had the focus and then put there
  // itself ({ key, at, before }: before, what the field held before the key)
  // count as typed in that field: a burst that goes on there is judged whole.
  KV.typedAhead = function (field, keys) {
    typed = { field, keys: keys.filter((k) => k.key.length === 1), seen: performance.now() };
  };
  // Whether a reader's keys may still be on their way into `field`: a burst
  // is read there, or a character reached it less than a burst's quiet ago
  // (a code's first keys are a person's to the page until more come, and a
  // busy machine hands them over late). A screen that acts on what a field
  // holds by itself, before its Enter (a quote), waits while this holds:
  // it never takes a code for what was typed.
  KV.readingInto = function (field) {
    if (burst) return burst.field === field;
    return !!typed && typed.field === field && typed.keys.length > 0 && performance.now() - typed.seen < BURST_QUIET_MS;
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
    if (b.words && !(b.before != null && codeTypedInto(b.before, b.field.value, b.inField))) return;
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

  // The notice of a code read, and the tone. Its toast is kept with the
  // burst, to be taken back should the burst go on (see goesOn); a tone
  // cannot be, so a label read on sounds once.
  function sayRefused(b) {
    if (!b.toned) KV.missTone();
    b.toned = true;
    b.notice = KV.toast(KV.t('common.scan_refused', { code: b.code.trim() }), 'warning');
  }
  function takeBackNotice(b) {
    const el = b.notice;
    b.notice = null;
    if (!el) return;
    window.bootstrap?.Toast.getInstance(el)?.dispose();
    el.remove();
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
      sayRefused(b);
    }
    over = kept || byEnter ? null : b;
    return kept;
  }
  // Before the field's own listeners hear it lose the focus.
  function endBurstOnLeaving() {
    if (burst) endBurst();
  }

  function goOnBurst() {
    clearTimeout(burst.timer);
    burst.heldUp = false;
    burst.late = performance.now() - burst.last.at > HELD_UP_MS;
    waitQuiet(burst);
  }
  function waitQuiet(b) {
    const due = performance.now() + BURST_QUIET_MS;
    b.timer = setTimeout(() => {
      if (burst !== b) return;
      if (!b.heldUp && (b.late || performance.now() - due > HELD_UP_MS)) {
        b.heldUp = true;
        waitQuiet(b);
      } else endBurst();
    }, BURST_QUIET_MS);
  }

  // A burst from `keys` (each { key, at, person, before }) on: a figure's
  // field that takes no codes is put back at once and hears no more of it;
  // a till's field takes the keys until the burst is over (a document read
  // into the customer field stays as typed); a field of words, or one that
  // holds no text, takes them as typed until the burst is over.
  function openBurst(field, keys, ev) {
    const before = keys[0].before;
    const code = keys.map((k) => k.key).join('');
    const words = before == null || holdsWords(field);
    const till = field.matches('[data-scan]');
    // inField: what of the code the field took since it held `before`.
    burst = { field, code, inField: code, before, till, words, last: keys.at(-1), timer: 0, heldUp: false, late: false, notice: null, toned: false };
    typed = null;
    if (till || words) {
      field.addEventListener('blur', endBurstOnLeaving);
    } else {
      swallow(ev);
      restore(field, before);
    }
    goOnBurst();
  }

  // The key goes on the burst being read.
  function goOn(ev, key) {
    if (!burst.till && !burst.words) swallow(ev);
    burst.code += ev.key;
    burst.inField += ev.key;
    burst.last = key;
    goOnBurst();
  }

  // A key that goes on the run of a burst over came from its reader: the
  // page got to the keys late, not the reader, and waited for no more. The
  // label is one: its notice is taken back and it is read on, from what the
  // field holds now. A till's screen already has the code, so the rest is
  // a burst of its own there, however short: never a person's text.
  function goesOn(b, ev, key) {
    if (b.till) {
      openBurst(b.field, [{ ...key, before: heldBy(b.field) }], ev);
      return;
    }
    takeBackNotice(b);
    burst = b;
    b.before = heldBy(b.field);
    b.inField = '';
    if (b.words) b.field.addEventListener('blur', endBurstOnLeaving);
    goOn(ev, key);
  }

  // A key while a burst is read: true when the burst took it.
  function burstTook(ev, key) {
    if (burst.field !== ev.target) {
      endBurst();
      return false;
    }
    if (inRun(burst.last, key)) {
      goOn(ev, key);
      return true;
    }
    if (ev.key === 'Enter' && key.at - burst.last.at <= READER_ENTER_MS) {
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
    if (burst && burstTook(ev, key)) return;
    // Only the very next key may go on a burst over, or be its Enter.
    const trailing = over && over.field === field ? over : null;
    over = null;
    if (trailing && inRun(trailing.last, key)) {
      goesOn(trailing, ev, key);
      return;
    }
    if (ev.key === 'Enter' && trailing && key.at - trailing.last.at <= READER_ENTER_MS) {
      swallow(ev);
      return;
    }
    if (KV.takesCodes(field) || ev.key.length !== 1 || key.person) {
      typed = null;
      return;
    }
    if (!typed || typed.field !== field) typed = { field, keys: [] };
    typed.keys.push({ ...key, before: heldBy(field) });
    typed.seen = performance.now();
    if (typed.keys.length > KEPT_KEYS) typed.keys.shift();
    const start = fastFrom(typed.keys);
    if (start >= 0) openBurst(field, typed.keys.slice(start), ev);
  }

  KVCore.scanBurst = scanBurst;
  KVCore.focusMoved = focusMoved;
})();
