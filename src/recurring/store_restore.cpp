/*
 * Empties a company's templates, their additional subjects and its schedules, and writes archived
 * rows back with their state and timestamps. Unlike a deletion in the running program, the deletes
 * here really remove rows, inactive ones included. Each insert pairs a constant column list with
 * SQL built from that same list and hands both to `db::insert_keeping_id` along with the archived
 * id and the owner. Subjects have to be deleted before templates, and old templates before
 * restored ones are inserted, or their names still count as taken.
 */
#include "recurring/store_restore.hpp"

#include <array>

#include <fmt/format.h>

#include "db/columns.hpp"
#include "db/row_ids.hpp"
#include "recurring/store.hpp"

namespace app_lib::recurring {

namespace {

using db::column;

using T = RestoredTemplate;
// Beyond what `TemplateWrite` covers, this list carries `is_active`, `created_at` and
// `updated_at`, so a template deleted before the archive was made comes back deleted and keeps its
// dates.
constexpr std::array template_columns{
    column<&T::name>("name"),
    column<&T::currency_code>("currency_code"),
    column<&T::contractor_id>("contractor_id"),
    column<&T::payment_method>("payment_method"),
    column<&T::payment_description>("payment_description"),
    column<&T::payment_days>("payment_days"),
    column<&T::is_split_payment>("is_split_payment"),
    column<&T::is_paid>("is_paid"),
    column<&T::use_iban>("use_iban"),
    column<&T::is_cash_accounting>("is_cash_accounting"),
    column<&T::is_self_billing>("is_self_billing"),
    column<&T::is_reverse_charge>("is_reverse_charge"),
    column<&T::invoice_type>("invoice_type"),
    column<&T::margin_procedure_type>("margin_procedure_type"),
    column<&T::issue_place>("issue_place"),
    column<&T::notes>("notes"),
    column<&T::line_items_json>("line_items_json"),
    column<&T::is_active>("is_active"),
    column<&T::created_at>("created_at"),
    column<&T::updated_at>("updated_at"),
};

using S = RestoredTemplateSubject;
// The owner, `template_id`, is left out because `insert_owned` appends it; listing it here as well
// would name the column twice in the INSERT.
constexpr std::array subject_columns{
    column<&S::contractor_id>("contractor_id"),
    column<&S::name>("name"),
    column<&S::short_name>("short_name"),
    column<&S::nip>("nip"),
    column<&S::tax_id_type>("tax_id_type"),
    column<&S::tax_id_value>("tax_id_value"),
    column<&S::country_code>("country_code"),
    column<&S::street>("street"),
    column<&S::building_number>("building_number"),
    column<&S::apartment_number>("apartment_number"),
    column<&S::postal_code>("postal_code"),
    column<&S::city>("city"),
    column<&S::address_line1>("address_line1"),
    column<&S::address_line2>("address_line2"),
    column<&S::rola>("rola"),
    column<&S::rola_inna>("rola_inna"),
    column<&S::opis_roli>("opis_roli"),
    column<&S::udzial>("udzial"),
    column<&S::nr_klienta>("nr_klienta"),
    column<&S::sort_order>("sort_order"),
};

using R = RestoredSchedule;
// Also holds the progress that `ScheduleWrite` lacks: `occurrences_generated`, `last_generated_at`
// and `last_generated_invoice_id`. Without the count, a schedule with 5 of 12 occurrences made
// would lose track of those 5 against its `max_occurrences`.
constexpr std::array schedule_columns{
    column<&R::name>("name"),
    column<&R::interval_type>("interval_type"),
    column<&R::interval_value>("interval_value"),
    column<&R::day_of_month>("day_of_month"),
    column<&R::day_of_week>("day_of_week"),
    column<&R::prefer_business_day>("prefer_business_day"),
    column<&R::end_date>("end_date"),
    column<&R::max_occurrences>("max_occurrences"),
    column<&R::occurrences_generated>("occurrences_generated"),
    column<&R::next_occurrence_date>("next_occurrence_date"),
    column<&R::last_generated_at>("last_generated_at"),
    column<&R::last_generated_invoice_id>("last_generated_invoice_id"),
    column<&R::status>("status"),
    column<&R::mode>("mode"),
    column<&R::contractor_id>("contractor_id"),
    column<&R::bank_account_id>("bank_account_id"),
    column<&R::currency_code>("currency_code"),
    column<&R::payment_method>("payment_method"),
    column<&R::payment_description>("payment_description"),
    column<&R::payment_days>("payment_days"),
    column<&R::is_split_payment>("is_split_payment"),
    column<&R::use_iban>("use_iban"),
    column<&R::is_cash_accounting>("is_cash_accounting"),
    column<&R::is_self_billing>("is_self_billing"),
    column<&R::is_reverse_charge>("is_reverse_charge"),
    column<&R::invoice_type>("invoice_type"),
    column<&R::margin_procedure_type>("margin_procedure_type"),
    column<&R::issue_place>("issue_place"),
    column<&R::notes>("notes"),
    column<&R::line_items_json>("line_items_json"),
    column<&R::is_active>("is_active"),
    column<&R::created_at>("created_at"),
    column<&R::updated_at>("updated_at"),
};

// "{head} (id, {columns}, {owner}) VALUES (?, {marks}, ?)"
template <class Row, std::size_t N>
std::string insert_owned(std::string_view head, const std::array<db::Column<Row>, N>& columns, std::string_view owner) {
    // Names and marks both come from this one span, so they agree in number and order.
    const std::span<const db::Column<Row>> all(columns);
    // The owner is passed before the marks, following the order of the braces. The 20 template
    // columns give 22 marks: the id first, the columns, then the owner last, and values have to be
    // bound in that order.
    return fmt::format("{} (id, {}, {}) VALUES (?, {}, ?)", head, db::column_names(all), owner,
                       db::column_placeholders(all));
}

} // namespace

// Subjects carry no company of their own here and are found through their templates, so this has
// to run before `delete_company_templates`; afterwards the subquery would find no template and the
// subjects would stay.
Result<std::int64_t> delete_company_template_subjects(db::Connection& connection, std::int64_t company_id) {
    return connection.execute("DELETE FROM template_additional_subjects WHERE template_id IN (SELECT id FROM "
                              "invoice_templates WHERE company_id = ?)",
                              company_id);
}

// Without a filter on `is_active` or `status`, this removes paused, completed and deleted
// schedules too.
Result<std::int64_t> delete_company_schedules(db::Connection& connection, std::int64_t company_id) {
    return connection.execute("DELETE FROM recurring_invoices WHERE company_id = ?", company_id);
}

// Removing deleted templates as well frees their names, which would otherwise still block restored
// templates that use them.
Result<std::int64_t> delete_company_templates(db::Connection& connection, std::int64_t company_id) {
    return connection.execute("DELETE FROM invoice_templates WHERE company_id = ?", company_id);
}

Result<std::int64_t> insert_restored_template(db::Connection& connection, std::int64_t company_id,
                                              std::optional<std::int64_t> archived_id, const RestoredTemplate& row) {
    // Runs before the insert, since no own id is given to exempt the new row from the check. A
    // taken name returns the refusal and writes nothing, so the second of two archived templates
    // sharing a name is refused even if one is inactive. A row without a name skips the check.
    if (row.name) TRY(check_template_name_free(connection, company_id, *row.name, std::nullopt));
    // Built on the first call and reused later, which works because the text depends on constants
    // only and never on the arguments.
    static const std::string sql = insert_owned("INSERT INTO invoice_templates", template_columns, "company_id");
    return db::insert_keeping_id(connection, "invoice_templates", archived_id, sql,
                                 std::span<const db::Column<T>>(template_columns), row, company_id);
}

// The row is tied to a template and no company is checked here, so the caller has to pass the id
// of a template that belongs to the company being restored.
Result<std::int64_t> insert_restored_template_subject(db::Connection& connection, std::int64_t template_id,
                                                      std::optional<std::int64_t> archived_id,
                                                      const RestoredTemplateSubject& row) {
    static const std::string sql =
        insert_owned("INSERT INTO template_additional_subjects", subject_columns, "template_id");
    return db::insert_keeping_id(connection, "template_additional_subjects", archived_id, sql,
                                 std::span<const db::Column<S>>(subject_columns), row, template_id);
}

// Schedule names are not checked for duplicates, unlike template names. References such as
// `contractor_id`, `bank_account_id` and `last_generated_invoice_id` are handed on as they stand
// in the row, so the caller has to set them to ids valid in this database.
Result<std::int64_t> insert_restored_schedule(db::Connection& connection, std::int64_t company_id,
                                              std::optional<std::int64_t> archived_id, const RestoredSchedule& row) {
    static const std::string sql = insert_owned("INSERT INTO recurring_invoices", schedule_columns, "company_id");
    return db::insert_keeping_id(connection, "recurring_invoices", archived_id, sql,
                                 std::span<const db::Column<R>>(schedule_columns), row, company_id);
}

} // namespace app_lib::recurring
