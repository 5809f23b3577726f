// Every figure field of every screen against the codes a reader types into
// it (a produce PLU, a shop's own code, a weighed label, an EAN-13, each
// with its Enter, keys 8 ms apart) and against the figures a colmado's
// staff ordinarily type there (keys 60 ms apart): every code is asked about
// or refused, nothing of it stored; every ordinary figure is stored without
// a question. What a field expects comes from the shop's own figures.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { LARGE, SMALL, byHand, closeBrowser, keysAt, openApp, psql, scan, sent, settled, shoot, startBusiness, typeStamped, waitFor } from './support.mjs';

const OWNER = { name: 'Marisol Taveras', email: 'marisol@colmado.do', password: 'clave-segura-1' };
const CODES = ['4011', '40110', '200145', '7460001000110'];
const SCANNER_GAP = 8;
const PERSON_GAP = 60;
const REFRESCO = '7460000000101';
const QUESO = '7460000000118';

// Commands that only read: a code may make a screen read, never write.
const READS = new Set(['app_status', 'auth_session', 'cash_status', 'categories_list', 'count_get', 'counts_list', 'customer_get',
  'customers_list', 'dashboard_stats', 'inventory_list', 'inventory_products', 'payment_kinds', 'pos_bootstrap', 'pos_customers',
  'pos_quote', 'pos_scan', 'pos_search', 'product_get', 'products_list', 'sale_get', 'settings_defaults', 'catalogue_figures',
  'customer_limits', 'stock_deliveries']);
const writes = (cmds) => cmds.map((c) => c.cmd).filter((c) => !READS.has(c));

// Every question the page asks, as the person reads it, in window.__asked.
const hearQuestions = (page) => page.evaluate(() => {
  window.__asked = [];
  const confirm = KV.confirm;
  KV.confirm = (text, title) => { window.__asked.push(text); return confirm(text, title); };
});
// What the page made of a code in `field`: a question, a note, a notice, or
// the field's own refusal; null while it says nothing.
const saidOf = (page, field) => page.evaluate((sel) => {
  const modal = document.getElementById('confirmModal');
  if (window.__asked.length > 0 && modal.classList.contains('show') && modal.dataset.fade === '') return { asked: window.__asked.join(' ') };
  const note = Array.from(document.querySelectorAll('[data-till-note]:not(.d-none), #payError:not(.d-none)')).map((n) => n.textContent).join(' ');
  if (note) return { note };
  const toast = document.getElementById('toasts').textContent;
  if (toast) return { notice: toast };
  const input = document.querySelector(sel);
  if (input && !input.checkValidity()) return { invalid: input.validationMessage };
  return null;
}, field);
// The question's dialog gone.
const questionGone = (page) => page.waitForFunction(() => !document.querySelector('#confirmModal.show') && document.querySelector('#confirmModal').dataset.fade === '');

after(closeBrowser);

