// The back office at the smallest window (1024×680, side menu open) and the
// usual one: a scanner in the product form, tables that keep every figure
// and action in view, the messages a mistake gets, the users screen, the
// frame, and the receipt of a weighed line.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { PERSON, closeBrowser, openApp, psql, sent, setUpBusiness, startTesthost, waitFor } from './support.mjs';

const OWNER = { name: 'Altagracia Núñez', email: 'alta@colmado.do', password: 'clave-segura-1' };
const MANAGER = { name: 'Ramón Gerente', email: 'ramon@colmado.do', password: 'clave-segura-2' };
const CASHIER = { name: 'Luis Cajero', email: 'luis@colmado.do', password: 'clave-segura-3' };
const SMALL = { width: 1024, height: 680 };
const LARGE = { width: 1366, height: 768 };
const SCREENSHOTS = process.env.KV_SCREENSHOT_DIR;
const CHEESE = '7460000000301';
const SCANNER = 8;

// Waits (scaled) for `probe` to answer something true; fails naming `what`.
const until = (probe, what, ms = 20000) => waitFor(what, probe, { timeout: ms });

// The screen at both window sizes, for looking at; the test's own size is restored.
async function shoot(page, name, back = SMALL) {
  if (!SCREENSHOTS) return;
  for (const size of [SMALL, LARGE]) {
    await page.setViewportSize(size);
    await page.screenshot({ path: join(SCREENSHOTS, `office-${name}-${size.width}.png`) });
  }
  await page.setViewportSize(back);
}

const toast = (page, text) => page.locator('#toasts .toast', { hasText: text }).first().waitFor();
const focused = (page) => page.evaluate(() => document.activeElement?.id || document.activeElement?.tagName);

// Cells, their buttons and fields that end beyond the box that clips them
// or the window, and fields too narrow for the value they hold.
function cutOff(page) {
  return page.evaluate(() => {
    const cut = [];
    for (const el of document.querySelectorAll('#view th, #view td, #view td .btn, #view input.form-control')) {
      if (!el.getClientRects().length || el.closest('.d-none')) continue;
      const r = el.getBoundingClientRect();
      let right = window.innerWidth;
      for (let box = el.parentElement; box; box = box.parentElement) {
        if (getComputedStyle(box).overflowX !== 'visible') right = Math.min(right, box.getBoundingClientRect().right);
      }
      const what = el.tagName === 'INPUT' ? `field ${el.id}="${el.value}"` : (el.textContent.trim() || el.outerHTML.slice(0, 80));
      if (r.right > right + 1) cut.push(`${what} ends at ${Math.round(r.right)} > ${Math.round(right)}`);
      if (el.tagName === 'INPUT' && el.value && el.scrollWidth > el.clientWidth + 1) cut.push(`${what} too narrow`);
    }
    if (document.documentElement.scrollWidth > window.innerWidth) cut.push('the page scrolls sideways');
    return cut;
  });
}

after(closeBrowser);

