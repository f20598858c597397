/*
 * Holds the SQL for invoice templates, their bank accounts and recurring schedules. One column
 * list per table drives both its insert and its update, so names, placeholders and bound values
 * stay in the same order. Rows are deactivated rather than deleted, apart from template bank
 * accounts. Generation uses advance_schedule first, then note_generated_invoice once an invoice
 * exists, or restore_schedule when none could be made. The guards of the first and last of these
 * depend on each other's exact values and must change together.
 */
#include "recurring/store.hpp"

#include <array>

#include <fmt/format.h>

namespace app_lib::recurring {

using db::InvoiceType;

// The pointer is never read; it only selects this overload by record type.
const records::RecordDesc& describe(const InvoiceTemplate*) {
    using R = InvoiceTemplate;
    using records::field;
    using records::optional;
    // Built on the first call and kept for the life of the process, so the returned reference
    // stays valid.
    static const records::RecordDesc desc("InvoiceTemplate",
                                          {
                                              field<&R::id>("id"),
                                              field<&R::company_id>("company_id"),
                                              field<&R::name>("name"),
                                              field<&R::currency_code>("currency_code"),
                                              field<&R::contractor_id>("contractor_id", optional),
                                              field<&R::bank_accounts>("bank_accounts"),
                                              field<&R::payment_method>("payment_method", optional),
                                              field<&R::payment_description>("payment_description", optional),
                                              field<&R::payment_days>("payment_days", optional),
                                              field<&R::is_split_payment>("is_split_payment"),
                                              field<&R::is_paid>("is_paid"),
                                              field<&R::use_iban>("use_iban", optional),
                                              field<&R::is_cash_accounting>("is_cash_accounting"),
                                              field<&R::is_self_billing>("is_self_billing"),
                                              field<&R::is_reverse_charge>("is_reverse_charge"),
                                              field<&R::invoice_type>("invoice_type"),
                                              field<&R::margin_procedure_type>("margin_procedure_type", optional),
                                              field<&R::issue_place>("issue_place", optional),
                                              field<&R::notes>("notes", optional),
                                              field<&R::line_items>("line_items"),
                                              field<&R::additional_subjects>("additional_subjects"),
                                              field<&R::is_active>("is_active"),
                                              field<&R::created_at>("created_at"),
                                              field<&R::updated_at>("updated_at"),
                                          });
    return desc;
}

// Fills what the invoice_templates row itself holds. The bank_accounts and additional_subjects
// lists keep their defaults, since they are not read from this row, so a caller that needs them
// has to load them separately; the accounts come from select_template_bank_accounts.
Result<InvoiceTemplate> read_invoice_template_row(const db::Row& row) {
    using OptText = std::optional<std::string>;
    InvoiceTemplate t;
    // The id is read first because the error texts below name the template by it.
    t.id = TRY(row.get<std::int64_t>("id"));
    // The lines are stored as JSON text in one column. Text that cannot be read fails the row
    // instead of yielding a template without lines, which would otherwise look like a valid empty
    // one.
    auto lines = db::models::template_line_items_from_text(TRY(row.get<std::string>("line_items_json")));
    if (!lines)
        return fail(fmt::format("Nieprawidłowe dane pozycji szablonu (id: {}): {}", t.id, lines.error().text()));
    t.line_items = std::move(*lines);
    const std::string type = TRY(row.get<std::string>("invoice_type"));
    // An unknown type text is an error rather than a fallback to the default type, which would
    // issue the wrong kind of invoice.
    auto parsed = db::decode_column_text<InvoiceType>(type);
    if (!parsed)
        return fail(
            fmt::format("Nieznany typ faktury '{}' w szablonie (id: {}): {}", type, t.id, parsed.error().text()));
    t.invoice_type = *parsed;
    t.company_id = TRY(row.get<std::int64_t>("company_id"));
    t.name = TRY(row.get<std::string>("name"));
    t.currency_code = TRY(row.get<std::string>("currency_code"));
    t.contractor_id = TRY(row.get<std::optional<std::int64_t>>("contractor_id"));
    t.payment_method = TRY(row.get<OptText>("payment_method"));
    t.payment_description = TRY(row.get<OptText>("payment_description"));
    // Tests for presence, not for a value other than zero: a stored 0 remains a term of 0 days,
    // while null leaves the template without a term.
    if (auto days = TRY(row.get<std::optional<std::int64_t>>("payment_days")))
        t.payment_days = static_cast<std::int32_t>(*days);
    t.is_split_payment = TRY(row.get<bool>("is_split_payment"));
    t.is_paid = TRY(row.get<bool>("is_paid"));
    t.use_iban = TRY(row.get<std::optional<bool>>("use_iban"));
    t.is_cash_accounting = TRY(row.get<bool>("is_cash_accounting"));
    t.is_self_billing = TRY(row.get<bool>("is_self_billing"));
    t.is_reverse_charge = TRY(row.get<bool>("is_reverse_charge"));
    t.margin_procedure_type = TRY(row.get<OptText>("margin_procedure_type"));
    t.issue_place = TRY(row.get<OptText>("issue_place"));
    t.notes = TRY(row.get<OptText>("notes"));
    t.is_active = TRY(row.get<bool>("is_active"));
    t.created_at = TRY(row.get<std::string>("created_at"));
    t.updated_at = TRY(row.get<std::string>("updated_at"));
    return t;
}

// The one list of columns a save writes, used by insert_template and update_template alike, so a
// new stored field needs its entry here to be written by either. The id, company, active flag and
// timestamps are left out because the statements set them on their own terms. The array is static,
// so the returned span outlives the call.
std::span<const db::Column<TemplateWrite>> template_write_columns() {
    using R = TemplateWrite;
    using db::column;
    static constexpr std::array columns{
        column<&R::name>("name"),
        column<&R::currency_code>("currency_code"),
        column<&R::contractor_id>("contractor_id"),
        column<&R::payment_method>("payment_method"),
        column<&R::payment_description>("payment_description"),
        column<&R::payment_days>("payment_days"),
        column<&R::is_split_payment>("is_split_payment"),
        column<&R::is_paid>("is_paid"),
        column<&R::use_iban>("use_iban"),
        column<&R::is_cash_accounting>("is_cash_accounting"),
        column<&R::is_self_billing>("is_self_billing"),
        column<&R::is_reverse_charge>("is_reverse_charge"),
        column<&R::invoice_type>("invoice_type"),
        column<&R::margin_procedure_type>("margin_procedure_type"),
        column<&R::issue_place>("issue_place"),
        column<&R::notes>("notes"),
        column<&R::line_items_json>("line_items_json"),
    };
    return columns;
}

// False covers an unknown id, another company's template and a deactivated one alike; a failed
// query is an error, not false.
Result<bool> template_in_use(db::Connection& connection, std::int64_t id, std::int64_t company_id) {
    const auto found = TRY(connection.query_optional(
        "SELECT id FROM invoice_templates WHERE id = ? AND company_id = ? AND is_active = 1",
        [](const db::Row& r) { return r.get<std::int64_t>("id"); }, id, company_id));
    return found.has_value();
}

// An empty optional means no active template of this company has the id, which callers must keep
// apart from a failed read.
Result<std::optional<InvoiceTemplate>> select_template(db::Connection& connection, std::int64_t id,
                                                       std::int64_t company_id) {
    return connection.query_optional(
        "SELECT * FROM invoice_templates WHERE id = ? AND company_id = ? AND is_active = 1", read_invoice_template_row,
        id, company_id);
}

Result<std::vector<InvoiceTemplate>> select_company_templates(db::Connection& connection, std::int64_t company_id) {
    return connection.query_all("SELECT * FROM invoice_templates WHERE company_id = ? AND is_active = 1 ORDER BY name",
                                read_invoice_template_row, company_id);
}

// Unlike select_company_templates this includes deactivated templates, and the order of the rows
// is not defined.
Result<std::vector<InvoiceTemplate>> select_all_company_templates(db::Connection& connection, std::int64_t company_id) {
    return connection.query_all("SELECT * FROM invoice_templates WHERE company_id = ?", read_invoice_template_row,
                                company_id);
}

// Deactivated templates count as holders too, so a deleted template still blocks its name; the
// message then says so, because the user will not find that template among the active ones. own_id
// is the template being saved, or nothing for a new one.
Result<void> check_template_name_free(db::Connection& connection, std::int64_t company_id, std::string_view name,
                                      std::optional<std::int64_t> own_id) {
    struct Holder {
        std::int64_t id;
        bool active;
    };
    // own_id is bound twice, once for each placeholder. For a new template it is null and the
    // first test lets all rows through; without that test, id != NULL would be null and no holder
    // would ever be found. When template 7 is saved under its own name, row 7 is left out and the
    // name counts as free. With several holders the lowest id is reported.
    const auto holder = TRY(connection.query_optional(
        "SELECT id, is_active FROM invoice_templates WHERE company_id = ? AND name = ? AND (? IS NULL OR id != ?) "
        "ORDER BY id LIMIT 1",
        [](const db::Row& r) -> Result<Holder> {
            return Holder{TRY(r.get<std::int64_t>("id")), TRY(r.get<bool>("is_active"))};
        },
        company_id, name, own_id, own_id));
    if (!holder) return {};
    Error taken(ErrorKind::Duplicate,
                holder->active ? fmt::format("Szablon o nazwie \"{}\" już istnieje (id: {}).", name, holder->id)
                               : fmt::format("Szablon o nazwie \"{}\" już istnieje (id: {}, usunięty): usunięty "
                                             "szablon zachowuje swoją nazwę, więc wybierz inną.",
                                             name, holder->id));
    // The refusal names the field it concerns, as the field checks of a save do.
    taken.field = "name";
    return fail(std::move(taken));
}

Result<std::int64_t> insert_template(db::Connection& connection, std::int64_t company_id, const TemplateWrite& row) {
    // Runs before the insert so that a taken name comes back as a readable refusal of the field.
    TRY(check_template_name_free(connection, company_id, row.name, std::nullopt));
    const auto columns = template_write_columns();
    // The column list is fixed, so the text is built once and reused by later calls. The company
    // is the first placeholder and is bound ahead of the columns.
    static const std::string sql = fmt::format("INSERT INTO invoice_templates (company_id, {}) VALUES (?, {})",
                                               db::column_names(columns), db::column_placeholders(columns));
    TRY(db::execute_after(connection, sql, company_id, columns, row));
    // The row id belongs to the connection's latest insert, so it has to be read before anything
    // else is inserted on it.
    return connection.last_insert_rowid();
}

Result<std::int64_t> update_template(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                                     const TemplateWrite& row) {
    // Passing the template's own id lets it keep its current name.
    TRY(check_template_name_free(connection, company_id, row.name, id));
    const auto columns = template_write_columns();
    static const std::string sql =
        fmt::format("UPDATE invoice_templates SET {}, updated_at=datetime('now') WHERE id=? AND company_id=?",
                    db::column_assignments(columns));
    // The bound order is reversed compared with the insert: the SET values come first, then id and
    // company_id for the WHERE.
    return db::execute_before(connection, sql, columns, row, id, company_id);
}

// The row stays in the table: select_all_company_templates still returns it and
// check_template_name_free still counts its name as taken.
Result<std::int64_t> deactivate_template(db::Connection& connection, std::int64_t id, std::int64_t company_id) {
    return connection.execute(
        "UPDATE invoice_templates SET is_active = 0, updated_at = datetime('now') WHERE id = ? AND company_id = ?", id,
        company_id);
}

// Rows come back in display order, which is the order the accounts take on an invoice made from
// the template. Either column may be null, so a row can carry a description without a linked
// account.
Result<std::vector<db::models::TemplateBankAccountRow>> select_template_bank_accounts(db::Connection& connection,
                                                                                      std::int64_t template_id) {
    return connection.query_all(
        "SELECT bank_account_id, opis_rachunku FROM template_bank_accounts WHERE template_id = ? ORDER BY "
        "display_order ASC",
        [](const db::Row& row) -> Result<db::models::TemplateBankAccountRow> {
            return db::models::TemplateBankAccountRow{TRY(row.get<std::optional<std::int64_t>>("bank_account_id")),
                                                      TRY(row.get<std::optional<std::string>>("opis_rachunku"))};
        },
        template_id);
}

// Clears the whole list of a template. There is no update of a single entry here, so changing the
// list means clearing it and inserting the entries again; outside one transaction, a failure in
// between leaves the template with a partial or empty list.
Result<std::int64_t> delete_template_bank_accounts(db::Connection& connection, std::int64_t template_id) {
    return connection.execute("DELETE FROM template_bank_accounts WHERE template_id = ?", template_id);
}

// display_order is stored as given; the caller numbers the entries, and equal numbers leave their
// order undefined on reading.
Result<std::int64_t> insert_template_bank_account(db::Connection& connection, std::int64_t template_id,
                                                  std::int64_t display_order,
                                                  const db::models::TemplateBankAccountRow& row) {
    return connection.execute("INSERT INTO template_bank_accounts (template_id, display_order, "
                              "bank_account_id, opis_rachunku) VALUES (?, ?, ?, ?)",
                              template_id, display_order, row.bank_account_id, row.opis_rachunku);
}

// Columns written when a schedule is created or edited. The generated count, the last generated
// invoice and the active flag are left out, so an edit cannot reset them; they change only through
// the narrower statements below. The status and next occurrence date are included, so a caller
// that edits a schedule must supply the values it wants to keep.
std::span<const db::Column<ScheduleWrite>> schedule_write_columns() {
    using R = ScheduleWrite;
    using db::column;
    static constexpr std::array columns{
        column<&R::name>("name"),
        column<&R::interval_type>("interval_type"),
        column<&R::interval_value>("interval_value"),
        column<&R::day_of_month>("day_of_month"),
        column<&R::day_of_week>("day_of_week"),
        column<&R::prefer_business_day>("prefer_business_day"),
        column<&R::end_date>("end_date"),
        column<&R::max_occurrences>("max_occurrences"),
        column<&R::next_occurrence_date>("next_occurrence_date"),
        db::column<&R::status>("status"),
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
    };
    return columns;
}

// Columns outside the list, such as the generated count, start from the table's own defaults.
Result<std::int64_t> insert_schedule(db::Connection& connection, std::int64_t company_id, const ScheduleWrite& row) {
    const auto columns = schedule_write_columns();
    static const std::string sql = fmt::format("INSERT INTO recurring_invoices (company_id, {}) VALUES (?, {})",
                                               db::column_names(columns), db::column_placeholders(columns));
    TRY(db::execute_after(connection, sql, company_id, columns, row));
    return connection.last_insert_rowid();
}

// Writes the full set of columns, not just changed ones: an empty optional in the row replaces the
// stored value with null. The caller therefore starts from the stored schedule and applies its
// changes on top.
Result<std::int64_t> update_schedule(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                                     const ScheduleWrite& row) {
    const auto columns = schedule_write_columns();
    static const std::string sql =
        fmt::format("UPDATE recurring_invoices SET {}, updated_at=datetime('now') WHERE id=? AND company_id=?",
                    db::column_assignments(columns));
    return db::execute_before(connection, sql, columns, row, id, company_id);
}

namespace {
// A schedule with a next date is active and one without is completed. advance_schedule writes this
// status and restore_schedule looks for it, so both must derive it here.
std::string_view status_after(const std::optional<std::string>& next) {
    return db::to_text(next ? db::RecurringStatus::Active : db::RecurringStatus::Completed);
}
} // namespace

// Claims an occurrence before its invoice is made. generated and date are the values the caller
// read; next is the date that follows, or nothing when the schedule ends, which completes it.
Result<std::int64_t> advance_schedule(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                                      std::int64_t generated, std::string_view date,
                                      const std::optional<std::string>& next) {
    // The WHERE compares and the SET replaces in one statement. If two processes both read count 4
    // and date 2026-05-11, the first writes count 5 and 2026-06-10; the second then matches no row
    // and must not create an invoice. A schedule paused since it was read is not matched either.
    return connection.execute(
        "UPDATE recurring_invoices SET occurrences_generated = ?, next_occurrence_date = ?, status = ?, updated_at = "
        "datetime('now') WHERE id = ? AND company_id = ? AND status = 'active' AND next_occurrence_date = ? AND "
        "occurrences_generated = ?",
        generated + 1, next, status_after(next), id, company_id, date, generated);
}

// Undoes advance_schedule when the invoice could not be created. It takes the same generated, date
// and next as that call and matches only a row still holding what it wrote, so a schedule paused
// or advanced again in the meantime is left alone.
Result<std::int64_t> restore_schedule(db::Connection& connection, std::int64_t id, std::int64_t generated,
                                      std::string_view date, const std::optional<std::string>& next) {
    // next may be null, and in SQL a comparison = NULL is never true, hence IS. For the last of 12
    // occurrences the advance wrote count 12, no date and completed; this finds exactly that and
    // puts back count 11, the date and active. Active is the right status to return to, since the
    // advance accepts no other.
    return connection.execute(
        "UPDATE recurring_invoices SET occurrences_generated = ?, next_occurrence_date = ?, status = 'active', "
        "updated_at = datetime('now') WHERE id = ? AND occurrences_generated = ? AND next_occurrence_date IS ? "
        "AND status = ?",
        generated, date, id, generated + 1, next, status_after(next));
}

// Needs the id of an invoice that already exists, so it comes after the creation. It leaves the
// count and date alone, which the advance has already set. SQLite's datetime('now') is in UTC.
Result<std::int64_t> note_generated_invoice(db::Connection& connection, std::int64_t id, std::int64_t invoice_id) {
    return connection.execute("UPDATE recurring_invoices SET last_generated_at = datetime('now'), "
                              "last_generated_invoice_id = ?, updated_at = datetime('now') WHERE id = ?",
                              invoice_id, id);
}

// Only the status changes. The next date and the count stay, and advance_schedule refuses the
// schedule because it asks for an active one.
Result<std::int64_t> pause_schedule(db::Connection& connection, std::int64_t id, std::int64_t company_id) {
    return connection.execute("UPDATE recurring_invoices SET status = 'paused', updated_at = datetime('now') WHERE "
                              "id = ? AND company_id = ?",
                              id, company_id);
}

// The caller passes a newly worked out date, because the one kept during the pause may have gone
// by.
Result<std::int64_t> resume_schedule(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                                     const std::optional<std::string>& next) {
    // With no date left, the schedule becomes completed instead of active, since an active one
    // without a date could never be matched by the advance.
    const auto status = next ? db::RecurringStatus::Active : db::RecurringStatus::Completed;
    return connection.execute("UPDATE recurring_invoices SET status = ?, next_occurrence_date = ?, updated_at = "
                              "datetime('now') WHERE id = ? AND company_id = ?",
                              db::to_text(status), next, id, company_id);
}

// The status and next date stay as they were, so a query for due schedules has to test is_active
// as well as the status.
Result<std::int64_t> deactivate_schedule(db::Connection& connection, std::int64_t id, std::int64_t company_id) {
    return connection.execute(
        "UPDATE recurring_invoices SET is_active = 0, updated_at = datetime('now') WHERE id = ? AND company_id = ?", id,
        company_id);
}

// Does not filter on is_active, so the name can still be found after the schedule has been
// deactivated.
Result<std::optional<std::string>> select_schedule_name(db::Connection& connection, std::int64_t id,
                                                        std::int64_t company_id) {
    return connection.query_optional(
        "SELECT name FROM recurring_invoices WHERE id = ? AND company_id = ?",
        [](const db::Row& row) { return row.get<std::string>("name"); }, id, company_id);
}

// Lists currency and date for the occurrences in a currency other than PLN. With a schedule id it
// answers for that schedule alone, even if its date lies ahead; without one, for the company's
// schedules due today or earlier. Equal pairs are not merged: two EUR schedules on the same day
// give two entries.
Result<std::vector<std::pair<std::string, std::string>>>
select_due_foreign_occurrences(db::Connection& connection, std::int64_t company_id,
                               std::optional<std::int64_t> schedule_id, std::string_view today) {
    // schedule_id is bound twice. When it is null, id = NULL is never true and the date test
    // decides; when it is set, the second branch is off. Dates are compared as text, which follows
    // the calendar because they are written YYYY-MM-DD: for today 2026-05-11, 2026-05-10 is due
    // and 2026-05-12 is not. The upper call makes a currency stored as pln count as PLN.
    return connection.query_all(
        "SELECT currency_code, next_occurrence_date FROM recurring_invoices WHERE company_id = ? AND "
        "is_active = 1 AND status = 'active' AND next_occurrence_date IS NOT NULL AND upper(currency_code) <> "
        "'PLN' AND (id = ? OR (? IS NULL AND next_occurrence_date <= ?))",
        [](const db::Row& r) -> Result<std::pair<std::string, std::string>> {
            return std::pair{TRY(r.get<std::string>("currency_code")), TRY(r.get<std::string>("next_occurrence_date"))};
        },
        company_id, schedule_id, schedule_id, today);
}

} // namespace app_lib::recurring