describe('a figure judged by the shop\'s own figures and by its keys', () => {
  let host;
  const id = {};

  before(async () => {
    host = await startBusiness({
      name: 'Colmado Taveras', rnc: '', phone: '', business_type: 'colmado', owner_name: OWNER.name,
      owner_email: OWNER.email, password: OWNER.password, fiscal_enabled: false, locale: 'es',
    });
    const org = '(SELECT id FROM core.organizations LIMIT 1)';
    psql(host, `
      INSERT INTO pos.categories (organization_id, name) VALUES (${org}, 'Bebidas');
      INSERT INTO pos.products (organization_id, name, sku, barcode, price, cost, track_stock, category_id, unit, sells_loose)
        VALUES (${org}, 'Refresco rojo', 'REF-1', '${REFRESCO}', 45.00, 30.00, false, (SELECT id FROM pos.categories WHERE name = 'Bebidas'), 'UND', false),
               (${org}, 'Ron blanco', 'RON-1', NULL, 850.00, 600.00, false, (SELECT id FROM pos.categories WHERE name = 'Bebidas'), 'UND', false),
               (${org}, 'Leche entera', 'LEC-1', NULL, 95.00, 70.00, true, NULL, 'UND', false),
               (${org}, 'Queso de hoja', 'QUE-1', '${QUESO}', 50.00, 35.00, false, NULL, 'LB', true);
      INSERT INTO pos.customers (organization_id, name, credit_limit)
        VALUES (${org}, 'Pedro Mañón', 5000), (${org}, 'Juana Almonte', 2000);`);
    await host.invoke('auth_login', { email: OWNER.email, password: OWNER.password });
    const one = (sql) => Number(psql(host, sql));
    id.refresco = one("SELECT id FROM pos.products WHERE sku = 'REF-1'");
    id.ron = one("SELECT id FROM pos.products WHERE sku = 'RON-1'");
    id.leche = one("SELECT id FROM pos.products WHERE sku = 'LEC-1'");
    id.pedro = one("SELECT id FROM pos.customers WHERE name = 'Pedro Mañón'");
    id.juana = one("SELECT id FROM pos.customers WHERE name = 'Juana Almonte'");
    // A shelf of 12.
    await host.invoke('inventory_move', { input: { product_id: id.leche, kind: 'IN', milli_qty: 12000, note: null } });
    const credit = (await host.invoke('pos_bootstrap')).methods.find((m) => m.kind === 'CREDIT');
    const onCredit = async (product, customer, cents) => (await host.invoke('pos_checkout', {
      input: {
        lines: [{ product_id: product, milli_qty: 1000, unit_price: null, is_loose: false }],
        payments: [{ payment_method_id: credit.id, kind: 'CREDIT', label: credit.name, amount: cents, tendered: null, reference: null }],
        customer_id: customer, ncf_type: null, global_discount_percent: 0,
      },
    })).id;
    id.pedroSale = await onCredit(id.ron, id.pedro, 85000);
    id.juanaSale = await onCredit(id.ron, id.juana, 85000);
  });
  after(async () => { await host?.stop(); });

  test('1024×680 every figure field × {4011, 40110, 200145, 7460001000110 with Enter; a colmado\'s own figure}: every code asked about or refused, every ordinary figure stored unasked', async () => {
    const { browser, page, commands } = await openApp(host, { viewport: SMALL, path: '/dashboard' });
    const table = [];
    let shot = false;
    // The till, with a soft drink in the cart.
    const till = async () => {
      if (await page.locator('.cart-qty').count() > 0) return;
      await page.evaluate(() => KV.go('/pos'));
      await page.locator('#posSearch:focus').waitFor();
      await scan(page, REFRESCO);
      await page.locator('.cart-qty').waitFor();
    };
    const go = async (path, ready) => {
      await page.evaluate((p) => (location.hash === '#' + p ? KV.route() : KV.go(p)), path);
      await page.locator(ready).first().waitFor();
      await settled(page, commands);
    };
    const lastSent = (cmd) => sent(commands, cmd).at(-1);
    // Each figure field: how a person reaches it (`reach`, leaving the page
    // ready to type in `field`), the figure a colmado types there, and what
    // says it was stored as typed.
    const FIELDS = [
      {
        what: 'first float', field: '#openAmount', reach: () => go('/cash', '#cashClosed:not(.d-none) #openAmount'),
        ordinary: '5000', stored: () => lastSent('cash_open')?.openingAmount === 500000,
      },
      {
        what: 'price 45 → 60', field: '#pPrice', reach: async () => {
          await go(`/products/${id.refresco}`, '#pPrice');
          await page.waitForFunction(() => document.getElementById('pPrice').value === '45.00');
        },
        ordinary: '60', stored: () => lastSent('product_save')?.input.price === 6000,
      },
      {
        what: 'cost 30 → 35', field: '#pCost', reach: async () => {
          await go(`/products/${id.refresco}`, '#pCost');
          await page.waitForFunction(() => document.getElementById('pCost').value === '30.00');
        },
        ordinary: '35', stored: () => lastSent('product_save')?.input.cost === 3500,
      },
      {
        what: 'minimum stock', field: '#pMin', reach: async () => {
          await go(`/products/${id.leche}`, '#pMin');
          await page.waitForFunction(() => document.getElementById('pName').value === 'Leche entera');
        },
        ordinary: '6', stored: () => lastSent('product_save')?.input.min_stock === 6000,
      },
      {
        what: 'a new product\'s price, in its category', field: '#pPrice', reach: async () => {
          await go('/products/new', '#pName:focus');
          await page.fill('#pName', 'Malta');
          await page.selectOption('#pCategory', { label: 'Bebidas' });
          await settled(page, commands);
        },
        ordinary: '60', stored: () => lastSent('product_save')?.input.name === 'Malta' && lastSent('product_save').input.price === 6000,
      },
      {
        what: 'opening stock of a new product', field: '#pInitial', reach: async () => {
          await go('/products/new', '#pName:focus');
          await page.fill('#pName', 'Agua 16 oz');
          await page.fill('#pPrice', '15.00');
        },
        ordinary: '240', stored: () => lastSent('product_save')?.input.name === 'Agua 16 oz' && lastSent('product_save').input.initial_stock === 240000,
      },
      {
        what: 'a new customer\'s credit limit', field: '#fLimit', reach: async () => {
          await go('/customers/new', '#fName:focus');
          await page.fill('#fName', 'Ferretería Núñez');
          await settled(page, commands);
        },
        ordinary: '5000', stored: () => lastSent('customer_save')?.input.credit_limit === 500000,
      },
      {
        what: 'payment on account', field: '#payAmount', reach: () => go(`/customers/${id.pedro}`, '#payCard:not(.d-none) #payAmount'),
        ordinary: '200', stored: () => lastSent('customer_payment')?.amount === 20000,
      },
      {
        what: 'settlement of a sale', field: '#settleAmount', reach: () => go(`/sales/${id.juanaSale}`, '#settleCard:not(.d-none) #settleAmount'),
        ordinary: '500', stored: () => lastSent('sale_settle')?.amount === 50000,
      },
      ...[['IN', '240', 'a delivery of 240 onto 12'], ['OUT', '2', 'an exit of 2'], ['ADJUST', '250', 'an adjustment to 250']].map(([kind, figure, what]) => ({
        what, field: '#moveQty', reach: async () => {
          await go(`/inventory/move?product=${id.leche}`, '#moveQty:focus');
          await page.click(`label[for="moveKind${kind === 'ADJUST' ? 'Adjust' : kind === 'IN' ? 'In' : 'Out'}"]`);
          await page.waitForFunction((k) => document.querySelector('input[name="kind"]:checked').value === k, kind);
          await settled(page, commands);
        },
        ordinary: figure, stored: () => lastSent('inventory_move')?.input.kind === kind && lastSent('inventory_move').input.milli_qty === Number(figure) * 1000,
      })),
      {
        what: 'a count line', field: '#countRows input[data-line]', reach: async () => {
          if (!id.count) id.count = await host.invoke('count_create');
          await go(`/inventory/counts/${id.count}`, '#countRows input[data-line]');
        },
        ordinary: '249', stored: () => lastSent('count_save')?.counted.some((c) => c[1] === 249000),
      },
      {
        what: 'a till line\'s quantity', field: '.cart-qty', reach: till,
        ordinary: '3', stored: async () => (await page.inputValue('.cart-qty')) === '3' && lastSent('pos_quote')?.lines.some((l) => l.milli_qty === 3000),
      },
      {
        what: 'a serving\'s price', field: '#loosePrice', reach: async () => {
          await till();
          if (await page.locator('#looseModal.show').count() > 0) return;
          await page.locator('#posSearch').focus();
          await scan(page, QUESO);
          await page.locator('#loosePrice:focus').waitFor();
        },
        ordinary: '25', stored: () => lastSent('pos_quote')?.lines.some((l) => l.is_loose && l.unit_price === 2500),
      },
      {
        what: 'the amount received', field: '#payReceived', reach: async () => {
          await till();
          if (await page.locator('#payModal.show').count() > 0) return;
          await page.locator('#posSearch').focus();
          await page.keyboard.press('F2');
          await page.locator('#payReceived:focus').waitFor();
        },
        ordinary: '1000', stored: () => lastSent('pos_checkout')?.input.payments[0].tendered === 100000,
      },
      {
        what: 'the drawer\'s count at the close', field: '#closeCounted', reach: async () => {
          // The sale's last dialog closed first, as the cashier does.
          if (await page.locator('#doneModal.show').count() > 0) {
            await page.keyboard.press('Escape');
            await page.locator('#doneModal').waitFor({ state: 'hidden' });
          }
          await go('/cash', '#cashOpen:not(.d-none) #closeCounted');
          const expected = (await host.invoke('cash_status')).expected.expected;
          return (expected / 100).toFixed(2);
        },
        stored: (typed) => lastSent('cash_close')?.countedAmount === Math.round(Number(typed) * 100),
      },
    ];
    try {
      await page.locator('#view .kv-stat').first().waitFor();
      await hearQuestions(page);
      for (const f of FIELDS) {
        const field = page.locator(f.field).first();
        let ordinary = f.ordinary;
        for (const code of CODES) {
          const tried = `${f.what} × ${code}`;
          const reached = await f.reach();
          ordinary ??= reached;
          await field.focus();
          await page.keyboard.press('Control+A');
          const start = await field.inputValue();
          await page.evaluate(() => {
            document.getElementById('toasts').replaceChildren();
            for (const n of document.querySelectorAll('[data-till-note], #payError')) n.classList.add('d-none');
            window.__asked = [];
          });
          const from = commands.length;
          await typeStamped(page, code, { gap: SCANNER_GAP, enter: SCANNER_GAP });
          // What the page made of it: a question, a note, a notice, or the field's own refusal.
          const outcome = await waitFor(`${tried}: asked about or refused`, () => saidOf(page, f.field));
          if (outcome.asked) {
            if (!shot) {
              await shoot(page, 'far-figure-fast-question');
              shot = true;
            }
            await page.keyboard.press('Escape');
            await questionGone(page);
          }
          await page.evaluate(() => KV.api('app_status'));
          await settled(page, commands);
          assert.deepEqual(writes(commands.slice(from)), [], `${tried}: nothing stored`);
          const said = Object.values(outcome)[0].replace(/\s+/g, ' ');
          table.push(`${tried}: ${Object.keys(outcome)[0]}: ${said}`);
          // A code of four or five keys is named in what the page says of it.
          if (code.length < 6 && !outcome.invalid) {
            assert.ok(said.replace(/,/g, '').includes(code), `${tried}: the question names the figure (${said})`);
          }
          if (await field.count() > 0 && await field.isEditable()) await field.fill(start);
        }
        // The shop's own figure, typed as a person types it: stored, no question.
        const reached = await f.reach();
        ordinary ??= reached;
        await field.focus();
        await page.keyboard.press('Control+A');
        await page.evaluate(() => { window.__asked = []; });
        await typeStamped(page, ordinary, { gap: PERSON_GAP, enter: PERSON_GAP });
        // Seen sent, then its answer and what the screen does with it (a
        // form that leaves for its list) awaited: the next case starts after.
        await waitFor(`${f.what}: ${ordinary} stored`, async () => {
          if (!await f.stored(ordinary)) return false;
          await settled(page, commands);
          return true;
        });
        assert.deepEqual(await page.evaluate(() => window.__asked), [], `${f.what}: ${ordinary} stored without a question`);
        table.push(`${f.what} × ${ordinary} typed by hand: stored`);
      }
    } finally {
      process.stderr.write(`# figure fields:\n${table.map((r) => '#   ' + r).join('\n')}\n`);
      await browser.close();
    }
  });
});