describe('back office screens', () => {
  let host;
  const id = {};

  before(async () => {
    host = await startTesthost();
    await until(async () => (await host.invoke('app_status')).ready, 'ready back end', 120000);
  });
  after(async () => { await host?.stop(); });

  test('1024×680: the first-run form opens with the focus on its first field', async () => {
    const { browser, page } = await openApp(host, { viewport: SMALL });
    let first;
    try {
      await page.goto(host.url);
      await page.locator('#setupForm').waitFor();
      await page.waitForFunction(() => document.getElementById('screenLoading').classList.contains('d-none'));
      first = await focused(page);
      await shoot(page, 'setup');
      // The business is made either way: the tests after this one need it.
      await setUpBusiness(page, host, { name: 'Colmado Altagracia', owner: OWNER });
    } finally {
      await browser.close();
    }
    const org = '(SELECT id FROM core.organizations LIMIT 1)';
    psql(host, `
      INSERT INTO pos.products (organization_id, name, sku, barcode, price, cost, tax_rate, tax_included, track_stock, unit)
        VALUES (${org}, 'Queso de hoja', 'QH-1', '${CHEESE}', 180.00, 120.00, 18, true, true, 'LB');
      INSERT INTO pos.products (organization_id, name, sku, barcode, price, cost, tax_rate, tax_included, track_stock)
        SELECT ${org}, 'Televisor LED 55 pulgadas modelo ' || n, 'TV-' || n, '74600000004' || lpad(n::text, 2, '0'),
               24999.00, 19500.00, 18, false, true
          FROM generate_series(1, 3) AS n;
      INSERT INTO inv.stock (organization_id, store_id, product_id, quantity)
        SELECT ${org}, (SELECT id FROM core.stores LIMIT 1), id, 48 FROM pos.products;
      INSERT INTO pos.customers (organization_id, name, doc_type, doc_number, credit_limit)
        VALUES (${org}, 'Ferretería y Repuestos Hermanos Martínez', 'RNC', '131000003', 9999999);`);
    await host.invoke('auth_login', { email: OWNER.email, password: OWNER.password });
    const boot = await host.invoke('pos_bootstrap');
    const methods = Object.fromEntries(boot.methods.map((m) => [m.kind, m]));
    id.customer = Number(psql(host, 'SELECT id FROM pos.customers LIMIT 1'));
    const products = Object.fromEntries(psql(host, 'SELECT sku, id FROM pos.products').split('\n').map((r) => r.split('|')));
    const sell = async (items, kind, customer) => {
      const lines = items.map(([sku, milli]) => ({ product_id: Number(products[sku]), milli_qty: milli, unit_price: null, is_loose: false }));
      const { total } = await host.invoke('pos_quote', { lines, discountPercent: 0 });
      return host.invoke('pos_checkout', {
        input: {
          lines,
          payments: [{ payment_method_id: methods[kind].id, kind, label: methods[kind].name, amount: total,
            tendered: kind === 'CASH' ? total : null, reference: null }],
          customer_id: customer ?? null, ncf_type: null, global_discount_percent: 0,
        },
      });
    };
    id.weighed = (await sell([['QH-1', 1250]], 'CASH')).id;
    for (let n = 0; n < 3; n += 1) await sell([['TV-1', 3000], ['TV-2', 2000]], 'CREDIT', id.customer);
    await sell([['TV-3', 4000]], 'CASH');
    const roles = Object.fromEntries((await host.invoke('users_list')).roles.map((r) => [r.key, r.id]));
    const store = (await host.invoke('users_list')).stores[0].id;
    for (const [who, role] of [[MANAGER, 'manager'], [CASHIER, 'cashier']]) {
      await host.invoke('user_save', {
        input: { membership_id: null, name: who.name, email: who.email, title: null, password: who.password,
          default_store_id: store, roles: [roles[role]], is_active: true },
      });
    }
    psql(host, `INSERT INTO core.roles (scope, organization_id, key, name, description, is_system)
      VALUES ('org', ${org}, 'repartidor', 'Repartidor a domicilio', 'Entregas del colmado', false)`);
    // Checked last: the business and its data above are made either way, for the tests after this one.
    assert.equal(first, 'setupName');
  });

  test('1024×680: a scanner in the product form moves on to the next field; nothing is saved at RD$ 0.00', async () => {
    const { browser, page, commands } = await openApp(host, { viewport: SMALL, path: '/products/new' });
    try {
      await page.waitForFunction(() => document.activeElement?.id === 'pName');
      await page.keyboard.type('Salami Induveca', { delay: PERSON });
      await page.keyboard.press('Tab');
      await page.keyboard.type('SAL-1', { delay: 20 });
      await page.keyboard.press('Tab');
      await page.keyboard.type('7460000000509', { delay: SCANNER });
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.activeElement?.id === 'pCategory');
      assert.equal(sent(commands, 'product_save').length, 0, 'the scan sent nothing');
      assert.equal(await page.inputValue('#pBarcode'), '7460000000509');
      await page.fill('#pPrice', '95.00');
      await page.press('#pPrice', 'Enter');
      await page.waitForFunction(() => /^#\/products\/\d+$/.test(location.hash));
      const saved = sent(commands, 'product_save');
      assert.deepEqual(saved.map((a) => [a.input.barcode, a.input.price]), [['7460000000509', 9500]]);
    } finally {
      await browser.close();
    }
  });

  test('1024×680: a mistake in the product or customer form gets the message of the bound it crossed', async () => {
    const { browser, page, commands } = await openApp(host, { viewport: SMALL, path: '/products/new' });
    try {
      await page.locator('#pName').waitFor();
      const cases = [
        { what: 'negative price', fill: { pName: 'Pan sobao', pPrice: '-5.00' }, text: 'No puede ser menor que 0.' },
        { what: 'negative cost', fill: { pName: 'Pan sobao', pPrice: '5.00', pCost: '-1.00' }, text: 'No puede ser menor que 0.' },
        { what: 'long name', fill: { pName: 'P'.repeat(300), pPrice: '5.00', pCost: '1.00' }, text: 'No puede tener más de 160 caracteres.' },
      ];
      for (const c of cases) {
        // Set as a paste by a program would: past the field's own limit.
        await page.evaluate((values) => { for (const [k, v] of Object.entries(values)) document.getElementById(k).value = v; }, c.fill);
        await page.click('#pSave');
        await toast(page, c.text).catch(() => assert.fail(`${c.what}: no "${c.text}"`));
        await page.evaluate(() => { for (const t of document.querySelectorAll('#toasts .toast')) t.remove(); });
      }
      assert.equal(sent(commands, 'product_save').length, cases.length);

      await page.goto(host.url + '#/customers/new');
      await page.locator('#fName').waitFor();
      await page.evaluate(() => { document.getElementById('fName').value = 'C'.repeat(161); });
      await page.click('#fSave');
      await toast(page, 'No puede tener más de 160 caracteres.');
      const notes = 'Entregar por la puerta de atrás. '.repeat(50).slice(0, 1499) + '.';
      await page.fill('#fName', 'Doña Carmen');
      await page.fill('#fNotes', notes);
      await page.click('#fSave');
      await until(() => psql(host, "SELECT char_length(notes) FROM pos.customers WHERE name = 'Doña Carmen'") === '1500',
        'the whole note stored');
    } finally {
      await browser.close();
    }
  });

  const wideScreens = [
    { name: 'payment-methods', path: '/settings?tab=payments', ready: '#pmRows tr' },
    { name: 'sales-detail', path: '/reports/sales-detail', ready: '#repRows tr' },
    { name: 'tax', path: '/reports/tax', ready: '#repRows tr' },
    { name: 'receivables', path: '/reports/receivables', ready: '#repRows tr' },
    { name: 'stock', path: '/inventory', ready: '#invRows tr' },
    { name: 'customer', path: () => `/customers/${id.customer}`, ready: '#salesRows tr', fill: { payAmount: '123456.78' } },
  ];
  for (const s of wideScreens) {
    test(`1024×680 with the side menu open: ${s.name} shows every figure and action`, async () => {
      const path = typeof s.path === 'function' ? s.path() : s.path;
      const { browser, page } = await openApp(host, { viewport: SMALL, path });
      try {
        await page.locator(s.ready).first().waitFor();
        assert.equal(await page.locator('.app-sidebar').isVisible(), true, 'the side menu is open');
        if (s.fill) for (const [k, v] of Object.entries(s.fill)) await page.fill('#' + k, v);
        assert.deepEqual(await cutOff(page), []);
        await shoot(page, s.name);
      } finally {
        await browser.close();
      }
    });
  }

  test('1024×680: the users screen speaks the user\'s language, names its actions and keeps the focus', async () => {
    const { browser, page } = await openApp(host, { viewport: SMALL, path: '/users' });
    try {
      await page.locator('#usrRows tr').nth(2).waitFor();
      const labels = await page.$$eval('#usrRoles label', (ls) => ls.map((l) => l.textContent));
      for (const want of ['Cajero — Registrar ventas y consultar productos', 'Dueño — Control total del negocio',
        'Gerente — Operación diaria, reportes e inventario', 'Repartidor a domicilio — Entregas del colmado']) {
        assert.ok(labels.includes(want), `${want} in ${labels.join(' | ')}`);
      }
      assert.ok(!labels.some((l) => /Cashier|Store Owner|Manager/.test(l)), labels.join(' | '));
      const luis = page.locator('#usrRows tr', { hasText: CASHIER.name });
      assert.match(await luis.textContent(), /Cajero/);

      const toggle = luis.locator('[data-toggle-member]');
      assert.equal(await toggle.getAttribute('aria-label'), `Pausar ${CASHIER.name}`);
      await toggle.focus();
      await page.keyboard.press('Enter');
      await page.locator('#usrRows tr.opacity-50', { hasText: CASHIER.name }).waitFor();
      await page.waitForFunction(() => document.activeElement?.matches('[data-toggle-member]'));
      assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), `Reactivar ${CASHIER.name}`);
      await page.keyboard.press('Enter');
      await page.locator('#usrRows tr:not(.opacity-50)', { hasText: CASHIER.name }).waitFor();
      await page.waitForFunction((n) => document.activeElement?.getAttribute('aria-label') === `Pausar ${n}`, CASHIER.name);

      await page.fill('#usrName', 'Marta Inventario');
      await page.fill('#usrEmail', 'marta@colmado.do');
      await page.fill('#usrPassword', 'clave-segura-4');
      await page.check('#usrRoles input >> nth=0');
      await page.press('#usrPassword', 'Enter');
      await page.locator('#usrRows tr', { hasText: 'Marta Inventario' }).waitFor();
      await page.waitForFunction(() => document.activeElement?.id === 'usrName');
      await shoot(page, 'users');
    } finally {
      await browser.close();
    }
  });

  test('1024×680: the frame of a cashier and of a manager', async () => {
    await host.invoke('auth_login', { email: CASHIER.email, password: CASHIER.password });
    let app = await openApp(host, { viewport: SMALL, path: '/dashboard' });
    try {
      const { page } = app;
      await page.locator('#navMenu li').first().waitFor();
      const menu = await page.$$eval('#navMenu > li', (ls) => ls.map((li) => (li.classList.contains('nav-header') ? '#' : '') + li.textContent.trim()));
      assert.notEqual(menu.at(-1)[0], '#', `a heading closes the menu: ${menu.join(' | ')}`);
      assert.ok(!menu.some((m, i) => m[0] === '#' && (menu[i + 1] ?? '#')[0] === '#'), menu.join(' | '));

      assert.equal(await focused(page), 'BODY');
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement.textContent.trim()), 'Saltar al contenido');
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement.classList.contains('skip-link')), false, 'one skip link');
      await page.keyboard.press('Shift+Tab');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.activeElement?.id === 'main');
      assert.equal(await page.evaluate(() => location.hash), '#/dashboard');
      assert.equal(await page.locator('.skip-link', { hasText: 'Skip to' }).count(), 0);
      await shoot(page, 'cashier-menu');
    } finally {
      await app.browser.close();
    }

    await host.invoke('auth_login', { email: MANAGER.email, password: MANAGER.password });
    app = await openApp(host, { viewport: SMALL, path: '/dashboard' });
    try {
      const { page } = app;
      await page.locator('#navMenu a[href="#/activity"]').click();
      await page.locator('#auditRows tr').first().waitFor();
      assert.equal(await page.locator('#pageTitle').textContent(), 'Actividad');
      assert.match(await page.locator('#auditRows').textContent(), /sale\.completed|user\.saved/);
      await shoot(page, 'manager-activity');
    } finally {
      await app.browser.close();
      await host.invoke('auth_login', { email: OWNER.email, password: OWNER.password });
    }
  });

  test('1366×768: the receipt of a weighed line prints its unit, and its number once', async () => {
    const { browser, page } = await openApp(host, { viewport: LARGE, print: 'text' });
    try {
      // The printed text is what the print style shows; the sale opened to print prints its receipt.
      await page.emulateMedia({ media: 'print' });
      await page.goto(`${host.url}#/sales/${id.weighed}?print=1`);
      await page.waitForFunction(() => window.__printed.length === 1);
      const sale = await host.invoke('sale_get', { id: id.weighed });
      const lines = (await page.evaluate(() => window.__printed[0])).split('\n').map((l) => l.trim());
      assert.ok(lines.includes(`No. ${String(sale.number).padStart(5, '0')}`), lines.join(' | '));
      assert.ok(lines.includes('1.25 LB × 180.00'), lines.join(' | '));
    } finally {
      await browser.close();
    }
  });
});
