// A write whose commit was made and its answer lost for real (the cluster
// waits for a standby that does not exist and the waiting backend is ended)
// is recorded once past the end of the sign-in and of the window: after a
// sign-out and a sign-in of the same person, another person's sign-in, or
// the page closed and opened again with the machine's storage, the screen
// where it was made says what was recorded before anyone repeats it.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import {
  addMember, closeBrowser, commitsWait, endWaitingCommit, openApp, payErrorSays, psql, scan, shoot, signIn, signOut, startShop,
} from './support.mjs';

const OWNER = { name: 'Rosa Tavárez', email: 'rosa@colmado.do', password: 'clave-segura-1' };
const OTHER = { name: 'Mario Peña', email: 'mario@colmado.do', password: 'clave-de-mario' };
const OIL = '7460001000110';
const IN_DOUBT = 'Repite la misma acción cuando vuelva la conexión: no se registrará dos veces.';
const count = (host, sql) => Number(psql(host, sql));

async function goto(page, hash) {
  await page.evaluate((h) => { window.location.hash = h; }, hash);
  await page.waitForFunction((h) => window.location.hash === h, hash);
}
const noToasts = (page) => page.evaluate(() => document.querySelector('#toasts')?.replaceChildren());
const toast = (page, text, kind) => page.locator(`#toasts .toast.text-bg-${kind}`, { hasText: text }).first().waitFor();


after(closeBrowser);