// A shop's first day: nothing of its own to judge by yet, so the floors
// alone say what is ordinary, and a colmado's opening stock and its first
// customers' limits are.
describe('a shop\'s first day', () => {
  let host;

  before(async () => {
    host = await startBusiness({
      name: 'Colmado La Nueva', rnc: '', phone: '', business_type: 'colmado', owner_name: OWNER.name,
      owner_email: OWNER.email, password: OWNER.password, fiscal_enabled: false, locale: 'es',
    });
    await host.invoke('auth_login', { email: OWNER.email, password: OWNER.password });
  });
  after(async () => { await host?.stop(); });

  test('1366×768 an opening stock of 1,200 and a limit of RD$ 25,000 typed by hand are stored unasked; 40110 from a scanner in the same fields is asked about', async () => {
    const { browser, page, commands } = await openApp(host, { viewport: LARGE, path: '/dashboard' });
    const lastSent = (cmd) => sent(commands, cmd).at(-1);
    const go = async (path, ready) => {
      await page.evaluate((p) => (location.hash === '#' + p ? KV.route() : KV.go(p)), path);
      await page.locator(ready).waitFor();
    };
    const FIELDS = [
      {
        what: 'a new product\'s opening stock', field: '#pInitial', typed: '1200',
        reach: async () => {
          await go('/products/new', '#pName:focus');
          await page.fill('#pName', 'Agua 16 oz');
          await page.fill('#pPrice', '15.00');
        },
        stored: () => lastSent('product_save')?.input.initial_stock === 1200000,
      },
      {
        what: 'a new customer\'s credit limit', field: '#fLimit', typed: '25000',
        reach: async () => {
          await go('/customers/new', '#fName:focus');
          await page.fill('#fName', 'Fonda Doña Ana');
        },
        stored: () => lastSent('customer_save')?.input.credit_limit === 2500000,
      },
    ];
    try {
      await page.locator('#view .kv-stat').first().waitFor();
      await hearQuestions(page);
      for (const f of FIELDS) {
        // The shop's own figures read, as a person gets to the field.
        const reach = async () => {
          await f.reach();
          await settled(page, commands);
          // What the form put there (a 0) goes as the person types over it.
          await page.locator(f.field).focus();
          await page.keyboard.press('Control+A');
          await page.evaluate(() => { window.__asked = []; });
          return commands.length;
        };
        let from = await reach();
        await page.evaluate(() => document.getElementById('toasts').replaceChildren());
        await scan(page, '40110');
        // Asked about (or refused), named, whatever the floors.
        const outcome = await waitFor(`${f.what} × 40110 from a scanner: asked about or refused`, () => saidOf(page, f.field));
        const said = Object.values(outcome)[0];
        assert.ok(said.replace(/,/g, '').includes('40110'), `${f.what} × 40110 from a scanner: named (${said})`);
        if (outcome.asked) {
          await page.keyboard.press('Escape');
          await questionGone(page);
        }
        await page.evaluate(() => KV.api('app_status'));
        await settled(page, commands);
        assert.deepEqual(writes(commands.slice(from)), [], `${f.what} × 40110 from a scanner: nothing stored`);

        from = await reach();
        await keysAt(page, byHand(f.typed + '\r', 0));
        await waitFor(`${f.what}: ${f.typed} typed by hand stored`, async () => {
          if (!await f.stored()) return false;
          await settled(page, commands);
          return true;
        });
        assert.deepEqual(await page.evaluate(() => window.__asked), [], `${f.what}: ${f.typed} typed by hand stored without a question`);
        assert.deepEqual(writes(commands.slice(from)), [f.field === '#pInitial' ? 'product_save' : 'customer_save'], `${f.what}: stored once`);
      }
    } finally {
      await browser.close();
    }
  });
});
