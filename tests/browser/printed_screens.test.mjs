// The screens a shop prints (daily report, a report, a count, the
// receivables, the stock ledger, the dashboard) come out as dark ink on
// white paper in either theme: read through the print style, every piece of
// text and every icon is dark enough on a light ground.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { LARGE, SMALL, closeBrowser, openApp, psql, shoot, startBusiness } from './support.mjs';

const OWNER = { name: 'Yolanda Brito', email: 'yolanda@colmado.do', password: 'clave-segura-1' };
// The shop's time zone: the daily report and the dashboard show the sales of its today.
const APP = { timezoneId: 'America/Santo_Domingo' };
const SCREENSHOTS = process.env.KV_SCREENSHOT_DIR;

// What paper shows that does not read as dark on light: text under 4.5:1
// against the ground it sits on (icons under 3:1), and grounds darker than
// mid grey. Colours and opacities are composed over white paper.
function inkOnPaper(page) {
  return page.evaluate(() => {
    const rgba = (text) => {
      const m = /rgba?\(([^)]+)\)/.exec(text);
      if (!m) return null;
      const p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
      return { rgb: p.slice(0, 3), a: p.length > 3 ? p[3] : 1 };
    };
    const over = (top, alpha, under) => top.map((v, i) => v * alpha + under[i] * (1 - alpha));
    const luminance = (rgb) => {
      const [r, g, b] = rgb.map((v) => {
        const c = v / 255;
        return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const contrast = (x, y) => {
      const [hi, lo] = [luminance(x), luminance(y)].sort((p, q) => q - p);
      return (hi + 0.05) / (lo + 0.05);
    };
    // The ground under `el` and the opacity it is drawn with.
    const grounds = new Map();
    function ground(el) {
      if (!el) return { rgb: [255, 255, 255], alpha: 1 };
      if (grounds.has(el)) return grounds.get(el);
      const below = ground(el.parentElement);
      const style = getComputedStyle(el);
      const alpha = below.alpha * Number(style.opacity);
      const bg = rgba(style.backgroundColor);
      const paints = !!bg && bg.a > 0;
      const found = { rgb: paints ? over(bg.rgb, bg.a * alpha, below.rgb) : below.rgb, alpha, paints };
      grounds.set(el, found);
      return found;
    }
    const name = (el) => el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') +
      (el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/\s+/).join('.') : '');
    const out = [];
    // The sheet's margins take the root's scheme: a dark one paints them black.
    const scheme = getComputedStyle(document.documentElement).colorScheme;
    if (scheme !== 'light') out.push(`the sheet's colour scheme is "${scheme}"`);
    for (const el of document.body.querySelectorAll('*')) {
      if (!el.getClientRects().length) continue;
      const style = getComputedStyle(el);
      if (style.visibility !== 'visible') continue;
      const { rgb, alpha, paints } = ground(el);
      if (paints && luminance(rgb) < 0.4) out.push(`${name(el)}: dark ground rgb(${rgb.map(Math.round)})`);
      const text = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
      const icon = el.matches('i.bi');
      if (!text && !icon) continue;
      const ink = rgba(style.color);
      const seen = over(ink.rgb, ink.a * alpha, rgb);
      const ratio = contrast(seen, rgb);
      if (ratio < (icon ? 3 : 4.5)) {
        out.push(`${name(el)} "${el.textContent.trim().slice(0, 30)}": ${style.color} reads ${ratio.toFixed(2)}:1 on rgb(${rgb.map(Math.round)})`);
      }
    }
    return out;
  });
}

after(closeBrowser);

describe('printed screens', () => {
  let host;
  const id = {};

  before(async () => {
    host = await startBusiness({ name: 'Colmado Yolanda', owner_name: OWNER.name, owner_email: OWNER.email, password: OWNER.password,
      rnc: null, phone: null, business_type: 'colmado', locale: 'es' });
    const org = '(SELECT id FROM core.organizations LIMIT 1)';
    const store = '(SELECT id FROM core.stores LIMIT 1)';
    psql(host, `
      INSERT INTO pos.products (organization_id, name, sku, price, cost, tax_rate, tax_included, track_stock, min_stock) VALUES
        (${org}, 'Arroz selecto 10 lb', 'ARZ-10', 450.00, 380.00, 18, true, true, 5),
        (${org}, 'Aceite de soya 1 gl', 'ACE-1', 620.00, 500.00, 18, true, true, 5);
      INSERT INTO inv.stock (organization_id, store_id, product_id, quantity)
        SELECT ${org}, ${store}, id, CASE sku WHEN 'ACE-1' THEN 2 ELSE 40 END FROM pos.products;
      INSERT INTO pos.customers (organization_id, name, doc_type, doc_number, phone, credit_limit)
        VALUES (${org}, 'Colmado y Repuestos Hermanos Peña', 'RNC', '131000004', '809-555-0104', 500);`);
    await host.invoke('auth_login', { email: OWNER.email, password: OWNER.password });
    const products = Object.fromEntries(psql(host, 'SELECT sku, id FROM pos.products').split('\n').map((r) => r.split('|')).map(([k, v]) => [k, Number(v)]));
    const customer = Number(psql(host, 'SELECT id FROM pos.customers'));
    const methods = Object.fromEntries((await host.invoke('pos_bootstrap')).methods.map((m) => [m.kind, m]));
    const sell = async (sku, units, kind, customerId = null) => {
      const lines = [{ product_id: products[sku], milli_qty: units * 1000, unit_price: null, is_loose: false }];
      const { total } = await host.invoke('pos_quote', { lines, discountPercent: 0 });
      return host.invoke('pos_checkout', { input: { lines, customer_id: customerId, ncf_type: null, global_discount_percent: 0,
        payments: [{ payment_method_id: methods[kind].id, kind, label: methods[kind].name, amount: total, tendered: null, reference: null }] } });
    };
    await sell('ARZ-10', 2, 'CASH');
    await sell('ACE-1', 1, 'CARD');
    await sell('ARZ-10', 3, 'CREDIT', customer);
    const voided = await sell('ARZ-10', 1, 'CASH');
    await host.invoke('sale_void', { id: voided.id, reason: 'cliente se arrepintió' });
    await host.invoke('inventory_move', { input: { product_id: products['ACE-1'], kind: 'IN', milli_qty: 12000,
      note: 'Compra al suplidor del mercado de la Duarte, factura 4471, pagada a crédito a treinta días' } });
    id.count = await host.invoke('count_create');
    const line = (await host.invoke('count_get', { id: id.count })).items.find((it) => it.sku === 'ARZ-10').id;
    await host.invoke('count_save', { id: id.count, counted: [[line, 30000]] });
  });
  after(async () => { await host?.stop(); });

  const SCREENS = [
    { name: 'daily', path: () => '/sales-report', ready: '#dailyRows tr' },
    { name: 'report', path: () => '/reports/sales-detail', ready: '#repRows tr' },
    { name: 'count', path: () => `/inventory/counts/${id.count}`, ready: '#countRows input' },
    { name: 'receivables', path: () => '/customers/receivables', ready: '#rRows tr' },
    { name: 'movements', path: () => '/inventory/movements', ready: '#movRows tr' },
    { name: 'dashboard', path: () => '/dashboard', ready: '#dashRecent tr[data-href]' },
  ];
  for (const theme of ['light', 'dark']) {
    for (const s of SCREENS) {
      test(`${theme} theme: the ${s.name} screen prints dark on white`, async () => {
        const { browser, page } = await openApp(host, { ...APP, viewport: SMALL, storage: { 'lte-theme': theme }, path: s.path() });
        try {
          await page.locator(s.ready).first().waitFor();
          assert.equal(await page.evaluate(() => document.documentElement.dataset.bsTheme), theme);
          await page.emulateMedia({ media: 'print' });
          for (const size of [SMALL, LARGE]) {
            await page.setViewportSize(size);
            await shoot(page, `print-${s.name}-${theme}-${size.width}`);
            assert.deepEqual(await inkOnPaper(page), [], `${size.width}×${size.height}`);
          }
          if (SCREENSHOTS) {
            // The sheet as a printer gets it, backgrounds and all, for the eye.
            writeFileSync(join(SCREENSHOTS, `print-${s.name}-${theme}.pdf`), await page.pdf({ format: 'Letter', printBackground: true }));
          }
        } finally {
          await browser.close();
        }
      });
    }
  }
});
