/*
 * Stores documents that come from KSeF and matches them to rows already present. For a new
 * document, insert_synced_invoice comes first, as the id it returns is what the inserts of lines,
 * VAT rows, accounts, correction links and further parties attach to. For a document already held,
 * the two find functions give an id, and complete_with_synced_copy updates a row by such an id.
 * UPO data is read from its cache table and then merged into the invoice. No function here opens a
 * transaction, so a failure partway leaves earlier rows for the caller to roll back.
 */
#include "invoices/store_ksef.hpp"

#include <array>

#include <fmt/format.h>

#include "db/enum_sql.hpp"
#include "invoices/store.hpp"

namespace app_lib::invoices::store {

// Pairs each member with its column name, and this one list yields the names, the placeholders and
// the bound values of the insert, which keeps them in step. A field added to SyncedInvoiceRow is
// not stored until it has an entry here. The array is static, so the returned span stays valid
// after the call.
std::span<const db::Column<SyncedInvoiceRow>> synced_invoice_columns() {
    using R = SyncedInvoiceRow;
    using db::column;
    static constexpr std::array columns{
        column<&R::ksef_number>("ksef_number"),
        column<&R::direction>("direction"),
        column<&R::invoice_type>("invoice_type"),
        column<&R::invoice_number>("invoice_number"),
        column<&R::issue_date>("issue_date"),
        column<&R::sale_date>("sale_date"),
        column<&R::period_start>("period_start"),
        column<&R::period_end>("period_end"),
        column<&R::due_date>("due_date"),
        column<&R::contractor_id>("contractor_id"),
        column<&R::currency_code>("currency_code"),
        column<&R::exchange_rate>("exchange_rate"),
        column<&R::exchange_rate_date>("exchange_rate_date"),
        column<&R::exchange_rate_table_no>("exchange_rate_table_no"),
        column<&R::vat_exchange_rate>("vat_exchange_rate"),
        column<&R::net_total>("net_total"),
        column<&R::vat_total>("vat_total"),
        column<&R::gross_total>("gross_total"),
        column<&R::payment_method>("payment_method"),
        column<&R::ksef_status>("ksef_status"),
        column<&R::xml_content>("xml_content"),
        column<&R::company_id>("company_id"),
        column<&R::is_split_payment>("is_split_payment"),
        column<&R::is_cash_accounting>("is_cash_accounting"),
        column<&R::is_self_billing>("is_self_billing"),
        column<&R::is_reverse_charge>("is_reverse_charge"),
        column<&R::margin_procedure_type>("margin_procedure_type"),
        column<&R::issue_place>("issue_place"),
        column<&R::xml_creation_timestamp>("xml_creation_timestamp"),
        column<&R::contractor_name>("contractor_name"),
        column<&R::contractor_short_name>("contractor_short_name"),
        column<&R::contractor_nip>("contractor_nip"),
        column<&R::contractor_tax_id_type>("contractor_tax_id_type"),
        column<&R::contractor_tax_id_value>("contractor_tax_id_value"),
        column<&R::contractor_street>("contractor_street"),
        column<&R::contractor_building_number>("contractor_building_number"),
        column<&R::contractor_apartment_number>("contractor_apartment_number"),
        column<&R::contractor_postal_code>("contractor_postal_code"),
        column<&R::contractor_city>("contractor_city"),
        column<&R::contractor_country_code>("contractor_country_code"),
        column<&R::contractor_is_jst>("contractor_is_jst"),
        column<&R::contractor_is_gv>("contractor_is_gv"),
        column<&R::contractor_address_line1>("contractor_address_line1"),
        column<&R::contractor_address_line2>("contractor_address_line2"),
        column<&R::is_read>("is_read"),
        column<&R::is_paid>("is_paid"),
        column<&R::payment_date>("payment_date"),
        column<&R::payment_description>("payment_description"),
        column<&R::system_info>("system_info"),
        column<&R::client_number>("client_number"),
        column<&R::additional_descriptions>("additional_descriptions"),
        column<&R::notes>("notes"),
        column<&R::order_number>("order_number"),
        column<&R::order_date>("order_date"),
        column<&R::correction_reason>("correction_reason"),
        column<&R::correction_type>("correction_type"),
        column<&R::correction_period>("correction_period"),
        column<&R::own_party_name>("own_party_name"),
        column<&R::verification_code>("verification_code"),
        column<&R::qr_code_url>("qr_code_url"),
    };
    return columns;
}

Result<std::int64_t> insert_synced_invoice(db::Connection& connection, const SyncedInvoiceRow& row) {
    const auto columns = synced_invoice_columns();
    // The text depends on the fixed column list alone, so it is built on the first call and
    // reused; the statement itself is prepared anew for each row.
    static const std::string sql = fmt::format("INSERT INTO invoices ({}) VALUES ({})", db::column_names(columns),
                                               db::column_placeholders(columns));
    auto statement = TRY(connection.prepare(sql));
    // SQLite numbers parameters from 1, hence the start index.
    TRY(db::bind_columns(statement, 1, columns, row));
    TRY(db::run_statement(connection, statement));
    // The rowid belongs to the connection's latest insert, so it must be read before anything else
    // is inserted on that connection.
    return connection.last_insert_rowid();
}

// Stops at the first line that fails and returns its error; a document without lines succeeds and
// writes nothing.
Result<void> insert_parsed_line_items(db::Connection& connection, std::int64_t invoice_id,
                                      const ksef::xml_parser::ParsedFaInvoice& invoice) {
    // Two counters, index 0 for lines after the correction and 1 for those before it. Lines
    // arriving as before, after, before, after are numbered 1, 1, 2, 2, so a line number
    // identifies a line only together with is_before_correction.
    std::int64_t numbered[2] = {0, 0};
    for (const auto& line : invoice.line_items) {
        const std::int64_t line_number = ++numbered[line.is_before_correction ? 1 : 0];
        TRY(connection.execute(
            "INSERT INTO invoice_line_items (invoice_id, line_number, is_before_correction, name, pkwiu, gtu_code, "
            "unit, quantity, unit_net_price, net_amount, vat_rate, vat_amount, gross_amount, cn_code, calc_mode) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            invoice_id, line_number, line.is_before_correction, line.name, line.pkwiu, line.gtu_code, line.unit,
            line.quantity, line.unit_net_price, line.net_amount, line.vat_rate, line.vat_amount, line.gross_amount,
            line.cn_code, "od_stu"));
    }
    return {};
}

// Takes the amounts as the document states them, one row per parsed entry, and does not add them
// up from the line items. The first failure ends the loop.
Result<void> insert_parsed_vat_summary(db::Connection& connection, std::int64_t invoice_id,
                                       const ksef::xml_parser::ParsedFaInvoice& invoice) {
    for (const auto& row : invoice.vat_summary)
        TRY(insert_vat_summary_row(connection, invoice_id, row.vat_rate, row.net_amount, row.vat_amount,
                                   row.gross_amount));
    return {};
}

// The stated number goes to account_number alone, and iban is bound as null. The row has no
// bank_account_id, so it stands on its own with the details copied from the document, and it
// carries no currency or identifier.
Result<std::int64_t> insert_parsed_bank_account(db::Connection& connection, std::int64_t invoice_id,
                                                std::int64_t display_order,
                                                const std::optional<std::string>& account_name,
                                                const ksef::xml_parser::ParsedFaBankAccount& account) {
    return connection.execute("INSERT INTO invoice_bank_accounts (invoice_id, display_order, bank_account_id, kind, "
                              "account_name, account_number, iban, swift, bank_name, opis_rachunku, currency_code, "
                              "identifier) VALUES (?, ?, NULL, 'bank', ?, ?, ?, ?, ?, ?, NULL, NULL)",
                              invoice_id, display_order, account_name, account.account_number, db::null, account.swift,
                              account.bank_name, account.opis_rachunku);
}

// OR IGNORE turns a clash with an existing link into a skipped row instead of an error, so storing
// the same link again does not break the caller's transaction. The reference struct holds views
// and a reference rather than strings of its own, so the texts behind them must live until this
// call returns.
Result<std::int64_t> insert_parsed_correction_link(db::Connection& connection, std::int64_t correction_id,
                                                   const CorrectedReference& r) {
    return connection.execute("INSERT OR IGNORE INTO invoice_correction_links (correction_invoice_id, "
                              "original_invoice_id, original_invoice_number, original_issue_date, "
                              "original_ksef_number) VALUES (?, ?, ?, ?, ?)",
                              correction_id, r.original_id, r.invoice_number, r.issue_date, r.ksef_number);
}

// The values are matched to the nineteen columns by position alone, so a new column needs its
// name, its placeholder and its argument at the same place in all three lists. The NIP and role
// come from the parameters, not from the parsed subject, which leaves the caller to settle both
// beforehand.
Result<std::int64_t> insert_parsed_additional_subject(db::Connection& connection, std::int64_t invoice_id,
                                                      const ksef::xml_parser::ParsedFaSubject& s,
                                                      const std::optional<std::string>& nip, std::int64_t rola,
                                                      std::int64_t sort_order) {
    return connection.execute(
        "INSERT INTO invoice_additional_subjects (invoice_id, name, nip, tax_id_type, tax_id_value, country_code, "
        "street, building_number, apartment_number, postal_code, city, address_line1, address_line2, rola, "
        "rola_inna, opis_roli, udzial, nr_klienta, sort_order) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "?, ?, ?, ?, ?)",
        invoice_id, s.name, nip, ksef::xml_parser::tax_id_type_text(s.tax_id_type), s.tax_id_value, s.country_code,
        s.street, s.building_number, s.apartment_number, s.postal_code, s.city, s.address_line1, s.address_line2, rola,
        s.rola_inna, s.opis_roli, s.udzial, s.nr_klienta, sort_order);
}

