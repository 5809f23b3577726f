// A scanner ends every code with Enter. In each code-like field of each form
// (SKU, barcode, reference, document number) that Enter moves on to the next
// field and sends nothing: the form is sent from its button. A form that makes
// a record makes one, however often Enter or its button is pressed.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { closeBrowser, openApp, psql, scaled, sent, settled, startBusiness, startTesthost } from './support.mjs';

const OWNER = { name: 'Ana Lucía Berroa', email: 'ana@ferreteria.do', password: 'clave-segura-1' };
const SMALL = { width: 1024, height: 680 };
const SCANNER = 8;
const SCREENSHOTS = process.env.KV_SCREENSHOT_DIR;
async function shoot(page, name) {
  if (SCREENSHOTS) await page.screenshot({ path: join(SCREENSHOTS, `office-${name}.png`) });
}

// Types `text` scanner-fast into `field`, then Enter; answers where the focus
// went and the commands sent meanwhile (a round trip sent afterwards marks
// that every earlier request was seen).
async function scanInto(page, commands, field, text) {
  await page.focus('#' + field);
  await page.keyboard.type(text, { delay: SCANNER });
  const before = commands.length;
  await page.keyboard.press('Enter');
  await page.evaluate(() => KV.api('app_status'));
  const after = commands.slice(before).map((c) => c.cmd).filter((c) => c !== 'app_status');
  return { focus: await page.evaluate(() => document.activeElement?.id), value: await page.inputValue('#' + field), after, hash: await page.evaluate(() => location.hash) };
}

after(closeBrowser);

