// Long lists (a shop's whole stock, a catalogue of 100,000 products) keep
// every row as data, but the page holds only the rows in view and a screen's
// worth on either side: laying out 100,000 table rows at once froze the page
// for a minute. The rest of the list is two empty gaps as tall as the rows
// they stand for, so the scroll bar, the End key and a scroll to the bottom
// work as on a whole table. A printed list is drawn whole for the sheet.
(function () {
  // Until a row of the list has been measured.
  const FIRST_GUESS_PX = 40;

  function gapBody(table, where) {
    const body = document.createElement('tbody');
    body.className = 'kv-gap';
    body.setAttribute('aria-hidden', 'true');
    body.innerHTML = '<tr><td colspan="1000" style="padding:0;border:0"></td></tr>';
    table.insertBefore(body, where);
    return body.firstChild;
  }

  function setGap(row, px) {
    row.firstChild.style.height = Math.max(0, px) + 'px';
  }

  // What a long list's screen asks ahead of the whole list: rows enough to
  // fill the tallest screen.
  KV.FIRST_SCREEN_ROWS = 60;

  // After the first screen, a long list is read in parts of this many rows,
  // each after the last row read. The page takes in a part in one task: on
  // a busy machine a part of 10,000 stock rows held the page up to 0.7 s,
  // parts of 2,000 stay under 0.2 s.
  KV.PART_ROWS = 2000;

  // The rest of a list read through firstRowsAhead comes in a few large
  // parts: a list is printed whole, and each part costs a call, a statement
  // and a round trip (the 607 of a year in parts of 2,000 rows took 87 calls
  // and 42–56 s before it could be printed). Taking a part in only adds its
  // rows to the list, which draws those in view.
  KV.REST_PART_ROWS = 25000;

  // A long list asked in parts: its first screen of rows ahead, then, while
  // an answer says more are left (`more`), the next part after its last row.
  // `args()` gives the call's arguments, read once per load; `ask(args)`
  // makes the call; `draw(answer)` shows the first answer (a draw that loads
  // again answers that load, and the new one goes on in its place);
  // `after(row)` gives the arguments that start a part after that row;
  // `append(rows)` adds a part's rows. The whole list's figures (totals,
  // counts) come with the first rows only when those are the whole list;
  // otherwise they are asked alone (`first` 0) beside the rest and shown by
  // `figures(answer)`. Only the latest load's answers are drawn: an earlier,
  // slower answer arriving later is dropped. Until the whole list and its
  // figures are in, `printButton` waits: a sheet of the first rows would
  // read as the whole list.
  // A load settles once its first rows are drawn: a screen that waits for it
  // (its first drawing after the start) is shown then, not when the rest is in.
  KV.firstRowsAhead = function ({ args, ask, draw, figures, after, append, printButton }) {
    let latest = 0;
    async function answer(mine, choice) {
      try {
        const res = await ask(choice);
        return mine === latest ? res || {} : null;
      } catch (e) {
        if (mine === latest) KV.error(e);
        return null;
      }
    }
    const lastRow = (res) => (Array.isArray(res.rows) && res.rows.length ? res.rows[res.rows.length - 1] : null);
    return async function load() {
      const mine = ++latest;
      const choice = args();
      // Each row once, by its id: a product renamed to a later name while
      // the list comes stays where it was first listed.
      const listed = new Set();
      const unlisted = (rows) => rows.filter((r) => {
        if (r == null || r.id == null) return true;
        if (listed.has(r.id)) return false;
        listed.add(r.id);
        return true;
      });
      const part = await answer(mine, { ...choice, first: KV.FIRST_SCREEN_ROWS });
      if (!part) return;
      if (Array.isArray(part.rows)) unlisted(part.rows);
      await draw(part);
      if (mine !== latest) return;
      KV.busy(printButton, !!part.more);
      const summed = part.more && figures
        ? answer(mine, { ...choice, first: 0 }).then((res) => { if (res) figures(res); return !!res; })
        : Promise.resolve(true);
      readTheRest(mine, choice, part, unlisted, summed);
    };
    async function readTheRest(mine, choice, part, unlisted, summed) {
      const next = (from) => (from.more && lastRow(from)
        ? answer(mine, { ...choice, first: KV.REST_PART_ROWS, ...after(lastRow(from)) }) : null);
      for (let coming = next(part); coming;) {
        const got = await coming;
        if (!got) return;
        // The next part is on its way while this one is taken in.
        coming = next(got);
        append(unlisted(Array.isArray(got.rows) ? got.rows : []));
      }
      if (await summed && mine === latest) KV.busy(printButton, false);
    }
  };

  // A list found by a text (a search field's, with its filters): it shows
  // the rows of the text asked last, or none and the words saying why; never
  // the rows of another text as if they were these. Each load reads
  // `args()` and asks `command` with them through `ask` (a caller from
  // KV.searchCalls: a newer load ends the older one in the page); the answer
  // goes to `draw(answer, args)`. A load that fails takes the rows away
  // (`clear(args)`), says why in `note` (an element) or through `say(title,
  // reason)` (null: nothing to say), and asks the same again by itself once
  // the database answers, until a newer load, `stop()` or the screen's end.
  // `text(args)` is the text searched (args.q unless given). `load()`
  // resolves true once its rows are drawn, false when it failed or was
  // stopped; a load a newer one took the place of never resolves.
  const AGAIN_FIRST_MS = 1000;
  const AGAIN_MOST_MS = 8000;
  const STATUS_EVERY_MS = 1000;
  KV.searchList = function ({ signal, ask, command, args, draw, clear = () => {}, note = null, say = null, text = (a) => a.q }) {
    const tell = say || ((title, reason) => sayIn(note, title, reason));
    const gone = () => !!(signal && signal.aborted);
    let latest = 0;
    // Failures in a row: the database that answers but refuses (a table
    // held, a search refused) is asked less and less often.
    let failures = 0;
    let timer = 0;

    async function load(asked = args()) {
      const mine = ++latest;
      clearTimeout(timer);
      let answer;
      try {
        answer = await ask(command, asked);
      } catch (e) {
        if (mine !== latest || gone()) return false;
        failures += 1;
        clear(asked);
        const q = String(text(asked) ?? '').trim();
        tell(q ? KV.t('common.search_failed', { q }) : KV.t('common.list_failed'), KVCore.errorText(e));
        again(mine, asked);
        return false;
      }
      if (mine !== latest || gone()) return false;
      failures = 0;
      tell(null);
      await draw(answer, asked);
      return true;
    }

    // Asked again after a pause, once the status says the database answers.
    function again(mine, asked) {
      const still = () => mine === latest && !gone();
      const check = async () => {
        if (!still()) return;
        const answers = await databaseAnswers();
        if (!still()) return;
        if (answers) load(asked);
        else timer = setTimeout(check, STATUS_EVERY_MS);
      };
      timer = setTimeout(check, Math.min(AGAIN_MOST_MS, AGAIN_FIRST_MS * 2 ** (failures - 1)));
    }

    function stop() {
      latest += 1;
      failures = 0;
      clearTimeout(timer);
      tell(null);
    }
    if (signal) signal.addEventListener('abort', () => clearTimeout(timer), { once: true });
    return { load: () => load(), stop };
  };

  // The status never waits on the database: it says whether it answers.
  async function databaseAnswers() {
    try {
      const status = await KV.api('app_status');
      return !!status && status.database !== 'down';
    } catch (_) {
      return false;
    }
  }

  // The words of a failed search in their element: what was not found, then why.
  function sayIn(el, title, reason) {
    if (!el) return;
    el.classList.toggle('d-none', title == null);
    if (title == null) {
      el.replaceChildren();
      return;
    }
    const head = document.createElement('div');
    head.className = 'fw-semibold';
    head.textContent = title;
    const why = document.createElement('div');
    why.className = 'small';
    why.textContent = reason;
    el.replaceChildren(head, why);
  }

  // `body` is the table's tbody; `draw(row, index)` answers one row's
  // markup (a single <tr>); `signal` ends the list with its screen.
  KV.rowList = function (body, draw, signal) {
    const table = body.closest('table');
    // The list keeps the row in view in place by itself (below); the
    // browser's own anchoring would pull the page back to a gap.
    table.style.overflowAnchor = 'none';
    // A smooth scroll over a list this tall draws every frame on the way
    // and is cut short by the list's own corrections: the page jumps while
    // the list is shown.
    const root = document.documentElement;
    const smooth = root.style.scrollBehavior;
    root.style.scrollBehavior = 'auto';
    const topGap = gapBody(table, body);
    const bottomGap = gapBody(table, body.nextSibling);
    const parser = document.createElement('tbody');

    let rows = [];
    // Measured heights (0: not measured yet) and the running guess for the rest.
    let heights = new Float64Array(0);
    let measuredSum = 0;
    let measuredCount = 0;
    // Offsets of each row's top from the list's top; rebuilt when a height changes.
    let offsets = new Float64Array(1);
    let offsetsStale = true;
    // The drawn rows, by index: { el, html }.
    let drawn = new Map();
    let whole = false;
    let frame = 0;

    // Rows measured afresh (a new width, a new list) start from the last guess.
    let lastGuess = FIRST_GUESS_PX;
    const guess = () => (measuredCount ? measuredSum / measuredCount : lastGuess);
    function remeasure() {
      lastGuess = guess();
      measuredSum = 0;
      measuredCount = 0;
      offsetsStale = true;
    }

    function offsetsNow() {
      if (!offsetsStale) return offsets;
      const g = guess();
      if (offsets.length !== rows.length + 1) offsets = new Float64Array(rows.length + 1);
      for (let i = 0; i < rows.length; i += 1) offsets[i + 1] = offsets[i] + (heights[i] || g);
      offsetsStale = false;
      return offsets;
    }

    // The row whose band holds y (list coordinates), within the list.
    function indexAt(y) {
      const off = offsetsNow();
      let lo = 0;
      let hi = rows.length - 1;
      while (lo < hi) {
        const mid = (lo + hi + 1) >> 1;
        if (off[mid] <= y) lo = mid; else hi = mid - 1;
      }
      return lo;
    }

    function forget(i) {
      const d = drawn.get(i);
      if (!d) return;
      d.el.remove();
      drawn.delete(i);
    }

    // Puts rows first..last-1 in the body, keeping those already there.
    function place(first, last) {
      for (const i of [...drawn.keys()]) if (i < first || i >= last) forget(i);
      const fresh = [];
      for (let i = first; i < last; i += 1) if (!drawn.has(i)) fresh.push(i);
      if (fresh.length) {
        const htmls = fresh.map((i) => draw(rows[i], i));
        parser.innerHTML = htmls.join('');
        const made = Array.from(parser.children);
        // A row's markup that is not one <tr> would shift every row after it.
        if (made.length !== fresh.length) throw new Error('each drawn row must be one <tr>');
        fresh.forEach((i, k) => drawn.set(i, { el: made[k], html: htmls[k] }));
      }
      let at = body.firstElementChild;
      for (let i = first; i < last; i += 1) {
        const { el } = drawn.get(i);
        if (el === at) at = at.nextElementSibling;
        else body.insertBefore(el, at);
      }
    }

    // Heights of the drawn rows not measured yet; a hidden table measures nothing.
    function measure() {
      if (!table.offsetParent && getComputedStyle(table).position !== 'fixed') return;
      for (const [i, { el }] of drawn) {
        if (heights[i]) continue;
        const h = el.getBoundingClientRect().height;
        if (h <= 0) continue;
        heights[i] = h;
        measuredSum += h;
        measuredCount += 1;
        offsetsStale = true;
      }
    }

    function setGaps(first, last) {
      const off = offsetsNow();
      setGap(topGap, off[first]);
      setGap(bottomGap, off[rows.length] - off[last]);
    }

    // The first drawn row still in view, and where it stands: after the
    // gaps change, the page is scrolled back so that it stays put.
    function anchor() {
      for (const [, { el }] of [...drawn].sort((a, b) => a[0] - b[0])) {
        const r = el.getBoundingClientRect();
        if (r.bottom > 0) return { el, top: r.top };
      }
      return null;
    }

    // The window's height, and whether the drawn rows cover it (or reach
    // the list's ends).
    const screenPx = () => window.innerHeight || document.documentElement.clientHeight || 800;
    function covers(first, last) {
      if (!drawn.size) return true;
      const top = drawn.get(first).el.getBoundingClientRect().top;
      const bottom = drawn.get(last - 1).el.getBoundingClientRect().bottom;
      return (first === 0 || top <= 0) && (last === rows.length || bottom >= screenPx());
    }

    // The drawn row holding the focus, if any.
    function focusedIndex() {
      const active = document.activeElement;
      if (!active || !body.contains(active)) return -1;
      for (const [i, { el }] of drawn) if (el.contains(active)) return i;
      return -1;
    }

    // The rows around the view for where the list now stands. The row with
    // the focus stays drawn while it is near, so Tab goes on from it.
    const FOCUS_REACH = 200;
    function around() {
      const listTop = topGap.getBoundingClientRect().top;
      const screen = screenPx();
      const from = Math.max(0, -listTop - screen);
      const to = Math.max(from + 2 * screen, -listTop + 2 * screen);
      let first = indexAt(from);
      let last = Math.min(rows.length, indexAt(to) + 1);
      const kept = focusedIndex();
      if (kept >= 0 && kept >= first - FOCUS_REACH && kept < last + FOCUS_REACH) {
        first = Math.min(first, kept);
        last = Math.max(last, kept + 1);
      }
      return [first, last];
    }

    // `steady`: the same rows as before, so the row in view stays in view.
    function render(steady = true) {
      frame = 0;
      if (whole) return;
      if (rows.length === 0) {
        place(0, 0);
        setGap(topGap, 0);
        setGap(bottomGap, 0);
        return;
      }
      // Rows measured unlike the guess move the gaps. When rows that were in
      // view stay, the page is scrolled so that they stay put (at once: a
      // smooth scroll would fight the next frame); after a jump there is
      // nothing on screen to keep. When the rows drawn no longer cover the
      // view it is drawn again (the guess settles fast).
      const held = steady ? anchor() : null;
      // A page scrolled to its very end (End, the scroll bar dragged down)
      // stays there, on the list's last row, however the rows measure.
      const page = document.scrollingElement || document.documentElement;
      const atEnd = window.scrollY > 0 && window.scrollY + screenPx() >= page.scrollHeight - 2;
      for (let pass = 0; pass < 4; pass += 1) {
        const [first, last] = around();
        place(first, last);
        measure();
        setGaps(first, last);
        if (held && held.el.isConnected) {
          const moved = held.el.getBoundingClientRect().top - held.top;
          if (Math.abs(moved) >= 1) window.scrollBy({ top: moved, behavior: 'instant' });
        }
        if (atEnd && last === rows.length) window.scrollTo({ top: page.scrollHeight, behavior: 'instant' });
        if (covers(first, last)) break;
      }
    }

    const later = () => { if (!frame) frame = requestAnimationFrame(() => render()); };

    // Every row in the page, for a printed sheet.
    function drawWhole() {
      if (whole) return;
      whole = true;
      place(0, rows.length);
      setGap(topGap, 0);
      setGap(bottomGap, 0);
    }
    function backToWindow() {
      if (!whole) return;
      whole = false;
      render();
    }

    // A new width wraps rows differently: everything is measured again. The
    // table's own width follows the rows drawn, so its frame is watched.
    let width = 0;
    const resized = new ResizeObserver(([entry]) => {
      const w = Math.round(entry.contentRect.width);
      if (w === width) return;
      width = w;
      heights.fill(0);
      remeasure();
      later();
    });
    resized.observe(table.parentElement);

    const printing = window.matchMedia('print');
    const onPrintMedia = (ev) => (ev.matches ? drawWhole() : backToWindow());
    document.addEventListener('scroll', later, { capture: true, passive: true });
    window.addEventListener('resize', later);
    window.addEventListener('beforeprint', drawWhole);
    window.addEventListener('afterprint', backToWindow);
    printing.addEventListener('change', onPrintMedia);
    function stop() {
      document.removeEventListener('scroll', later, { capture: true });
      window.removeEventListener('resize', later);
      window.removeEventListener('beforeprint', drawWhole);
      window.removeEventListener('afterprint', backToWindow);
      printing.removeEventListener('change', onPrintMedia);
      resized.disconnect();
      if (frame) cancelAnimationFrame(frame);
      root.style.scrollBehavior = smooth;
    }
    if (signal) signal.addEventListener('abort', stop, { once: true });

    return {
      // Replaces the list's rows and draws those in view at once. A row
      // that reads as before keeps its element (and the focus in it), so an
      // answer repeated while a person clicks does not swallow the click.
      // The list keeps its own copy: rows the screen adds to its array later
      // come in through `append`.
      show(next) {
        rows = Array.isArray(next) ? next.slice() : [];
        for (const [i, d] of [...drawn]) {
          if (i >= rows.length || draw(rows[i], i) !== d.html) forget(i);
        }
        heights = new Float64Array(rows.length);
        remeasure();
        if (whole) {
          whole = false;
          drawWhole();
        } else {
          render(false);
        }
      },
      // Adds rows at the list's end (the next page of a list read in pages):
      // the rows drawn keep their elements, and the focus and text in them.
      append(more) {
        if (!Array.isArray(more) || more.length === 0) return;
        rows = rows.concat(more);
        const grown = new Float64Array(rows.length);
        grown.set(heights);
        heights = grown;
        offsetsStale = true;
        if (whole) place(0, rows.length);
        else render();
      },
      get length() { return rows.length; },
    };
  };
})();
