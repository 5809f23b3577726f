// The stock screen and the catalogue report in headless Chromium at shop
// sizes: how long each takes to show its first rows, and each step of its
// filter, beside the floor of the same run (the back end's own answer to the
// same call, asked straight from here, no page: what the screen would wait
// for if it asked the back end at each step). For each step it prints
// the whole time (from the key or the click to the painted rows), the
// answer's trip (request to last byte, as the page's resource timing saw
// it), the page's own share (last byte to painted: reading the answer and
// drawing it) and the longest task that held the page meanwhile.
//
//   KV_TESTHOST=build/kv-testhost node bench/stock_screen_bench.mjs [sizes=1000,10000,100000] [rounds=3]
//
// Each size gets a throw-away test host and business; nothing is asserted.
import { ROUNDS, backEnd, eachSize, instrument, line, medians, openRounds, toDashboard } from './screen_bench.mjs';

// The search is typed a letter at a time, each after the last one's rows
// are painted; "c" matches every product, "ca"…"café" one in seven.
const LETTERS = ['c', 'a', 'f', 'é'];
const SELECTS = ['low', 'out', 'all'];

// Opens a long list's screen from the dashboard: time until the whole list
// is in the page (as tall as all its rows; the first screen of rows comes ahead).
async function openWhole(page, hash, count) {
  await toDashboard(page);
  return page.evaluate(({ hash, count }) => {
    const start = performance.now();
    location.hash = hash;
    return window.__kvPainted(() => document.documentElement.scrollHeight > count * 20)
      .then((end) => window.__kvFigures(start, end));
  }, { hash, count });
}

// A step the page answers by itself (the stock screen's search and selector
// pick from the list already read): from the key or the change to the frame
// painted after the pick, which runs in the next animation frame at latest.
async function localStep(page, act) {
  // A letter typed without a key event ("é") counts from here.
  await page.evaluate(() => { window.__kvStart = null; window.__kvArmed = performance.now(); });
  await act();
  return page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => {
    const end = performance.now();
    const start = window.__kvStart ?? window.__kvArmed;
    ok({ whole: end - start, trip: NaN, page: end - start, longest: window.__kvLongest(start) });
  })))));
}

// A step the back end answers: from the key or the click (else the request)
// to the frame painted after the next answer handled (the test shell counts
// handled answers in __kvSettled).
async function step(page, act) {
  await page.evaluate(() => {
    const before = window.__kvSettled || 0;
    const seen = performance.getEntriesByType('resource').length;
    window.__kvStart = null;
    window.__kvDone = window.__kvPainted(() => (window.__kvSettled || 0) > before, (tick) => setTimeout(tick, 1)).then((end) => {
      const f = window.__kvLastInvoke(seen);
      return window.__kvFigures(window.__kvStart ?? (f ? f.startTime : end), end, f);
    });
  });
  await act();
  return page.evaluate(() => window.__kvDone);
}

await eachSize({}, async ({ host, page, count }) => {
  await instrument(page, { events: ['keydown', 'mousedown', 'change'] });

  // The stock screen: opening, then the search a letter at a time, then the selector.
  const opens = await openRounds(page, '#/inventory', '#invRows tr');
  const allFloor = await backEnd(host, 'inventory_list', { filter: 'all', q: '' });
  line('stock: open, first rows', await backEnd(host, 'inventory_list', { filter: 'all', q: '', first: 60 }), medians(opens));
  const wholes = [];
  for (let i = 0; i < ROUNDS; i += 1) wholes.push(await openWhole(page, '#/inventory', count));
  line('stock: open, whole list in', allFloor, medians(wholes));
  await page.locator('#invRows tr').first().waitFor();
  let typed = '';
  for (const letter of LETTERS) {
    typed += letter;
    const r = await localStep(page, () => page.keyboard.type(letter));
    line(`stock: typed "${typed}"`, await backEnd(host, 'inventory_list', { filter: 'all', q: typed }), r);
  }
  await page.fill('#invQ', '');
  await page.locator('#invRows tr').first().waitFor();
  for (const choice of SELECTS) {
    const r = await localStep(page, () => page.selectOption('#invFilterSel', choice));
    line(`stock: filter ${choice}`, await backEnd(host, 'inventory_list', { filter: choice, q: '' }), r);
  }
  const scrolled = await page.evaluate(() => new Promise((ok) => {
    const start = performance.now();
    window.scrollTo(0, document.documentElement.scrollHeight);
    requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => ok(performance.now() - start))));
  }));
  line('stock: scroll to the end', NaN, { whole: scrolled, trip: NaN, page: NaN, longest: NaN });

  // The catalogue report: opening, then the Filter button.
  // The first screen of rows is asked ahead of the whole table, which
  // follows; a Filter is timed to its first rows drawn, after the whole
  // table of the step before is in.
  const reportOpens = await openRounds(page, '#/reports/catalog', '#repRows tr');
  const catalogFloor = await backEnd(host, 'report_run', { key: 'catalog', preset: 'month' });
  const catalogFirstFloor = await backEnd(host, 'report_run', { key: 'catalog', preset: 'month', first: 60 });
  line('catalogue report: open, first rows', catalogFirstFloor, medians(reportOpens));
  const reportWholes = [];
  for (let i = 0; i < ROUNDS; i += 1) reportWholes.push(await openWhole(page, '#/reports/catalog', count));
  line('catalogue report: open, whole table in', catalogFloor, medians(reportWholes));
  const filters = [];
  for (let i = 0; i < ROUNDS; i += 1) {
    await page.locator('#repPrint:not([disabled])').waitFor({ timeout: 120_000 });
    filters.push(await step(page, () => page.click('#repFilter')));
  }
  line('catalogue report: Filter, first rows', catalogFirstFloor, medians(filters));
});
