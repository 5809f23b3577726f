// Each search's id function at 100,000 products, 20,000 customers and a year
// of 500,000 sales (the shop generator, with the rare rows of search_bench),
// for common, rare and no-match texts: its time as the server counts it
// (EXPLAIN ANALYZE, median of the rounds, each asked once before in the same
// session) and the rows it fetched from each table (pg_stat_xact_user_tables),
// as the cluster's owner inside the business. Nothing is asserted.
//
//   KV_TESTHOST=build/tests/testhost/kv-testhost node bench/search_plans.mjs [products=100000] [rounds=3]
import { readFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';

import { closeBrowser, psql, startBusiness } from '../tests/browser/support.mjs';
import { seedShop, yearOfSales } from '../tests/browser/screens.mjs';

const COUNT = Number(process.argv[2] || 100000);
const ROUNDS = Number(process.argv[3] || 3);
const BUSINESS = { name: 'Almacén Grande', owner_name: 'Marta Grande', owner_email: 'marta@almacen.do',
  password: 'clave-segura-1', rnc: null, phone: null, business_type: 'supermercado', locale: 'es' };
export const RARE = `INSERT INTO pos.products (organization_id, name, sku, price, cost)
    SELECT o.id, 'Queso de hoja ' || i, 'QSO-' || i, 150, 100 FROM core.organizations o, generate_series(1, 12) i
     WHERE o.id = (SELECT min(id) FROM core.organizations);
  INSERT INTO pos.customers (organization_id, name)
    SELECT o.id, 'Xiomara Quezada ' || i FROM core.organizations o, generate_series(1, 6) i
     WHERE o.id = (SELECT min(id) FROM core.organizations);
  ANALYZE pos.products; ANALYZE pos.customers`;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor((xs.length - 1) / 2)];
const lit = (t) => `'${String(t).replaceAll("'", "''")}'`;

// The table of each id function's time and reads, for the business `org`
// and its store `store` (of a shop seeded as above).
export function printPlans(host, org, store, rounds = ROUNDS) {
  const CALLS = [
    ['products_list page', (q) => `pos.catalogue_list_ids(${q}, NULL, NULL, 25, 0)`],
    ['products_list count', (q) => `pos.catalogue_list_count(${q}, NULL, NULL, 1026)`],
    ['header / pickers products', (q) => `pos.catalogue_first_ids(${q}, false, false, 20)`],
    ['till', (q) => `pos.search_product_ids(${q}, NULL, 60)`],
    ['stock screen', (q) => `pos.stock_list_ids(${q}, ${store}, 'all', NULL, NULL, 60)`],
    ['customers page', (q) => `pos.customer_list_ids(${q}, NULL, false, false, true, 25, 0)`],
    ['customers count', (q) => `pos.customer_list_count(${q}, NULL, false, 1026)`],
    ['header sales', (q) => `pos.search_sale_ids(${q}, -1, 20)`],
    ['sales list page', (q) => `pos.sales_list_ids(${q}, -1, NULL, '', NULL, NULL, 30, 0)`],
  ];
  const TEXTS = ['c', 'p', 'caf', 'q', 'qu', 'xi', 'zq', 'zqx', 'queso', 'zqxw 12'];
  // In one transaction: the tables' reads before and after the statement, and its plan.
  const MEASURE = `CREATE FUNCTION pg_temp.kv_measure(sql text) RETURNS text LANGUAGE plpgsql AS $f$
    DECLARE before json; after json; plan json;
    BEGIN
      SELECT json_object_agg(relid::regclass::text, coalesce(seq_tup_read, 0) + coalesce(idx_tup_fetch, 0)) INTO before
        FROM pg_stat_xact_user_tables WHERE relid IN ('pos.products'::regclass, 'pos.customers'::regclass, 'pos.sales'::regclass);
      EXECUTE 'EXPLAIN (ANALYZE, TIMING OFF, FORMAT JSON) ' || sql INTO plan;
      SELECT json_object_agg(relid::regclass::text, coalesce(seq_tup_read, 0) + coalesce(idx_tup_fetch, 0)) INTO after
        FROM pg_stat_xact_user_tables WHERE relid IN ('pos.products'::regclass, 'pos.customers'::regclass, 'pos.sales'::regclass);
      -- On one line.
      RETURN json_build_object('plan', plan->0, 'before', before, 'after', after)::jsonb::text;
    END $f$`;
  const loadavg = () => readFileSync('/proc/loadavg', 'utf8').split(' ')[0];
  console.log('| call | text | ids | ms (median) | products read | customers read | sales read | load |');
  console.log('|---|---|---:|---:|---:|---:|---:|---:|');
  for (const [name, call] of CALLS) {
    for (const text of TEXTS) {
      const sql = `SELECT ${call(lit(text))}`;
      const runs = [];
      for (let i = 0; i <= rounds; i += 1) {
        // Asked once first in the same session, as a pooled connection has
        // asked before: its functions compiled, the accents' dictionary loaded.
        // psql prints every statement's rows: the measure is the last line.
        const out = JSON.parse(psql(host, `SET app.current_org_id = '${org}'; ${MEASURE}; ${sql};
          SELECT pg_temp.kv_measure(${lit(sql)})`).split('\n').at(-1));
        if (i > 0) runs.push(out);
      }
      const read = (r, t) => (r.after?.[t] ?? 0) - (r.before?.[t] ?? 0);
      const last = runs.at(-1);
      const time = median(runs.map((r) => r.plan['Planning Time'] + r.plan['Execution Time']));
      console.log(`| ${name} | "${text}" | ${last.plan.Plan['Actual Rows']} | ${time.toFixed(1)} | ${read(last, 'pos.products')} | `
        + `${read(last, 'pos.customers')} | ${read(last, 'pos.sales')} | ${loadavg()} |`);
    }
  }
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const host = await startBusiness(BUSINESS);
  try {
    const t0 = performance.now();
    seedShop(host, { products: COUNT, customers: COUNT / 5, sales: COUNT / 5, history: yearOfSales(COUNT) });
    psql(host, RARE);
    psql(host, 'ANALYZE');
    console.log(`seeded in ${((performance.now() - t0) / 1000).toFixed(0)} s`);
    const org = psql(host, 'SELECT id FROM core.organizations ORDER BY id LIMIT 1');
    const store = psql(host, `SELECT id FROM core.stores WHERE organization_id = ${org} ORDER BY id LIMIT 1`);
    printPlans(host, org, store);
  } finally {
    await host.stop();
    await closeBrowser();
  }
}
