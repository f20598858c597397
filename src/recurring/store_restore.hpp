// The stored plans' part of a backup's restore: removing a company's
// templates and schedules before it, and inserting the archived rows.
//
// Templates and schedules come from the archive field by field, each as read
// (a field the archive lacks stays NULL and the table's own rules refuse what
// they refuse), with their links already pointing at the restored rows. An
// archived row keeps its id while no row of its table holds it, else the
// database gives it a new one; each insert answers the id the row got.
// Everything runs on the caller's connection, inside its transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace app_lib::recurring {

// ---- a company's rows; each answers the rows deleted

// The further parties of the company's templates.
Result<std::int64_t> delete_company_template_subjects(db::Connection& connection, std::int64_t company_id);
Result<std::int64_t> delete_company_schedules(db::Connection& connection, std::int64_t company_id);
Result<std::int64_t> delete_company_templates(db::Connection& connection, std::int64_t company_id);

// ---- archived rows

struct RestoredTemplate {
    std::optional<std::string> name;
    std::string currency_code;
    std::optional<std::int64_t> contractor_id;
    std::optional<std::string> payment_method;
    std::optional<std::string> payment_description;
    std::optional<std::int64_t> payment_days;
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
    bool is_active = true;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
};
// A name another template of the company holds is refused as every door refuses it.
Result<std::int64_t> insert_restored_template(db::Connection& connection, std::int64_t company_id,
                                              std::optional<std::int64_t> archived_id, const RestoredTemplate& row);

// A further party of a restored template.
struct RestoredTemplateSubject {
    std::optional<std::int64_t> contractor_id;
    std::optional<std::string> name;
    std::optional<std::string> short_name;
    std::optional<std::string> nip;
    std::string tax_id_type;
    std::optional<std::string> tax_id_value;
    std::string country_code;
    std::optional<std::string> street;
    std::optional<std::string> building_number;
    std::optional<std::string> apartment_number;
    std::optional<std::string> postal_code;
    std::optional<std::string> city;
    std::optional<std::string> address_line1;
    std::optional<std::string> address_line2;
    std::int64_t rola = 1;
    std::optional<std::string> rola_inna;
    std::optional<std::string> opis_roli;
    std::optional<std::string> udzial;
    std::optional<std::string> nr_klienta;
    std::int64_t sort_order = 0;
};
Result<std::int64_t> insert_restored_template_subject(db::Connection& connection, std::int64_t template_id,
                                                      std::optional<std::int64_t> archived_id,
                                                      const RestoredTemplateSubject& row);

struct RestoredSchedule {
    std::optional<std::string> name;
    std::string interval_type;
    std::int64_t interval_value = 1;
    std::int64_t day_of_month = 1;
    std::optional<std::int64_t> day_of_week;
    bool prefer_business_day = true;
    std::optional<std::string> end_date;
    std::optional<std::int64_t> max_occurrences;
    std::int64_t occurrences_generated = 0;
    std::optional<std::string> next_occurrence_date;
    std::optional<std::string> last_generated_at;
    std::optional<std::int64_t> last_generated_invoice_id;
    std::string status; // as archived
    std::string mode;
    std::optional<std::int64_t> contractor_id;
    std::optional<std::int64_t> bank_account_id;
    std::string currency_code;
    std::optional<std::string> payment_method;
    std::optional<std::string> payment_description;
    std::optional<std::int64_t> payment_days;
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
    bool is_active = true;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
};
Result<std::int64_t> insert_restored_schedule(db::Connection& connection, std::int64_t company_id,
                                              std::optional<std::int64_t> archived_id, const RestoredSchedule& row);

} // namespace app_lib::recurring
