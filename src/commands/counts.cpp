// Physical counts: every tracked product of the session's store, the
// quantities people counted against the stock of that moment, and their
// application through the stock-movement service. Each write is one
// transaction; saves and the application lock the count's header row.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <utility>

#include "commands/registry.hpp"
#include "db/pqxx_optional.hpp"
#include "db/values.hpp"
#include "i18n/catalogues.hpp"
#include "money/money.hpp"
#include "money/text.hpp"
#include "services/audit.hpp"
#include "services/inventory.hpp"
#include "services/product_search.hpp"

namespace kv::commands {

// One element of a save: [line id, counted thousandths].
struct CountedPair {
  std::int64_t line_id = 0;
  std::int64_t milli = 0;
};

template <>
struct ArgKind<CountedPair> {
  static std::string_view name() { return "list"; }
  static CountedPair read(const json& v, const std::string& path) {
    if (!v.is_array() || v.size() != 2) throw ArgumentError{ArgumentError::What::Invalid, path, "list"};
    return {ArgKind<std::int64_t>::read(v[0], path + ".0"), ArgKind<std::int64_t>::read(v[1], path + ".1")};
  }
};

namespace {

constexpr std::int64_t kCountListLimit = 50;
// The most lines one page of a count answers.
constexpr std::int64_t kCountPageLimit = 5000;

constexpr std::string_view kCountSelect =
    "SELECT c.id, c.reference, c.status, st.name AS store_name, u.name AS created_by_name,\n"
    "       (SELECT count(*) FROM inv.count_items i WHERE i.count_id = c.id) AS line_count,\n"
    "       c.created_at, c.applied_at, c.note\n"
    "  FROM inv.counts c\n"
    "  JOIN core.stores st ON st.id = c.store_id\n"
    "  LEFT JOIN core.users u ON u.id = c.created_by\n";

constexpr std::string_view kListTail = " WHERE c.organization_id = $1 ORDER BY c.created_at DESC, c.id DESC LIMIT $2";
constexpr std::string_view kOneTail = " WHERE c.id = $1 AND c.organization_id = $2";

// The newest look at a shelf wins: a counted line (`observed`, drawn when it
// was counted) whose shelf was set since by a later look (the stock set by
// hand, or a line counted later in a count applied first) is left to be
// counted again and moves nothing. Any other counted line corrects the
// stock by what was found missing or extra: counted − expected added to the
// stock as it is, so the sales, receipts and voids made since the line was
// counted stay; the corrections made since by looks older than the line
// (counts counted before it, applied after) are taken away, as the line
// sets the shelf anew. Lines nobody counted move nothing.
// Over the lines `i`: their count `c`, the stock of its store now `st` and
// whether the line is to be counted again (`o.recount`).
constexpr std::string_view kOutcomeJoins =
    "  JOIN inv.counts c ON c.id = i.count_id\n"
    "  LEFT JOIN inv.stock st ON st.store_id = c.store_id AND st.product_id = i.product_id\n"
    " CROSS JOIN LATERAL (SELECT COALESCE(COALESCE(st.observed, 0) > i.observed, false) AS recount) o\n";
const std::string kOutcomeFrom = "  FROM inv.count_items i\n" + std::string(kOutcomeJoins);
// What the line moves when its open count is applied now.
constexpr std::string_view kMoves =
    "CASE WHEN i.observed IS NULL OR o.recount OR c.status <> 'OPEN' THEN 0\n"
    "            ELSE i.counted - i.expected\n"
    "                 - COALESCE((SELECT sum(m.quantity) FROM inv.movements m\n"
    "                              WHERE m.store_id = c.store_id AND m.product_id = i.product_id\n"
    "                                AND m.id > i.last_movement_id AND m.kind IN ('COUNT', 'ADJUST')), 0)\n"
    "       END";

// What each line of an open count moves, beside the stock of its store now.
// $1 count, $2 business.
const std::string kLineOutcome = "SELECT i.id, i.product_id, i.observed, COALESCE(st.quantity, 0) AS stock, o.recount,\n       " +
                                 std::string(kMoves) + " AS moves\n" + std::string(kOutcomeFrom) +
                                 " WHERE i.count_id = $1 AND i.organization_id = $2";

// Lines with the stock of their store now, by product name: an open count
// shows what applying it would move now and which lines it would leave; an
// applied one what it moved and which lines it left. Each line's outcome is
// worked out for the rows answered only, so a page of a count of the whole
// catalogue reads that page (through the products' name index) and no more.
// The lines are looked up product by product (the OFFSET keeps the lookup
// apart) so the walk in name order holds whatever the lines' statistics say:
// a count just made has none, and was read whole and sorted.
// $1 count, $2 business, $3 the text (the catalogue's text rule), $4 and $5
// the name and product of the row the page goes on after (NULL: from the
// start), $6 only these lines (NULL: all), $7 at most this many (NULL: all).
const std::string kCountLines =
    "SELECT i.id, i.product_id, p.name, p.sku, p.barcode, p.unit, i.expected, i.counted,\n"
    "       COALESCE(st.quantity, 0) AS stock, i.counted_at,\n"
    "       CASE WHEN c.status = 'OPEN' THEN " +
    std::string(kMoves) +
    " ELSE i.difference END AS difference,\n"
    "       CASE WHEN c.status = 'OPEN' THEN o.recount ELSE i.left_to_recount END AS recount\n"
    "  FROM pos.products p\n"
    " CROSS JOIN LATERAL (SELECT * FROM inv.count_items l\n"
    "                      WHERE l.count_id = $1 AND l.product_id = p.id AND l.organization_id = $2 OFFSET 0) i\n" +
    std::string(kOutcomeJoins) +
    " WHERE p.organization_id = $2 AND " + std::string(kCatalogueTextMatch) +
    "\n"
    "   AND " KV_AFTER_PRODUCT("$4", "$5") "\n"
    "   AND ($6::bigint[] IS NULL OR p.id = ANY(ARRAY(SELECT n.product_id FROM inv.count_items n\n"
    "                                                  WHERE n.id = ANY($6::bigint[]) AND n.count_id = $1)))\n"
    " ORDER BY p.name, p.id\n"
    " LIMIT $7::bigint";

// The lines that were, or are now, left to be counted again. $1 count, $2 business.
const std::string kRecountLines =
    "SELECT count(*)\n" + std::string(kOutcomeFrom) +
    " WHERE i.count_id = $1 AND i.organization_id = $2 AND i.observed IS NOT NULL\n"
    "   AND CASE WHEN c.status = 'OPEN' THEN o.recount ELSE i.left_to_recount END";

constexpr const char* kInsertCount =
    "INSERT INTO inv.counts (organization_id, store_id, reference, created_by) VALUES ($1, $2, $3, $4) RETURNING id";

// The whole snapshot in one statement, whatever the size of the catalogue.
// The key share on each product (the lock order's step 3) makes a product
// deleted meanwhile drop out of the snapshot instead of failing its line's
// foreign key.
constexpr const char* kInsertSnapshot =
    "INSERT INTO inv.count_items (organization_id, count_id, product_id, expected, counted, difference)\n"
    "SELECT p.organization_id, $3, p.id, COALESCE(s.quantity, 0), COALESCE(s.quantity, 0), 0\n"
    "  FROM pos.products p LEFT JOIN inv.stock s ON s.store_id = $2 AND s.product_id = p.id\n"
    " WHERE p.organization_id = $1 AND p.is_active AND p.track_stock\n"
    " ORDER BY p.id FOR KEY SHARE OF p";

constexpr const char* kLockCount =
    "SELECT store_id, reference, status FROM inv.counts WHERE id = $1 AND organization_id = $2 FOR UPDATE";

// A line counted for the first time, given another figure, or saved again
// after its shelf was set by a later look, is a new look at the shelf: it
// takes the stock of the count's store at this moment as its expected
// figure (what the shelf should hold when it was counted, after the sales
// made so far) and a new look number. With it goes the newest movement of
// the product in that store, read in the same statement so both hold the
// same movements. A line saved again with the same figure keeps the moment
// it was counted. The stock is read, not locked, so a save never waits for
// a sale.
// $1 counted, $2 line, $3 count, $4 business, $5 the count's store.
constexpr const char* kSaveLine =
    "UPDATE inv.count_items i\n"
    "   SET counted = v.counted, expected = v.expected, difference = v.counted - v.expected,\n"
    "       counted_at = v.counted_at, last_movement_id = v.last_movement_id, observed = v.observed\n"
    "  FROM (SELECT l.id, n.counted,\n"
    "               CASE WHEN r.recounted THEN COALESCE(st.quantity, 0) ELSE l.expected END AS expected,\n"
    "               CASE WHEN r.recounted THEN now() ELSE l.counted_at END AS counted_at,\n"
    "               CASE WHEN r.recounted\n"
    "                    THEN COALESCE((SELECT max(m.id) FROM inv.movements m\n"
    "                                    WHERE m.store_id = $5 AND m.product_id = l.product_id), 0)\n"
    "                    ELSE l.last_movement_id END AS last_movement_id,\n"
    "               CASE WHEN r.recounted THEN nextval('inv.shelf_observations') ELSE l.observed END AS observed\n"
    "          FROM inv.count_items l\n"
    "         CROSS JOIN (SELECT GREATEST($1::numeric, 0) AS counted) n\n"
    "          LEFT JOIN inv.stock st ON st.store_id = $5 AND st.product_id = l.product_id\n"
    "         CROSS JOIN LATERAL (SELECT l.observed IS NULL OR l.counted <> n.counted\n"
    "                                    OR COALESCE(st.observed, 0) > l.observed AS recounted) r\n"
    "         WHERE l.id = $2 AND l.count_id = $3 AND l.organization_id = $4) v\n"
    " WHERE i.id = v.id";

// The products of the counted lines, held (key share) in product order
// before their stock rows, so a product delete waits for the count or goes
// first (services/lock_order.hpp). A line counted at the figure on hand is a
// look at its shelf too, and records it.
constexpr const char* kLockLineProducts =
    "SELECT i.product_id FROM inv.count_items i JOIN pos.products p ON p.id = i.product_id\n"
    " WHERE i.count_id = $1 AND i.organization_id = $2 AND i.observed IS NOT NULL\n"
    " ORDER BY i.product_id FOR KEY SHARE OF p";

// Settles every counted line once the stock rows are locked, so a look or a
// correction committed while this count waited is seen: each line keeps what
// it moves, or is marked to be counted again, and the shelves of the lines
// that apply record their look. Answers what moves, in product order; the
// statement's parts all read the lines as they were before it.
// $1 count, $2 business.
const std::string kSettleLines =
    "WITH o AS (" + std::string(kLineOutcome) +
    "),\n"
    "settled AS (\n"
    "  UPDATE inv.count_items i SET difference = o.moves, left_to_recount = o.recount\n"
    "    FROM o WHERE i.id = o.id AND o.observed IS NOT NULL\n"
    "), seen AS (\n"
    "  UPDATE inv.stock st SET observed = o.observed FROM o, inv.counts c\n"
    "   WHERE c.id = $1 AND st.store_id = c.store_id AND st.product_id = o.product_id\n"
    "     AND o.observed IS NOT NULL AND NOT o.recount\n"
    ")\n"
    "SELECT product_id, moves FROM o WHERE o.observed IS NOT NULL AND NOT o.recount AND moves <> 0\n"
    " ORDER BY product_id";

constexpr const char* kCountApplied =
    "SELECT c.reference, c.applied_at, u.name FROM inv.counts c LEFT JOIN core.users u ON u.id = c.applied_by\n"
    "WHERE c.id = $1 AND c.organization_id = $2 AND c.status = 'APPLIED' AND c.applied_at IS NOT NULL";
constexpr const char* kMarkApplied =
    "UPDATE inv.counts SET status = 'APPLIED', applied_by = $2, applied_at = now() WHERE id = $1";

std::string joined(std::string_view a, std::string_view b) {
  std::string out(a);
  out.append(b);
  return out;
}

json count_json(const pqxx::row& row) {
  json out = json::object();
  out["id"] = row["id"].as<std::int64_t>();
  out["reference"] = row["reference"].as<std::string>();
  out["status"] = row["status"].as<std::string>();
  out["store_name"] = row["store_name"].as<std::string>();
  out["created_by_name"] = json_or_null(db::optional_text(row["created_by_name"]));
  out["line_count"] = row["line_count"].as<std::int64_t>();
  out["created_at"] = db::local_time_text(row["created_at"]);
  out["applied_at"] = json_or_null(db::optional_local_time(row["applied_at"]));
  out["note"] = json_or_null(db::optional_text(row["note"]));
  return out;
}

json count_item_json(const pqxx::row& row) {
  json out = json::object();
  out["id"] = row["id"].as<std::int64_t>();
  out["product_id"] = row["product_id"].as<std::int64_t>();
  out["name"] = row["name"].as<std::string>();
  out["sku"] = json_or_null(db::optional_text(row["sku"]));
  out["barcode"] = json_or_null(db::optional_text(row["barcode"]));
  out["unit"] = row["unit"].as<std::string>();
  out["expected"] = to_thousandths(row["expected"].c_str());
  out["counted"] = to_thousandths(row["counted"].c_str());
  out["difference"] = to_thousandths(row["difference"].c_str());
  out["stock"] = to_thousandths(row["stock"].c_str());
  out["counted_at"] = json_or_null(db::optional_local_time(row["counted_at"]));
  out["recount"] = row["recount"].as<bool>();
  return out;
}

// "20250314-153045": the local time (UTC − 4 h) of now.
std::string count_reference() {
  auto local = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - std::chrono::hours(4));
  std::tm parts{};
  gmtime_r(&local, &parts);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%d-%H%M%S", &parts);
  return buffer;
}

Result<json> counts_list(CallContext& call) {
  const Session& session = call.user();
  return call.read_only([&](pqxx::transaction_base& tx) -> Result<json> {
    json out = json::array();
    for (const auto& row : tx.exec_params(joined(kCountSelect, kListTail), session.org_id, kCountListLimit))
      out.push_back(count_json(row));
    return out;
  });
}

Result<json> count_create(WriteCall& call) {
  const Session& session = call.user();
  std::string reference = count_reference();
  return call.in_transaction([&](pqxx::transaction_base& tx) -> Result<json> {
    auto id = tx.exec_params1(kInsertCount, session.org_id, session.store_id, reference, session.user_id)[0]
                  .as<std::int64_t>();
    tx.exec_params0(kInsertSnapshot, session.org_id, session.store_id, id);
    return json(id);
  });
}

// Without `limit`, every line; with it, a page of at most that many lines
// (and whether more are left), going on after the product `afterName` and
// `afterId` (both or neither) as the page before showed it. `q` keeps
// the lines whose product it finds as the catalogue's search does; `lines`
// only the lines named (read again after a save). The first page of a list
// says how many lines are to be counted again.
Result<json> count_get(CallContext& call, std::int64_t id, std::optional<std::string> q,
                       std::optional<std::string> after_name, std::optional<std::int64_t> after_product,
                       std::optional<std::int64_t> limit, std::optional<std::vector<std::int64_t>> lines) {
  const Session& session = call.user();
  std::string text = trim(q.value_or(""));
  const RowsAhead ahead = rows_ahead(limit ? std::optional(std::min(*limit, kCountPageLimit)) : std::nullopt);
  std::optional<std::string> only;
  if (lines) only = db::id_array_text(*lines);
  return call.read_only([&](pqxx::transaction_base& tx) -> Result<json> {
    auto header = tx.exec_params(joined(kCountSelect, kOneTail), id, session.org_id);
    if (header.empty()) return std::unexpected(i18n::user_error(session.locale, "common.not_found"));
    json items = json::array();
    for (const auto& row : tx.exec_params(kCountLines, id, session.org_id, text, after_name,
                                          after_product.value_or(0), only, ahead.read_limit()))
      items.push_back(count_item_json(row));
    const bool more = ahead.more(items.size());
    if (more) items.erase(items.end() - 1);
    json out = json::object();
    out["count"] = count_json(header[0]);
    out["items"] = std::move(items);
    // Said with a list's first page; a later page or a line read again after a save need not read every line.
    if (!after_name && !lines) out["recount"] = tx.exec_params1(kRecountLines, id, session.org_id)[0].as<std::int64_t>();
    if (ahead.first) out["more"] = more;
    return out;
  });
}

// A count no longer open takes no figures and moves no stock again: an
// applied one says when and by whom.
AppError count_not_open(pqxx::transaction_base& tx, std::int64_t id, const Session& session) {
  auto applied = tx.exec_params(kCountApplied, id, session.org_id);
  if (applied.empty())
    return i18n::user_error(session.locale, "inventory.error_count_closed").as_refusal(Refusal::Done);
  return AppError::user(i18n::t_with(session.locale, "inventory.error_count_applied",
                                     {{"reference", applied[0]["reference"].as<std::string>()},
                                      {"when", db::local_time_text(applied[0]["applied_at"])},
                                      {"who", db::optional_text(applied[0]["name"]).value_or("?")}}))
      .as_refusal(Refusal::Done);
}

Result<json> count_save(WriteCall& call, std::int64_t id, std::vector<CountedPair> counted) {
  const Session& session = call.user();
  // A negative figure is kept as 0 (nothing on the shelf), a larger one is refused.
  for (const auto& pair : counted)
    if (auto fits = check_quantity(session.locale, std::max<std::int64_t>(pair.milli, 0), 0); !fits)
      return std::unexpected(fits.error());
  return call.in_transaction([&](pqxx::transaction_base& tx) -> Result<json> {
    auto header = tx.exec_params(kLockCount, id, session.org_id);
    if (header.empty()) return std::unexpected(i18n::user_error(session.locale, "common.not_found"));
    if (header[0]["status"].as<std::string>() != "OPEN") return std::unexpected(count_not_open(tx, id, session));
    std::int64_t store_id = header[0]["store_id"].as<std::int64_t>();
    for (const auto& pair : counted)
      tx.exec_params0(kSaveLine, thousandths_to_decimal(pair.milli), pair.line_id, id, session.org_id, store_id);
    return json(nullptr);
  });
}

Result<json> count_apply(WriteCall& call, std::int64_t id) {
  const Session& session = call.user();
  return call.in_transaction([&](pqxx::transaction_base& tx) -> Result<json> {
    auto header = tx.exec_params(kLockCount, id, session.org_id);
    if (header.empty()) return std::unexpected(i18n::user_error(session.locale, "common.not_found"));
    if (header[0]["status"].as<std::string>() != "OPEN") return std::unexpected(count_not_open(tx, id, session));
    // The count's own store, whichever store the applying user works in.
    std::int64_t store_id = header[0]["store_id"].as<std::int64_t>();
    std::string note = "Conteo " + header[0]["reference"].as<std::string>();

    StockBatch found{.organization_id = session.org_id,
                     .store_id = store_id,
                     .kind = "COUNT",
                     .reference_type = "inventory_count",
                     .reference_id = id,
                     .note = note,
                     .user_id = session.user_id,
                     .lines = {}};
    std::vector<std::int64_t> products;
    for (const auto& row : tx.exec_params(kLockLineProducts, id, session.org_id))
      products.push_back(row[0].as<std::int64_t>());
    if (auto locked = lock_stock_rows(tx, session.org_id, store_id, products); !locked)
      return std::unexpected(locked.error());
    for (const auto& line : tx.exec_params(kSettleLines, id, session.org_id))
      found.lines.push_back({line["product_id"].as<std::int64_t>(), to_thousandths(line["moves"].c_str())});
    if (auto moved = apply_movements(tx, found); !moved) return std::unexpected(moved.error());
    auto changed = static_cast<std::int64_t>(found.lines.size());
    tx.exec_params0(kMarkApplied, id, session.user_id);

    json after = json::object();
    after["lines"] = changed;
    auto audited = audit_event_tx(tx, AuditEvent{.organization_id = session.org_id,
                                                 .actor_id = session.user_id,
                                                 .verb = "inventory.count.applied",
                                                 .entity_type = "inventory_count",
                                                 .entity_id = std::to_string(id),
                                                 .after = std::move(after)});
    if (!audited) return std::unexpected(audited.error());
    return json(changed);
  });
}

}  // namespace

void register_count_commands(CommandTable& table) {
  const Guard guard = Guard::permission("org.inventory.count");
  table.add({.name = "counts_list", .guard = guard, .write = Write::none()}, {}, counts_list);
  table.add({.name = "count_create", .guard = guard, .write = Write::keyed()}, {}, count_create);
  table.add({.name = "count_get", .guard = guard, .write = Write::none()},
            {"id", "q", "afterName", "afterId", "limit", "lines"}, count_get);
  table.add({.name = "count_save", .guard = guard, .write = Write::keyed()}, {"id", "counted"}, count_save);
  table.add({.name = "count_apply", .guard = guard, .write = Write::keyed()}, {"id"}, count_apply);
}

}  // namespace kv::commands