// An empty optional means no such invoice, while a database failure comes back as the error of the
// Result; callers need to tell the two apart before inserting.
Result<std::optional<std::int64_t>> find_by_ksef_number(db::Connection& connection, std::string_view ksef_number,
                                                        std::int64_t company_id) {
    static const std::string sql =
        fmt::format("SELECT id FROM invoices WHERE ksef_number = ? AND company_id = ? AND document_kind = {}",
                    db::sql_literal(db::DocumentKind::Invoice));
    return connection.query_optional(
        sql, [](const db::Row& r) { return r.get_first<std::int64_t>(); }, ksef_number, company_id);
}

// Finds a match in either of two ways: identical XML, or the same number and issue date with the
// company's configured NIP equal to the one given. The brackets around the OR keep the company,
// direction, kind and missing KSeF number required for both. Without a NIP the comparison with
// NULL is never true, so only identical XML can match. The inner join also means that a company
// without a company_config row finds nothing.
Result<std::optional<std::int64_t>> find_cut_off_send(db::Connection& connection, std::int64_t company_id,
                                                      std::string_view xml, std::string_view invoice_number,
                                                      std::string_view issue_date,
                                                      const std::optional<std::string>& company_nip) {
    static const std::string sql = fmt::format(
        "SELECT i.id FROM invoices i JOIN company_config c ON c.id = i.company_id WHERE i.company_id = ? AND "
        "i.direction = {} AND i.document_kind = {} AND i.ksef_number IS NULL AND (i.xml_content = ? "
        "OR (i.invoice_number = ? AND i.issue_date = ? AND c.nip = ?)) ORDER BY i.id LIMIT 1",
        db::sql_literal(db::Direction::Issued), db::sql_literal(db::DocumentKind::Invoice));
    // The arguments follow the order of the question marks, which puts the XML before the number,
    // date and NIP. With several candidates the lowest id wins.
    return connection.query_optional(
        sql, [](const db::Row& r) { return r.get_first<std::int64_t>(); }, company_id, xml, invoice_number, issue_date,
        company_nip);
}

