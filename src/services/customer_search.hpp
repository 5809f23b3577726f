#pragma once
// Finding customers by typed text, one rule for the customer list and the
// header search.
#include <string_view>

namespace kv {

// The text filter over `pos.customers c`: $2 is the trimmed text (empty
// matches everything), $3 its document form (searched_document; NULL for
// none). The name matches ignoring case and accents, phone and document
// number ignoring case, each anywhere in the field; "%" and "_" typed stay
// wildcards. The schema's id function applies the rule through the trigram
// indexes, which the policy keeps the login's own plans off.
inline constexpr std::string_view kCustomerTextMatch =
    "($2 = '' OR c.id = ANY(ARRAY(SELECT pos.search_customer_ids($2, $3))))";

}  // namespace kv
