// The new stock movement and the movements screen in headless Chromium at
// shop sizes: opening each (plain, and from a stock row naming a product),
// and picking a product in each one's product field, typed a letter at a time
// or scanned. For each step it prints the back end's own answer to the same
// call asked straight from here (the floor), the whole time (from the key or
// the hash change to the painted result), the answer's trip, the page's share
// and the longest task that held the page meanwhile.
//
//   KV_TESTHOST=build/kv-testhost node bench/move_screens_bench.mjs [sizes=1000,10000,100000] [rounds=3]
//
// Each size gets a throw-away test host and business; nothing is asserted.
import { scan, seedCatalogue } from '../tests/browser/support.mjs';
import { backEnd, eachSize, instrument, line, medians, openRounds } from './screen_bench.mjs';

// "a" matches every product, "ca"…"café" one in seven (seedCatalogue's names).
const LETTERS = ['c', 'a', 'f', 'é'];

// A step made by keys: from the first key until an answer came and
// `selector` (a CSS selector, with `text` its text when given) is in the page.
async function keyed(page, act, selector, text = null) {
  const waiting = page.evaluate(({ selector, text }) => {
    window.__kvStart = null;
    const seen = performance.getEntriesByType('resource').length;
    const answered = () => performance.getEntriesByType('resource').slice(seen).some((e) => e.name.endsWith('/__invoke'));
    const ready = () => {
      const el = answered() && document.querySelector(selector);
      return el && (text == null || el.textContent.includes(text));
    };
    return new Promise((ok) => setTimeout(() => {
      const start = performance.now();
      ok(window.__kvPainted(ready).then((end) => window.__kvFigures(window.__kvStart ?? start, end, window.__kvLastInvoke(seen))));
    }, 0));
  }, { selector, text });
  await act();
  return waiting;
}

// Typed into a picker a letter at a time, each after the last one's matches are drawn.
async function typing(page, host, screen, field, list, untracked) {
  await page.focus(field);
  let typed = '';
  for (const letter of LETTERS) {
    typed += letter;
    const want = (await host.invoke('inventory_products', { q: typed, limit: 1, untracked }))[0].name;
    const r = await keyed(page, () => page.keyboard.type(letter), `${list} [role=option]`, want);
    line(`${screen}: typed "${typed}", matches shown`, await backEnd(host, 'inventory_products', { q: typed, limit: 21, untracked }), r);
  }
  await page.keyboard.press('Escape');
}

// The catalogue, and some history for the ledger: this month's movements
// of the product scanned.
async function seed(host, count) {
  seedCatalogue(host, count);
  const code = String(7460000000000 + Math.ceil(count / 2));
  const product = (await host.invoke('inventory_products', { code }))[0];
  for (let i = 0; i < 20; i += 1) {
    await host.invoke('inventory_move', { input: { product_id: product.id, kind: 'IN', milli_qty: 1000, note: null } });
  }
  return { code, product };
}

const open = async (page, hash, selector) => medians(await openRounds(page, hash, selector));

await eachSize({ seed }, async ({ host, page, shop: { code, product } }) => {
  // The first key of a step counts from its handler.
  await instrument(page, { events: ['keydown'], stamp: 'handler' });

  line('move: open from a stock row', await backEnd(host, 'inventory_products', { id: product.id }),
    await open(page, `#/inventory/move?product=${product.id}`, '#moveStock:not(:empty)'));
  line('move: open', NaN, await open(page, '#/inventory/move', '#moveProduct:focus'));
  await typing(page, host, 'move', '#moveProduct', '#moveProductList', false);
  await page.fill('#moveProduct', '');
  line('move: scanned, product picked', await backEnd(host, 'inventory_products', { code }),
    await keyed(page, () => scan(page, code), '#moveStock', 'Existencia actual'));

  line('movements: open, first rows', await backEnd(host, 'inventory_movements', {}),
    await open(page, '#/inventory/movements', '#movRows tr'));
  line('movements: open from a stock row', await backEnd(host, 'inventory_movements', { productId: product.id }),
    await open(page, `#/inventory/movements?product=${product.id}`, '#movRows tr'));
  await page.fill('#movProduct', '');
  await page.keyboard.press('Enter');
  await typing(page, host, 'movements', '#movProduct', '#movProductList', true);
  // From a product without movements, so the rows drawn are the scanned one's.
  await page.fill('#movProduct', '');
  await scan(page, '7460000000001');
  await page.locator('#movEmpty:not(.d-none)').waitFor();
  line('movements: scanned, its rows drawn', await backEnd(host, 'inventory_movements', { productId: product.id }),
    await keyed(page, () => scan(page, code), '#movRows tr', product.name));
});
