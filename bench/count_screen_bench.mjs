// The count screen in headless Chromium at shop sizes, as the stock screen's
// bench measures its screen: a count of every tracked product created and
// opened, a line found by a scanned code, a figure typed and saved. Each
// step beside its floor in the same run (the back end's own answer to the
// same call, asked straight from here, no page). For each step: the whole
// time (from the key or the click to the painted rows), the answer's trip
// (request to last byte), the page's own share (last byte to painted) and
// the longest task that held the page meanwhile.
//
//   KV_TESTHOST=build/kv-testhost node bench/count_screen_bench.mjs [sizes=1000,10000,100000] [rounds=3]
//
// Each size gets a throw-away test host and business; nothing is asserted.
import { scan } from '../tests/browser/support.mjs';
import { ROUNDS, backEnd, eachSize, instrument, line, medians, toDashboard } from './screen_bench.mjs';

const FIRST = 60;

// Until `done()` holds, then the frame after: the figures of a step begun
// by a key or a click, else at `from`.
async function watchSteps(page) {
  await instrument(page);
  await page.evaluate(() => {
    window.__kvUntil = (done, from) => {
      const start = window.__kvStart ?? from;
      const seen = performance.getEntriesByType('resource').filter((e) => e.startTime < start).length;
      return window.__kvPainted(done).then((end) => window.__kvFigures(start, end, window.__kvLastInvoke(seen)));
    };
  });
}

// Runs `act` and times it until `done` (a function run in the page) holds.
async function timed(page, act, done, arg) {
  await page.evaluate(() => { window.__kvStart = null; window.__kvFrom = performance.now(); });
  const until = page.evaluate(({ done, arg }) => window.__kvUntil(new Function('arg', `return (${done})(arg)`).bind(null, arg),
    window.__kvFrom), { done: done.toString(), arg });
  await act();
  return until;
}

const firstRowShown = () => !!document.querySelector('#countRows tr');
const lineFocused = (name) => (document.activeElement?.closest('#countRows tr')?.cells[0].textContent || '').startsWith(name);

await eachSize({}, async ({ host, page, count }) => {
  await watchSteps(page);

  // A new count, from the button to its first lines painted.
  const creates = [];
  let id = 0;
  for (let i = 0; i < ROUNDS; i += 1) {
    await page.evaluate(() => { location.hash = '#/inventory/counts'; });
    await page.locator('#countNew:not([disabled])').waitFor();
    creates.push(await timed(page, () => page.click('#countNew'), firstRowShown));
    id = Number(await page.evaluate(() => location.hash.split('/').pop()));
  }
  const createFloor = await backEnd(host, 'count_create', {});
  line('count: new, first lines', createFloor, medians(creates));

  // Opening it from the dashboard: its first lines, then every line in.
  const opens = [];
  const wholes = [];
  for (let i = 0; i < ROUNDS; i += 1) {
    await toDashboard(page);
    opens.push(await timed(page, () => page.evaluate((n) => { location.hash = `#/inventory/counts/${n}`; }, id), firstRowShown));
    wholes.push(await page.evaluate(({ n }) => window.__kvUntil(() => {
      const p = document.getElementById('countPrint');
      return !!p && !p.disabled && location.hash.endsWith('/' + n);
    }, window.__kvFrom), { n: id }));
  }
  line('count: open, first lines', await backEnd(host, 'count_get', { id, limit: FIRST }), medians(opens));
  line('count: open, every line in', await backEnd(host, 'count_get', { id }, 1), medians(wholes));

  // A scanned code: from its first key to its line's field focused.
  const scans = [];
  const product = Math.max(1, Math.floor(count * 0.43));
  const code = String(7460000000000 + product);
  const name = 'Artículo ' + String(product).padStart(Math.max(5, String(count).length), '0');
  for (let i = 0; i < ROUNDS; i += 1) {
    await page.evaluate(() => { const q = document.getElementById('countQ'); q.value = ''; q.focus(); });
    scans.push(await timed(page, () => scan(page, code), lineFocused, name));
  }
  line('count: scan a code, its line ready', await backEnd(host, 'count_get', { id, q: code, limit: FIRST }), medians(scans));

  // A figure typed a key at a time (each to its painted frame), then
  // Enter: the line saved and read back, the search ready again.
  const keys = [];
  for (const key of ['1', '2', '5']) {
    keys.push(await timed(page, () => page.keyboard.press(key), () => true));
  }
  line('count: each key of a figure', NaN, medians(keys));
  const lineId = (await host.invoke('count_get', { id, q: code, limit: 1 })).items[0].id;
  // Saved and read back: two more answers handled (the test shell counts them).
  const settled = await page.evaluate(() => window.__kvSettled || 0);
  const saves = [await timed(page, () => page.keyboard.press('Enter'), (n) => (window.__kvSettled || 0) >= n + 2 &&
    document.activeElement?.id === 'countQ', settled)];
  const saveFloor = await backEnd(host, 'count_save', { id, counted: [[lineId, 125000]] }) +
    await backEnd(host, 'count_get', { id, lines: [lineId] });
  line('count: Enter, line saved', saveFloor, medians(saves));
});
