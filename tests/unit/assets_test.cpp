/*
 * Checks the embedded asset table against the frontend sources on disk. Each row, looked up by its
 * own path, must decode to exactly the bytes of the file it was built from, and must be stored in
 * a form that differs from those bytes. The table must hold exactly the paths in kListed. Lookups
 * match only the exact path, each lookup returns its own buffer, and the content type follows the
 * extension. The helpers source_of and read_bytes supply the expected bytes for each served path.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "assets/asset_table.hpp"

using namespace kv;
namespace fs = std::filesystem;

namespace {

// Every file the page may load; nothing else belongs in the table.
const std::set<std::string> kListed = {
    "/index.html", "/js/theme.js", "/js/core/kv.js", "/js/core/api.js", "/js/core/lang.js", "/js/core/format.js",
    "/js/core/dom.js", "/js/core/modal.js", "/js/core/session.js", "/js/core/router.js", "/js/core/nav.js",
    "/js/core/theme.js", "/js/core/payments.js", "/js/core/rows.js", "/js/core/picker.js", "/js/core/writes.js", "/js/core/scanner.js",
    "/js/core/fields.js", "/js/core/start.js", "/js/boot.js",
    "/lang/es.json", "/lang/en.json",
    "/assets/css/app.css", "/assets/css/desktop.css", "/views/login.html", "/js/views/login.js", "/views/setup.html",
    "/js/views/setup.js", "/views/failed.html", "/views/dashboard.html", "/js/views/dashboard.js",
    "/views/search.html", "/js/views/search.js", "/views/profile.html", "/js/views/profile.js",
    "/views/pos.html", "/js/views/pos.js", "/js/views/pos/till.js", "/js/views/pos/notices.js", "/js/views/pos/sale_key.js",
    "/js/views/pos/catalog.js", "/js/views/pos/cart.js", "/js/views/pos/loose.js", "/js/views/pos/pricing.js",
    "/js/views/pos/customer.js", "/js/views/pos/payment.js", "/views/sale.html", "/js/views/sale.js", "/views/sales.html",
    "/js/views/sales.js", "/views/cash.html", "/js/views/cash.js", "/views/daily.html", "/js/views/daily.js",
    "/views/products.html", "/js/views/products.js", "/views/product.html", "/js/views/product.js",
    "/views/categories.html", "/js/views/categories.js", "/views/inventory.html", "/js/views/inventory.js",
    "/views/movements.html", "/js/views/movements.js", "/views/move.html", "/js/views/move.js",
    "/views/counts.html", "/js/views/counts.js", "/views/count.html", "/js/views/count.js",
    "/views/customers.html", "/js/views/customers.js", "/views/customer.html", "/js/views/customer.js",
    "/views/customer_form.html", "/js/views/customer_form.js", "/views/receivables.html",
    "/js/views/receivables.js", "/views/reports.html", "/js/views/reports.js", "/views/report.html",
    "/js/views/report.js", "/views/users.html", "/js/views/users.js", "/views/fiscal.html",
    "/js/views/fiscal.js", "/views/settings.html", "/js/views/settings.js", "/views/activity.html",
    "/js/views/activity.js",
    "/assets/js/bootstrap.bundle.min.js", "/assets/css/adminlte.min.css", "/assets/js/adminlte.min.js",
    "/assets/css/bootstrap-icons.min.css", "/assets/css/fonts/bootstrap-icons.woff",
    "/assets/css/fonts/bootstrap-icons.woff2"};

// Maps a served path to its source file. The six library paths go under node_modules; everything
// else goes under frontend. For example, "/js/core/kv.js" becomes
// KV_SOURCE_DIR/frontend/js/core/kv.js.
fs::path source_of(const std::string& path) {
  // Built once on first call because it is static. A path missing here is looked for under
  // frontend, so a library added to kListed must also be added to this map.
  static const std::map<std::string, std::string> libraries = {
      {"/assets/js/bootstrap.bundle.min.js", "bootstrap/dist/js/bootstrap.bundle.min.js"},
      {"/assets/css/adminlte.min.css", "admin-lte/dist/css/adminlte.min.css"},
      {"/assets/js/adminlte.min.js", "admin-lte/dist/js/adminlte.min.js"},
      {"/assets/css/bootstrap-icons.min.css", "bootstrap-icons/font/bootstrap-icons.min.css"},
      {"/assets/css/fonts/bootstrap-icons.woff", "bootstrap-icons/font/fonts/bootstrap-icons.woff"},
      {"/assets/css/fonts/bootstrap-icons.woff2", "bootstrap-icons/font/fonts/bootstrap-icons.woff2"}};
  fs::path root = KV_SOURCE_DIR;
  if (auto it = libraries.find(path); it != libraries.end()) return root / "node_modules" / it->second;
  // The leading '/' is dropped because joining an absolute path with fs::path's / would replace
  // the root instead of appending to it. Every entry in kListed starts with '/'.
  return root / "frontend" / path.substr(1);
}

// Reads in binary mode so line endings and font bytes reach the comparison unchanged. A file that
// cannot be opened yields an empty string, so a bad path fails the equality check rather than
// throwing.
std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(Assets, EveryRowDecodesToItsSourceFile) {
  // Without this assertion an empty table would let the loop below pass without checking anything.
  ASSERT_FALSE(assets::asset_files().empty());
  for (const auto& file : assets::asset_files()) {
    std::string path(file.path);
    auto asset = assets::find_asset(path);
    ASSERT_TRUE(asset) << path;
    EXPECT_EQ(asset->bytes, read_bytes(source_of(path))) << path;
    // as_text gives the row's stored bytes, and asset->bytes gives the decoded result. If the two
    // are equal, the row was embedded without compression.
    EXPECT_NE(embedded::as_text(file), asset->bytes) << path << " is stored as it is, not as a Brotli stream";
  }
}

TEST(Assets, TableHoldsOnlyListedFiles) {
  // Together with the size check in EveryListedFileIsEmbedded, this proves the table and kListed
  // hold the same paths.
  for (const auto& file : assets::asset_files()) EXPECT_TRUE(kListed.contains(std::string(file.path))) << file.path;
}

TEST(Assets, EveryListedFileIsEmbedded) {
  std::string missing;
  for (const auto& path : kListed) {
    // Missing sources are collected into one string, so a single failure names every absent file
    // at once instead of stopping at the first.
    if (!fs::exists(source_of(path))) {
      missing += " " + path;
      continue;
    }
    EXPECT_TRUE(assets::find_asset(path)) << path;
  }
  EXPECT_EQ(missing, "") << "listed files without a source";
  // Every listed path was found and every row is listed, so equal sizes also rule out duplicate
  // rows.
  EXPECT_EQ(assets::asset_files().size(), kListed.size());
}

// find_asset compares the whole path byte for byte. It does not fold case, add or strip slashes,
// drop a query string, accept a relative form or match a similar extension, and "/" and "" find
// nothing.
TEST(Assets, OnlyTheExactPathMatches) {
  ASSERT_TRUE(assets::find_asset("/assets/js/bootstrap.bundle.min.js"));
  for (const char* miss : {"assets/js/bootstrap.bundle.min.js", "/assets/js/Bootstrap.bundle.min.js",
                           "/ASSETS/CSS/ADMINLTE.MIN.CSS", "/assets/js/bootstrap.bundle.min.js?v=1",
                           "/assets/js/bootstrap.bundle.min.js/", "//assets/js/bootstrap.bundle.min.js",
                           "/assets/css/fonts/bootstrap-icons.woff3", "index.html", "/INDEX.HTML", "/Index.html",
                           "/js/views/nothing.js", "/", ""})
    EXPECT_FALSE(assets::find_asset(miss)) << miss;
}

TEST(Assets, TwoRequestsGiveIdenticalBytes) {
  for (const char* path : {"/assets/css/adminlte.min.css", "/assets/css/fonts/bootstrap-icons.woff2"}) {
    auto first = assets::find_asset(path);
    auto second = assets::find_asset(path);
    ASSERT_TRUE(first && second) << path;
    EXPECT_EQ(first->bytes, second->bytes) << path;
    // The bytes are equal but the buffers differ, so each call hands back a result that owns its
    // own bytes.
    EXPECT_NE(first->bytes.data(), second->bytes.data()) << path;
  }
}

TEST(Assets, ContentTypeFollowsTheExtension) {
  struct Case { const char* path; const char* type; };
  // Text types carry charset=utf-8 and fonts do not. "/x.bin" is not in the table, which shows
  // content_type_for works from the path alone and falls back to application/octet-stream for an
  // unknown extension.
  for (auto c : {Case{"/index.html", "text/html; charset=utf-8"}, {"/js/core/kv.js", "text/javascript; charset=utf-8"},
                 {"/assets/css/app.css", "text/css; charset=utf-8"}, {"/lang/es.json", "application/json; charset=utf-8"},
                 {"/assets/css/fonts/bootstrap-icons.woff", "font/woff"},
                 {"/assets/css/fonts/bootstrap-icons.woff2", "font/woff2"}, {"/x.bin", "application/octet-stream"}})
    EXPECT_EQ(assets::content_type_for(c.path), c.type) << c.path;
}
