// Workbook export speed: write_report_xlsx of a 100,000-row table shaped like
// the sales detail (texts, dates as text, three money columns, a quantity)
// beside the floor, libxlsxwriter writing the same cells bare (values already
// numbers and C strings, no JSON, no temporary file and rename), in the same
// run into the same folder. Prints both and the ratio; nothing is asserted.
//
// Build:  cmake --build build -j4 --target xlsx_bench
// Run:    build/bench/xlsx_bench [rows=100000] [repeats=3]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <xlsxwriter.h>

#include "reports/xlsx.hpp"

using namespace kv;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Builds the rows in cents and thousandths, as the report writer takes them. Row n has total 11800
// × (1 + n % 7) and tax total × 18 / 118, which is exact for these totals: n = 0 gives 11800, 1800
// and 10000; n = 1 gives 23600, 3600 and 20000. Items are 1000 × (1 + n % 7) + (n % 3) × 500, so n
// = 1 gives 2500.
reports::ReportTable make_table(std::size_t rows) {
  reports::ReportTable table;
  table.key = "sales-detail";
  table.title = "Detalle de ventas";
  table.columns = {reports::report_column("Número", "number", "text", 2.5),
                   reports::report_column("Fecha", "sold_at", "date", 3.5),
                   reports::report_column("Cliente", "customer_name", "text", 5),
                   reports::report_column("Cajero", "cashier_name", "text", 4),
                   reports::report_column("Estado", "status", "text", 2.5),
                   reports::report_column("Artículos", "items", "qty", 2.5),
                   reports::report_column("Subtotal", "subtotal", "money", 3),
                   reports::report_column("ITBIS", "tax_total", "money", 3),
                   reports::report_column("Total", "total", "money", 3)};
  table.rows = json::array();
  std::int64_t sum_sub = 0, sum_tax = 0, sum_total = 0;
  for (std::size_t i = 0; i < rows; ++i) {
    auto n = static_cast<std::int64_t>(i);
    std::int64_t total = 11800 * (1 + n % 7);
    std::int64_t tax = total * 18 / 118;
    char date[32];
    // The date is text with day 1 + n % 28 and month 1 + n % 12, so the day is always valid.
    std::snprintf(date, sizeof date, "%02d/%02d/2026 %02d:%02d", static_cast<int>(1 + n % 28),
                  static_cast<int>(1 + n % 12), static_cast<int>(n % 24), static_cast<int>(n % 60));
    table.rows.push_back({{"number", reports::sale_number_text(n + 1)},
                          {"sold_at", date},
                          {"customer_name", "Cliente " + std::to_string(n % 1000)},
                          {"cashier_name", n % 2 ? "Ana Dueña" : "Pedro Caja"},
                          {"status", "Completada"},
                          {"items", 1000 * (1 + n % 7) + (n % 3) * 500},
                          {"subtotal", total - tax},
                          {"tax_total", tax},
                          {"total", total}});
    sum_sub += total - tax;
    sum_tax += tax;
    sum_total += total;
  }
  // The totals row carries only the number label and the three money sums, summed in the loop
  // above.
  table.totals = json{{"number", "Total"}, {"subtotal", sum_sub}, {"tax_total", sum_tax}, {"total", sum_total}};
  return table;
}

// The floor's own copy of the cells: what the writer needs and nothing else.
struct BareRow {
  // The values are already in display units: money divided by 100 and quantity by 1000. The floor
  // thus writes only numbers and C strings.
  std::string number, date, customer, cashier, status;
  double items, subtotal, tax, total;
};

// Converted before timing, so only the writing is timed.
std::vector<BareRow> bare_rows(const reports::ReportTable& table) {
  std::vector<BareRow> out;
  out.reserve(table.rows.size());
  for (const auto& r : table.rows)
    out.push_back({r["number"], r["sold_at"], r["customer_name"], r["cashier_name"], r["status"],
                   r["items"].get<double>() / 1000, r["subtotal"].get<double>() / 100,
                   r["tax_total"].get<double>() / 100, r["total"].get<double>() / 100});
  return out;
}

