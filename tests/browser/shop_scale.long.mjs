// Every screen that lists a shop's products, customers or sales, at a shop's
// scale: 100,000 products, 20,000 customers and a day of 20,000 sales. Each
// shows its first rows within 2 s and no task holds the page longer than 1 s,
// opening it or typing in its search. Labelled "long": CI leaves it out
// (`ctest -L long` runs it); the figures are the benchmark's business
// (bench/screens_bench.mjs).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { closeBrowser, openApp, scaled, startBusiness, LARGE } from './support.mjs';
import { SCREENS, instrument, openSettled, seedShop, typeKeys } from './screens.mjs';

const PRODUCTS = Number(process.env.KV_SCALE_PRODUCTS) || 100_000;
const FIRST_ROWS_MS = scaled(2_000);
const LONGEST_TASK_MS = scaled(1_000);

after(closeBrowser);

describe(`every listing screen at ${PRODUCTS.toLocaleString('en')} products`, () => {
  let host;
  let shop;

  before(async () => {
    host = await startBusiness({ name: 'Almacén Grande', owner_name: 'Marta Grande', owner_email: 'marta@almacen.do',
      password: 'clave-segura-1', rnc: null, phone: null, business_type: 'supermercado', locale: 'es' });
    shop = seedShop(host, { products: PRODUCTS, customers: 20_000, sales: 20_000 });
  });
  after(async () => { await host?.stop(); });

  for (const screen of SCREENS) {
    test(`${screen.name}: first rows within 2 s, no task over 1 s`, async () => {
      const { browser, page } = await openApp(host, { viewport: LARGE, path: '/dashboard' });
      try {
        await page.locator('#pageTitle', { hasText: 'Inicio' }).waitFor();
        await instrument(page);
        // The first opening warms the back end's caches; the second is timed.
        await openSettled(page, screen, shop);
        const opened = await openSettled(page, screen, shop);
        process.stderr.write(`# ${screen.name}: first rows ${opened.first.toFixed(0)} ms, longest task ${opened.whole.toFixed(0)} ms\n`);
        assert.ok(opened.first <= FIRST_ROWS_MS, `${screen.name}: first rows after ${opened.first.toFixed(0)} ms`);
        // Until the whole list is in, where the rest follows the first rows.
        assert.ok(opened.whole <= LONGEST_TASK_MS, `${screen.name}: a task of ${opened.whole.toFixed(0)} ms`);
        if (!screen.search) return;
        for (const step of await typeKeys(page, screen.search)) {
          process.stderr.write(`#   "${step.key}": ${step.first.toFixed(0)} ms, longest task ${step.longest.toFixed(0)} ms\n`);
          assert.ok(step.first <= FIRST_ROWS_MS, `${screen.name}: "${step.key}" shown after ${step.first.toFixed(0)} ms`);
          assert.ok(step.longest <= LONGEST_TASK_MS, `${screen.name}: "${step.key}" held the page ${step.longest.toFixed(0)} ms`);
        }
      } finally {
        await browser.close();
      }
    });
  }
});