describe('a write in doubt outlives the sign-in and the window', () => {
  let host;
  const ids = {};

  before(async () => {
    host = await startShop('Colmado Rosa', OWNER);
    const org = '(SELECT id FROM core.organizations LIMIT 1)';
    const store = '(SELECT id FROM core.stores LIMIT 1)';
    psql(host, `
      INSERT INTO pos.products (organization_id, name, sku, barcode, price, cost, tax_rate, tax_included, track_stock) VALUES
        (${org}, 'Queso de hoja', 'QSO-1', NULL, 1000.00, 600.00, 18, true, false),
        (${org}, 'Aceite Crisol', 'ACE-1', '${OIL}', 189.50, 150.00, 18, true, true),
        (${org}, 'Galletas Club', 'GAL-1', NULL, 35.00, 20.00, 18, true, false);
      INSERT INTO inv.stock (organization_id, store_id, product_id, quantity)
        SELECT ${org}, ${store}, id, 100 FROM pos.products WHERE sku = 'ACE-1';
      INSERT INTO pos.customers (organization_id, name) VALUES (${org}, 'Abona Cuenta');`);
    for (const row of psql(host, 'SELECT sku, id FROM pos.products UNION ALL SELECT name, id FROM pos.customers').split('\n')) {
      const [k, id] = row.split('|');
      ids[k] = Number(id);
    }
    await host.invoke('auth_login', { email: OWNER.email, password: OWNER.password });
    await addMember(host, OTHER, 'manager');
    // A credit sale of RD$ 1,000.00 for the customer to pay on account.
    await host.invoke('pos_checkout', { input: {
      lines: [{ product_id: ids['QSO-1'], milli_qty: 1000, unit_price: null, is_loose: false }],
      payments: [{ kind: 'CREDIT', label: 'Crédito', amount: 100000, tendered: null }],
      customer_id: ids['Abona Cuenta'], ncf_type: null, global_discount_percent: 0, attempt_key: randomUUID(),
    } });
  });
  after(async () => { await host?.stop(); });

  // Each write: where it is made, how (`fill`, then `press`), the page's word
  // that its answer was lost (`lost`), how many were recorded, and the words
  // that say what was recorded (`said`, once the screen is drawn again).
  const WRITES = () => [
    {
      write: 'a customer payment',
      route: `#/customers/${ids['Abona Cuenta']}`,
      async fill(page) {
        await page.waitForFunction(() => document.querySelector('#payAmount')?.value === '' && !document.querySelector('#payBtn').disabled);
        await page.fill('#payAmount', '300.00');
        await page.selectOption('#payMethod', { label: 'Efectivo' });
      },
      press: (page) => page.click('#payBtn'),
      lost: (page) => toast(page, 'Se perdió la conexión', 'danger'),
      records: () => count(host, "SELECT count(*) FROM pos.payments WHERE kind = 'CASH' AND amount = 300"),
      said: (page) => toast(page, 'Este pago a cuenta ya quedó registrado: RD$ 300.00', 'info'),
    },
    {
      write: 'a sale at the till',
      route: '#/pos',
      async fill(page) {
        await page.locator('#posGrid .pos-tile').first().waitFor();
        await page.waitForFunction(() => document.activeElement?.id === 'posSearch');
        await scan(page, OIL);
        await page.locator('#cartLines', { hasText: 'Aceite Crisol' }).waitFor();
        await page.locator('#sumTotal', { hasText: 'RD$ 189.50' }).waitFor();
        await page.keyboard.press('F2');
        await page.waitForFunction(() => document.activeElement?.id === 'payReceived');
      },
      press: (page) => page.keyboard.press('Enter'),
      lost: (page) => payErrorSays(page, IN_DOUBT),
      records: () => count(host, 'SELECT count(*) FROM pos.sale_items i JOIN pos.sales s ON s.id = i.sale_id '
        + `WHERE i.product_id = ${ids['ACE-1']}`),
      // The till, drawn with no cart, names the sale, as an earlier one, before the next is started.
      async said(page) {
        const number = psql(host, `SELECT lpad(max(s.number)::text, 5, '0') FROM pos.sales s JOIN pos.sale_items i ON i.sale_id = s.id
          WHERE i.product_id = ${ids['ACE-1']}`);
        await page.locator('#posEarlier:not(.d-none)',
          { hasText: `Una venta anterior cuya respuesta se perdió (Aceite Crisol, RD$ 189.50) ya quedó registrada como #${number}` }).waitFor();
      },
    },
    {
      write: 'a product edit',
      route: `#/products/${ids['GAL-1']}`,
      price: 35,
      async fill(page) {
        await page.waitForFunction(() => document.querySelector('#pName')?.value === 'Galletas Club');
        this.price += 1;
        await page.fill('#pPrice', `${this.price}.00`);
      },
      press: (page) => page.click('#pSave'),
      lost: (page) => toast(page, 'Se perdió la conexión', 'danger'),
      records: () => count(host, `SELECT count(*) FROM audit.events WHERE verb = 'product.updated' AND entity_id = '${ids['GAL-1']}'`),
      async said(page) {
        await toast(page, 'ya quedó registrado', 'info');
        await page.waitForFunction((p) => document.querySelector('#pPrice')?.value === p, `${this.price}.00`);
      },
    },
  ];

  // What comes between the lost answer and the next look at the screen.
  const NEXT = [
    {
      next: 'sign out and in as the same person',
      async then(app) {
        await signOut(app.page);
        await signIn(app.page, OWNER);
      },
    },
    {
      next: 'another person signs in',
      async then(app) {
        await signOut(app.page);
        await signIn(app.page, OTHER);
      },
    },
    {
      next: 'the page closed and opened again with the same storage',
      async then(app) {
        await app.page.close();
        app.page = await app.browser.context.newPage();
        await app.page.goto(app.url + '#/dashboard');
        await app.page.waitForFunction(() => window.KV?.session != null && location.hash === '#/dashboard');
      },
    },
  ];

  test('the screen where it was made says what was recorded, and it is recorded once', async () => {
    for (const w of WRITES()) {
      for (const n of NEXT) {
        const what = `${w.write}, ${n.next}`;
        await host.invoke('auth_login', { email: OWNER.email, password: OWNER.password });
        const app = await openApp(host, { viewport: { width: 1366, height: 768 }, path: '/dashboard' });
        app.url = host.url;
        try {
          await app.page.waitForFunction(() => window.KV?.session != null);
          await goto(app.page, w.route);
          const before = w.records();
          await w.fill(app.page);
          await noToasts(app.page);
          await commitsWait(host, true);
          try {
            await w.press(app.page);
            await endWaitingCommit(host);
            await w.lost(app.page);
          } finally {
            await commitsWait(host, false);
          }
          assert.equal(w.records(), before + 1, `${what}: recorded before its answer was lost`);
          await n.then(app);
          await goto(app.page, w.route);
          await w.said(app.page);
          await shoot(app.page, `kept-${w.write}-${n.next}`.replace(/ /g, '-'));
          assert.equal(w.records(), before + 1, `${what}: recorded once`);
          // Said once: the screen drawn again asks nothing more and says nothing more.
          await noToasts(app.page);
          await goto(app.page, '#/dashboard');
          await goto(app.page, w.route);
          assert.deepEqual(await app.page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('kv-shop:'))),
            [], `${what}: no key left once its outcome is known`);
        } finally {
          await app.browser.close();
        }
      }
    }
  });
});
