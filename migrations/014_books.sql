-- Books that add up.

-- What a sale's paid total holds is what was paid in kinds other than credit:
-- the total less what is still due. Credit sales counted their credit as
-- paid and their settlements again on top.
UPDATE pos.sales SET paid_total = total - due_total WHERE paid_total <> total - due_total;

