/*
 * Pins the money, quantity, date and paging helpers with tables of input beside expected output,
 * each streamed on failure so the failing case is named. Decimal text rounds half to even into
 * cents or thousandths, integer amounts format back with comma grouping, and instants show at a
 * fixed four hours behind UTC. Page requests clamp to page 1. RowsAhead is checked as one object
 * whose read limit, kept count, more flag and figures choice must all agree for a given first and
 * found count.
 */
#include <limits>

#include <gtest/gtest.h>

#include "money/money.hpp"

using namespace kv;
using namespace std::chrono;

// Ties go to the even neighbour: 12.345 lies exactly between 1234 and 1235 cents and gives 1234,
// while 12.355 gives 1236; -0.005 gives 0 and -0.015 gives -2. Any digit past the half, as in
// 0.1251, breaks the tie upward to 13. Text that is not a number, empty text and a value too large
// all give 0.
TEST(Money, DecimalsBecomeCentsHalfToEven) {
  struct Case { const char* decimal; std::int64_t cents; };
  for (auto [decimal, cents] : {Case{"12.345", 1234}, {"12.355", 1236}, {"-0.005", 0}, {"-0.015", -2},
                                {"0.125", 12}, {"0.135", 14}, {"1.999", 200}, {"1234.56", 123456}, {"7", 700},
                                {"0.1251", 13}, {"-12.50", -1250}, {"999999999999.99", 99999999999999},
                                {"NaN", 0}, {"", 0}, {"99999999999999999999", 0}})
    EXPECT_EQ(to_cents(decimal), cents) << decimal;
}

// The same tie rule one place further: 1.2345 gives 1234 thousandths, 0.0015 the even 2, and
// -2.0005 gives -2000.
TEST(Money, DecimalsBecomeThousandthsHalfToEven) {
  struct Case { const char* decimal; std::int64_t milli; };
  for (auto [decimal, milli] : {Case{"1.2345", 1234}, {"1.2355", 1236}, {"0.0005", 0}, {"0.0015", 2}, {"1.5", 1500},
                                {"-2.0005", -2000}})
    EXPECT_EQ(to_thousandths(decimal), milli) << decimal;
}

// Trailing zeros after the point are dropped, and the point goes with them: 2000 gives "2", 1010
// gives "1.01" and 5 gives "0.005".
TEST(Money, ThousandthsAsText) {
  struct Case { std::int64_t milli; const char* text; };
  for (auto [milli, text] : {Case{1500, "1.5"}, {2000, "2"}, {5, "0.005"}, {1250, "1.25"}, {-1250, "-1.25"}, {0, "0"},
                             {1234567, "1234.567"}, {1000, "1"}, {1010, "1.01"}, {-5, "-0.005"}})
    EXPECT_EQ(thousandths_to_text(milli), text) << milli;
}

// The minus sign comes before the currency mark, cents always show two digits, and thousands group
// with commas. INT64_MIN has no positive int64 counterpart, yet it is expected in full.
TEST(Money, FormatMoney) {
  struct Case { std::int64_t cents; const char* text; };
  for (auto [cents, text] :
       {Case{123456, "RD$ 1,234.56"}, {-123456, "-RD$ 1,234.56"}, {5, "RD$ 0.05"}, {0, "RD$ 0.00"},
        {100000000, "RD$ 1,000,000.00"}, {-50, "-RD$ 0.50"}, {99, "RD$ 0.99"}, {100000, "RD$ 1,000.00"},
        {99999, "RD$ 999.99"}, {INT64_MIN, "-RD$ 92,233,720,368,547,758.08"}})
    EXPECT_EQ(format_money(cents), text) << cents;
}

// The whole part groups with commas and only needed decimals stay, so 999000 thousandths gives
// "999" and 1500 gives "1.5".
TEST(Money, FormatQuantity) {
  struct Case { std::int64_t milli; const char* text; };
  for (auto [milli, text] :
       {Case{74600012000, "74,600,012"}, {99'999'999'999'999, "99,999,999,999.999"}, {1, "0.001"}, {0, "0"},
        {1500, "1.5"}, {-1234500, "-1,234.5"}, {999000, "999"}, {1000000, "1,000"}})
    EXPECT_EQ(format_quantity(milli), text) << milli;
}

