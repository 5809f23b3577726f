// A sale's key belongs to the cart it was made for. With the answer of a
// stored sale lost for real (the cluster waits for a standby that does not
// exist and the waiting backend is ended), the next cart charged at the
// till, by another cashier after a sign-out or by the same one after a
// restart, while the earlier sale's outcome could not be learned when the
// till opened, is recorded as its own; two tabs of one browser charging at
// once each record their own cart; and a tab's sale in doubt, then another
// tab's sale, then the first tab's repeat, is one sale. Every purchase is
// recorded once, no cart is emptied unless its own sale is recorded, and
// every word on the screen is true of the sale it names.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  SMALL, addMember, closeBrowser, commitsWait, endWaitingCommit, focused, holdTable, openApp, payErrorSays, psql, scan, sent, shoot, signIn, signOut,
  startShop, stopDatabase, waitFor,
} from './support.mjs';

const OWNER = { name: 'Rosa Tavárez', email: 'rosa@colmado.do', password: 'clave-segura-1' };
const CASHIER = { name: 'Mario Peña', email: 'mario@colmado.do', password: 'clave-de-mario' };
const OIL = '7460001000110';
const COOKIES = '7460001000127';
const WATER = '7460001000134';
const RUM = '7460001000141';
const IN_DOUBT = 'Repite la misma acción cuando vuelva la conexión: no se registrará dos veces.';
const EARLIER_OIL = 'Una venta anterior cuya respuesta se perdió (Aceite Crisol, RD$ 189.50)';
const CHECKING_OIL = 'Se está comprobando si quedó registrada una venta anterior cuya respuesta se perdió (Aceite Crisol, RD$ 189.50)';

const cartNames = (page) => page.$$eval('.cart-line .cart-info > div:first-child', (ls) => ls.map((l) => l.textContent.trim()));
async function cartHas(page, names) {
  // Short of it, the cart and the focus are what the failure names.
  await waitFor(`cart ${names.join(', ')}`, async () => {
    const now = await cartNames(page);
    if (JSON.stringify(now) === JSON.stringify(names)) return true;
    throw new Error(`cart ${JSON.stringify(now)}, focus on ${await focused(page)}`);
  });
}
async function goto(page, hash) {
  await page.evaluate((h) => { window.location.hash = h; }, hash);
  await page.waitForFunction((h) => window.location.hash === h, hash);
}
async function tillReady(page) {
  await page.locator('#posGrid .pos-tile').first().waitFor();
  await page.waitForFunction(() => document.activeElement?.id === 'posSearch');
}
// Codes scanned into the cart, which then shows `names` and costs `total`.
async function scanned(page, codes, names, total) {
  for (const code of codes) await scan(page, code);
  await cartHas(page, names);
  await page.locator('#sumTotal', { hasText: total }).waitFor();
}
// F2, `received` typed over the preset total (none: the total), then Enter.
async function charge(page, received = null) {
  await page.keyboard.press('F2');
  await page.waitForFunction(() => document.activeElement?.id === 'payReceived');
  if (received != null) await page.keyboard.type(received, { delay: 40 });
  await page.keyboard.press('Enter');
}
// Charged with commits waiting for a standby, the waiting one ended: stored, its answer lost.
async function chargeInDoubt(host, page) {
  await commitsWait(host, true);
  try {
    await charge(page);
    await endWaitingCommit(host);
    await payErrorSays(page, IN_DOUBT);
  } finally {
    await commitsWait(host, false);
  }
}
// What the till's done dialog says: the sale's number and its change; what
// the payment dialog said instead, if it did.
async function done(page) {
  await waitFor('the sale recorded', async () => {
    const state = await page.evaluate(() => ({
      done: !!document.querySelector('#doneModal.show'),
      said: document.querySelector('#payError:not(.d-none)')?.textContent ?? null,
    }));
    if (state.done) return true;
    throw new Error(JSON.stringify(state));
  });
  return page.evaluate(() => ({
    number: document.getElementById('doneNumber').textContent.trim(),
    change: document.getElementById('doneChangeAmount').textContent.trim(),
  }));
}
// Every word the till shows about sales: the payment dialog's box, the
// notes and the strip of earlier sales.
const words = (page) => page.evaluate(() => [...document.querySelectorAll('#payError, [data-till-note], #posEarlier')]
  .filter((n) => !n.classList.contains('d-none')).map((n) => n.textContent.trim()).join(' | '));

