// Report workbooks read back by programs that did not write them: openpyxl
// for the cells, their types, formats, bold and widths; LibreOffice (headless,
// to CSV) for the figures as a spreadsheet shows them. Both are checked
// against the report's own answer for the same arguments.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <pqxx/pqxx>

#include "money/money.hpp"
#include "reports/xlsx.hpp"
#include "support/cluster.hpp"
#include "support/commands.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

using namespace kv;
using kv::test::call_ok;
using kv::test::call_refused;
using kv::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Debian's own Python (with python3-openpyxl), whatever python3 comes first on PATH.
// Every cell of the first sheet as {v, t, f, b} (null when empty), the sheet
// names and the column widths.
constexpr const char* kReader = R"PY(
import json, sys
from openpyxl import load_workbook
from openpyxl.utils import get_column_letter
book = load_workbook(sys.argv[1])
sheet = book.worksheets[0]
rows = []
for row in sheet.iter_rows(min_row=1, max_row=sheet.max_row, max_col=sheet.max_column):
    rows.append([None if c.value is None else
                 {"v": c.value, "t": c.data_type, "f": c.number_format, "b": bool(c.font.b)} for c in row])
widths = [sheet.column_dimensions[get_column_letter(i)].width for i in range(1, sheet.max_column + 1)]
print(json.dumps({"sheets": book.sheetnames, "rows": rows, "widths": widths}))
)PY";

// The CSV files LibreOffice wrote, as lists of rows of texts.
constexpr const char* kCsv = R"PY(
import csv, json, sys
print(json.dumps([list(csv.reader(open(name, encoding="utf-8"))) for name in sys.argv[1:]]))
)PY";

