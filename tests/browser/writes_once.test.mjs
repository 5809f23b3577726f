// Every write a person makes is recorded once, and only once: a payment on
// account, a settlement, a stock movement and each new record, whose commit
// was made and its answer lost for real (the cluster waits for a standby
// that does not exist and the waiting backend is ended), then repeated in
// the same form, after leaving and coming back, or after a reload. The screen
// that learns the thing was recorded says so, and the same figures entered
// after that are a second one. And a record opened after a save takes no
// Enter pressed before it was drawn. And a change of a record (a switch, a
// count line, an edit, the password) in doubt, followed by a reload, a
// visit elsewhere or the next different change, leaves stored what was
// last meant, with every word the page says true.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import {
  addMember, closeBrowser, commitsWait, endWaitingCommit, openApp, psql, sent, settled, startShop, typeStamped, waitFor,
} from './support.mjs';

const OWNER = { name: 'Rosa Tavárez', email: 'rosa@colmado.do', password: 'clave-segura-1' };
const APP = { timezoneId: 'America/Santo_Domingo', viewport: { width: 1366, height: 768 } };
const count = (host, sql) => Number(psql(host, sql));

// Goes to `hash` and waits for the page to have heard of it: a screen may
// open another at once (a form that learns its record was made shows it),
// so the hash seen afterwards need not be the one set.
async function goto(page, hash) {
  await page.evaluate((h) => new Promise((resolve) => {
    if (window.location.hash === h) {
      resolve();
      return;
    }
    window.addEventListener('hashchange', () => resolve(), { once: true });
    window.location.hash = h;
  }), hash);
}
// The app open on the dashboard, signed in: a hash set from now on is the one shown.
async function openSignedIn(host, options = {}) {
  const app = await openApp(host, { ...APP, path: '/dashboard', ...options });
  await app.page.waitForFunction(() => window.KV?.session != null);
  return app;
}
const noToasts = (page) => page.evaluate(() => document.querySelector('#toasts').replaceChildren());
const toast = (page, text, kind = 'success') => page.locator(`#toasts .toast.text-bg-${kind}`, { hasText: text }).first().waitFor();

// Presses what `press` presses with commits waiting, and loses the answer.
async function inDoubt(host, page, press) {
  await noToasts(page);
  await commitsWait(host, true);
  try {
    await press();
    await endWaitingCommit(host);
    await toast(page, 'Se perdió la conexión', 'danger');
  } finally {
    await commitsWait(host, false);
  }
}

// What a person may do after the doubt, before seeing anything recorded.
// `route` is where the thing is entered; `learns`: the screen drawn again
// says the thing was recorded, in the back end's words.
const WAYS = [
  { way: 'the same form again', learns: false, next: (page, c) => c.save(page) },
  {
    way: 'leave and come back',
    learns: true,
    async next(page, c) {
      await goto(page, '#/dashboard');
      await page.locator('#view').waitFor();
      await goto(page, c.route);
    },
  },
  { way: 'reload', learns: true, next: (page) => page.reload() },
];

after(closeBrowser);