after(closeBrowser);

describe('a sale\'s key belongs to the cart it was made for', () => {
  let host;
  const ids = {};
  const number = (sql) => psql(host, `SELECT COALESCE(string_agg('#' || lpad(s.number::text, 5, '0'), ',' ORDER BY s.number), '')
    FROM pos.sales s WHERE ${sql}`);
  // The sales (by number) holding `sku`, and that product's stock.
  const of = (sku, since) => ({
    sales: number(`s.id > ${since} AND EXISTS (SELECT 1 FROM pos.sale_items i WHERE i.sale_id = s.id AND i.product_id = ${ids[sku]})`),
    stock: Number(psql(host, `SELECT quantity FROM inv.stock WHERE product_id = ${ids[sku]}`)),
  });
  const lastSale = () => Number(psql(host, 'SELECT COALESCE(max(id), 0) FROM pos.sales'));
  // The owner at the till of a browser of its own, the oil charged there and
  // its answer lost: { app, since, oil } (the sale's number).
  async function oilInDoubt() {
    await host.invoke('auth_login', { email: OWNER.email, password: OWNER.password });
    const app = await openApp(host, { viewport: SMALL, path: '/pos' });
    try {
      const since = lastSale();
      await tillReady(app.page);
      await scanned(app.page, [OIL], ['Aceite Crisol'], 'RD$ 189.50');
      await chargeInDoubt(host, app.page);
      const oil = of('ACE-1', since).sales;
      assert.match(oil, /^#\d{5}$/, 'the oil sold before its answer was lost');
      return { app, since, oil };
    } catch (e) {
      await app.browser.close();
      throw e;
    }
  }

  before(async () => {
    host = await startShop('Colmado Rosa', OWNER);
    const org = '(SELECT id FROM core.organizations LIMIT 1)';
    const store = '(SELECT id FROM core.stores LIMIT 1)';
    psql(host, `
      INSERT INTO pos.products (organization_id, name, sku, barcode, price, cost, tax_rate, tax_included, track_stock) VALUES
        (${org}, 'Aceite Crisol', 'ACE-1', '${OIL}', 189.50, 150.00, 18, true, true),
        (${org}, 'Galletas Club', 'GAL-1', '${COOKIES}', 35.00, 20.00, 18, true, true),
        (${org}, 'Agua Planeta', 'AGU-1', '${WATER}', 25.00, 10.00, 18, true, true),
        (${org}, 'Ron Dorado', 'RON-1', '${RUM}', 850.00, 600.00, 18, true, true);
      INSERT INTO inv.stock (organization_id, store_id, product_id, quantity)
        SELECT ${org}, ${store}, id, 100 FROM pos.products;`);
    for (const row of psql(host, 'SELECT sku, id FROM pos.products').split('\n')) {
      const [k, id] = row.split('|');
      ids[k] = Number(id);
    }
    await host.invoke('auth_login', { email: OWNER.email, password: OWNER.password });
    await addMember(host, CASHIER, 'cashier');
  });
  after(async () => { await host?.stop(); });

  // What comes between the sale in doubt and the next cart: who is signed in then.
  const NEXT = [
    {
      next: 'a sign-out and another cashier\'s sign-in',
      who: CASHIER,
      async then(app) {
        await signOut(app.page);
        await signIn(app.page, CASHIER);
      },
    },
    {
      next: 'a restart and the same cashier\'s sign-in',
      who: OWNER,
      // The window gone (its page and the sign-in with it), the machine's storage kept.
      async then(app) {
        await app.page.close();
        await host.invoke('auth_logout');
        app.page = await app.browser.context.newPage();
        await app.page.goto(host.url);
        await signIn(app.page, OWNER);
      },
    },
  ];
  // How the database keeps the earlier sale's outcome from the till as it
  // opens: `begin(app)` stops it, before the till is opened, and answers
  // what lets it go once the till has asked.
  const STALLS = [
    {
      stall: 'the keys\' table locked',
      async begin() {
        return holdTable(host, 'pos.write_attempts');
      },
      // The question failed: the till says it is checking that sale, and keeps the cart.
      async asked(page) {
        await tillReady(page);
        await page.locator('#posEarlier:not(.d-none)', { hasText: CHECKING_OIL }).waitFor();
      },
    },
    {
      stall: 'the database stopped',
      async begin() {
        const stopped = stopDatabase(host);
        return async () => stopped.resume();
      },
      async asked(page, commands) {
        await waitFor('the till to ask about the earlier sale', () => sent(commands, 'attempt_status').length > 0);
        await page.locator('#viewWaiting:not(.d-none)').waitFor();
      },
    },
  ];

  for (const n of NEXT) {
    for (const s of STALLS) {
      test(`a sale in doubt, ${n.next}, the till opened with ${s.stall}: the next cart is its own sale`, async () => {
        const cookies = of('GAL-1', lastSale()).stock;
        const { app, since, oil } = await oilInDoubt();
        let free = null;
        try {

          await n.then(app);
          // The commands the page sends from here on.
          const commands = [];
          app.page.on('request', (req) => {
            if (req.method() === 'POST' && req.url().endsWith('/__invoke')) commands.push(req.postDataJSON());
          });
          free = await s.begin();
          await goto(app.page, '#/pos');
          await s.asked(app.page, commands);
          await shoot(app.page, `till-carts-checking-${s.stall.split(' ').at(-1)}`);
          await free();
          free = null;

          // Once it answers, the cashier sells two packs of cookies.
          await tillReady(app.page);
          await scanned(app.page, [COOKIES, COOKIES], ['Galletas Club'], 'RD$ 70.00');
          await charge(app.page);
          const sale = await done(app.page);
          await cartHas(app.page, []);
          const now = { oil: of('ACE-1', since), cookies: of('GAL-1', since) };
          assert.deepEqual({ oil: now.oil.sales, cookies: now.cookies.sales, stock: now.cookies.stock },
            { oil, cookies: sale.number, stock: cookies - 2 }, `${n.next}, ${s.stall}: each cart its own sale, once`);
          assert.notEqual(sale.number, oil);
          // The oil is told as an earlier sale, under its own number; nothing says the cookies were it.
          await app.page.locator('#posEarlier:not(.d-none)', { hasText: `${EARLIER_OIL} ya quedó registrada como ${oil}` }).waitFor();
          const said = await words(app.page);
          assert.ok(!said.includes('Esta venta') && !said.includes(sale.number) && !said.includes('comprobando'), said);
          await shoot(app.page, `till-carts-next-${n.who === OWNER ? 'restart' : 'cashier'}-${s.stall.split(' ').at(-1)}`);
          assert.equal(await app.page.evaluate(() => Object.keys(localStorage).filter((k) => k.includes('pos_checkout')).length), 0,
            'no key left once every outcome is known');
        } finally {
          if (free) await free();
          await app.browser.close();
        }
      });
    }
  }

  // The cart on screen after its sale was in doubt: changed, it is not
  // charged before the till knows what its first charge recorded; the same
  // purchase scanned again after a restart is not charged while an earlier
  // one just like it is being checked.
  test('a cart changed after its sale was in doubt, and the same cart again after a restart: nothing sold twice', async () => {
    const doubt = await oilInDoubt();
    const { app, oil } = doubt;
    let { since } = doubt;
    let free = null;
    try {
      await app.page.keyboard.press('Escape');
      await app.page.locator('#payModal').waitFor({ state: 'hidden' });
      // Cookies added to the cart whose oil was sold: the oil is named as sold, nothing is charged, the cart stays.
      await scanned(app.page, [COOKIES], ['Aceite Crisol', 'Galletas Club'], 'RD$ 224.50');
      await charge(app.page);
      await payErrorSays(app.page, `Este carrito ya se había cobrado antes de cambiarlo (Aceite Crisol, RD$ 189.50): quedó registrado como ${oil}`);
      assert.equal(await app.page.locator('#payError.alert-warning').count(), 1);
      await cartHas(app.page, ['Aceite Crisol', 'Galletas Club']);
      assert.equal(of('GAL-1', since).sales, '', 'the cookies not sold yet');
      // The cashier takes the oil out and charges the rest.
      await app.page.keyboard.press('Escape');
      await app.page.locator('#payModal').waitFor({ state: 'hidden' });
      await app.page.locator('.cart-line', { hasText: 'Aceite Crisol' }).locator('[data-act="remove"]').click();
      await scanned(app.page, [], ['Galletas Club'], 'RD$ 35.00');
      await charge(app.page);
      const cookies = await done(app.page);
      assert.deepEqual({ oil: of('ACE-1', since).sales, cookies: of('GAL-1', since).sales }, { oil, cookies: cookies.number });

      // The oil in doubt again, the program restarted, the same oil scanned while its sale cannot be learned.
      await app.page.keyboard.press('Escape');
      since = lastSale();
      await scanned(app.page, [OIL], ['Aceite Crisol'], 'RD$ 189.50');
      await chargeInDoubt(host, app.page);
      const again = of('ACE-1', since).sales;
      await NEXT.find((n) => n.who === OWNER).then(app);
      free = await holdTable(host, 'pos.write_attempts');
      await goto(app.page, '#/pos');
      await tillReady(app.page);
      await app.page.locator('#posEarlier:not(.d-none)', { hasText: CHECKING_OIL }).waitFor();
      await scanned(app.page, [OIL], ['Aceite Crisol'], 'RD$ 189.50');
      await charge(app.page);
      await payErrorSays(app.page, 'Se está comprobando si quedó registrada una venta igual a esta (Aceite Crisol, RD$ 189.50)');
      assert.equal(of('ACE-1', since).sales, again, 'nothing sent while the earlier one is being checked');
      await free();
      free = null;
      // Once known, the till names it; charged now, it is another purchase, its own sale.
      await app.page.locator('#posEarlier:not(.d-none)', { hasText: `${EARLIER_OIL} ya quedó registrada como ${again}` }).waitFor();
      await app.page.keyboard.press('Enter');
      const second = await done(app.page);
      assert.deepEqual(of('ACE-1', since).sales, `${again},${second.number}`);
    } finally {
      if (free) await free();
      await app.browser.close();
    }
  });

  // Holds the checkouts `page` sends until `release()`: `arrived` resolves once one is held.
  async function holding(page) {
    let release;
    const gate = new Promise((ok) => { release = ok; });
    let reached;
    const arrived = new Promise((ok) => { reached = ok; });
    let passed;
    const gone = new Promise((ok) => { passed = ok; });
    const hold = async (route) => {
      const held = route.request().postDataJSON()?.cmd === 'pos_checkout';
      if (held) {
        reached();
        await gate;
      }
      await route.continue();
      if (held) passed();
    };
    await page.route('**/__invoke', hold);
    return {
      arrived,
      async release() {
        release();
        await gone;
        await page.unroute('**/__invoke', hold);
      },
    };
  }

  test('two tabs of one browser charge at once: two sales, each tab with its own figures', async () => {
    await host.invoke('auth_login', { email: OWNER.email, password: OWNER.password });
    const first = await openApp(host, { viewport: SMALL, path: '/pos' });
    try {
      const second = await first.browser.context.newPage();
      await second.goto(host.url + '#/pos');
      const tabs = [
        { page: first.page, code: WATER, name: 'Agua Planeta', total: 'RD$ 25.00', received: '100', change: 'RD$ 75.00', sku: 'AGU-1' },
        { page: second, code: RUM, name: 'Ron Dorado', total: 'RD$ 850.00', received: '1000', change: 'RD$ 150.00', sku: 'RON-1' },
      ];
      // One tab's checkout on its way (held before the back end) while the
      // other charges, each way round; then both pressed together.
      for (const held of [0, 1, null]) {
        const what = held == null ? 'together' : `${tabs[held].name} on its way`;
        const since = lastSale();
        for (const t of tabs) {
          await tillReady(t.page);
          await scanned(t.page, [t.code], [t.name], t.total);
        }
        if (held == null) {
          await Promise.all(tabs.map((t) => charge(t.page, t.received)));
        } else {
          const hold = await holding(tabs[held].page);
          await charge(tabs[held].page, tabs[held].received);
          await hold.arrived;
          const other = tabs[1 - held];
          await charge(other.page, other.received);
          await done(other.page);
          await hold.release();
        }
        for (const t of tabs) {
          const sale = await done(t.page);
          assert.deepEqual({ number: sale.number, change: sale.change }, { number: of(t.sku, since).sales, change: t.change },
            `${what}: ${t.name} its own sale and change`);
          await t.page.keyboard.press('Escape');
          await t.page.locator('#doneModal').waitFor({ state: 'hidden' });
        }
        assert.equal(Number(psql(host, `SELECT count(*) FROM pos.sales WHERE id > ${since}`)), 2, `${what}: two sales`);
      }
    } finally {
      await first.browser.close();
    }
  });

  // The second tab's sign-in: the same cashier's, or another's (one
  // sign-in per program: the first tab's repeat is then that person's).
  const SECOND = [
    { who: 'the same cashier', async signIn() {} },
    {
      who: 'another cashier signed in there',
      async signIn(page) {
        await signOut(page);
        await signIn(page, CASHIER);
      },
    },
  ];
  for (const second of SECOND) {
    test(`a tab's sale in doubt, another tab's sale by ${second.who}, then the first tab's repeat: one sale for each purchase`, async () => {
      const { app: first, since, oil } = await oilInDoubt();
      try {

        // The second tab opens the till: it learns the first tab's sale, as an earlier one, and sells its own.
        const page = await first.browser.context.newPage();
        await page.goto(host.url + '#/dashboard');
        await page.waitForFunction(() => window.KV?.session != null);
        await second.signIn(page);
        await goto(page, '#/pos');
        await tillReady(page);
        await page.locator('#posEarlier:not(.d-none)', { hasText: `${EARLIER_OIL} ya quedó registrada como ${oil}` }).waitFor();
        await scanned(page, [RUM], ['Ron Dorado'], 'RD$ 850.00');
        await charge(page);
        const rum = await done(page);
        assert.equal(rum.number, of('RON-1', since).sales);

        // The first tab repeats, as its words say: the sale its cart made, told as it is, once.
        await first.page.bringToFront();
        await first.page.keyboard.press('Enter');
        if (second.who === 'the same cashier') {
          const repeat = await done(first.page);
          assert.equal(repeat.number, oil, 'the first tab shows the sale its cart made');
        } else {
          // Refused as another person's key: what the key recorded, that this was not recorded, and why.
          await payErrorSays(first.page, `Esta venta ya quedó registrada como ${oil}`);
          const said = await words(first.page);
          assert.match(said, /Lo que acabas de enviar no se registró\. La clave de este intento pertenece a otro usuario o a otro negocio: no se registró nada\./);
          assert.equal(await first.page.locator('#payError.alert-warning').count(), 1);
        }
        await cartHas(first.page, []);
        assert.deepEqual({ oil: of('ACE-1', since).sales, all: Number(psql(host, `SELECT count(*) FROM pos.sales WHERE id > ${since}`)) },
          { oil, all: 2 }, 'one sale for each purchase');
      } finally {
        await first.browser.close();
      }
    });
  }
});
