// Payments of a sale: normalisation, the checks and the figures they give.
#include <gtest/gtest.h>

#include "i18n/catalogues.hpp"
#include "services/payments.hpp"
#include "services/pricing.hpp"

namespace kv {
namespace {

PaymentIn pay(std::string kind, std::int64_t amount, std::optional<std::int64_t> tendered = std::nullopt) {
  PaymentIn p;
  p.kind = std::move(kind);
  p.amount = amount;
  p.tendered = tendered;
  return p;
}

// One kept row as the test expects it, compared field by field with what settle_payments keeps;
// label and reference are left to the normalisation test.
struct Stored {
  std::string kind;
  std::int64_t amount;
  std::optional<std::int64_t> tendered;
};

// Amounts are whole cents: a total of 15930 is 159.30. change, paid and due are the three figures
// settle_payments reports, and stored lists the kept rows in input order.
struct Case {
  const char* name;
  std::int64_t total;
  std::vector<PaymentIn> payments;
  std::int64_t change, paid, due;
  std::vector<Stored> stored;
};

TEST(SalePayments, FiguresOfAcceptedPayments) {
  // The kept amounts add up to the total; cash handed over beyond what it
  // pays is kept as tendered and goes back as change.
  const Case cases[] = {
      {"cash with change plus card", 15930, {pay("CASH", 10000, 20000), pay("CARD", 5930)}, 10000, 15930, 0,
       {{"CASH", 10000, 20000}, {"CARD", 5930, std::nullopt}}},
      {"credit for the whole total", 15930, {pay("CREDIT", 15930)}, 0, 0, 15930, {{"CREDIT", 15930, std::nullopt}}},
      {"part credit, part cash", 10000, {pay("CREDIT", 4000), pay("CASH", 6000, 7000)}, 1000, 6000, 4000,
       {{"CREDIT", 4000, std::nullopt}, {"CASH", 6000, 7000}}},
      {"tendered below the amount counts the amount", 10000, {pay("CASH", 10000, 5000)}, 0, 10000, 0,
       {{"CASH", 10000, 5000}}},
      {"change out of a cash part", 10000, {pay("CASH", 3000, 3000), pay("CARD", 8000)}, 1000, 10000, 0,
       {{"CASH", 2000, 3000}, {"CARD", 8000, std::nullopt}}},
      {"cash amount above the total", 15930, {pay("CASH", 20000)}, 4070, 15930, 0, {{"CASH", 15930, 20000}}},
      {"cash amount below the total, tendered above", 11761, {pay("CASH", 10000, 1000000)}, 988239, 11761, 0,
       {{"CASH", 11761, 1000000}}},
      {"two cash payments share what is left", 15000, {pay("CASH", 10000), pay("CASH", 10000)}, 5000, 15000, 0,
       {{"CASH", 10000, std::nullopt}, {"CASH", 5000, 10000}}},
      {"nothing to pay, nothing paid", 0, {pay("CASH", 0, 0)}, 0, 0, 0, {}},
      // Cash that finds nothing left is kept, applying nothing, and goes back as change.
      {"cash when the card paid it all", 10000, {pay("CARD", 10000), pay("CASH", 2000)}, 2000, 10000, 0,
       {{"CARD", 10000, std::nullopt}, {"CASH", 0, 2000}}},
      {"cash before a card that pays it all", 6500, {pay("CASH", 1000, 1000), pay("CARD", 6500)}, 1000, 6500, 0,
       {{"CASH", 0, 1000}, {"CARD", 6500, std::nullopt}}},
      {"cash on a sale given away", 0, {pay("CASH", 5000, 5000)}, 5000, 0, 0, {{"CASH", 0, 5000}}},
      // The page rounds what it is handed: one cent short passes, unpaid.
      {"one cent short", 10000, {pay("CASH", 9999)}, 0, 9999, 0, {{"CASH", 9999, std::nullopt}}},
      {"dropped payments of no amount", 500, {pay("CARD", 0), pay("CASH", -5), pay("CASH", 500)}, 0, 500, 0,
       {{"CASH", 500, std::nullopt}}},
  };
  // Worked trace of "part credit, part cash": credit 4000 counts as due, not paid; cash 6000
  // covers the other 6000 of 10000, and its tendered 7000 returns 1000 as change.
  for (const auto& c : cases) {
    // The customer flag is true in every case here, so credit is never refused for want of a
    // customer and only the figures are under test.
    auto f = settle_payments(c.payments, c.total, true, "es");
    // ASSERT inside the loop ends the whole test at the first refused case, so later cases go
    // unchecked until it passes.
    ASSERT_TRUE(f.has_value()) << c.name << ": " << f.error().debug();
    EXPECT_EQ(f->change_due, c.change) << c.name;
    EXPECT_EQ(f->paid_total, c.paid) << c.name;
    EXPECT_EQ(f->due_total, c.due) << c.name;
    // Sizes are asserted before indexing so a short kept list stops the test instead of reading
    // past its end. "change out of a cash part" shows a trimmed cash row: amount 3000 becomes 2000
    // next to the 8000 card, and tendered keeps 3000.
    ASSERT_EQ(f->kept.size(), c.stored.size()) << c.name;
    for (std::size_t i = 0; i < c.stored.size(); ++i) {
      EXPECT_EQ(f->kept[i].kind, c.stored[i].kind) << c.name;
      EXPECT_EQ(f->kept[i].amount, c.stored[i].amount) << c.name;
      EXPECT_EQ(f->kept[i].tendered, c.stored[i].tendered) << c.name;
    }
  }
}

// Every case settles a total of 10000. Where a case breaks two rules, the expected key shows which
// check comes first: two cards of kMaxFigure each exceed what is left, yet the range error is
// reported.
TEST(SalePayments, RefusalsInTheirOrder) {
  struct {
    const char* name;
    std::vector<PaymentIn> payments;
    bool has_customer;
    const char* key;
  } cases[] = {
      {"nothing paid", {pay("CASH", 0), pay("CARD", 0)}, true, "sales.error_no_payment"},
      {"no payments at all", {}, false, "sales.error_no_payment"},
      {"credit without customer", {pay("CREDIT", 10000)}, false, "sales.error_credit_needs_customer"},
      {"two cents short", {pay("CASH", 9998)}, true, "sales.error_short_payment"},
      {"card short, no cash", {pay("CARD", 6000)}, true, "sales.error_short_payment"},
      {"amount beyond the books", {pay("CASH", kMaxFigure + 1)}, true, "sales.error_amount_out_of_range"},
      {"tendered beyond the books", {pay("CASH", 1, kMaxFigure + 1)}, true, "sales.error_amount_out_of_range"},
      {"sum beyond the books", {pay("CARD", kMaxFigure), pay("CARD", kMaxFigure)}, true,
       "sales.error_amount_out_of_range"},
  };
  // "nothing paid" has a customer and "no payments at all" has none, yet both give
  // error_no_payment, so an empty payment list is refused before the customer check.
  for (const auto& c : cases) {
    auto f = settle_payments(c.payments, 10000, c.has_customer, "es");
    ASSERT_FALSE(f.has_value()) << c.name;
    // The error must be the kind shown to the user, and its text is looked up in the same
    // catalogue, so editing a catalogue message does not break the test.
    EXPECT_TRUE(f.error().is_user()) << c.name;
    EXPECT_EQ(f.error().message(), i18n::t("es", c.key)) << c.name;
  }
}

// A card, transfer, other or credit amount is charged as given: above what
// is left to pay it is refused, naming the amount and what was left.
TEST(SalePayments, RefusesAmountsAboveWhatIsLeft) {
  // amount and remaining are the texts expected inside the message, in the shop's currency form,
  // with two decimals and thousands separators.
  struct {
    const char* name;
    std::vector<PaymentIn> payments;
    const char* amount;
    const char* remaining;
  } cases[] = {
      {"card above the total", {pay("CARD", 50000)}, "RD$ 500.00", "RD$ 100.00"},
      {"credit above the total", {pay("CREDIT", 900000)}, "RD$ 9,000.00", "RD$ 100.00"},
      {"second card above what the first left", {pay("CARD", 6000), pay("TRANSFER", 5000)}, "RD$ 50.00",
       "RD$ 40.00"},
  };
  // The total is again 10000 cents, shown as RD$ 100.00. In the third case the card's 6000 leaves
  // 4000, so the transfer's 5000 is refused as RD$ 50.00 against RD$ 40.00.
  for (const auto& c : cases) {
    auto f = settle_payments(c.payments, 10000, true, "es");
    ASSERT_FALSE(f.has_value()) << c.name;
    EXPECT_EQ(f.error().message(), i18n::t_with("es", "sales.error_payment_exceeds",
                                                 {{"amount", c.amount}, {"remaining", c.remaining}}))
        << c.name;
  }
}

// The four 100-cent payments add up exactly to the total of 400, and none is credit, so the sale
// passes without a customer and each input comes back as one kept row.
TEST(SalePayments, NormalisesKindLabelReferenceAndTendered) {
  // The kind is trimmed and upper-cased: "  cash " is kept as CASH.
  PaymentIn cash = pay("  cash ", 100);
  // A kind that is not recognised, such as this Spanish word, is kept as OTHER.
  PaymentIn spanish = pay("Efectivo", 100);
  PaymentIn card = pay("card", 100, 500);
  card.label = "  Visa  ";
  card.reference = "   ";
  PaymentIn transfer = pay("Transfer", 100);
  transfer.reference = "REF-9";
  transfer.payment_method_id = 42;
  auto f = settle_payments({cash, spanish, card, transfer}, 400, false, "es");
  ASSERT_TRUE(f.has_value()) << f.error().debug();
  // All four payments are kept, so k[i] matches the i-th input.
  const auto& k = f->kept;
  // Unlabelled payments are named after their method once the business's
  // methods are read.
  EXPECT_EQ(k[0].kind, "CASH");
  EXPECT_EQ(k[0].label, "");
  EXPECT_EQ(k[1].kind, "OTHER");
  EXPECT_EQ(k[1].label, "");
  EXPECT_EQ(k[2].kind, "CARD");
  // The label is kept exactly as typed, surrounding spaces included, while a blank reference is
  // dropped.
  EXPECT_EQ(k[2].label, "  Visa  ");
  EXPECT_FALSE(k[2].reference.has_value());
  // The card's tendered 500 is discarded: the kept rows in these tests carry tendered only for
  // cash.
  EXPECT_FALSE(k[2].tendered.has_value());
  EXPECT_EQ(k[3].kind, "TRANSFER");
  EXPECT_EQ(k[3].reference, "REF-9");
  // The transfer's reference and payment method id pass through unchanged.
  EXPECT_EQ(k[3].payment_method_id, 42);
}

}  // namespace
}  // namespace kv
