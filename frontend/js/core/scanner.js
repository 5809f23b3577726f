// A barcode scanner types a code fast, into whatever has the focus, and
// most readers end it with Enter. One rule for its burst on every screen.
(function () {
  // Keys are judged by when they were made (the event's time stamp), not by
  // when a busy page got to them, bunched or late: a burst is a run of at
  // least SCAN_MIN_KEYS characters each made within SCAN_GAP_MS of the one
  // before, which no hand keeps up (a person's quickest figures come 35 ms
  // a key and more). The run is the sign of a scanner, not its Enter: that
  // may trail by up to SCAN_ENTER_MS (wireless readers send in packets, many
  // readers pause before their suffix, some send none).
  const SCAN_MIN_KEYS = 6;
  const SCAN_GAP_MS = 30;
  const SCAN_ENTER_MS = 350;
  // How long past that a burst with no Enter yet waits for one.
  const SCAN_QUIET_MS = 150;

  // Where the burst starts in keys ({ key, at }: the key and its time stamp)
  // ending with Enter: the index of its first key, or -1 when a hand typed them.
  KV.scanStart = function (keys) {
    const enter = keys.length - 1;
    if (enter < 1 || keys[enter].key !== 'Enter' || keys[enter - 1].key.length !== 1) return -1;
    if (keys[enter].at - keys[enter - 1].at > SCAN_ENTER_MS) return -1;
    const start = runStart(keys, enter);
    return enter - start >= SCAN_MIN_KEYS ? start : -1;
  };

  // The first of the characters before `end` that came each within the gap of the one before.
  function runStart(keys, end) {
    let i = end - 1;
    while (i > 0 && keys[i - 1].key.length === 1 && keys[i].at - keys[i - 1].at <= SCAN_GAP_MS) i -= 1;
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
  // The burst ends with its Enter, late or on time, or when its reader goes
  // quiet: no Enter comes from some readers. A field that holds text and
  // takes no codes is put back as soon as the run shows it is a burst, and
  // the burst's further keys and its Enter never reach it; a till's field is
  // put back before anything else hears it left. Nothing that reads a field
  // meanwhile can take a code for a figure.
  const TAKES_CODES = 'input[type=search], [data-enter-next], [data-code]';
  KV.takesCodes = (el) => !!(el && el.matches && el.matches(TAKES_CODES));
  const isPassword = (el) => el.matches('input[type=password]');

  let typed = null;
  // The burst being read into a field that holds text and takes no codes:
  // { field, code, before, till, lastAt, timer }.
  let burst = null;
  // The last burst over, for its Enter when a busy page gets to that only
  // after the burst was taken as one with no Enter: { field, lastAt }.
  let over = null;
  const MODIFIERS = new Set(['Shift', 'Control', 'Alt', 'Meta', 'CapsLock']);
  // Keys a screen held back until its field had the focus and then put there
  // itself ({ key, at, before }: before, what the field held before the key)
  // count as typed in that field: a burst that goes on there is judged whole.
  KV.typedAhead = function (field, keys) {
    typed = { field, keys: keys.filter((k) => k.key.length === 1) };
  };
  // A scanner never moves the focus: keys before a move are no part of a burst after it.
  function focusMoved() {
    typed = null;
    if (burst) endBurst();
  }

  // What a field holds, for putting it back (null: nothing a key changes).
  function heldBy(el) {
    if (!('value' in el) || el.type === 'checkbox' || el.type === 'radio' || el.tagName === 'BUTTON') return null;
    return el.value;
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
    if (kept && text != null) {
      field.value = text;
      field.dispatchEvent(new Event('input', { bubbles: true }));
    }
    return kept;
  }

  // The burst is over: its Enter came, its reader went quiet, or a person's
  // key or a move of the focus followed it. A till's field is put back before
  // its screen hears of the scan, so nothing that reads the field as the
  // screen moves on takes the code for what was typed there. True when the
  // screen kept the text as typed. `byEnter`: its own Enter ended it, so no
  // later Enter is one of its own.
  function endBurst({ byEnter = false } = {}) {
    const b = burst;
    burst = null;
    clearTimeout(b.timer);
    b.field.removeEventListener('blur', endBurstOnLeaving);
    let kept = false;
    if (b.till) {
      const text = b.field.value;
      restore(b.field, b.before, { quiet: true });
      kept = handToTill(b.field, b.code, b.before, text);
    } else {
      sayRefused(b.code);
    }
    over = kept || byEnter ? null : { field: b.field, lastAt: b.lastAt };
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

  // The run of keys ending with this one shows a burst in a field that holds
  // text. A field that takes no codes is put back at once and hears no more
  // of it; a till's field takes the keys until the burst is over (a document
  // read into the customer field stays as typed).
  function startBurst(field, keys, ev) {
    const start = runStart(keys, keys.length);
    if (keys.length - start < SCAN_MIN_KEYS) return false;
    const before = keys[start].before;
    const code = keys.slice(start).map((k) => k.key).join('');
    const till = field.matches('[data-scan]');
    burst = { field, code, before, till, lastAt: ev.timeStamp, timer: 0 };
    typed = null;
    if (till) {
      field.addEventListener('blur', endBurstOnLeaving);
    } else {
      swallow(ev);
      restore(field, before);
    }
    goOnBurst();
    return true;
  }

  // A key while a burst is read: true when the burst took it.
  function burstTook(ev, printable) {
    if (burst.field !== ev.target) {
      endBurst();
      return false;
    }
    if (printable && ev.timeStamp - burst.lastAt <= SCAN_GAP_MS) {
      if (!burst.till) swallow(ev);
      burst.code += ev.key;
      burst.lastAt = ev.timeStamp;
      goOnBurst();
      return true;
    }
    if (ev.key === 'Enter' && ev.timeStamp - burst.lastAt <= SCAN_ENTER_MS) {
      if (!endBurst({ byEnter: true })) swallow(ev);
      return true;
    }
    endBurst();
    return false;
  }

  // A burst on something that holds no text (a button, a switch): judged at its Enter.
  function enterOfBurst(ev, field) {
    const keys = [...typed.keys, { key: ev.key, at: ev.timeStamp }];
    typed = null;
    const start = KV.scanStart(keys);
    if (start < 0) return;
    const code = keys.slice(start, -1).map((k) => k.key).join('');
    if (field.matches('[data-scan]')) {
      if (!handToTill(field, code, keys[start].before, null)) swallow(ev);
      return;
    }
    swallow(ev);
    restore(field, keys[start].before);
    sayRefused(code);
  }

  function scanBurst(ev) {
    const field = ev.target;
    // A password's keys are never kept, so no notice can ever hold them.
    if (ev.isComposing || !field || !field.matches || isPassword(field)) {
      typed = null;
      return;
    }
    // A scanner holds Shift for capitals: no break in the code.
    if (MODIFIERS.has(ev.key)) return;
    const printable = ev.key.length === 1 && !ev.ctrlKey && !ev.altKey && !ev.metaKey;
    if (burst && burstTook(ev, printable)) return;
    // Only the very next key may be the Enter of a burst over.
    const trailing = over;
    over = null;
    if (ev.key === 'Enter' && trailing && trailing.field === field && ev.timeStamp - trailing.lastAt <= SCAN_ENTER_MS) {
      swallow(ev);
      return;
    }
    if (KV.takesCodes(field)) {
      typed = null;
      return;
    }
    if (!typed || typed.field !== field) typed = { field, keys: [] };
    if (printable) {
      const before = heldBy(field);
      typed.keys.push({ key: ev.key, at: ev.timeStamp, before });
      // A code is far shorter: what came long before is no part of it.
      if (typed.keys.length > 100) typed.keys.shift();
      if (before != null) startBurst(field, typed.keys, ev);
      return;
    }
    enterOfBurst(ev, field);
  }

  KVCore.scanBurst = scanBurst;
  KVCore.focusMoved = focusMoved;
})();