std::string capture(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("popen: " + command);
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  if (int status = ::pclose(pipe); status != 0) throw std::runtime_error("failed: " + command + "\n" + out);
  return out;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

json read_workbook(const TempDir& dir, const fs::path& file) {
  test::write_text(dir / "reader.py", kReader);
  return json::parse(capture("/usr/bin/python3 " + quoted(dir / "reader.py") + " " + quoted(file)));
}

// One LibreOffice run converts every workbook (its start-up is the slow part).
json read_as_csv(const TempDir& dir, const std::vector<fs::path>& files) {
  fs::create_directories(dir / "csv");
  std::string command = "HOME=" + quoted(dir / "lo-home") + " soffice --headless --norestore --convert-to " +
                        "'csv:Text - txt - csv (StarCalc):44,34,76,1' --outdir " + quoted(dir / "csv");
  for (const auto& f : files) command += " " + quoted(f);
  capture(command + " >/dev/null 2>&1");
  test::write_text(dir / "read_csv.py", kCsv);
  std::string args;
  for (const auto& f : files) args += " " + quoted(dir / "csv" / f.filename().replace_extension(".csv"));
  return json::parse(capture("/usr/bin/python3 " + quoted(dir / "read_csv.py") + args));
}

// The figure a cell of this kind should show, as a number, or none for a
// text cell.
std::optional<double> figure(const std::string& kind, const json& value) {
  if (!value.is_number_integer() && !(kind == "percent" && value.is_number())) return std::nullopt;
  double v = value.get<double>();
  if (kind == "money") return v / 100;
  if (kind == "qty") return v / 1000;
  if (kind == "int" || kind == "percent") return v;
  return std::nullopt;
}

// The workbook, cell by cell, against the report table.
void expect_workbook_is(const json& book, const json& table) {
  std::string title = table["title"];
  EXPECT_EQ(book["sheets"], json::array({reports::sheet_name(title, table["key"].get<std::string>())}));
  const json& columns = table["columns"];
  std::vector<json> rows(table["rows"].begin(), table["rows"].end());
  if (!table["totals"].is_null()) rows.push_back(table["totals"]);
  ASSERT_EQ(book["rows"].size(), rows.size() + 1) << title;
  for (std::size_t n = 0; n < columns.size(); ++n) {
    const json& head = book["rows"][0][n];
    EXPECT_EQ(head["v"], columns[n]["label"]);
    EXPECT_TRUE(head["b"]) << columns[n]["label"];
    double w = std::min(42.0, std::max(10.0, 3.2 * columns[n]["w"].get<double>()));
    EXPECT_NEAR(book["widths"][n].get<double>(), w, 1.0) << columns[n]["label"];
  }
  for (std::size_t r = 0; r < rows.size(); ++r) {
    bool totals = !table["totals"].is_null() && r + 1 == rows.size();
    for (std::size_t n = 0; n < columns.size(); ++n) {
      std::string kind = columns[n]["kind"];
      const json& value = rows[r].value(columns[n]["key"].get<std::string>(), json());
      const json& cell = book["rows"][r + 1][n];
      std::string where = title + " row " + std::to_string(r + 1) + " " + columns[n]["key"].get<std::string>();
      if (value.is_null() || value == "") {
        EXPECT_TRUE(cell.is_null()) << where;
      } else if (auto number = figure(kind, value)) {
        EXPECT_EQ(cell["t"], "n") << where;
        EXPECT_NEAR(cell["v"].get<double>(), *number, 1e-9) << where;
        EXPECT_EQ(cell["f"], kind == "money" ? "#,##0.00" : kind == "qty" ? "#,##0.###" : "General") << where;
        EXPECT_FALSE(cell["b"]) << where;
      } else {
        EXPECT_EQ(cell["t"], "s") << where;
        EXPECT_EQ(cell["v"], value.is_string() ? value : json(value.dump())) << where;
        EXPECT_EQ(cell["b"], totals) << where;
      }
    }
  }
}

// The CSV of a workbook against the report: the same texts, and numbers that
// read back to the same figures ("1,234.56"; a whole quantity may end in ".").
void expect_csv_is(const json& csv, const json& table) {
  const json& columns = table["columns"];
  std::vector<json> rows(table["rows"].begin(), table["rows"].end());
  if (!table["totals"].is_null()) rows.push_back(table["totals"]);
  ASSERT_EQ(csv.size(), rows.size() + 1) << table["title"];
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t n = 0; n < columns.size(); ++n) {
      const json& value = rows[r].value(columns[n]["key"].get<std::string>(), json());
      std::string shown = n < csv[r + 1].size() ? csv[r + 1][n].get<std::string>() : "";
      std::string where = table["title"].get<std::string>() + " row " + std::to_string(r + 1) + ": " + shown;
      if (auto number = figure(columns[n]["kind"], value)) {
        std::erase(shown, ',');
        if (!shown.empty() && shown.back() == '.') shown.pop_back();
        EXPECT_NEAR(decimal_to_double(shown), *number, 1e-9) << where;
      } else {
        EXPECT_EQ(shown, value.is_null() ? "" : value.is_string() ? value.get<std::string>() : value.dump()) << where;
      }
    }
  }
}

const std::vector<std::string> kOwner = {"org.sales.create", "org.sales.view", "org.reports.view",
                                         "org.reports.profit", "org.products.cost.view"};

// One store selling today: coffee by the unit, rice by weight (1.5 kg), a
// sale on credit to a customer without a phone.
struct Shop {
  test::AdminDb db;
  std::int64_t org = 0, store = 0, user = 0;

