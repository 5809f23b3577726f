#pragma once
// The one order in which every command that moves money or stock takes its
// locks, so that no two of them ever wait for each other in a circle:
//
//   0. the attempt key of a write a person may repeat (services/attempts.hpp),
//      claimed by its first statement: a transaction waiting for a key holds
//      nothing else yet;
//   1. the cash drawers: the shared lock of the drawer open for the acting
//      user (services/cash_session.hpp), taken first; a void by a user with
//      none open shares instead the drawers that took the sale's cash, in id
//      order; a close takes its drawer's lock alone;
//   2. sales already written: their rows (FOR UPDATE), several in id order
//      (a void or a settlement locks one, a customer's payment all of theirs);
//   3. the products sold or moved: a key share on each, taken by reading
//      them FOR KEY SHARE (checkout, a manual movement, a new count's
//      snapshot, a count's application, which holds its count's header row
//      first); a product
//      delete takes its product's row for update instead, and then only
//      the stock rows of step 6; checkout's same read holds the sale's
//      customer (key share), which a customer delete takes for update;
//   4. the store's sale counter and the fiscal (NCF) ranges, drawn together
//      by checkout's numbering statement (the range rows first);
//   5. the customer's row, by the balance change;
//   6. the stock rows, in product order (services/inventory.hpp); a product
//      delete reaches its own through the cascade.
//
// A movement's foreign key takes its product's key share again, after the
// stock rows; a void takes it there only, which is safe because its products
// were sold and a delete gives a sold product's row up before any stock row.
//
// A step may be skipped, never taken out of turn. Whatever still breaks a
// transaction as a deadlock or a serialization failure is run again a few
// times before the user is asked to try again.
namespace kv {

// How many times a command's transaction is run at most.
inline constexpr int kTransactionAttempts = 4;

}  // namespace kv
