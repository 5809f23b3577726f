// The page's frame against the real back end: a screen left while its data is
// still on the way paints nothing over the next one, the page's security
// policy stops code put into the page, and the one confirmation dialog
// answers every question asked of it.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { closeBrowser, openApp, psql, sent, settled, startBusiness } from './support.mjs';

const OWNER = { name: 'Ana Pérez', email: 'ana@colmado.do', password: 'clave-segura-1' };
const COFFEE = '7460000000011';

after(closeBrowser);

describe('the page frame', () => {
  let host;

  before(async () => {
    host = await startBusiness({ name: 'Colmado Ana', owner_name: OWNER.name, owner_email: OWNER.email, password: OWNER.password, rnc: null, phone: null, business_type: null });
    psql(host, `INSERT INTO pos.products (organization_id, name, sku, barcode, price, cost, tax_rate, tax_included, track_stock)
      VALUES ((SELECT id FROM core.organizations LIMIT 1), 'Café', 'CAF-1', '${COFFEE}', 50.00, 30.00, 18, true, false)`);
    const coffee = Number(psql(host, `SELECT id FROM pos.products WHERE barcode = '${COFFEE}'`));
    // Sale #00001, the one the sale screen below asks for.
    await host.invoke('pos_checkout', {
      input: {
        lines: [{ product_id: coffee, milli_qty: 1000, unit_price: null, is_loose: false }],
        payments: [{ kind: 'CASH', label: 'Efectivo', amount: 5000, tendered: null }],
        customer_id: null, ncf_type: null, global_discount_percent: 0,
      },
    });
  });
  after(async () => { await host?.stop(); });

  test('a sale whose data comes after the cashier went to the till leaves the till untouched', async () => {
    const { browser, page, commands } = await openApp(host, { delays: { sale_get: 1500 } });
    try {
      const asked = page.waitForRequest((req) => req.url().endsWith('/__invoke') && req.postDataJSON().cmd === 'sale_get');
      await page.goto(host.url + '#/sales/1');
      await asked;
      await page.evaluate(() => { window.location.hash = '#/pos'; });
      await page.locator('#posGrid .pos-tile').first().waitFor();
      const title = await page.title();
      assert.match(title, /^Venta rápida/);
      // The sale's answer arrives now, late: the screen it was for is gone.
      await page.waitForFunction(() => window.__kvDelayed === 1);
      await settled(page, commands);
      assert.equal(await page.title(), title);
      assert.equal(await page.evaluate(() => window.location.hash), '#/pos');
      assert.equal(await page.locator('#toasts .toast').count(), 0);
      assert.equal(await page.locator('#view #posSearch').count(), 1);
    } finally {
      await browser.close();
    }
  });

  test('the page runs no script put into it, inline or in a handler', async () => {
    const { browser, page, commands } = await openApp(host);
    try {
      const response = await page.goto(host.url + '#/dashboard');
      // Only the app's own files, and no eval (which needs 'unsafe-eval').
      assert.match(response.headers()['content-security-policy'], /script-src 'self';/);
      await page.locator('#screenLoading.d-none').waitFor({ state: 'attached' });
      await page.evaluate(() => {
        window.__ran = [];
        const seen = [];
        document.addEventListener('securitypolicyviolation', (ev) => seen.push(ev.violatedDirective));
        const call = "window.__ran.push('x'); window.__KV_SHELL__.invoke('auth_logout');";
        const script = document.createElement('script');
        script.textContent = call;
        document.body.append(script);
        document.querySelector('#view').insertAdjacentHTML('beforeend',
          '<img src="data:," onerror="' + call + '"><button id="injected" onclick="' + call + '">x</button>');
        document.getElementById('injected').click();
        window.__seen = seen;
      });
      // Each refused attempt reports its violation; a script let through would run instead.
      await page.waitForFunction(() => window.__seen.length >= 3 || window.__ran.length > 0);
      const blocked = await page.evaluate(() => ({ ran: window.__ran, seen: window.__seen }));
      assert.deepEqual(blocked.ran, []);
      assert.ok(blocked.seen.length >= 3, blocked.seen.join(', '));
      assert.deepEqual(sent(commands, 'auth_logout'), []);
      // The page itself still works under the policy.
      await page.evaluate(() => { window.location.hash = '#/sales'; });
      await page.locator('#view table tbody tr').first().waitFor();
    } finally {
      await browser.close();
    }
  });

  test('a confirmation asked while the last one still fades out is shown, and OK answers it; cancel while it fades in answers no', async () => {
    const { browser, page } = await openApp(host);
    try {
      await page.goto(host.url + '#/dashboard');
      await page.locator('#screenLoading.d-none').waitFor({ state: 'attached' });
      await page.evaluate(() => {
        window.__answers = [];
        KV.confirm('primera').then((a) => window.__answers.push(a));
      });
      // Shown in full (a click while it fades in is another matter).
      await page.waitForFunction(() => document.querySelector('#confirmModal.show')?.dataset.fade === '');
      const state = await page.evaluate(() => {
        document.querySelector('#confirmModal [data-bs-dismiss="modal"]').click();
        KV.confirm('segunda').then((a) => window.__answers.push(a));
        return document.querySelector('#confirmModal').dataset.fade;
      });
      assert.equal(state, 'hiding');
      await page.locator('#confirmModal.show', { hasText: 'segunda' }).waitFor();
      await page.click('#confirmOk');
      await page.waitForFunction(() => window.__answers.length === 2);
      assert.deepEqual(await page.evaluate(() => window.__answers), [false, true]);

      await page.waitForFunction(() => !document.querySelector('#confirmModal.show') && document.querySelector('#confirmModal').dataset.fade === '');
      const fading = await page.evaluate(async () => {
        const m = document.querySelector('#confirmModal');
        const shown = new Promise((ok) => m.addEventListener('show.bs.modal', ok, { once: true }));
        KV.confirm('tercera').then((a) => window.__answers.push(a));
        await shown;
        m.querySelector('[data-bs-dismiss="modal"]').click();
        return m.dataset.fade;
      });
      assert.equal(fading, 'showing');
      await page.waitForFunction(() => window.__answers.length === 3);
      assert.equal(await page.evaluate(() => window.__answers[2]), false);
      await page.locator('#confirmModal').waitFor({ state: 'hidden' });
    } finally {
      await browser.close();
    }
  });
});
