/*
 * Clears a company's invoice rows and writes archived ones back, with the SQL built from column
 * tables. Each table entry pairs a column name with the code that binds its value, so names, marks
 * and values come from one list and keep one order. Most child rows take the path insert_with_id
 * for the text, then insert_archived for the insert; invoices and bank accounts assemble their own
 * statements because they mix several sources. Deletes that find their rows through the invoices
 * table have to run before delete_company_invoices. On the way back the invoice goes in first,
 * since its children carry the id it was given.
 */
#include "invoices/store_restore.hpp"

#include <array>

#include <fmt/format.h>

#include "db/columns.hpp"
#include "db/row_ids.hpp"
#include "invoices/store.hpp"

namespace app_lib::invoices::store {

namespace {

// ---- column tables of the archived rows; the id goes first, apart

using I = db::models::Invoice;

// The rate, its date and its table number sit together in one optional struct but fill three
// separate columns. A member pointer on the invoice cannot reach inside that struct, so each
// column gets its own small binder. Without the struct all three columns become NULL together,
// never a rate without its date.
Result<void> bind_exchange_rate(db::Statement& statement, int index, const I& row) {
    if (!row.exchange_rate_info) return statement.bind(index, db::null);
    return statement.bind(index, row.exchange_rate_info->rate);
}
Result<void> bind_exchange_rate_date(db::Statement& statement, int index, const I& row) {
    if (!row.exchange_rate_info) return statement.bind(index, db::null);
    return statement.bind(index, row.exchange_rate_info->date);
}
Result<void> bind_exchange_rate_table(db::Statement& statement, int index, const I& row) {
    if (!row.exchange_rate_info) return statement.bind(index, db::null);
    return statement.bind(index, row.exchange_rate_info->table_no);
}
// The status is an optional enum stored as its text form, so it is tested before it is
// dereferenced, and an absent status becomes NULL.
Result<void> bind_proforma_status(db::Statement& statement, int index, const I& row) {
    if (!row.proforma_status) return statement.bind(index, db::null);
    return statement.bind(index, db::to_text(*row.proforma_status));
}

// The buyer columns follow these, from the archived snapshot.
constexpr std::array<db::Column<I>, 54> invoice_columns{{
    db::column<&I::ksef_number>("ksef_number"),
    db::column<&I::ksef_reference_number>("ksef_reference_number"),
    db::column<&I::direction>("direction"),
    db::column<&I::invoice_type>("invoice_type"),
    db::column<&I::invoice_number>("invoice_number"),
    db::column<&I::issue_date>("issue_date"),
    db::column<&I::sale_date>("sale_date"),
    db::column<&I::period_start>("period_start"),
    db::column<&I::period_end>("period_end"),
    db::column<&I::due_date>("due_date"),
    db::column<&I::contractor_id>("contractor_id"),
    db::column<&I::currency_code>("currency_code"),
    {"exchange_rate", &bind_exchange_rate},
    {"exchange_rate_date", &bind_exchange_rate_date},
    {"exchange_rate_table_no", &bind_exchange_rate_table},
    db::column<&I::vat_exchange_rate>("vat_exchange_rate"),
    db::column<&I::net_total>("net_total"),
    db::column<&I::vat_total>("vat_total"),
    db::column<&I::gross_total>("gross_total"),
    db::column<&I::amount_due>("amount_due"),
    db::column<&I::payment_method>("payment_method"),
    db::column<&I::is_paid>("is_paid"),
    db::column<&I::internal_is_paid>("internal_is_paid"),
    db::column<&I::payment_date>("payment_date"),
    db::column<&I::payment_description>("payment_description"),
    db::column<&I::system_info>("system_info"),
    db::column<&I::client_number>("client_number"),
    db::column<&I::additional_descriptions>("additional_descriptions"),
    db::column<&I::order_number>("order_number"),
    db::column<&I::order_date>("order_date"),
    db::column<&I::is_split_payment>("is_split_payment"),
    db::column<&I::is_cash_accounting>("is_cash_accounting"),
    db::column<&I::is_self_billing>("is_self_billing"),
    db::column<&I::is_reverse_charge>("is_reverse_charge"),
    db::column<&I::margin_procedure_type>("margin_procedure_type"),
    db::column<&I::is_read>("is_read"),
    db::column<&I::issue_place>("issue_place"),
    db::column<&I::xml_creation_timestamp>("xml_creation_timestamp"),
    db::column<&I::ksef_status>("ksef_status"),
    db::column<&I::ksef_send_error>("ksef_send_error"),
    db::column<&I::qr_code_url>("qr_code_url"),
    db::column<&I::verification_code>("verification_code"),
    db::column<&I::upo_timestamp>("upo_timestamp"),
    db::column<&I::use_iban>("use_iban"),
    db::column<&I::nbp_rate>("nbp_rate"),
    db::column<&I::nbp_rate_date>("nbp_rate_date"),
    db::column<&I::nbp_rate_table_no>("nbp_rate_table_no"),
    db::column<&I::notes>("notes"),
    db::column<&I::correction_reason>("correction_reason"),
    db::column<&I::correction_type>("correction_type"),
    db::column<&I::correction_period>("correction_period"),
    db::column<&I::company_id>("company_id"),
    db::column<&I::document_kind>("document_kind"),
    {"proforma_status", &bind_proforma_status},
}};
// Set apart: the buyer block stands between them and the status.
constexpr std::array<db::Column<I>, 2> invoice_time_columns{{
    db::column<&I::created_at>("created_at"),
    db::column<&I::updated_at>("updated_at"),
}};

using L = db::models::InvoiceLineItem;
// The id is left out on purpose: insert_with_id puts it in front and insert_archived passes it
// separately. Listing it here too would name the column twice in the INSERT. The array size is
// deduced, while invoice_columns spells out 54 and needs that number raised with each new entry.
constexpr std::array archived_line_item_columns{
    db::column<&L::invoice_id>("invoice_id"),
    db::column<&L::line_number>("line_number"),
    db::column<&L::is_before_correction>("is_before_correction"),
    db::column<&L::name>("name"),
    db::column<&L::pkwiu>("pkwiu"),
    db::column<&L::gtu_code>("gtu_code"),
    db::column<&L::unit>("unit"),
    db::column<&L::quantity>("quantity"),
    db::column<&L::unit_net_price>("unit_net_price"),
    db::column<&L::net_amount>("net_amount"),
    db::column<&L::vat_rate>("vat_rate"),
    db::column<&L::vat_amount>("vat_amount"),
    db::column<&L::gross_amount>("gross_amount"),
    db::column<&L::discount_percent>("discount_percent"),
    db::column<&L::cn_code>("cn_code"),
    db::column<&L::description>("description"),
    db::column<&L::vat_exemption_reason_type>("vat_exemption_reason_type"),
    db::column<&L::vat_exemption_reason>("vat_exemption_reason"),
    db::column<&L::calc_mode>("calc_mode"),
    db::column<&L::deposit_per_unit>("deposit_per_unit"),
};

using V = db::models::InvoiceVatSummary;
constexpr std::array vat_summary_columns{
    db::column<&V::invoice_id>("invoice_id"),     db::column<&V::vat_rate>("vat_rate"),
    db::column<&V::net_amount>("net_amount"),     db::column<&V::vat_amount>("vat_amount"),
    db::column<&V::gross_amount>("gross_amount"),
};

using K = db::models::BankAccountSnapshot;
// Holds only what the snapshot itself carries. The invoice, the display order and the account link
// are written by insert_restored_bank_account ahead of these nine columns.
constexpr std::array bank_account_columns{
    db::column<&K::kind>("kind"),
    db::column<&K::account_name>("account_name"),
    db::column<&K::account_number>("account_number"),
    db::column<&K::iban>("iban"),
    db::column<&K::swift>("swift"),
    db::column<&K::bank_name>("bank_name"),
    db::column<&K::opis_rachunku>("opis_rachunku"),
    db::column<&K::currency_code>("currency_code"),
    db::column<&K::identifier>("identifier"),
};

using A = db::models::AttachmentMetadata;
// Both invoice_id and company_id are bound just as the row holds them, so a restore under other
// ids has to rewrite both beforehand.
constexpr std::array attachment_columns{
    db::column<&A::invoice_id>("invoice_id"),           db::column<&A::company_id>("company_id"),
    db::column<&A::attachment_type>("attachment_type"), db::column<&A::filename>("filename"),
    db::column<&A::original_name>("original_name"),     db::column<&A::mime_type>("mime_type"),
    db::column<&A::created_at>("created_at"),
};

using S = db::models::AdditionalSubject;
// The name, tax id and address are written next to contractor_id, so the subject keeps its own
// copy of them rather than relying on the contractor's row.
constexpr std::array subject_columns{
    db::column<&S::invoice_id>("invoice_id"),
    db::column<&S::contractor_id>("contractor_id"),
    db::column<&S::name>("name"),
    db::column<&S::short_name>("short_name"),
    db::column<&S::nip>("nip"),
    db::column<&S::tax_id_type>("tax_id_type"),
    db::column<&S::tax_id_value>("tax_id_value"),
    db::column<&S::country_code>("country_code"),
    db::column<&S::street>("street"),
    db::column<&S::building_number>("building_number"),
    db::column<&S::apartment_number>("apartment_number"),
    db::column<&S::postal_code>("postal_code"),
    db::column<&S::city>("city"),
    db::column<&S::address_line1>("address_line1"),
    db::column<&S::address_line2>("address_line2"),
    db::column<&S::rola>("rola"),
    db::column<&S::rola_inna>("rola_inna"),
    db::column<&S::opis_roli>("opis_roli"),
    db::column<&S::udzial>("udzial"),
    db::column<&S::nr_klienta>("nr_klienta"),
    db::column<&S::sort_order>("sort_order"),
};

using D = db::models::InvoiceAdvanceLink;
// Carries two invoice ids, and both need to follow their invoices if these got new numbers. The
// advance's number, KSeF number and totals are stored on the link as well.
constexpr std::array advance_link_columns{
    db::column<&D::settlement_invoice_id>("settlement_invoice_id"),
    db::column<&D::advance_invoice_id>("advance_invoice_id"),
    db::column<&D::advance_vat_summary>("advance_vat_summary"),
    db::column<&D::advance_invoice_number>("advance_invoice_number"),
    db::column<&D::advance_ksef_number>("advance_ksef_number"),
    db::column<&D::advance_net_total>("advance_net_total"),
    db::column<&D::advance_vat_total>("advance_vat_total"),
    db::column<&D::advance_gross_total>("advance_gross_total"),
    db::column<&D::created_at>("created_at"),
};

using C = db::models::InvoiceCorrectionLink;
// As with advances, the link holds two invoice ids, the correcting and the original one, along
// with the original's number, date and KSeF number as plain values.
constexpr std::array correction_link_columns{
    db::column<&C::correction_invoice_id>("correction_invoice_id"),
    db::column<&C::original_invoice_id>("original_invoice_id"),
    db::column<&C::original_invoice_number>("original_invoice_number"),
    db::column<&C::original_issue_date>("original_issue_date"),
    db::column<&C::original_ksef_number>("original_ksef_number"),
    db::column<&C::created_at>("created_at"),
};

using U = db::models::UpoRow;
constexpr std::array upo_columns{
    db::column<&U::invoice_id>("invoice_id"),
    db::column<&U::ksef_reference_number>("ksef_reference_number"),
    db::column<&U::upo_xml>("upo_xml"),
    db::column<&U::downloaded_at>("downloaded_at"),
};

// "INSERT{verb} INTO {table} (id, {columns}) VALUES (?, {marks})"
template <class Row, std::size_t N>
std::string insert_with_id(std::string_view head, const std::array<db::Column<Row>, N>& columns) {
    // The helpers take a span, and template deduction does not turn an array into one by itself.
    // The span only borrows the array, which is enough here because the text is built before the
    // function returns.
    const std::span<const db::Column<Row>> all(columns);
    // The head brings the verb and the table, so a caller can pass INSERT OR IGNORE as well. For
    // the five columns of vat_summary_columns the statement names six, id first, and has six
    // marks, the first of them for the id.
    return fmt::format("{} (id, {}) VALUES (?, {})", head, db::column_names(all), db::column_placeholders(all));
}

// The table name is passed beside the finished SQL because the choice of id depends on which ids
// that table already holds. Both have to name the same table, and the SQL has to be built from the
// same column array, or values would land under the wrong names.
template <class Row, std::size_t N>
Result<std::int64_t> insert_archived(db::Connection& connection, std::string_view table, const std::string& sql,
                                     const std::array<db::Column<Row>, N>& columns, const Row& row,
                                     std::int64_t archived_id) {
    return db::insert_keeping_id(connection, table, archived_id, sql, std::span<const db::Column<Row>>(columns), row);
}

} // namespace

Result<std::int64_t> delete_company_additional_subjects(db::Connection& connection, std::int64_t company_id) {
    return connection.execute(
        "DELETE FROM invoice_additional_subjects WHERE invoice_id IN (SELECT id FROM invoices WHERE company_id = ?)",
        company_id);
}

// Only the settlement side is matched. A link in which the company's invoice is the advance of
// another company's settlement is not selected here.
Result<std::int64_t> delete_company_advance_links(db::Connection& connection, std::int64_t company_id) {
    return connection.execute("DELETE FROM invoice_advance_links WHERE settlement_invoice_id IN (SELECT id FROM "
                              "invoices WHERE company_id = ?)",
                              company_id);
}

// Selects by the correcting invoice alone; a link that merely names one of the company's invoices
// as its original is not matched.
Result<std::int64_t> delete_company_correction_links(db::Connection& connection, std::int64_t company_id) {
    return connection.execute("DELETE FROM invoice_correction_links WHERE correction_invoice_id IN (SELECT id "
                              "FROM invoices WHERE company_id = ?)",
                              company_id);
}

Result<std::int64_t> delete_company_upo_documents(db::Connection& connection, std::int64_t company_id) {
    return connection.execute(
        "DELETE FROM invoice_upo WHERE invoice_id IN (SELECT id FROM invoices WHERE company_id = ?)", company_id);
}

// These rows carry company_id themselves, so this delete does not depend on the invoices still
// being there.
Result<std::int64_t> delete_company_upo_data(db::Connection& connection, std::int64_t company_id) {
    return connection.execute("DELETE FROM invoice_upo_data WHERE company_id = ?", company_id);
}

// Belongs after the deletes that use a subselect on invoices: once these rows are gone, that
// subselect is empty and those deletes match nothing.
Result<std::int64_t> delete_company_invoices(db::Connection& connection, std::int64_t company_id) {
    return connection.execute("DELETE FROM invoices WHERE company_id = ?", company_id);
}

Result<std::int64_t> insert_restored_invoice(db::Connection& connection, const db::models::Invoice& invoice,
                                             const Buyer& buyer, const RestoredDocuments& documents) {
    const std::span<const db::Column<I>> columns(invoice_columns);
    const std::span<const db::Column<I>> times(invoice_time_columns);
    const auto buyers = buyer_columns();
    // Built on the first call and reused, which holds because the text depends on column lists
    // alone and not on the invoice. The order id, invoice columns, buyer columns, times, documents
    // is fixed here, and the binds below have to follow it exactly.
    static const std::string sql =
        fmt::format("INSERT INTO invoices (id, {}, {}, {}, xml_content, upo_xml) VALUES (?, {}, {}, {}, ?, ?)",
                    db::column_names(columns), db::column_names(buyers), db::column_names(times),
                    db::column_placeholders(columns), db::column_placeholders(buyers), db::column_placeholders(times));
    // Settled before the insert, on the same connection and inside the caller's transaction, so
    // the answer still holds when the row is written.
    const auto id = TRY(db::free_row_id(connection, "invoices", invoice.id));
    auto statement = TRY(connection.prepare(sql));
    TRY(statement.bind(1, id));
    // Each bind step returns the next unused mark. The id takes mark 1 and the 54 invoice columns
    // take 2 to 55, so the buyer block starts at 56. The times and the two documents follow
    // wherever that block ends, so a new buyer column shifts them without any edit here.
    int next = TRY(db::bind_columns(statement, 2, columns, invoice));
    next = TRY(db::bind_columns(statement, next, buyers, buyer));
    next = TRY(db::bind_columns(statement, next, times, invoice));
    TRY(db::bind_values(statement, next, documents.xml_content, documents.upo_xml));
    TRY(db::run_statement(connection, statement));
    // Read straight after the insert, before another one on this connection replaces it. It gives
    // the id the row really has, which may differ from invoice.id, and child rows need this one.
    return connection.last_insert_rowid();
}

// Kept out of invoice_columns because a linked invoice may be restored later than the one that
// points to it. Call it once both ends exist and their final ids are known. Both columns are
// written on every call, so an empty optional clears its link instead of leaving it as it was.
Result<std::int64_t> set_proforma_links(db::Connection& connection, std::int64_t id,
                                        std::optional<std::int64_t> parent_proforma_id,
                                        std::optional<std::int64_t> realized_as_invoice_id) {
    return connection.execute("UPDATE invoices SET parent_proforma_id = ?, realized_as_invoice_id = ? WHERE id = ?",
                              parent_proforma_id, realized_as_invoice_id, id);
}

Result<void> insert_restored_bank_account(db::Connection& connection, std::int64_t invoice_id,
                                          std::int64_t display_order, const db::models::BankAccountSnapshot& account) {
    const std::span<const db::Column<K>> columns(bank_account_columns);
    // The account link is a literal NULL in the text and uses up no mark. The row's own id is not
    // listed either, so the database assigns it.
    static const std::string sql =
        fmt::format("INSERT INTO invoice_bank_accounts (invoice_id, display_order, bank_account_id, {}) VALUES (?, "
                    "?, NULL, {})",
                    db::column_names(columns), db::column_placeholders(columns));
    auto statement = TRY(connection.prepare(sql));
    // The invoice and the display order take marks 1 and 2, so the nine snapshot columns run from
    // 3 to 11.
    const int next = TRY(db::bind_values(statement, 1, invoice_id, display_order));
    TRY(db::bind_columns(statement, next, columns, account));
    TRY(db::run_statement(connection, statement));
    return {};
}

// The line's invoice_id has to be the id that insert_restored_invoice answered, not the archived
// one, if the two differ. The line's own id is only a wish, handed over apart from the columns.
Result<std::int64_t> insert_restored_line_item(db::Connection& connection, const db::models::InvoiceLineItem& line) {
    // Each insert keeps its own static text, so the formatting runs once even when an archive
    // holds thousands of rows.
    static const std::string sql = insert_with_id("INSERT INTO invoice_line_items", archived_line_item_columns);
    return insert_archived(connection, "invoice_line_items", sql, archived_line_item_columns, line, line.id);
}

Result<std::int64_t> insert_restored_vat_summary(db::Connection& connection,
                                                 const db::models::InvoiceVatSummary& summary) {
    static const std::string sql = insert_with_id("INSERT INTO invoice_vat_summary", vat_summary_columns);
    return insert_archived(connection, "invoice_vat_summary", sql, vat_summary_columns, summary, summary.id);
}

// Looks at the attachments of every company, not just the one being restored, because the query
// filters on the file name alone.
Result<bool> attachment_file_used(db::Connection& connection, std::string_view filename) {
    const auto found = TRY(connection.query_optional(
        "SELECT 1 FROM invoice_attachments WHERE filename = ?",
        [](const db::Row& row) { return row.get_first<std::int64_t>(); }, filename));
    return found.has_value();
}

Result<std::int64_t> insert_restored_attachment(db::Connection& connection,
                                                const db::models::AttachmentMetadata& attachment) {
    // Comes before any SQL, so a refused name ends the call with its error and no row is written.
    TRY(check_attachment_names(attachment.filename, attachment.original_name));
    static const std::string sql = insert_with_id("INSERT INTO invoice_attachments", attachment_columns);
    return insert_archived(connection, "invoice_attachments", sql, attachment_columns, attachment, attachment.id);
}

Result<std::int64_t> insert_restored_additional_subject(db::Connection& connection,
                                                        const db::models::AdditionalSubject& subject) {
    static const std::string sql = insert_with_id("INSERT INTO invoice_additional_subjects", subject_columns);
    return insert_archived(connection, "invoice_additional_subjects", sql, subject_columns, subject, subject.id);
}

// Insert it after both the settlement and the advance invoice have been restored, since the row
// binds the ids of both.
Result<std::int64_t> insert_restored_advance_link(db::Connection& connection,
                                                  const db::models::InvoiceAdvanceLink& link) {
    static const std::string sql = insert_with_id("INSERT INTO invoice_advance_links", advance_link_columns);
    return insert_archived(connection, "invoice_advance_links", sql, advance_link_columns, link, link.id);
}

// The same order holds here: the correcting invoice, and the original where the link names one,
// need their final ids first.
Result<std::int64_t> insert_restored_correction_link(db::Connection& connection,
                                                     const db::models::InvoiceCorrectionLink& link) {
    static const std::string sql = insert_with_id("INSERT INTO invoice_correction_links", correction_link_columns);
    return insert_archived(connection, "invoice_correction_links", sql, correction_link_columns, link, link.id);
}

Result<std::int64_t> insert_restored_upo_document(db::Connection& connection, const db::models::UpoRow& upo) {
    // The only insert here with OR IGNORE: a document that clashes with a uniqueness rule is
    // skipped and the restore goes on. SQLite does not extend this to foreign keys, so a violated
    // one still comes back as an error.
    static const std::string sql = insert_with_id("INSERT OR IGNORE INTO invoice_upo", upo_columns);
    return insert_archived(connection, "invoice_upo", sql, upo_columns, upo, upo.id);
}

} // namespace app_lib::invoices::store
