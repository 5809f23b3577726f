// The customer directory, the customer card, customer payments spread over
// open credit sales, and what customers owe (receivables).
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "commands/registry.hpp"
#include "db/pqxx_optional.hpp"
#include "db/values.hpp"
#include "i18n/catalogues.hpp"
#include "money/money.hpp"
#include "money/text.hpp"
#include "services/audit.hpp"
#include "services/customer_search.hpp"
#include "services/pricing.hpp"
#include "services/receivables.hpp"
#include "services/sale.hpp"
#include "services/sales_search.hpp"
#include "services/settlement.hpp"

namespace kv {

// A customer as the customer form sends it.
struct CustomerInput {
  static constexpr std::string_view record_name = "struct CustomerInput";
  std::optional<std::int64_t> id;
  std::string name;
  std::optional<std::string> doc_type;
  std::optional<std::string> doc_number;
  std::optional<std::string> phone;
  std::optional<std::string> email;
  std::optional<std::string> address;
  std::optional<std::string> notes;
  std::int64_t credit_limit = 0;  // cents
  bool is_active = true;
};

inline void read_fields(commands::FieldReader& in, CustomerInput& c) {
  in.field("id", c.id);
  in.field("name", c.name);
  in.field("doc_type", c.doc_type);
  in.field("doc_number", c.doc_number);
  in.field("phone", c.phone);
  in.field("email", c.email);
  in.field("address", c.address);
  in.field("notes", c.notes);
  in.field_or_keep("credit_limit", c.credit_limit);
  in.field_or_keep("is_active", c.is_active);
}

namespace commands {
namespace {

constexpr std::int64_t kCustomersPageSize = 25;
constexpr std::size_t kNameMax = 160;

// Every customer query starts here: the row plus two figures over the
// customer's completed sales in every store. The business term lets the
// (business, customer, date) index of sales find them.
constexpr std::string_view kCustomerSelect =
    "SELECT c.*,\n"
    "(SELECT count(*) FROM pos.sales s WHERE s.organization_id = c.organization_id AND s.customer_id = c.id\n"
    "   AND s.status = 'COMPLETED') AS sales_count,\n"
    "(SELECT COALESCE(SUM(s.total), 0) FROM pos.sales s WHERE s.organization_id = c.organization_id\n"
    "   AND s.customer_id = c.id AND s.status = 'COMPLETED') AS total_spent\n"
    "FROM pos.customers c";

// One page of the directory: $1 business, $2/$3 the text and its document
// form, $4 only customers who owe, $5 and $6 the page's size and offset. The
// page's ids are read in the directory's order and no further.
constexpr std::string_view kListPage =
    "\nWHERE c.organization_id = $1 AND " KV_CUSTOMER_FIRST_IDS("$4", "false", "true", "$5", "$6")
    "\nORDER BY c.is_active DESC, c.name, c.id";
// The directory's matches, counted up to $4 (the text, its document form, owing).
constexpr const char* kCountCustomers = "SELECT pos.customer_list_count($1, $2, $3, $4::bigint)";

constexpr std::string_view kOneCustomer = " WHERE c.id = $1 AND c.organization_id = $2";

// $3: the only user whose sales are shown (a user who may not see every sale).
// A customer buys in any store of the business, and numbers run per store:
// every sale, open sale and payment of the card names its sale's store.
constexpr std::string_view kCustomerSales =
    " WHERE s.customer_id = $1 AND s.organization_id = $2 AND ($3::bigint IS NULL OR s.user_id = $3)\n"
    " ORDER BY s.sold_at DESC, s.id DESC LIMIT 50";

constexpr const char* kPendingSales =
    "SELECT id, number, ncf, total, due_total, sold_at, EXTRACT(DAY FROM now() - sold_at)::int AS age_days,\n"
    "       (SELECT st.name FROM core.stores st WHERE st.id = s.store_id) AS store_name\n"
    "FROM pos.sales s WHERE customer_id = $1 AND organization_id = $2 AND status = 'COMPLETED' AND due_total > 0\n"
    "ORDER BY sold_at, id";

// Payments of voided sales are listed too; $3 as for the sales.
constexpr const char* kCustomerPayments =
    "SELECT p.amount, p.kind, p.label, p.reference, p.received_at, s.number AS sale_number, s.id AS sale_id, "
    "u.name AS user_name, (SELECT st.name FROM core.stores st WHERE st.id = s.store_id) AS store_name\n"
    "FROM pos.payments p JOIN pos.sales s ON s.id = p.sale_id LEFT JOIN core.users u ON u.id = p.user_id\n"
    "WHERE s.customer_id = $1 AND p.organization_id = $2 AND p.kind <> 'CREDIT'\n"
    "AND ($3::bigint IS NULL OR p.user_id = $3)\n"
    "ORDER BY p.received_at DESC LIMIT 30";

constexpr const char* kLastPurchase =
    "SELECT MAX(sold_at) FROM pos.sales WHERE customer_id = $1 AND organization_id = $2 AND status = 'COMPLETED'";

// Any sale, voided ones too, keeps a customer from being deleted.
constexpr const char* kCountCustomerSales =
    "SELECT count(*) FROM pos.sales WHERE customer_id = $1 AND organization_id = $2";

constexpr const char* kDocumentTaken =
    "SELECT 1 FROM pos.customers WHERE organization_id = $1 AND doc_type = $2 AND doc_number = $3 AND id <> "
    "COALESCE($4::bigint, 0)";

constexpr const char* kInsertCustomer =
    "INSERT INTO pos.customers (organization_id, name, doc_type, doc_number, phone, email, address, notes, "
    "credit_limit, is_active)\n"
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, true) RETURNING id";

constexpr const char* kUpdateCustomer =
    "UPDATE pos.customers SET name = $1, doc_type = $2, doc_number = $3, phone = $4, email = $5, address = $6, "
    "notes = $7,\n"
    "credit_limit = $8, is_active = $9, updated_at = now() WHERE id = $10 AND organization_id = $11";

// Held until the delete commits: a credit sale naming this customer waits
// (its insert checks the customer row) and then fails, or it went first and
// the count below sees it.
constexpr const char* kLockCustomer =
    "SELECT 1 FROM pos.customers WHERE id = $1 AND organization_id = $2 FOR UPDATE";

constexpr const char* kDeleteCustomer = "DELETE FROM pos.customers WHERE id = $1 AND organization_id = $2";

std::string joined(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string out;
  out.reserve(a.size() + b.size() + c.size());
  out.append(a).append(b).append(c);
  return out;
}

json customer_json(const pqxx::row& row) {
  json out = json::object();
  out["id"] = row["id"].as<std::int64_t>();
  out["name"] = row["name"].as<std::string>();
  out["doc_type"] = row["doc_type"].as<std::string>();
  out["doc_number"] = json_or_null(db::optional_text(row["doc_number"]));
  out["phone"] = json_or_null(db::optional_text(row["phone"]));
  out["email"] = json_or_null(db::optional_text(row["email"]));
  out["address"] = json_or_null(db::optional_text(row["address"]));
  out["notes"] = json_or_null(db::optional_text(row["notes"]));
  out["credit_limit"] = to_cents(row["credit_limit"].c_str());
  out["balance"] = to_cents(row["balance"].c_str());
  out["is_active"] = row["is_active"].as<bool>();
  out["sales_count"] = row["sales_count"].as<std::int64_t>();
  out["total_spent"] = to_cents(row["total_spent"].c_str());
  return out;
}

json pending_json(const pqxx::row& row) {
  json out = json::object();
  out["id"] = row["id"].as<std::int64_t>();
  out["number"] = row["number"].as<std::int64_t>();
  out["ncf"] = json_or_null(db::optional_text(row["ncf"]));
  out["total"] = to_cents(row["total"].c_str());
  out["due_total"] = to_cents(row["due_total"].c_str());
  out["sold_at"] = db::local_time_text(row["sold_at"]);
  out["age_days"] = row["age_days"].as<std::int32_t>();
  out["store_name"] = row["store_name"].as<std::string>();
  return out;
}

json payment_json(const pqxx::row& row) {
  json out = json::object();
  out["amount"] = to_cents(row["amount"].c_str());
  out["kind"] = row["kind"].as<std::string>();
  out["label"] = row["label"].as<std::string>();
  out["reference"] = json_or_null(db::optional_text(row["reference"]));
  out["received_at"] = db::local_time_text(row["received_at"]);
  out["sale_id"] = row["sale_id"].as<std::int64_t>();
  out["sale_number"] = row["sale_number"].as<std::int64_t>();
  out["user_name"] = json_or_null(db::optional_text(row["user_name"]));
  out["store_name"] = row["store_name"].as<std::string>();
  return out;
}

// One of the four kinds exactly as written; anything else is no document.
std::string document_type(const std::optional<std::string>& doc_type) {
  for (const char* kind : {"NONE", "RNC", "CEDULA", "PASSPORT"})
    if (doc_type == kind) return kind;
  return "NONE";
}

std::optional<std::string> document_number(const std::string& doc_type, const std::optional<std::string>& typed) {
  if (doc_type == "NONE") return std::nullopt;
  auto trimmed = trim_opt(typed, 40);
  if (!trimmed) return std::nullopt;
  std::string kept = document_key(*trimmed);
  if (kept.empty()) return std::nullopt;
  return kept;
}

AppError not_found(const Session& session) { return i18n::user_error(session.locale, "common.not_found"); }

Result<json> customers_list(CallContext& call, std::optional<std::string> q, std::optional<bool> balance,
                            std::optional<std::int64_t> page) {
  const Session& session = call.user();
  std::string term = trim(q.value_or(""));
  auto document = searched_document(term);
  bool owing = balance.value_or(false);
  auto spec = paginate(page, kCustomersPageSize);
  return call.read_only([&](pqxx::transaction_base& tx) -> Result<json> {
    json items = json::array();
    for (const auto& row :
         tx.exec_params(joined(kCustomerSelect, kListPage), session.org_id, term, document, owing, spec.limit, spec.offset))
      items.push_back(customer_json(row));
    auto counted =
        tx.exec_params1(kCountCustomers, term, document, owing, counted_bound(spec))[0].as<std::int64_t>();
    return make_counted_page(std::move(items), counted, spec);
  });
}

// A user who may only sell sees the sales and payments they handled, as in
// the sales list; what is still owed is shown whole, since it is what a
// payment settles.
Result<json> customer_get(CallContext& call, std::int64_t id) {
  const Session& session = call.user();
  std::optional<std::int64_t> own_user;
  if (!session.has_permission("org.sales.view")) own_user = session.user_id;
  return call.read_only([&](pqxx::transaction_base& tx) -> Result<json> {
    auto found = tx.exec_params(joined(kCustomerSelect, kOneCustomer), id, session.org_id);
    if (found.empty()) return std::unexpected(not_found(session));

    json sales = sale_rows_with_store_json(
        tx.exec_params(naming_store(joined(SALE_SELECT, kCustomerSales)), id, session.org_id, own_user));
    json pending = json::array();
    for (const auto& row : tx.exec_params(kPendingSales, id, session.org_id)) pending.push_back(pending_json(row));
    json payments = json::array();
    for (const auto& row : tx.exec_params(kCustomerPayments, id, session.org_id, own_user))
      payments.push_back(payment_json(row));
    json methods = settlement_methods(tx, session.org_id);
    auto last = tx.exec_params1(kLastPurchase, id, session.org_id)[0];
    bool has_sales = tx.exec_params1(kCountCustomerSales, id, session.org_id)[0].as<std::int64_t>() > 0;

    json out = json::object();
    out["customer"] = customer_json(found[0]);
    out["sales"] = std::move(sales);
    out["pending"] = std::move(pending);
    out["payments"] = std::move(payments);
    out["methods"] = std::move(methods);
    out["last_purchase"] = json_or_null(db::optional_local_time(last));
    out["can_take_payment"] = session.has_permission("org.sales.create");
    // The same test customer_delete makes, so the card offers only a delete
    // that will pass.
    out["can_delete"] = session.has_permission("org.customers.manage") && !has_sales;
    return out;
  });
}

// The write and its audit event commit together; an id that is no customer
// of the business changes nothing and is answered "not found".
Result<json> customer_save(WriteCall& call, CustomerInput input) {
  const Session& session = call.user();
  std::string name = trim(input.name);
  if (name.empty()) return std::unexpected(i18n::user_error(session.locale, "validation.required_fields"));
  if (char_count(name) > kNameMax) return std::unexpected(i18n::too_long(session.locale, kNameMax));
  std::string doc_type = document_type(input.doc_type);
  auto doc_number = document_number(doc_type, input.doc_number);
  auto email = trim_opt(input.email, 160);
  if (email && !plausible_email(*email))
    return std::unexpected(i18n::user_error(session.locale, "validation.email"));
  if (input.credit_limit > kMaxFigure) return std::unexpected(figure_out_of_range(session.locale));
  std::string credit_limit = cents_to_decimal(input.credit_limit > 0 ? input.credit_limit : 0);
  auto phone = trim_opt(input.phone, 40);
  auto address = trim_opt(input.address, 300);
  // Notes keep all the argument reader accepted (its multi-line bound).
  auto notes = trim_opt(input.notes, kMultiLineText.max_chars);

  // Another save of the same document may commit after the look-up below:
  // the unique index refuses it with the same answer.
  auto saved = call.in_transaction([&](pqxx::transaction_base& tx) -> Result<json> {
    if (doc_number && !tx.exec_params(kDocumentTaken, session.org_id, doc_type, *doc_number, input.id).empty())
      return std::unexpected(i18n::user_error(session.locale, "customers.doc_taken"));
    std::int64_t id = 0;
    if (!input.id) {
      id = tx.exec_params1(kInsertCustomer, session.org_id, name, doc_type, doc_number, phone, email, address, notes,
                           credit_limit)[0]
               .as<std::int64_t>();
    } else {
      id = *input.id;
      auto updated = tx.exec_params(kUpdateCustomer, name, doc_type, doc_number, phone, email, address, notes,
                                    credit_limit, input.is_active, id, session.org_id);
      if (updated.affected_rows() == 0) return std::unexpected(not_found(session));
    }
    json after = json::object();
    after["name"] = name;
    auto audited = audit_event_tx(tx, AuditEvent{session.org_id, session.user_id, "customer.saved", "customer",
                                                 std::to_string(id), std::nullopt, std::move(after), std::nullopt});
    if (!audited) return std::unexpected(audited.error());
    return json(id);
  });
  answer_conflict(saved, DbKind::UniqueViolation, "customers_doc_unique",
                  i18n::user_error(session.locale, "customers.doc_taken"));
  return saved;
}

Result<json> customer_delete(WriteCall& call, std::int64_t id) {
  const Session& session = call.user();
  return call.in_transaction([&](pqxx::transaction_base& tx) -> Result<json> {
    if (tx.exec_params(kLockCustomer, id, session.org_id).empty()) return std::unexpected(not_found(session));
    if (tx.exec_params1(kCountCustomerSales, id, session.org_id)[0].as<std::int64_t>() > 0)
      return std::unexpected(i18n::user_error(session.locale, "customers.customer_in_use"));
    tx.exec_params0(kDeleteCustomer, id, session.org_id);
    auto audited = audit_event_tx(tx, AuditEvent{session.org_id, session.user_id, "customer.deleted", "customer",
                                                 std::to_string(id), std::nullopt, std::nullopt, std::nullopt});
    if (!audited) return std::unexpected(audited.error());
    return json(nullptr);
  });
}

// What a payment's key recorded, from its answer.
std::string recorded_payment_words(pqxx::transaction_base&, const RecordedAttempt& recorded,
                                   std::string_view locale) {
  return i18n::t_with(locale, "customers.payment_attempt_recorded",
                      {{"amount", format_money(recorded.answer["allocated"].get<std::int64_t>())},
                       {"n", std::to_string(recorded.answer["sales"].size())}});
}

Result<json> customer_payment(WriteCall& call, std::int64_t id, std::int64_t amount, std::string kind,
                              std::string label, std::optional<std::string> reference) {
  const Session& session = call.user();
  // Money brought in is of a listed kind; an unknown one is the person's mistake.
  if (!is_known_payment_kind(kind)) return std::unexpected(i18n::user_error(session.locale, "validation.in"));
  const auto payment = prepare_payment_fields(kind, label, reference);
  return call.in_transaction([&](pqxx::transaction_base& tx) -> Result<json> {
    auto allocations = apply_customer_payment(tx, actor_of(session), id, amount, payment);
    if (!allocations) return std::unexpected(allocations.error());
    std::int64_t allocated = 0;
    json sales = json::array();
    for (const auto& a : *allocations) {
      allocated += a.amount;
      sales.push_back(to_json(a));
    }
    json out = json::object();
    out["allocated"] = allocated;
    out["sales"] = std::move(sales);
    out["message"] = i18n::t_with(session.locale, "customers.payment_applied",
                                  {{"amount", format_money(allocated)}, {"n", std::to_string(allocations->size())}});
    return out;
  });
}

// `first`: the screen's first rows, asked ahead of the whole list (20,000
// customers owing make a long answer), read at the cost of those rows, and
// whether more are left (`more`). The whole list's buckets, total and count
// come with them only when they are the whole list; otherwise they follow,
// asked alone with `first` 0 (see RowsAhead). `afterAt` and `afterId` (both
// or neither, as a row gives them: `oldest_at` and `id`): the list goes on
// after that row, `first` rows at most, rows alone.
Result<json> receivables_command(CallContext& call, std::optional<std::int64_t> first,
                                 std::optional<std::int64_t> after_at, std::optional<std::int64_t> after_id) {
  const std::int64_t org_id = call.user().org_id;
  const RowsAhead ahead = rows_ahead(first);
  const std::optional<ReceivableAfter> after =
      first && after_at && after_id ? std::optional(ReceivableAfter{*after_at, *after_id}) : std::nullopt;
  return call.read_only([&](pqxx::transaction_base& tx) -> Result<json> {
    if (!ahead.first) return to_json(receivables(tx, org_id));
    Receivables listed;
    listed.rows = receivables_ahead(tx, org_id, after, *ahead.read_limit());
    const std::size_t found = listed.rows.size();
    const bool more = ahead.more(found);
    listed.rows.resize(ahead.kept(found));
    const auto figures = after ? RowsAhead::Figures::Follow : ahead.figures(found);
    if (figures == RowsAhead::Figures::Follow) {
      json rows = json::array();
      for (const auto& row : listed.rows) rows.push_back(to_json(row));
      return json{{"rows", std::move(rows)}, {"more", more}};
    }
    std::size_t count = found;
    if (figures == RowsAhead::Figures::Read) {
      listed = receivables(tx, org_id);
      count = listed.rows.size();
      listed.rows.clear();
    } else {
      for (const auto& row : listed.rows) add_to_buckets(listed, row);
    }
    json out = to_json(listed);
    out["count"] = count;
    out["more"] = more;
    return out;
  });
}

}  // namespace

void register_customers_commands(CommandTable& table) {
  table.add({.name = "customers_list",
             .guard = Guard::permission("org.customers.view"),
             .write = Write::none(),
             .search = true},
            {"q", "balance", "page"}, customers_list);
  table.add({.name = "customer_get", .guard = Guard::permission("org.customers.view"), .write = Write::none()}, {"id"},
            customer_get);
  table.add({.name = "customer_save",
             .guard = Guard::permission("org.customers.manage"),
             .write = Write::keyed({.named = "/input/name"})},
            {"input"}, customer_save);
  table.add({.name = "customer_delete", .guard = Guard::permission("org.customers.manage"), .write = Write::keyed()},
            {"id"}, customer_delete);
  table.add({.name = "customer_payment",
             .guard = Guard::permission("org.sales.create"),
             .write = Write::keyed({.words = recorded_payment_words})},
            {"id", "amount", "kind", "label", "reference"}, customer_payment);
  table.add({.name = "receivables", .guard = Guard::permission("org.customers.view"), .write = Write::none()},
            {"first", "afterAt", "afterId"}, receivables_command);
}

}  // namespace commands
}  // namespace kv
