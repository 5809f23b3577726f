// Every command family, in one list. A new family adds its declaration and
// its call here, one line each.
#include "commands/registry.hpp"

namespace kv::commands {

// Each family's function is defined in its own file and adds that family's commands to the one
// shared table.
void register_session_commands(CommandTable& table);
void register_pos_commands(CommandTable& table);
void register_cash_commands(CommandTable& table);
void register_sales_list_commands(CommandTable& table);
void register_sales_commands(CommandTable& table);
void register_pos_catalog_commands(CommandTable& table);
void register_app_commands(CommandTable& table);
void register_customers_commands(CommandTable& table);
void register_inventory_commands(CommandTable& table);
void register_count_commands(CommandTable& table);
void register_catalog_commands(CommandTable& table);
void register_users_commands(CommandTable& table);
void register_fiscal_commands(CommandTable& table);
void register_dashboard_commands(CommandTable& table);
void register_misc_commands(CommandTable& table);
void register_reports_commands(CommandTable& table);
void register_settings_commands(CommandTable& table);
void register_attempt_commands(CommandTable& table);
void register_figures_commands(CommandTable& table);

// Every family registers into the same table, one after another, in the order listed here.
// Whatever a family adds is in the table once this returns.
void register_all_commands(CommandTable& table) {
  register_session_commands(table);
  register_pos_commands(table);
  register_cash_commands(table);
  register_sales_list_commands(table);
  register_sales_commands(table);
  register_pos_catalog_commands(table);
  register_app_commands(table);
  register_customers_commands(table);
  register_inventory_commands(table);
  register_count_commands(table);
  register_catalog_commands(table);
  register_users_commands(table);
  register_fiscal_commands(table);
  register_dashboard_commands(table);
  register_misc_commands(table);
  register_reports_commands(table);
  register_settings_commands(table);
  register_attempt_commands(table);
  register_figures_commands(table);
}

}  // namespace kv::commands