  Shop() {
    test::TestCluster::shared().reset_data();
    std::int64_t cafe = 0, arroz = 0, maria = 0;
    db.write([&](pqxx::work& tx) {
      org = test::insert_business(tx, {.name = "Colmado La Esquina", .slug = "colmado"});
      store = test::insert_store(tx, {.org = org, .name = "Principal", .code = "PRIN", .is_default = true});
      user = test::insert_user(tx, {.email = "ana@colmado.do", .name = "Ana Dueña"});
      cafe = test::insert_product(tx, {.org = org, .name = "Café Santo Domingo", .sku = "CAF-1", .price = "118.00",
                                       .cost = "60.00"});
      arroz = test::insert_product(tx, {.org = org, .name = "Arroz Selecto", .sku = "ARR-1", .price = "59.00",
                                        .cost = "30.00"});
      test::insert_stock(tx, org, store, cafe, "10");
      test::insert_stock(tx, org, store, arroz, "20");
      maria = test::insert_customer(tx, {.org = org, .name = "María Gómez"});
      return 0;
    });
    test::sign_in({.user = user, .org = org, .store = store, .permissions = kOwner, .name = "Ana Dueña",
                   .org_name = "Colmado La Esquina", .store_name = "Principal"});
    sell(cafe, 2000, {{"kind", "CASH"}, {"label", "Efectivo"}, {"amount", 23600}});
    sell(arroz, 1500, {{"kind", "CASH"}, {"label", "Efectivo"}, {"amount", 8850}});
    sell(cafe, 1000, {{"kind", "CREDIT"}, {"label", "Crédito"}, {"amount", 11800}}, maria);
  }

  void sell(std::int64_t product, std::int64_t milli_qty, json payment, std::optional<std::int64_t> customer = {}) {
    json input = {{"lines", json::array({{{"product_id", product}, {"milli_qty", milli_qty}}})},
                  {"payments", json::array({std::move(payment)})},
                  {"customer_id", json_or_null(customer)}};
    call_ok("pos_checkout", {{"input", input}});
  }
};

json args(const std::string& key, const std::string& preset = "today") {
  return {{"key", key}, {"preset", preset}, {"from", nullptr}, {"to", nullptr}, {"allStores", false}};
}

}  // namespace

TEST(ReportExcel, WorkbooksReadBackAsTheReportAnswered) {
  Shop shop;
  TempDir dir("kv-xlsx");
  std::vector<std::string> keys = {"sales", "sales-detail", "products", "profit", "inventory", "receivables",
                                   "catalog", "customers", "tax", "payment-methods"};
  std::vector<json> tables;
  std::vector<fs::path> files;
  for (const auto& key : keys) {
    fs::path file = dir / (key + ".xlsx");
    json a = args(key);
    a["path"] = file.string();
    EXPECT_EQ(call_ok("report_excel", a), file.string());
    tables.push_back(call_ok("report_run", args(key)));
    files.push_back(file);
  }
  // The sales of the day are really in there: 236.00 + 88.50 + 118.00.
  EXPECT_EQ(tables[0]["totals"]["total"], 44250);
  EXPECT_EQ(tables[2]["rows"][1]["quantity"], 1500);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    expect_workbook_is(read_workbook(dir, files[i]), tables[i]);
  }
  json csv = read_as_csv(dir, files);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    expect_csv_is(csv[i], tables[i]);
  }

  // A period without sales: the header and a totals row of zeros.
  json empty = args("sales", "custom");
  empty["from"] = "2001-01-01";
  empty["to"] = "2001-01-31";
  empty["path"] = (dir / "empty.xlsx").string();
  call_ok("report_excel", empty);
  empty.erase("path");
  json book = read_workbook(dir, dir / "empty.xlsx");
  expect_workbook_is(book, call_ok("report_run", empty));
  EXPECT_EQ(book["rows"].size(), 2u);
}