describe('every write a person makes, recorded once', () => {
  let host;
  const ids = {};

  before(async () => {
    host = await startShop('Colmado Rosa', OWNER);
    const org = '(SELECT id FROM core.organizations LIMIT 1)';
    const store = '(SELECT id FROM core.stores LIMIT 1)';
    psql(host, `
      INSERT INTO pos.products (organization_id, name, sku, price, cost, tax_rate, tax_included, track_stock) VALUES
        (${org}, 'Queso de hoja', 'QSO-1', 1000.00, 600.00, 18, true, false),
        (${org}, 'Arroz Selecto', 'ARZ-1', 25.00, 20.00, 18, true, true);
      INSERT INTO inv.stock (organization_id, store_id, product_id, quantity)
        SELECT ${org}, ${store}, id, 10 FROM pos.products WHERE sku = 'ARZ-1';
      INSERT INTO pos.customers (organization_id, name) VALUES (${org}, 'Abona Cuenta'), (${org}, 'Salda Venta');`);
    for (const row of psql(host, 'SELECT sku, id FROM pos.products UNION ALL SELECT name, id FROM pos.customers').split('\n')) {
      const [k, id] = row.split('|');
      ids[k] = Number(id);
    }
    await host.invoke('auth_login', { email: OWNER.email, password: OWNER.password });
    // One credit sale of RD$ 1,000.00 to each customer.
    for (const customer of ['Abona Cuenta', 'Salda Venta']) {
      const sale = await host.invoke('pos_checkout', { input: {
        lines: [{ product_id: ids['QSO-1'], milli_qty: 1000, unit_price: null, is_loose: false }],
        payments: [{ kind: 'CREDIT', label: 'Crédito', amount: 100000, tendered: null }],
        customer_id: ids[customer], ncf_type: null, global_discount_percent: 0, attempt_key: randomUUID(),
      } });
      ids[`sale of ${customer}`] = Number(sale.id);
    }
  });
  after(async () => { await host?.stop(); });

  // Each thing a person records: where it is entered, how, the sign it was
  // recorded, and what follows from `n` of them (records, stock, balances).
  const THINGS = () => [
    {
      thing: 'payment on account',
      route: `#/customers/${ids['Abona Cuenta']}`,
      async fill(page) {
        await goto(page, this.route);
        // The card drawn afresh, not the one just sent from.
        await page.waitForFunction(() => document.querySelector('#payAmount')?.value === '' && !document.querySelector('#payBtn').disabled);
        await page.fill('#payAmount', '100.00');
        await page.selectOption('#payMethod', { label: 'Efectivo' });
      },
      save: (page) => page.click('#payBtn'),
      shown: (page) => toast(page, 'Abono de RD$ 100.00'),
      state: () => ({
        records: count(host, `SELECT count(*) FROM pos.payments WHERE sale_id = ${ids['sale of Abona Cuenta']} AND kind = 'CASH'`),
        owed: psql(host, `SELECT due_total FROM pos.sales WHERE id = ${ids['sale of Abona Cuenta']}`),
      }),
      follows: (n) => ({ records: n, owed: (1000 - 100 * n).toFixed(2) }),
    },
    {
      thing: 'settlement',
      route: `#/sales/${ids['sale of Salda Venta']}`,
      async fill(page) {
        await goto(page, this.route);
        await page.waitForFunction(() => !['', '40.00'].includes(document.querySelector('#settleAmount')?.value ?? '') &&
          !document.querySelector('#settleBtn').disabled);
        await page.fill('#settleAmount', '40.00');
        await page.selectOption('#settleMethod', { label: 'Efectivo' });
      },
      save: (page) => page.click('#settleBtn'),
      shown: (page) => toast(page, 'Abono registrado.'),
      state: () => ({
        records: count(host, `SELECT count(*) FROM pos.payments WHERE sale_id = ${ids['sale of Salda Venta']} AND kind = 'CASH'`),
        owed: psql(host, `SELECT due_total FROM pos.sales WHERE id = ${ids['sale of Salda Venta']}`),
      }),
      follows: (n) => ({ records: n, owed: (1000 - 40 * n).toFixed(2) }),
    },
    {
      thing: 'stock movement',
      route: `#/inventory/move?product=${ids['ARZ-1']}`,
      async fill(page) {
        await goto(page, this.route);
        await page.locator('#moveStock', { hasText: 'Existencia actual' }).waitFor();
        await page.fill('#moveQty', '5');
      },
      save: (page) => page.click('#moveSave'),
      shown: (page) => toast(page, 'Movimiento registrado.'),
      state: () => ({
        records: count(host, `SELECT count(*) FROM inv.movements WHERE product_id = ${ids['ARZ-1']} AND kind = 'IN'`),
        stock: psql(host, `SELECT quantity FROM inv.stock WHERE product_id = ${ids['ARZ-1']}`),
      }),
      follows: (n) => ({ records: n, stock: (10 + 5 * n).toFixed(3) }),
    },
    {
      thing: 'new product with opening stock',
      route: '#/products/new',
      opens: '^#/products/\\d+$',
      async fill(page) {
        await goto(page, this.route);
        await page.locator('#pName').waitFor();
        await page.fill('#pName', 'Galletas Club');
        await page.fill('#pPrice', '35.00');
        await page.fill('#pInitial', '7');
      },
      save: (page) => page.click('#pSave'),
      shown: (page) => toast(page, 'Producto guardado.'),
      state: () => ({
        records: count(host, "SELECT count(*) FROM pos.products WHERE name = 'Galletas Club'"),
        stock: psql(host, "SELECT COALESCE(sum(s.quantity), 0) FROM inv.stock s JOIN pos.products p ON p.id = s.product_id WHERE p.name = 'Galletas Club'"),
      }),
      follows: (n) => ({ records: n, stock: n === 0 ? '0' : (7 * n).toFixed(3) }),
    },
    {
      thing: 'new customer',
      route: '#/customers/new',
      opens: '^#/customers/\\d+$',
      async fill(page) {
        await goto(page, this.route);
        await page.locator('#fName').waitFor();
        await page.fill('#fName', 'Cliente Sin Documento');
      },
      save: (page) => page.click('#fSave'),
      shown: (page) => toast(page, 'Cliente guardado.'),
      state: () => ({ records: count(host, "SELECT count(*) FROM pos.customers WHERE name = 'Cliente Sin Documento'") }),
      follows: (n) => ({ records: n }),
    },
    {
      thing: 'new category',
      route: '#/categories',
      async fill(page) {
        await goto(page, this.route);
        await page.locator('#catSave:not([disabled])').waitFor();
        await page.fill('#catName', 'Galletería');
      },
      save: (page) => page.click('#catSave'),
      shown: (page) => toast(page, 'Categoría guardada.'),
      state: () => ({ records: count(host, "SELECT count(*) FROM pos.categories WHERE name = 'Galletería'") }),
      follows: (n) => ({ records: n }),
    },
    {
      thing: 'new payment method',
      route: '#/settings?tab=payments',
      async fill(page) {
        await goto(page, this.route);
        await page.locator('#pmRows tr').first().waitFor();
        await page.locator('#pmSave:not([disabled])').waitFor();
        await page.fill('#pmName', 'Cheque');
        await page.selectOption('#pmKind', 'OTHER');
      },
      save: (page) => page.click('#pmSave'),
      shown: (page) => toast(page, 'Método guardado.'),
      state: () => ({ records: count(host, "SELECT count(*) FROM pos.payment_methods WHERE name LIKE 'Cheque%'") }),
      follows: (n) => ({ records: n }),
    },
    {
      thing: 'new count',
      route: '#/inventory/counts',
      opens: '^#/inventory/counts/\\d+$',
      async fill(page) {
        await goto(page, this.route);
        await page.locator('#countNew:not([disabled])').waitFor();
      },
      save: (page) => page.click('#countNew'),
      shown: (page) => page.waitForFunction(() => /^#\/inventory\/counts\/\d+$/.test(location.hash)),
      state: () => ({ records: count(host, 'SELECT count(*) FROM inv.counts') }),
      follows: (n) => ({ records: n }),
    },
  ];

  test('a thing whose commit was in doubt is recorded once however it is repeated; once shown, the same figures are a second one', async () => {
    const { browser, page } = await openSignedIn(host);
    try {
      for (const c of THINGS()) {
        let made = c.state().records;
        const base = made;
        for (const { way, learns, next } of WAYS) {
          const what = `${c.thing}, ${way}`;
          await c.fill(page);
          await inDoubt(host, page, () => c.save(page));
          made += 1;
          assert.deepEqual(c.state(), c.follows(made - base), `${what}: recorded before its answer was lost`);
          await noToasts(page);
          await next(page, c);
          if (learns) {
            await page.locator('#toasts .toast.text-bg-info', { hasText: 'registrad' }).first().waitFor();
            // A form that opens its record once made opens it now: wait for that before going on.
            if (c.opens) await page.waitForFunction((re) => new RegExp(re).test(window.location.hash), c.opens);
          } else await c.shown(page);
          assert.deepEqual(c.state(), c.follows(made - base), `${what}: nothing more recorded`);
          // The first is shown: the same figures now are a genuine second one.
          await noToasts(page);
          await c.fill(page);
          await c.save(page);
          await c.shown(page);
          made += 1;
          assert.deepEqual(c.state(), c.follows(made - base), `${what}: the second one recorded`);
        }
      }
    } finally {
      await browser.close();
    }
  });

  // Enter twice, the second made 20–150 ms after the first: taken while the
  // save runs, or reaching the page only once the record it opened is drawn.
  test('Enter twice on a form that opens its record after saving saves once', async () => {
    // The record comes from a back end slower than the second Enter: it is drawn after it was pressed.
    const { browser, page, commands } = await openSignedIn(host, { delays: { product_get: 200, customer_get: 200 } });
    const FORMS = [
      {
        form: 'new product', command: 'product_save',
        async fill(page, i) {
          await goto(page, '#/products/new');
          await page.locator('#pName').waitFor();
          await page.fill('#pName', `Dulce ${i}`);
          await page.fill('#pPrice', '10.00');
          await page.focus('#pName');
        },
        drawn: (page, i) => page.waitForFunction((name) => /^#\/products\/\d+$/.test(location.hash) &&
          document.querySelector('#pName')?.value === name, `Dulce ${i}`),
      },
      {
        form: 'new customer', command: 'customer_save',
        async fill(page, i) {
          await goto(page, '#/customers/new');
          await page.locator('#fName').waitFor();
          await page.fill('#fName', `Vecino ${i}`);
          await page.focus('#fName');
        },
        drawn: (page, i) => page.locator('#cName', { hasText: `Vecino ${i}` }).waitFor(),
      },
      {
        form: 'a customer edited', command: 'customer_save',
        async fill(page, i) {
          await goto(page, `#/customers/${ids['Abona Cuenta']}/edit`);
          await page.waitForFunction(() => document.querySelector('#fName')?.value !== '');
          await page.fill('#fPhone', `809-555-01${String(i).padStart(2, '0')}`);
          await page.focus('#fPhone');
        },
        drawn: (page) => page.locator('#cName', { hasText: 'Abona Cuenta' }).waitFor(),
      },
    ];
    let i = 0;
    try {
      // The keys' channel opened first: its opening would move the first Enter past the time the second is counted from.
      await typeStamped(page, '', { gap: 0 });
      for (const f of FORMS) {
        for (const gap of [20, 80, 150]) {
          for (const late of [false, true]) {
            i += 1;
            const what = `${f.form}, ${gap} ms${late ? ', the second reaching the record' : ''}`;
            await f.fill(page, i);
            const saves = sent(commands, f.command).length;
            const first = Date.now();
            await typeStamped(page, '', { gap: 0, enter: 0 });
            if (late) {
              await f.drawn(page, i);
            } else {
              const wait = first + gap - Date.now();
              if (wait > 0) await new Promise((ok) => setTimeout(ok, wait));
            }
            // Made `gap` ms after the first, whenever it reaches the page.
            await typeStamped(page, '', { gap: 0, enter: first + gap - Date.now() });
            await f.drawn(page, i);
            // Every command sent so far answered, and the page's reactions run.
            await settled(page, commands);
            assert.equal(sent(commands, f.command).length - saves, 1, what);
          }
        }
      }
    } finally {
      await browser.close();
    }
  });
  // A change whose commit was in doubt (the first of `values`), then a
  // reload, a visit elsewhere or the next different change, then the other
  // figure (and, with `back`, the first again): each is stored, and the
  // page shows what is stored. `open` brings the record up in its
  // form; `shows(v)` waits for the page to show v; `retry` is what a person
  // does first on the same screen when the page cannot have learned yet.
  const CHANGES = () => {
    const member = ids.cashier;
    const fieldShows = (sel) => async (page, v) => {
      await page.waitForFunction(([q, want]) => document.querySelector(q)?.value === want, [sel, String(v)]);
    };
    // A record of a list-and-form pair, edited through `field`.
    const listed = ({ thing, route, rows, edit, field, save, saved, stored, values }) => ({
      thing, route, values, stored, saved: (page) => toast(page, saved),
      async open(page) {
        await goto(page, route);
        const pencil = page.locator(rows).locator(edit).first();
        await pencil.waitFor();
        await page.locator(`${save}:not([disabled])`).waitFor();
        await pencil.click();
        // Opened for editing: its cancel button shows.
        await page.locator(`${save.replace('Save', 'Cancel')}:not(.d-none)`).waitFor();
      },
      async set(page, v) {
        await page.fill(field, String(v));
        await page.click(save);
      },
      async shows(page, v) {
        await this.open(page);
        await fieldShows(field)(page, v);
      },
    });
    let password = OWNER.password;
    return [
      {
        thing: "a user's switch",
        route: '#/users',
        values: () => [false, true],
        stored: () => psql(host, `SELECT is_active FROM core.org_memberships WHERE id = ${member}`) === 't',
        open: (page) => goto(page, '#/users'),
        async set(page) {
          await page.locator(`[data-toggle-member="${member}"]:not([disabled])`).click();
        },
        saved: (page) => toast(page, 'Cambios guardados'),
        async shows(page, v) {
          await page.waitForFunction(([id, on]) => {
            const btn = document.querySelector(`[data-toggle-member="${id}"]:not([disabled])`);
            return btn && btn.closest('tr').classList.contains('opacity-50') === !on;
          }, [member, v]);
        },
        // The row still shows the member as before: pressed again, it means the same.
        async retry(page, [first]) {
          await this.set(page);
          await this.saved(page);
          await this.shows(page, first);
          assert.equal(this.stored(), first);
        },
      },
      {
        thing: 'a count line',
        route: `#/inventory/counts/${ids.count}`,
        // Recounted to another figure and back to the first, as a counter corrects a slip.
        back: true,
        values: (i) => [24 + i, 30 + i],
        stored: () => Number(psql(host, `SELECT counted FROM inv.count_items WHERE id = ${ids.countLine}`)),
        async open(page) {
          await goto(page, this.route);
          await page.locator(`#countRows input[data-line="${ids.countLine}"]`).waitFor();
        },
        async set(page, v) {
          const line = `#countRows input[data-line="${ids.countLine}"]`;
          await page.fill(line, String(v));
          await page.press(line, 'Enter');
        },
        saved: async function (page, v) { await waitFor(`the line counted ${v}`, () => this.stored() === v); },
        shows: (page, v) => fieldShows(`#countRows input[data-line="${ids.countLine}"]`)(page, v),
      },
      listed({
        thing: "a store's phone", route: '#/settings?tab=stores', rows: '#storeRows', edit: 'button', field: '#storePhone',
        save: '#storeSave', saved: 'Sucursal guardada', values: (i) => [`809-555-01${i}1`, `809-555-01${i}2`],
        stored: () => psql(host, 'SELECT phone FROM core.stores ORDER BY id LIMIT 1'),
      }),
      listed({
        thing: "a payment method's order", route: '#/settings?tab=payments', rows: '#pmRows tr:has-text("Efectivo")', edit: 'button',
        field: '#pmSort', save: '#pmSave', saved: 'Método guardado', values: (i) => [40 + i, 50 + i],
        stored: () => Number(psql(host, "SELECT sort FROM pos.payment_methods WHERE name = 'Efectivo'")),
      }),
      listed({
        thing: "an NCF range's alert", route: '#/fiscal', rows: '#ncfRows', edit: '[data-edit]', field: '#ncfAlert',
        save: '#ncfSave', saved: 'Secuencia guardada', values: (i) => [60 + i, 70 + i],
        stored: () => Number(psql(host, 'SELECT alert_threshold FROM pos.ncf_sequences ORDER BY id LIMIT 1')),
      }),
      listed({
        thing: "a user's title", route: '#/users', rows: '#usrRows', edit: `[data-edit="${member}"]`, field: '#usrTitle',
        save: '#usrSave', saved: 'Usuario guardado', values: (i) => [`Cajera ${i}`, `Encargada ${i}`],
        stored: () => psql(host, `SELECT title FROM core.org_memberships WHERE id = ${member}`),
      }),
      {
        thing: 'the profile\'s password',
        route: '#/profile',
        values: (i) => [`clave-nueva-${i}a`, `clave-nueva-${i}b`],
        async open(page) {
          await goto(page, this.route);
          await page.locator('#pwSave:not([disabled])').waitFor();
        },
        // Typed with the password the owner knows as hers.
        async set(page, v) {
          await page.fill('#pwCurrent', password);
          await page.fill('#pwNew', v);
          await page.fill('#pwConfirm', v);
          await page.click('#pwSave');
          this.sent = v;
        },
        async saved(page) {
          await toast(page, 'Contraseña actualizada');
          password = this.sent;
        },
        shows: () => {},
        // The page said the first was changed: she knows it now.
        learned(first) { password = first; },
        // Not knowing the first was changed, she changes it from the old one: refused in words, nothing changed.
        async retry(page, [first, second]) {
          await this.set(page, second);
          await toast(page, 'no se guardó', 'warning');
          password = first;
        },
        // Stored: she signs in with it (the page's own user, signed in again).
        async check(v) {
          await host.invoke('auth_login', { email: OWNER.email, password: v });
        },
      },
    ];
  };

  test('a change whose commit was in doubt, then a reload, a visit elsewhere or the next change: what was last meant is stored and shown', async () => {
    const org = '(SELECT id FROM core.organizations LIMIT 1)';
    psql(host, `INSERT INTO pos.ncf_sequences (organization_id, store_id, ncf_type, range_start, range_end, next_number, expires_at)
      VALUES (${org}, NULL, 'B02', 1, 100, 1, '2027-12-31')`);
    const cashier = await addMember(host, { name: 'Lucía Peña', email: 'lucia@colmado.do', password: 'clave-de-lucia' }, 'cashier');
    ids.cashier = Number(psql(host, "SELECT m.id FROM core.org_memberships m JOIN core.users u ON u.id = m.user_id WHERE u.email = 'lucia@colmado.do'"));
    assert.ok(cashier != null && ids.cashier > 0);
    ids.count = Number(await host.invoke('count_create', { attemptKey: randomUUID() }));
    ids.countLine = Number(psql(host, `SELECT id FROM inv.count_items WHERE count_id = ${ids.count} AND product_id = ${ids['ARZ-1']}`));
    const MORE_WAYS = [
      { way: 'reload', learns: true, next: (page) => page.reload() },
      WAYS.find((w) => w.way === 'leave and come back'),
      { way: 'the next different change', learns: false, next: () => {} },
    ];
    const { browser, page } = await openSignedIn(host);
    try {
      for (const c of CHANGES()) {
        let i = 0;
        for (const { way, learns, next } of MORE_WAYS) {
          const what = `${c.thing}, ${way}`;
          const [first, second] = c.values(i);
          i += 1;
          await c.open(page);
          await inDoubt(host, page, () => c.set(page, first));
          const check = (v, said) => (c.check ? c.check(v) : assert.deepEqual(c.stored(), v, `${what}: ${said}`));
          await check(first, 'stored before its answer was lost');
          await noToasts(page);
          await next(page, c);
          if (learns) {
            await page.locator('#toasts .toast.text-bg-info', { hasText: 'registrad' }).first().waitFor();
            c.learned?.(first);
            await c.shows(page, first);
          } else if (c.retry) {
            await c.retry(page, [first, second]);
          }
          await check(first, 'nothing else stored');
          for (const v of c.back ? [second, first] : [second]) {
            await noToasts(page);
            await c.set(page, v);
            await c.saved(page, v);
            await c.shows(page, v);
            assert.equal(await page.locator('#toasts .toast.text-bg-warning, #toasts .toast.text-bg-danger').count(), 0,
              `${what}: ${v} said nothing else`);
            await check(v, `${v} stored`);
          }
        }
      }
    } finally {
      await browser.close();
    }
  });
});
