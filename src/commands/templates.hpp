// Invoice templates of the active company: the stored template with its
// ordered bank-account pointers and additional parties, the rules a template
// must pass, and the commands that read, list, delete, create and change them.
//
// Every command sees only the active company's templates; a deleted template
// (`is_active` 0) is invisible but keeps its name taken. A create or update
// checks everything first and then writes the row, the parties and the
// bank-account list in one transaction: a failure leaves nothing behind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "db/connection_pool.hpp"
#include "db/enums.hpp"
#include "db/models/templates.hpp"
#include "db/sqlite.hpp"
#include "invoices/additional_subjects.hpp"
#include "records/record.hpp"
#include "recurring/recurring_rules.hpp"
#include "recurring/store.hpp"
#include "util/result.hpp"

namespace app_lib::commands::templates {

inline constexpr std::string_view templates_target = "app_lib::commands::templates";
inline constexpr const char* template_missing_text = "Szablon nie istnieje lub nie należy do aktywnej firmy";

using recurring::InvoiceTemplate;
using recurring::read_invoice_template_row;

// An active template of the company with its lists.
Result<InvoiceTemplate> load_invoice_template(db::Connection& connection, std::int64_t template_id,
                                              std::int64_t company_id);
// The company's active templates by name, each with its lists.
Result<std::vector<InvoiceTemplate>> list_invoice_templates_for_company(const db::Pool& pool, std::int64_t company_id);

// ---- bank-account pointers

Result<std::vector<db::models::TemplateBankAccountRow>> load_template_bank_accounts(db::Connection& connection,
                                                                                    std::int64_t template_id);
// Makes the stored list equal to the given one; a failure leaves the old list.
Result<void> replace_template_bank_accounts(db::Connection& connection, std::int64_t template_id,
                                            const std::vector<db::models::TemplateBankAccountRow>& rows);

// ---- rules

using recurring::template_kind_names;
// recurring::check_template_invoice_type, a refusal logged.
Result<void> check_template_invoice_type(db::InvoiceType type);
Result<void> check_template_payment_days(std::optional<std::int32_t> days, std::int32_t maximum);
// The payment description to store (trimmed, none when blank), or the refusal.
Result<std::optional<std::string>>
check_template_payment_method(db::Connection& connection, const std::vector<db::models::TemplateBankAccountRow>& rows,
                              std::int64_t company_id, const std::optional<std::string>& method,
                              const std::optional<std::string>& description);

std::vector<CommandRow> template_command_rows();

} // namespace app_lib::commands::templates