// Every kind of cell and member, the cleaned sheet name and the totals row,
// on a table made here.
TEST(ReportExcel, CellsByKind) {
  TempDir dir("kv-xlsx");
  reports::ReportTable table;
  table.key = "demo";
  table.title = "Ventas: 01/11 [caja]*? 'según' el día de hoy";
  for (auto [kind, key] : {std::pair{"text", "name"}, {"money", "total"}, {"qty", "quantity"}, {"int", "count"},
                           {"percent", "margin"}, {"date", "day"}})
    table.columns.push_back(reports::report_column(std::string("L ") + key, key, kind, 4.0));
  table.rows = json::parse(R"([
    {"name": "#00042", "total": 123456, "quantity": 1500, "count": 7, "margin": 12.5, "day": "14/03/2025 10:30"},
    {"name": "Arroz", "total": 100, "quantity": 2000, "count": 0, "margin": 0},
    {"name": null, "total": 12.5, "quantity": "n/a", "count": true, "margin": null, "day": ""},
    {"name": 42, "total": -5, "quantity": -250}
  ])");
  table.totals = json::parse(R"({"name": "Total", "total": 123551, "quantity": 3250, "count": 7})");
  fs::path file = dir / "demo.xlsx";
  ASSERT_TRUE(reports::write_report_xlsx(table, file.string()));
  json book = read_workbook(dir, file);

  EXPECT_EQ(book["sheets"], json::array({"Ventas- 01-11 -caja--- 'según' "}));
  auto value = [&](std::size_t r, std::size_t c) { return book["rows"][r][c].is_null() ? json() : book["rows"][r][c]["v"]; };
  EXPECT_EQ(value(1, 0), "#00042");
  EXPECT_EQ(value(1, 1), 1234.56);
  EXPECT_EQ(value(1, 2), 1.5);
  EXPECT_EQ(value(2, 2), 2);
  EXPECT_EQ(value(1, 4), 12.5);
  EXPECT_EQ(value(1, 5), "14/03/2025 10:30");
  EXPECT_EQ(value(2, 5), json());   // absent
  EXPECT_EQ(value(3, 0), json());   // null
  EXPECT_EQ(value(3, 1), 0);        // a float is no amount of ours
  EXPECT_EQ(value(3, 2), "n/a");    // a text stays a text
  EXPECT_EQ(value(3, 3), "true");   // any other value as its JSON text
  EXPECT_EQ(value(4, 0), "42");
  EXPECT_EQ(value(4, 2), -0.25);
  EXPECT_EQ(value(5, 0), "Total");
  EXPECT_TRUE(book["rows"][5][0]["b"]);
  EXPECT_FALSE(book["rows"][5][1]["b"]);
  EXPECT_EQ(book["rows"][5][1]["f"], "#,##0.00");
  EXPECT_EQ(value(5, 4), json());
}

TEST(ReportExcel, SheetNames) {
  struct Case {
    std::string title, expected;
  };
  for (const auto& c : std::vector<Case>{
           {"Resumen de ventas", "Resumen de ventas"},
           {"Formato 607 (ventas)", "Formato 607 (ventas)"},
           {"Valoración de inventario por sucursal y categoría", "Valoración de inventario por su"},
           {"'Cuentas' por cobrar'", "Cuentas' por cobrar"},
           {"a/b\\c?d*e:f[g]h", "a-b-c-d-e-f-g-h"},
           {"''", "demo"},
           {"", "demo"},
       })
    EXPECT_EQ(reports::sheet_name(c.title, "demo"), c.expected) << c.title;
}

