#pragma once
// Finding customers by typed text, one rule for the customer list, the till's
// customer field and the header search.
#include <string_view>

namespace kv {

// The ids of the first customers that match the text, read in the order the
// caller shows them and no further: $2 is the trimmed text (empty matches
// everyone), $3 its document form (searched_document; NULL for none). The
// name matches ignoring case and accents, phone and document number ignoring
// case, each anywhere in the field; "%" and "_" typed stay wildcards. The
// schema's function applies the rule through the indexes, which the policy
// keeps the login's own plans off. Arguments after the document: only those
// who owe, only active ones, the directory's order (active first) rather than
// by name, how many, after how many.
#define KV_CUSTOMER_FIRST_IDS(owing, active, list_order, rows, skip)                                            \
  "c.id = ANY(ARRAY(SELECT pos.customer_list_ids($2, $3, " owing ", " active ", " list_order ", " rows "::int, " \
  skip "::bigint)))"

}  // namespace kv