// Unlike the display forms, SQL text keeps a fixed scale, two places for cents and three for
// thousandths, even when the trailing digits are zeros.
TEST(Money, DecimalTextForSql) {
  EXPECT_EQ(cents_to_decimal(950), "9.50");
  EXPECT_EQ(cents_to_decimal(-5), "-0.05");
  EXPECT_EQ(thousandths_to_decimal(1500), "1.500");
}

// Each instant is built in UTC and shown four hours earlier with seconds dropped, so 02:30:59 UTC
// on the first of a month shows as 22:30 on the last day of the month before. format_date turns
// over at 04:00 UTC, so 03:59:59 still gives the earlier day.
TEST(Dates, ShownAtFixedOffsetMinusFour) {
  auto at = [](int y, unsigned m, unsigned d, int h, int min, int s) {
    return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min} + seconds{s};
  };
  EXPECT_EQ(format_datetime(at(2025, 3, 1, 2, 30, 59)), "28/02/2025 22:30");
  EXPECT_EQ(format_datetime(at(2025, 1, 1, 0, 5, 0)), "31/12/2024 20:05");
  EXPECT_EQ(format_datetime(at(2025, 7, 15, 16, 0, 0)), "15/07/2025 12:00");
  EXPECT_EQ(format_date(at(2025, 3, 1, 3, 59, 59)), "28/02/2025");
  EXPECT_EQ(format_date(at(2025, 3, 1, 4, 0, 0)), "01/03/2025");
}

// A missing, zero or negative page becomes page 1, and the offset is (page − 1) × size, so page 3
// of size 25 starts at 50.
TEST(Paging, PagesAndOffsets) {
  struct Case { std::optional<std::int64_t> page; std::int64_t size, want_page, want_offset; };
  for (auto c : {Case{0, 25, 1, 0}, {-5, 25, 1, 0}, {std::nullopt, 25, 1, 0}, {1, 25, 1, 0}, {3, 25, 3, 50},
                 {2, 30, 2, 30}}) {
    auto spec = paginate(c.page, c.size);
    EXPECT_EQ(spec.page, c.want_page);
    EXPECT_EQ(spec.offset, c.want_offset);
  }
  // page_count is at least 1, so an empty list still has one page, and 26 rows at 25 per page take
  // 2.
  EXPECT_EQ(page_count(0, 25), 1);
  EXPECT_EQ(page_count(25, 25), 1);
  EXPECT_EQ(page_count(26, 25), 2);
  // The asked page is echoed even past the last one: page 9 appears while pages stays 2.
  auto page = make_page(json::array(), 26, paginate(9, 25));
  EXPECT_EQ(page.dump(), R"({"items":[],"total":26,"page":9,"pages":2})");
}

// The whole list's figures: summed from the rows when they are the whole
// list, read when asked alone (`first` 0), else left to follow.
TEST(Paging, FirstRowsAheadReadOneMore) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  using Figures = RowsAhead::Figures;
  struct Case {
    std::optional<std::int64_t> first;
    std::size_t found;
    std::optional<std::int64_t> read;
    std::size_t kept;
    bool more;
    Figures figures;
  };
  // With first 3 the read limit is 4, one extra row; finding all 4 means more rows exist, so only
  // 3 are kept and figures follow. With first 0 or negative the limit is 1 and no row is kept, and
  // a found row only sets more and Read. No first gives no limit and sums every row. With first at
  // kMax the limit stays kMax instead of going one past it.
  for (auto c : {Case{std::nullopt, 5, std::nullopt, 5, false, Figures::Summed}, {3, 2, 4, 2, false, Figures::Summed},
                 {3, 3, 4, 3, false, Figures::Summed}, {3, 4, 4, 3, true, Figures::Follow},
                 {0, 1, 1, 0, true, Figures::Read}, {-7, 0, 1, 0, false, Figures::Summed},
                 {-7, 1, 1, 0, true, Figures::Read}, {kMax, 9, kMax, 9, false, Figures::Summed}}) {
    auto ahead = rows_ahead(c.first);
    EXPECT_EQ(ahead.read_limit(), c.read) << c.first.value_or(-1);
    EXPECT_EQ(ahead.kept(c.found), c.kept) << c.first.value_or(-1);
    EXPECT_EQ(ahead.more(c.found), c.more) << c.first.value_or(-1);
    EXPECT_EQ(ahead.figures(c.found), c.figures) << c.first.value_or(-1) << " " << c.found;
  }
}
