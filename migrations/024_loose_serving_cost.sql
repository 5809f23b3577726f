-- A loose serving was costed as a whole container. It costs the container's
-- cost in the share of the list price that was charged, to the cent (halves
-- away from zero), never more than the container; a line without a list
-- price keeps the container's cost. Each sale's cost total follows its lines.
WITH served AS (
    SELECT id, sale_id, quantity, unit_cost AS was,
           LEAST(unit_cost, round(unit_cost * unit_price / list_price, 2)) AS cost
      FROM pos.sale_items
     WHERE is_loose AND list_price > 0 AND unit_price < list_price
), corrected AS (
    UPDATE pos.sale_items i SET unit_cost = s.cost
      FROM served s
     WHERE i.id = s.id AND s.cost <> s.was
 RETURNING s.sale_id, round(s.was * s.quantity, 2) - round(s.cost * s.quantity, 2) AS less
)
UPDATE pos.sales s SET cost_total = s.cost_total - c.less
  FROM (SELECT sale_id, sum(less) AS less FROM corrected GROUP BY sale_id) c
 WHERE s.id = c.sale_id;
