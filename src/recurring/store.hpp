// The stored plans of invoices: each company's invoice templates with their
// ordered bank-account pointers (`invoice_templates`,
// `template_bank_accounts`) and its recurring schedules
// (`recurring_invoices`). Rows are never removed: deleting clears
// `is_active`, and a deleted template keeps its name taken. Every statement
// is bound to one company; callers check what they write.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/columns.hpp"
#include "db/enums.hpp"
#include "db/models/templates.hpp"
#include "db/sqlite.hpp"
#include "invoices/additional_subjects.hpp"
#include "records/record.hpp"
#include "util/result.hpp"

namespace app_lib::recurring {

// ---- templates

struct InvoiceTemplate {
    std::int64_t id = 0;
    std::int64_t company_id = 0;
    std::string name;
    std::string currency_code;
    std::optional<std::int64_t> contractor_id;
    std::vector<db::models::TemplateBankAccountRow> bank_accounts;
    std::optional<std::string> payment_method;
    std::optional<std::string> payment_description;
    std::optional<std::int32_t> payment_days;
    bool is_split_payment = false;
    bool is_paid = false;
    std::optional<bool> use_iban;
    bool is_cash_accounting = false;
    bool is_self_billing = false;
    bool is_reverse_charge = false;
    db::InvoiceType invoice_type = db::InvoiceType::Vat;
    std::optional<std::string> margin_procedure_type;
    std::optional<std::string> issue_place;
    std::optional<std::string> notes;
    std::vector<db::models::TemplateLineItem> line_items;
    std::vector<invoices::additional_subjects::TemplateAdditionalSubject> additional_subjects;
    bool is_active = true;
    std::string created_at;
    std::string updated_at;
    friend bool operator==(const InvoiceTemplate&, const InvoiceTemplate&) = default;
};
const records::RecordDesc& describe(const InvoiceTemplate*);

// A row of "SELECT *"; the two lists stay empty.
Result<InvoiceTemplate> read_invoice_template_row(const db::Row& row);
// The columns a template's creation and change write, in their order.
struct TemplateWrite {
    std::string name;
    std::string currency_code;
    std::optional<std::int64_t> contractor_id;
    std::optional<std::string> payment_method;
    std::optional<std::string> payment_description;
    std::optional<std::int32_t> payment_days;
    bool is_split_payment = false;
    bool is_paid = false;
    std::optional<bool> use_iban;
    bool is_cash_accounting = false;
    bool is_self_billing = false;
    bool is_reverse_charge = false;
    std::string invoice_type;
    std::optional<std::string> margin_procedure_type;
    std::optional<std::string> issue_place;
    std::optional<std::string> notes;
    std::string line_items_json;
};
std::span<const db::Column<TemplateWrite>> template_write_columns();

// An active template of the company, its lists empty; none without one.
Result<std::optional<InvoiceTemplate>> select_template(db::Connection& connection, std::int64_t id,
                                                       std::int64_t company_id);
// Whether the template is one of the company's active templates.
Result<bool> template_in_use(db::Connection& connection, std::int64_t id, std::int64_t company_id);
// The company's active templates by name, their lists empty.
Result<std::vector<InvoiceTemplate>> select_company_templates(db::Connection& connection, std::int64_t company_id);
// Every template of the company, deleted ones included.
Result<std::vector<InvoiceTemplate>> select_all_company_templates(db::Connection& connection, std::int64_t company_id);
// The one rule of a template's name: no two templates of a company share
// it, deleted ones included. Every write of a template's name asks it, in the
// write's transaction, so every door keeps it; the refusal (kind Duplicate,
// field "name") names the name and the template that holds it.
Result<void> check_template_name_free(db::Connection& connection, std::int64_t company_id, std::string_view name,
                                      std::optional<std::int64_t> own_id);
// The new row's id, or the refusal of a taken name.
Result<std::int64_t> insert_template(db::Connection& connection, std::int64_t company_id, const TemplateWrite& row);
// The rows changed, or the refusal of a name another template holds.
Result<std::int64_t> update_template(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                                     const TemplateWrite& row);
Result<std::int64_t> deactivate_template(db::Connection& connection, std::int64_t id, std::int64_t company_id);

Result<std::vector<db::models::TemplateBankAccountRow>> select_template_bank_accounts(db::Connection& connection,
                                                                                      std::int64_t template_id);
Result<std::int64_t> delete_template_bank_accounts(db::Connection& connection, std::int64_t template_id);
Result<std::int64_t> insert_template_bank_account(db::Connection& connection, std::int64_t template_id,
                                                  std::int64_t display_order,
                                                  const db::models::TemplateBankAccountRow& row);

// ---- recurring schedules

// The columns a schedule's creation and change write, in their order.
struct ScheduleWrite {
    std::string name;
    std::string interval_type;
    std::int32_t interval_value = 1;
    std::int32_t day_of_month = 1;
    std::optional<std::int32_t> day_of_week;
    bool prefer_business_day = true;
    std::optional<std::string> end_date;
    std::optional<std::int64_t> max_occurrences;
    std::optional<std::string> next_occurrence_date;
    db::RecurringStatus status = db::RecurringStatus::Active;
    std::string mode;
    std::optional<std::int64_t> contractor_id;
    std::optional<std::int64_t> bank_account_id;
    std::string currency_code;
    std::optional<std::string> payment_method;
    std::optional<std::string> payment_description;
    std::optional<std::int32_t> payment_days;
    bool is_split_payment = false;
    std::optional<bool> use_iban;
    bool is_cash_accounting = false;
    bool is_self_billing = false;
    bool is_reverse_charge = false;
    std::string invoice_type;
    std::optional<std::string> margin_procedure_type;
    std::optional<std::string> issue_place;
    std::optional<std::string> notes;
    std::string line_items_json;
};
std::span<const db::Column<ScheduleWrite>> schedule_write_columns();

// The new row's id.
Result<std::int64_t> insert_schedule(db::Connection& connection, std::int64_t company_id, const ScheduleWrite& row);
Result<std::int64_t> update_schedule(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                                     const ScheduleWrite& row);
// A schedule in use of the company as a "SELECT *" row read by `reader`; none without one.
template <class Reader>
auto select_schedule(db::Connection& connection, std::int64_t id, std::int64_t company_id, Reader&& reader) {
    return connection.query_optional(
        "SELECT * FROM recurring_invoices WHERE id = ? AND company_id = ? AND is_active = 1",
        std::forward<Reader>(reader), id, company_id);
}
// Id, name and date of the company's active schedules due by `today`, the earliest first.
template <class Reader>
auto select_due_schedules(db::Connection& connection, std::int64_t company_id, std::string_view today,
                          Reader&& reader) {
    return connection.query_all(
        "SELECT id, name, next_occurrence_date FROM recurring_invoices WHERE company_id = ? AND status = "
        "'active' AND is_active = 1 AND next_occurrence_date <= ? ORDER BY next_occurrence_date ASC",
        std::forward<Reader>(reader), company_id, today);
}
// Takes the occurrence of `date` after `generated` earlier ones: the next
// date, or completed without one. Changes nothing (0) when another process
// took it or the schedule changed since it was read.
Result<std::int64_t> advance_schedule(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                                      std::int64_t generated, std::string_view date,
                                      const std::optional<std::string>& next);
// Gives the occurrence back after its invoice failed, unless the schedule moved on meanwhile.
Result<std::int64_t> restore_schedule(db::Connection& connection, std::int64_t id, std::int64_t generated,
                                      std::string_view date, const std::optional<std::string>& next);
Result<std::int64_t> note_generated_invoice(db::Connection& connection, std::int64_t id, std::int64_t invoice_id);

// The list columns of the company's schedules in use, active ones first, then by the next date.
template <class Reader>
auto select_schedule_list(db::Connection& connection, std::int64_t company_id, Reader&& reader) {
    return connection.query_all(
        "SELECT id, name, status, mode, interval_type, invoice_type, next_occurrence_date, contractor_id, "
        "occurrences_generated, max_occurrences, end_date FROM recurring_invoices WHERE company_id = ? AND "
        "is_active = 1 ORDER BY status ASC, next_occurrence_date ASC",
        std::forward<Reader>(reader), company_id);
}
// Every schedule of the company, deleted ones included, as "SELECT *" rows.
template <class Reader>
auto select_company_schedules(db::Connection& connection, std::int64_t company_id, Reader&& reader) {
    return connection.query_all("SELECT * FROM recurring_invoices WHERE company_id = ?", std::forward<Reader>(reader),
                                company_id);
}
Result<std::int64_t> pause_schedule(db::Connection& connection, std::int64_t id, std::int64_t company_id);
// Active again from `next`, or completed when no date is left.
Result<std::int64_t> resume_schedule(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                                     const std::optional<std::string>& next);
Result<std::int64_t> deactivate_schedule(db::Connection& connection, std::int64_t id, std::int64_t company_id);
// The name of a schedule of the company, in use or not (one just deleted); none without the row.
Result<std::optional<std::string>> select_schedule_name(db::Connection& connection, std::int64_t id,
                                                        std::int64_t company_id);
// Currency and date of the foreign-currency occurrences due: of one schedule,
// or of every active one due by `today`.
Result<std::vector<std::pair<std::string, std::string>>>
select_due_foreign_occurrences(db::Connection& connection, std::int64_t company_id,
                               std::optional<std::int64_t> schedule_id, std::string_view today);

} // namespace app_lib::recurring