// Row 0 holds the bold labels. Data starts at row 1, and the totals row follows the last data row.
void write_bare(const std::vector<BareRow>& rows, const reports::ReportTable& table, const std::string& path) {
  lxw_workbook* book = workbook_new(path.c_str());
  lxw_worksheet* sheet = workbook_add_worksheet(book, "Detalle de ventas");
  lxw_format* bold = workbook_add_format(book);
  format_set_bold(bold);
  lxw_format* money = workbook_add_format(book);
  format_set_num_format(money, "#,##0.00");
  lxw_format* qty = workbook_add_format(book);
  format_set_num_format(qty, "#,##0.###");
  for (lxw_col_t c = 0; c < table.columns.size(); ++c) {
    worksheet_write_string(sheet, 0, c, table.columns[c].label.c_str(), bold);
    // A width of 3.2 × the column's w, clamped to 10..42: w = 5 gives 16, and w = 2.5 gives 8,
    // raised to 10.
    worksheet_set_column(sheet, c, c, std::min(42.0, std::max(10.0, 3.2 * table.columns[c].w)), nullptr);
  }
  lxw_row_t r = 1;
  for (const auto& row : rows) {
    worksheet_write_string(sheet, r, 0, row.number.c_str(), nullptr);
    worksheet_write_string(sheet, r, 1, row.date.c_str(), nullptr);
    worksheet_write_string(sheet, r, 2, row.customer.c_str(), nullptr);
    worksheet_write_string(sheet, r, 3, row.cashier.c_str(), nullptr);
    worksheet_write_string(sheet, r, 4, row.status.c_str(), nullptr);
    worksheet_write_number(sheet, r, 5, row.items, qty);
    worksheet_write_number(sheet, r, 6, row.subtotal, money);
    worksheet_write_number(sheet, r, 7, row.tax, money);
    worksheet_write_number(sheet, r++, 8, row.total, money);
  }
  // make_table always sets totals, so the dereference has a value.
  const json& totals = *table.totals;
  worksheet_write_string(sheet, r, 0, "Total", bold);
  worksheet_write_number(sheet, r, 6, totals["subtotal"].get<double>() / 100, money);
  worksheet_write_number(sheet, r, 7, totals["tax_total"].get<double>() / 100, money);
  worksheet_write_number(sheet, r, 8, totals["total"].get<double>() / 100, money);
  // workbook_close writes the file. Aborting on failure means no time is reported for a workbook
  // that was not written.
  if (workbook_close(book) != LXW_NO_ERROR) std::abort();
}

// Despite the name, this returns the median: the middle of the sorted times, so 3 repeats give the
// second. With an even count it takes the upper middle.
template <class F>
double best_ms(int repeats, F&& run) {
  std::vector<double> ms;
  for (int i = 0; i < repeats; ++i) {
    auto start = Clock::now();
    run();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::ranges::sort(ms);
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
  // A folder named by the process id, so two runs at once write different files; it is removed at
  // the end.
  fs::path dir = fs::temp_directory_path() / ("kv-xlsx-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Both writers read the same table, built once and outside the timing.
  auto table = make_table(rows);
  auto bare = bare_rows(table);
  std::string ours = (dir / "report.xlsx").string(), floor = (dir / "bare.xlsx").string();

  // Each repeat overwrites the same file, so the sizes printed below are those of the last write.
  double floor_ms = best_ms(repeats, [&] { write_bare(bare, table, floor); });
  double ours_ms = best_ms(repeats, [&] {
    if (!reports::write_report_xlsx(table, ours)) std::abort();
  });
  std::printf("rows %zu, median of %d\n", rows, repeats);
  // File size in KiB, to compare what the two writers produce for the same cells.
  std::printf("  write_report_xlsx  %9.1f ms  %8.1f KiB\n", ours_ms, static_cast<double>(fs::file_size(ours)) / 1024.0);
  std::printf("  bare libxlsxwriter %9.1f ms  %8.1f KiB\n", floor_ms, static_cast<double>(fs::file_size(floor)) / 1024.0);
  std::printf("  ratio              %9.2f\n", ours_ms / floor_ms);
  fs::remove_all(dir);
}
