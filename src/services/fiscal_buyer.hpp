#pragma once
// A receipt that gives the buyer tax credit names the buyer: checkout refuses
// one without, and the till reads the same rule from its start-up data.
#include <string_view>

namespace kv {

// Crédito fiscal, on paper (B01) or electronic (E31).
inline bool ncf_credits_buyer(std::string_view type) { return type == "B01" || type == "E31"; }

}  // namespace kv

// Over `pos.customers c`: whether the customer is named by an RNC or a cédula.
#define KV_CUSTOMER_HAS_TAX_ID "COALESCE(c.doc_type IN ('RNC', 'CEDULA') AND c.doc_number <> '', false)"