describe('Enter in a code field', () => {
  let host;
  const id = {};

  before(async () => {
    host = await startBusiness({
      name: 'Ferretería Berroa', rnc: '', phone: '', business_type: 'ferreteria', owner_name: OWNER.name,
      owner_email: OWNER.email, password: OWNER.password, fiscal_enabled: false, locale: 'es',
    });
    const org = '(SELECT id FROM core.organizations LIMIT 1)';
    psql(host, `
      INSERT INTO pos.products (organization_id, name, price, track_stock) VALUES (${org}, 'Clavos 2"', 10.00, false);
      INSERT INTO pos.customers (organization_id, name) VALUES (${org}, 'Pedro Mañón');`);
    await host.invoke('auth_login', { email: OWNER.email, password: OWNER.password });
    id.product = Number(psql(host, 'SELECT id FROM pos.products'));
    id.customer = Number(psql(host, 'SELECT id FROM pos.customers'));
    const credit = (await host.invoke('pos_bootstrap')).methods.find((m) => m.kind === 'CREDIT');
    const sale = await host.invoke('pos_checkout', {
      input: {
        lines: [{ product_id: id.product, milli_qty: 5000, unit_price: null, is_loose: false }],
        payments: [{ payment_method_id: credit.id, kind: 'CREDIT', label: credit.name, amount: 5000, tendered: null, reference: null }],
        customer_id: id.customer, ncf_type: null, global_discount_percent: 0,
      },
    });
    id.sale = sale.id;
  });
  after(async () => { await host?.stop(); });

  // A form whose stored values answer `late` ms late is scanned into before
  // they land: when `loaded` has its value, what was scanned must still be there.
  // Late enough that a busy machine's scans of every field come first.
  const LATE = 4000;
  const FORMS = [
    { form: 'product', path: () => '/products/new', ready: '#pName', save: 'product_save', fields: [['pSku', 'pBarcode'], ['pBarcode', 'pCategory']] },
    { form: 'stored product', path: () => `/products/${id.product}`, ready: '#pName', save: 'product_save', late: 'product_get', loaded: 'pName',
      fields: [['pSku', 'pBarcode'], ['pBarcode', 'pCategory']] },
    { form: 'customer', path: () => '/customers/new', ready: '#fName', save: 'customer_save', fields: [['fDocNumber', 'fPhone']] },
    { form: 'stored customer', path: () => `/customers/${id.customer}/edit`, ready: '#fName', save: 'customer_save', late: 'customer_get',
      loaded: 'fName', fields: [['fDocNumber', 'fPhone']] },
    { form: 'business', path: () => '/settings', ready: '#bizRnc', save: 'settings_save', late: 'settings_get', loaded: 'bizName',
      fields: [['bizRnc', 'bizType']] },
    { form: 'customer payment', path: () => `/customers/${id.customer}`, ready: '#payRef', save: 'customer_payment', fields: [['payRef', 'payBtn']] },
    { form: 'sale payment', path: () => `/sales/${id.sale}`, ready: '#settleRef', save: 'sale_settle', fields: [['settleRef', 'settleBtn']] },
  ];

  // Whether every one of `selector`'s matches is wholly inside the box `box`
  // (and the window), with nothing of the box scrolled out of sight sideways.
  function inBox(page, box, selector) {
    return page.evaluate(([boxSel, sel]) => {
      const wrap = document.querySelector(boxSel);
      const b = wrap.getBoundingClientRect();
      const out = [];
      if (wrap.scrollWidth > wrap.clientWidth + 1) out.push(`${boxSel} scrolls sideways (${wrap.scrollWidth} > ${wrap.clientWidth})`);
      const items = [...document.querySelectorAll(sel)];
      if (items.length === 0) out.push(`no ${sel}`);
      for (const el of items) {
        const r = el.getBoundingClientRect();
        if (r.left < b.left - 1 || r.right > b.right + 1 || r.right > window.innerWidth) out.push(`${sel} at ${r.left}–${r.right} outside ${b.left}–${b.right}`);
      }
      return out;
    }, [box, selector]);
  }

  // Each list with what makes it widest, and what must stay inside its box.
  const LISTS = [
    { name: 'products', path: '/products', ready: '#prodRows tr:nth-child(6)', box: '#prodTableWrap', keep: '#prodRows td:last-child a' },
    { name: 'receivables', path: '/customers/receivables', ready: '#rRows tr', box: '#rTableWrap',
      keep: '#rRows td:last-child a, #rRows td:last-child button' },
    { name: 'sales', path: '/sales', ready: '#salesRows .text-danger', box: '#salesTableWrap', keep: '#salesRows td:nth-last-child(-n+2) > *' },
    { name: 'movements', path: '/inventory/movements', ready: '#movRows tr', box: '#movTableWrap', keep: '#movRows td:last-child' },
  ];

  test('1024×680 with the side menu open: the product, receivable, sales and stock movement lists fit their box, and the menu shows it scrolls', async () => {
    psql(host, `INSERT INTO pos.products (organization_id, name, sku, barcode, price, cost, track_stock, min_stock)
      SELECT (SELECT id FROM core.organizations LIMIT 1), 'Tornillo autorroscante de cabeza plana ' || n || ' x 2 1/2 pulgadas galvanizado',
             'TOR-AUTO-' || lpad(n::text, 6, '0'), '74612345' || lpad(n::text, 5, '0'), 12345.67, 8000, true, 5
        FROM generate_series(1, 5) AS n;
      UPDATE pos.customers SET name = 'Constructora Hermanos Peña Martínez y Asociados SRL', phone = '809-555-0199' WHERE name = 'Pedro Mañón';`);
    const screw = Number(psql(host, "SELECT id FROM pos.products WHERE sku = 'TOR-AUTO-000001'"));
    for (const note of ['Devolución al suplidor por empaque dañado en el transporte desde Santiago, conduce 2231',
      'Entrada de mercancía de Ferreterías Unidas del Cibao, factura B0100004471, pagada a treinta días']) {
      await host.invoke('inventory_move', { input: { product_id: screw, kind: 'IN', milli_qty: 1250000, note } });
    }
    for (const size of [SMALL, { width: 1366, height: 768 }]) {
      const { browser, page } = await openApp(host, { viewport: size, path: '/products' });
      try {
        for (const list of LISTS) {
          await page.evaluate((path) => KV.go(path), list.path);
          await page.locator(list.ready).first().waitFor();
          assert.equal(await page.locator('.app-sidebar').isVisible(), true, 'the side menu is open');
          await shoot(page, `${list.name}-${size.width}`);
          assert.deepEqual(await inBox(page, list.box, list.keep), [], `${list.name} at ${size.width}`);
        }

        const menu = () => page.evaluate(() => {
          const box = document.querySelector('.app-sidebar .sidebar-wrapper');
          return { scrolls: box.scrollHeight > box.clientHeight, marked: document.querySelector('.app-sidebar').classList.contains('kv-more-below'),
            arrow: getComputedStyle(document.querySelector('.app-sidebar'), '::after').content };
        });
        const first = await menu();
        if (size === SMALL) {
          assert.deepEqual([first.scrolls, first.marked, first.arrow !== 'none'], [true, true, true], 'the menu says there is more below');
          await page.evaluate(() => { const box = document.querySelector('.app-sidebar .sidebar-wrapper'); box.scrollTop = box.scrollHeight; });
          await page.waitForFunction(() => !document.querySelector('.app-sidebar').classList.contains('kv-more-below'));
          await page.locator('.app-sidebar a[href="#/settings"]').waitFor();
        } else {
          assert.equal(first.marked, first.scrolls, 'marked only when it scrolls');
        }
      } finally {
        await browser.close();
      }
    }
  });

  for (const f of FORMS) {
    test(`1024×680: the ${f.form} form moves on from ${f.fields.map(([field]) => field).join(', ')} and sends nothing`, async () => {
      const delays = f.late ? { [f.late]: scaled(LATE) } : {};
      const { browser, page, commands } = await openApp(host, { viewport: SMALL, path: f.path(), delays });
      try {
        await page.locator(f.ready).waitFor();
        const hash = await page.evaluate(() => location.hash);
        for (const [field, next] of f.fields) {
          const got = await scanInto(page, commands, field, '131-00012-7');
          assert.deepEqual(got, { focus: next, value: '131-00012-7', after: [], hash }, `${f.form}: ${field}`);
        }
        if (f.loaded) {
          await page.waitForFunction((loaded) => document.getElementById(loaded).value !== '', f.loaded);
          for (const [field] of f.fields) assert.equal(await page.inputValue('#' + field), '131-00012-7', `${f.form}: ${field} once loaded`);
        }
        assert.equal(sent(commands, f.save).length, 0);
      } finally {
        await browser.close();
      }
    });
  }

  // Every form that makes a record, as a person tries it: Enter twice 30 ms
  // apart, then a double click on its button. Each try sends one save and
  // makes one record (counted through the form's list command); its answer is
  // shown (the record opens, or the list shows it beside a form drawn empty)
  // and an Enter after that makes nothing.
  const count = async (cmd, args, pick) => pick(await host.invoke(cmd, args)).length;
  const named = (prefix) => (rows) => rows.filter((r) => String(r.name).startsWith(prefix));
  const isNew = (args) => args.input?.id == null && args.input?.membership_id == null;
  const MAKES = [
    { form: 'product', path: '/products/new', ready: '#pName:focus', enter: 'pPrice', button: 'pSave', save: 'product_save',
      fill: { pName: (n) => `Once producto ${n}`, pPrice: () => '25.00' },
      made: () => count('products_list', { q: 'Once producto' }, (r) => r.items),
      shown: async (page, n) => {
        await page.waitForFunction(() => /^#\/products\/\d+$/.test(location.hash));
        await page.waitForFunction((name) => document.getElementById('pName').value === name, `Once producto ${n}`);
      } },
    { form: 'category', path: '/categories', ready: '#catName:focus', enter: 'catName', button: 'catSave', save: 'category_save',
      fill: { catName: (n) => `Once categoría ${n}` },
      made: () => count('categories_list', {}, named('Once categoría')),
      shown: (page, n) => page.locator('#catRows td', { hasText: `Once categoría ${n}` }).waitFor() },
    { form: 'customer', path: '/customers/new', ready: '#fName:focus', enter: 'fName', button: 'fSave', save: 'customer_save',
      fill: { fName: (n) => `Once cliente ${n}` },
      made: () => count('customers_list', { q: 'Once cliente' }, (r) => r.items),
      shown: async (page, n) => {
        await page.waitForFunction(() => /^#\/customers\/\d+$/.test(location.hash));
        await page.locator('#pageTitle', { hasText: `Once cliente ${n}` }).waitFor();
      } },
    { form: 'user', path: '/users', ready: '#usrRoles input', enter: 'usrName', button: 'usrSave', save: 'user_save',
      fill: { usrName: (n) => `Once usuario ${n}`, usrEmail: (n) => `once${n}@ferreteria.do`, usrPassword: () => 'clave-segura-9' },
      check: '#usrRoles input',
      made: () => count('users_list', {}, (r) => named('Once usuario')(r.members)),
      shown: (page, n) => page.locator('#usrRows', { hasText: `once${n}@ferreteria.do` }).waitFor() },
    { form: 'NCF range', path: '/fiscal', ready: '#ncfType option', enter: 'ncfEnd', button: 'ncfSave', save: 'ncf_save',
      fill: { ncfType: (n) => ['B01', 'B02'][n - 1], ncfEnd: () => '500' },
      made: () => count('ncf_list', {}, (r) => r.sequences),
      shown: (page, n) => page.locator('#ncfRows tr', { hasText: ['B01', 'B02'][n - 1] }).waitFor() },
    { form: 'store', path: '/settings?tab=stores', ready: '#storeName:visible', enter: 'storeName', button: 'storeSave', save: 'store_save',
      fill: { storeName: (n) => `Once sucursal ${n}`, storeCode: (n) => `ONCE${n}` },
      made: () => count('stores_list', {}, named('Once sucursal')),
      shown: (page, n) => page.locator('#storeRows td', { hasText: `Once sucursal ${n}` }).waitFor() },
    { form: 'payment method', path: '/settings?tab=payments', ready: '#pmName:visible', enter: 'pmName', button: 'pmSave',
      save: 'payment_method_save', fill: { pmName: (n) => `Once método ${n}` },
      made: () => count('payment_methods_list', {}, named('Once método')),
      shown: (page, n) => page.locator('#pmRows td', { hasText: `Once método ${n}` }).waitFor() },
    { form: 'stock movement', path: () => `/inventory/move?product=${id.stocked}`, ready: '#moveStock:not(:empty)', enter: 'moveQty',
      button: 'moveSave', save: 'inventory_move', fill: { moveQty: () => '3', moveNote: (n) => `Once entrada ${n}` },
      made: () => count('inventory_movements', { preset: 'today', productId: id.stocked }, (r) => r.rows),
      shown: (page) => page.waitForFunction(() => location.hash === '#/inventory') },
    { form: 'count', path: '/inventory/counts', ready: '#countNew', enter: 'countNew', button: 'countNew', save: 'count_create',
      fill: {}, made: () => count('counts_list', {}, (r) => r),
      shown: (page) => page.waitForFunction(() => /^#\/inventory\/counts\/\d+$/.test(location.hash)) },
  ];

  test('1024×680: each form that makes a record makes one for Enter pressed twice and for a double click, and shows it', async () => {
    const org = '(SELECT id FROM core.organizations LIMIT 1)';
    id.stocked = Number(psql(host, `INSERT INTO pos.products (organization_id, name, price, track_stock)
      VALUES (${org}, 'Cemento gris', 450.00, true) RETURNING id`));
    const { browser, page, commands } = await openApp(host, { viewport: SMALL, path: '/dashboard' });
    try {
      await page.waitForFunction(() => window.KV?.session && location.hash === '#/dashboard');
      for (const f of MAKES) {
        const tries = [
          ['Enter twice', async () => {
            await page.focus('#' + f.enter);
            await page.keyboard.press('Enter');
            await page.waitForTimeout(30);
            await page.keyboard.press('Enter');
          }],
          ['a double click', () => page.dblclick('#' + f.button)],
        ];
        for (const [n, [how, act]] of tries.map((t, i) => [i + 1, t])) {
          const what = `${f.form}, ${how}`;
          await page.evaluate((path) => KV.go(path), typeof f.path === 'function' ? f.path() : f.path);
          await page.locator(f.ready).first().waitFor({ state: 'attached' });
          for (const [field, value] of Object.entries(f.fill)) {
            if (field === 'ncfType') await page.selectOption('#' + field, value(n));
            else await page.fill('#' + field, value(n));
          }
          if (f.check) await page.check(`${f.check} >> nth=0`);
          await act();
          await f.shown(page, n).catch((e) => assert.fail(`${what}: the answer is not shown (${e.message})`));
          if (f.form === 'product' && n === 1) await shoot(page, 'once-product-opened');
          // Another Enter where the focus is now.
          await page.keyboard.press('Enter');
          await settled(page, commands);
          assert.equal(sent(commands, f.save).filter(isNew).length, n, `${what}: one save sent`);
        }
        assert.equal(await f.made(), tries.length, `${f.form}: one record for each try`);
      }
    } finally {
      await browser.close();
    }
  });

  test('1024×680: a form whose answer is late stays busy; Enter held and a click meanwhile send nothing more', async () => {
    const { browser, page, commands } = await openApp(host, { viewport: SMALL, path: '/products/new', delays: { product_save: scaled(800) } });
    try {
      await page.locator('#pName:focus').waitFor();
      await page.fill('#pName', 'Once producto lento');
      await page.fill('#pPrice', '30.00');
      await page.focus('#pPrice');
      for (let i = 0; i < 5; i += 1) await page.keyboard.down('Enter');
      await page.keyboard.up('Enter');
      await page.locator('#pSave:disabled .spinner-border').waitFor();
      await page.click('#pSave', { force: true });
      await shoot(page, 'once-product-busy');
      await page.waitForFunction(() => /^#\/products\/\d+$/.test(location.hash));
      await page.waitForFunction(() => document.getElementById('pName').value === 'Once producto lento');
      assert.equal(sent(commands, 'product_save').length, 1);
      assert.equal((await host.invoke('products_list', { q: 'Once producto lento' })).items.length, 1);
    } finally {
      await browser.close();
    }
  });
});

test('1024×680: the first-run form moves on from the RNC and sends nothing', async () => {
  const template = process.env.KV_BROWSER_TEMPLATE;
  const host = await startTesthost(template ? { from: template } : {});
  try {
    await host.ready();
    const { browser, page, commands } = await openApp(host, { viewport: SMALL });
    try {
      await page.goto(host.url);
      await page.locator('#setupForm').waitFor();
      await page.fill('#setupName', 'Colmado Nuevo');
      const got = await scanInto(page, commands, 'setupRnc', '1-31-00012-7');
      assert.deepEqual([got.focus, got.value, got.after], ['setupPhone', '1-31-00012-7', []]);
      assert.equal(sent(commands, 'app_setup_business').length, 0);
    } finally {
      await browser.close();
    }
  } finally {
    await host.stop();
  }
});