// Only an absolute ".xlsx" path to a regular file (or none yet) in an
// existing folder is written; nothing else is touched.
TEST(ReportExcel, RefusedPaths) {
  Shop shop;
  TempDir dir("kv-xlsx");
  test::write_text(dir / "target.txt", "keep me");
  fs::create_symlink(dir / "target.txt", dir / "link.xlsx");
  fs::create_directory(dir / "folder.xlsx");
  ::mkfifo((dir / "fifo.xlsx").c_str(), 0600);
  struct Case {
    std::string path, error;
  };
  const std::string bad_path = "Elige un archivo con ruta completa que termine en .xlsx.";
  const std::string not_a_file = "Esa ruta no es un archivo normal; elige otro nombre.";
  const std::string bad_folder = "No se puede usar la carpeta elegida; elige otra.";
  for (const auto& c : std::vector<Case>{
           {"reporte.xlsx", bad_path},
           {"../reporte.xlsx", bad_path},
           {(dir / "reporte.csv").string(), bad_path},
           {(dir / "reporte.xlsx.sh").string(), bad_path},
           {(dir / ".xlsx").string(), bad_path},
           {(dir / "link.xlsx").string(), not_a_file},
           {(dir / "folder.xlsx").string(), not_a_file},
           {(dir / "fifo.xlsx").string(), not_a_file},
           {(dir / "missing" / "reporte.xlsx").string(), bad_folder},
           {(dir / "target.txt" / "reporte.xlsx").string(), bad_folder},
       }) {
    json a = args("sales");
    a["path"] = c.path;
    EXPECT_EQ(call_refused("report_excel", a), c.error) << c.path;
  }
  EXPECT_EQ(test::read_text(dir / "target.txt"), "keep me");
  EXPECT_TRUE(fs::is_symlink(dir / "link.xlsx"));

  // Upper-case extension is fine; the session's language speaks; no right, no file.
  json a = args("sales");
  a["path"] = (dir / "REPORTE.XLSX").string();
  call_ok("report_excel", a);
  EXPECT_TRUE(fs::is_regular_file(dir / "REPORTE.XLSX"));
  test::sign_in({.user = shop.user, .org = shop.org, .store = shop.store, .permissions = kOwner, .locale = "en"});
  a["path"] = "reporte.xlsx";
  EXPECT_EQ(call_refused("report_excel", a), "Choose a file with a full path ending in .xlsx.");
  test::sign_in({.user = shop.user, .org = shop.org, .store = shop.store, .permissions = {"org.sales.create"}});
  a["path"] = (dir / "forbidden.xlsx").string();
  EXPECT_EQ(call_refused("report_excel", a), "Sin permiso");
  EXPECT_FALSE(fs::exists(dir / "forbidden.xlsx"));
}

// A folder that passes every look but takes no file (a system folder)
// answers the folder message, not an internal error.
TEST(ReportExcel, FoldersThatTakeNoFileAnswerTheFolderMessage) {
  Shop shop;
  for (const std::string path : {"/proc/x.xlsx", "/proc/self/x.xlsx", "/sys/x.xlsx", "/sys/kernel/x.xlsx"}) {
    json a = args("sales");
    a["path"] = path;
    EXPECT_EQ(call_refused("report_excel", a), "No se puede usar la carpeta elegida; elige otra.") << path;
  }
}

// A second export replaces the first; a failed one leaves the earlier file
// whole and no temporary file behind.
TEST(ReportExcel, ReplacesWholeOrNotAtAll) {
  TempDir dir("kv-xlsx");
  reports::ReportTable table;
  table.key = "demo";
  table.title = "Demo";
  table.columns.push_back(reports::report_column("Nombre", "name", "text", 5));
  table.rows = json::array({{{"name", "primero"}}});
  fs::path file = dir / "demo.xlsx";
  ASSERT_TRUE(reports::write_report_xlsx(table, file.string()));
  table.rows = json::array({{{"name", "segundo"}}, {{"name", "tercero"}}});
  ASSERT_TRUE(reports::write_report_xlsx(table, file.string()));
  EXPECT_EQ(read_workbook(dir, file)["rows"][2][0]["v"], "tercero");
  auto before = test::read_text(file);

  // A cell longer than a workbook allows makes the writer fail midway.
  table.rows.push_back({{"name", std::string(40000, 'x')}});
  auto failed = reports::write_report_xlsx(table, file.string());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().full_text().starts_with("Excel: ")) << failed.error().full_text();
  EXPECT_EQ(test::read_text(file), before);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"demo.xlsx", "reader.py"}));

  // The same refusals hold for callers that skip the command's check.
  EXPECT_FALSE(reports::write_report_xlsx(table, "demo.xlsx"));
}