// Payment only moves towards paid: a copy marked unpaid leaves is_paid as it was, and a payment
// date already stored wins over the copy's. A row paid on its own date therefore keeps that date,
// while one without a date takes the copy's. The row is chosen by id alone, so the caller must
// have established that it is the right document, for instance through find_cut_off_send.
Result<std::int64_t> complete_with_synced_copy(db::Connection& connection, std::int64_t id, const SyncedCopy& copy) {
    return connection.execute("UPDATE invoices SET ksef_status = ?, ksef_number = ?, xml_content = ?, "
                              "ksef_send_error = NULL, is_paid = CASE WHEN ? THEN 1 ELSE is_paid END, "
                              "payment_date = COALESCE(payment_date, ?), updated_at = datetime('now') WHERE id = ?",
                              db::to_text(copy.status), copy.ksef_number, copy.xml, copy.is_paid, copy.payment_date,
                              id);
}

Result<std::optional<CachedUpoColumns>> read_cached_upo(db::Connection& connection, std::string_view ksef_number,
                                                        std::int64_t company_id) {
    return connection.query_optional(
        "SELECT ksef_reference_number, verification_code, upo_timestamp, qr_code_url, upo_xml FROM invoice_upo_data "
        "WHERE ksef_number = ? AND company_id = ?",
        [](const db::Row& r) -> Result<CachedUpoColumns> {
            // Columns are read by position and fill the struct in declaration order: reference,
            // code, timestamp, link, upo. The SELECT list and the struct must change together, as
            // all five have the same type and a swap would still compile.
            return CachedUpoColumns{
                TRY(r.get_at<std::optional<std::string>>(0)), TRY(r.get_at<std::optional<std::string>>(1)),
                TRY(r.get_at<std::optional<std::string>>(2)), TRY(r.get_at<std::optional<std::string>>(3)),
                TRY(r.get_at<std::optional<std::string>>(4))};
        },
        ksef_number, company_id);
}

// Each column is merged on its own: an invoice with a verification code but no UPO XML keeps its
// code and takes the cached XML. A value missing on both sides stays NULL and can be filled by a
// later call. The row is stamped and counted whenever it exists, so an answer of 1 does not show
// that anything was filled.
Result<std::int64_t> fill_upo_from_cache(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                                         const CachedUpoColumns& c) {
    return connection.execute(
        "UPDATE invoices SET ksef_reference_number = COALESCE(ksef_reference_number, ?), verification_code = "
        "COALESCE(verification_code, ?), upo_timestamp = COALESCE(upo_timestamp, ?), qr_code_url = "
        "COALESCE(qr_code_url, ?), upo_xml = COALESCE(upo_xml, ?), updated_at = datetime('now') WHERE id = ? AND "
        "company_id = ?",
        c.reference, c.code, c.timestamp, c.link, c.upo, id, company_id);
}

} // namespace app_lib::invoices::store
