// A business ready for the till, made through the test host (KV_TESTHOST)
// and left stopped as the data directory named by the first argument, for
// the real program to open: the owner signs in with the e-mail and password
// printed (one line each), and the products below are for sale.
import { psql, startBusiness } from '../../browser/support.mjs';

const target = process.argv[2];
if (!target) throw new Error('usage: till_business.mjs DATA_DIR');
const OWNER = { email: 'caja@colmado.do', password: 'clave-segura-1' };

const host = await startBusiness({
  name: 'Colmado La Ventana', rnc: '131000009', phone: '809-555-0109', business_type: 'colmado', owner_name: 'Rosa Ventura',
  owner_email: OWNER.email, password: OWNER.password, fiscal_enabled: false, locale: 'es',
});
try {
  const org = '(SELECT id FROM core.organizations LIMIT 1)';
  const store = '(SELECT id FROM core.stores LIMIT 1)';
  psql(host, `
    INSERT INTO pos.products (organization_id, name, sku, barcode, price, cost, tax_rate, tax_included, track_stock, unit) VALUES
      (${org}, 'Agua Ventana', 'AGU-9', '7460003000123', 25.00, 10.00, 18, true, true, 'UND'),
      (${org}, 'Ron Ventana', 'RON-9', '7460003000147', 855.00, 500.00, 18, true, true, 'UND');
    INSERT INTO inv.stock (organization_id, store_id, product_id, quantity) SELECT ${org}, ${store}, id, 100 FROM pos.products;`);
} finally {
  await host.stop({ keepAs: target });
}
console.log(OWNER.email);
console.log(OWNER.password);