namespace {

// Bytes the process's heap holds now. Under the address sanitizer its own
// count (freed memory waits in its quarantine, so the process's size says
// nothing then); otherwise the allocator's.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));
std::size_t heap_in_use() {
  if (__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes();
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// The most the heap held beyond what it held at the start, while `work` ran:
// looked at every millisecond from a thread of its own.
template <class Work>
std::size_t heap_growth_during(Work work) {
  const std::size_t start = heap_in_use();
  std::atomic<bool> done{false};
  std::atomic<std::size_t> peak{start};
  std::thread watch([&] {
    while (!done.load()) {
      const std::size_t now = heap_in_use();
      if (now > peak.load()) peak.store(now);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  work();
  done.store(true);
  watch.join();
  return std::max(peak.load(), heap_in_use()) - start;
}

// A year's 607 of a busy shop, as the report answers it: texts, a date and
// three amounts a row.
reports::ReportTable long_declaration(std::size_t rows) {
  reports::ReportTable table;
  table.key = "fiscal-607";
  table.title = "Formato 607";
  table.columns = {reports::report_column("RNC/Cédula", "rnc_cedula", "text", 3),
                   reports::report_column("Tipo ID", "doc_type_code", "text", 2),
                   reports::report_column("NCF", "ncf", "text", 3),
                   reports::report_column("Fecha", "sale_date", "date", 3),
                   reports::report_column("Base imponible", "taxable_base", "money", 3),
                   reports::report_column("ITBIS", "itbis", "money", 3),
                   reports::report_column("Total", "total", "money", 3)};
  for (std::size_t i = 0; i < rows; ++i) {
    const auto n = static_cast<std::int64_t>(i);
    char ncf[32];
    std::snprintf(ncf, sizeof ncf, "B02%08lld", static_cast<long long>(n + 1));
    table.rows.push_back({{"id", n + 1},
                          {"rnc_cedula", n % 10 == 0 ? "131000" + std::to_string(n % 1000) : ""},
                          {"doc_type_code", n % 10 == 0 ? "1" : "3"},
                          {"ncf", ncf},
                          {"sale_date", "15/03/2026"},
                          {"taxable_base", 10000 + n % 997},
                          {"itbis", 1800 + n % 97},
                          {"total", 11800 + n % 997 + n % 97}});
  }
  table.totals = json{{"rnc_cedula", "Total"}, {"taxable_base", 1}, {"itbis", 2}, {"total", 3}};
  return table;
}

}  // namespace

// A long report's workbook is written row by row: while it is written, the
// heap grows by less than a cell's worth a row (a workbook that kept every
// cell until it was closed held some 60 bytes a cell, seven a row), and the
// file holds every row.
TEST(ReportExcel, ALongReportIsWrittenWithoutHoldingItsCells) {
  constexpr std::size_t kRows = 60'000;
  TempDir dir("kv-xlsx-long");
  const reports::ReportTable table = long_declaration(kRows);
  const std::string file = (dir / "607.xlsx").string();
  Result<void> written;
  const std::size_t growth = heap_growth_during([&] { written = reports::write_report_xlsx(table, file); });
  ASSERT_TRUE(written) << written.error().full_text();
  EXPECT_LT(growth, kRows * 16) << growth << " bytes held while writing " << kRows << " rows";
  test::write_text(dir / "rows.py",
                   "import json, sys\nfrom openpyxl import load_workbook\n"
                   "s = load_workbook(sys.argv[1], read_only=True).worksheets[0]\n"
                   "r = list(s.iter_rows(values_only=True))\nprint(json.dumps([len(r), list(r[1]), list(r[-2])]))\n");
  const json rows = json::parse(capture("/usr/bin/python3 " + quoted(dir / "rows.py") + " " + quoted(fs::path(file))));
  EXPECT_EQ(rows[0], kRows + 2);
  EXPECT_EQ(rows[1], json::array({"1310000", "1", "B0200000001", "15/03/2026", 100, 18, 118}));
  EXPECT_EQ(rows[2][2], "B0200060000");
}
