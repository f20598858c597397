/*
 * Runs the SQL that reads and writes invoice rows and the tables that hang on them: lines, VAT
 * summary, bank accounts, links, attachments and UPO data. Most functions take an open connection
 * and leave the transaction to the caller; a few take the pool and acquire their own. Reads hand
 * rows to a visitor, map them into structs, or return a bound statement that the caller steps.
 * Guarded updates put the expected status, number or flag into WHERE and return the count of
 * changed rows, so the caller must look at that count to learn whether the guard held.
 */
#include "invoices/store.hpp"

#include <iterator>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "db/enum_columns.hpp"
#include "db/enum_sql.hpp"
#include "db/in_chunks.hpp"
#include "db/validation.hpp"
#include "invoices/mapping.hpp"
#include "invoices/settlement_links.hpp"
#include "invoices/store_buyer.hpp"
#include "invoices/store_edit.hpp"

namespace app_lib::invoices::store {

namespace {

using db::DocumentKind;

// Hands every row of the statement to `visit`.
template <class... Args>
Result<void> each_row(db::Connection& connection, std::string_view sql, const RowVisitor& visit, const Args&... args) {
    // A failed prepare, bind or step returns at once through TRY, and so does a failure from
    // `visit`: the remaining rows are then not read. With no rows the visitor is not called and
    // the result is still success, so a caller that needs to know about emptiness must count in
    // its visitor.
    auto statement = TRY(connection.prepare(sql));
    // The arguments are bound in the order of the question marks in the text, which is not always
    // the order of the calling function's parameters.
    TRY(statement.bind_all(args...));
    while (TRY(statement.step())) TRY(visit(statement.row()));
    return {};
}

// Hands the first row to `visit`; false when there is none.
template <class... Args>
Result<bool> first_row(db::Connection& connection, std::string_view sql, const RowVisitor& visit, const Args&... args) {
    // The visitor runs while the statement is still alive, so it can read columns straight from
    // the row; what it wants to keep has to be copied out before it returns.
    auto statement = TRY(connection.prepare(sql));
    TRY(statement.bind_all(args...));
    // An empty result is not an error here. The caller gets false and decides whether a missing
    // row matters, as visit_dashboard_counts does by turning it into row_not_found.
    if (!TRY(statement.step())) return false;
    TRY(visit(statement.row()));
    return true;
}

// The unit receives a received invoice (roles 2, 8, 10) or issues an issued
// one (roles 5, 7, 9); an issued invoice that names no issuing unit counts.
// Binds the unit's id twice.
constexpr const char* podmiot3_clause =
    " AND ((direction = 'received' AND EXISTS (SELECT 1 FROM invoice_additional_subjects s WHERE s.invoice_id = "
    "invoices.id AND s.tax_id_type = 'IDWEW' AND s.tax_id_value = ? AND s.rola IN (2, 8, 10))) OR (direction = "
    "'issued' AND (EXISTS (SELECT 1 FROM invoice_additional_subjects s WHERE s.invoice_id = invoices.id AND "
    "s.tax_id_type = 'IDWEW' AND s.tax_id_value = ? AND s.rola IN (5, 7, 9)) OR NOT EXISTS (SELECT 1 FROM "
    "invoice_additional_subjects s WHERE s.invoice_id = invoices.id AND s.tax_id_type = 'IDWEW' AND s.rola IN (5, "
    "7, 9)))))";

// A static inside a function is built at the first call, so the other statics of this namespace
// can use the literal while they are being built, without depending on the order in which globals
// are initialised.
const std::string& invoice_kind_literal() {
    static const std::string text = db::sql_literal(DocumentKind::Invoice);
    return text;
}

// ---- the column table of a new invoice row

using InvoiceColumn = db::Column<NewInvoiceRow>;

// The buyer's columns are the buyer table's, bound from the row's buyer.
template <std::size_t I> Result<void> bind_buyer_at(db::Statement& statement, int index, const NewInvoiceRow& row) {
    // A column's bind receives the statement, the index and the row, but not which buyer column it
    // serves, so that position is carried in the template argument. The call is passed on to the
    // buyer table's own bind with the row's `contractor` part, which keeps the rules for writing a
    // buyer value in one place.
    return buyer_columns()[I].bind(statement, index, row.contractor);
}
// Expands to one entry for each index: for the indexes 0, 1, 2 it yields the names of buyer
// columns 0 to 2 paired with bind_buyer_at<0>, <1> and <2>. Name and binder come from the same
// index, so they cannot drift apart.
template <std::size_t... I> std::vector<InvoiceColumn> buyer_invoice_columns(std::index_sequence<I...>) {
    const auto buyers = buyer_columns();
    return {InvoiceColumn{buyers[I].name, &bind_buyer_at<I>}...};
}

using db::column;

using R = NewInvoiceRow;
// Before the buyer's columns.
constexpr InvoiceColumn new_invoice_head[] = {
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
    column<&R::is_paid>("is_paid"),
    column<&R::payment_date>("payment_date"),
    column<&R::payment_description>("payment_description"),
    column<&R::is_split_payment>("is_split_payment"),
    column<&R::use_iban>("use_iban"),
    column<&R::is_cash_accounting>("is_cash_accounting"),
    column<&R::is_self_billing>("is_self_billing"),
    column<&R::is_reverse_charge>("is_reverse_charge"),
    column<&R::issue_place>("issue_place"),
    column<&R::margin_procedure_type>("margin_procedure_type"),
    column<&R::notes>("notes"),
    column<&R::correction_reason>("correction_reason"),
    column<&R::correction_type>("correction_type"),
    column<&R::correction_period>("correction_period"),
    column<&R::company_id>("company_id"),
    column<&R::ksef_status>("ksef_status"),
};
// After the buyer's columns.
constexpr InvoiceColumn new_invoice_tail[] = {
    column<&R::document_kind>("document_kind"),
    column<&R::proforma_status>("proforma_status"),
};

// The whole row: the head, the buyer's columns, the tail.
const std::vector<InvoiceColumn>& new_invoice_table() {
    // Assembled once and kept for the life of the program. The order of this table is the contract
    // between the text of the INSERT and the binding loop in insert_invoice: both walk it from
    // front to back, so a column added to the head or the tail is picked up by both.
    static const std::vector<InvoiceColumn> table = [] {
        std::vector<InvoiceColumn> columns(std::begin(new_invoice_head), std::end(new_invoice_head));
        // The count fixes at compile time how many buyer columns are taken. It must match the
        // length of buyer_columns(): a larger number would index past its end, a smaller one would
        // leave buyer columns out of the INSERT.
        const auto buyers = buyer_invoice_columns(std::make_index_sequence<buyer_column_count>{});
        columns.insert(columns.end(), buyers.begin(), buyers.end());
        columns.insert(columns.end(), std::begin(new_invoice_tail), std::end(new_invoice_tail));
        return columns;
    }();
    return table;
}

// Builds the statement from the column table, giving "INSERT INTO invoices (direction,
// invoice_type, ...) VALUES (?, ?, ...)" with one mark for each name.
const std::string& insert_invoice_sql() {
    static const std::string sql = [] {
        std::string names;
        std::string marks;
        for (const auto& c : new_invoice_table()) {
            // The comma operator puts both appends under the one condition. Before the first
            // column `names` is still empty, so neither list starts with a separator.
            if (!names.empty()) names += ", ", marks += ", ";
            names += c.name;
            marks += '?';
        }
        return fmt::format("INSERT INTO invoices ({}) VALUES ({})", names, marks);
    }();
    return sql;
}

} // namespace

// The span points into the static table, so it stays valid for the life of the program and shows
// the columns in the order in which they are inserted.
std::span<const db::Column<NewInvoiceRow>> new_invoice_columns() { return new_invoice_table(); }

// Writes the invoices row alone; lines, VAT rows, accounts and links have their own statements and
// need the new row's id, which this function does not return.
Result<void> insert_invoice(db::Connection& connection, const NewInvoiceRow& row) {
    auto statement = TRY(connection.prepare(insert_invoice_sql()));
    int index = 0;
    // SQLite numbers its parameters from 1, hence the increment before use. The loop walks the
    // same table that produced the marks, so the value at position n belongs to the nth column
    // name.
    for (const auto& c : new_invoice_table()) TRY(c.bind(statement, ++index, row));
    // An INSERT takes effect when it is stepped, not when it is bound. The loop runs the statement
    // to its end and passes on a constraint failure.
    while (TRY(statement.step())) {
    }
    return {};
}

// An invoice of another company counts as absent. The document kind is not looked at, so a
// proforma exists here too.
Result<bool> invoice_exists(db::Connection& connection, std::int64_t id, std::int64_t company_id) {
    auto row = TRY(connection.query_optional(
        "SELECT id FROM invoices WHERE id = ? AND company_id = ?",
        [](const db::Row& r) { return r.get_first<std::int64_t>(); }, id, company_id));
    return row.has_value();
}

// Neither direction nor kind narrows the search, so a received invoice, an issued one and a
// proforma with the same number all appear. The ids come in no promised order.
Result<std::vector<std::int64_t>> invoice_ids_by_number(db::Connection& connection, std::string_view number,
                                                        std::int64_t company_id) {
    return connection.query_all(
        "SELECT id FROM invoices WHERE invoice_number = ? AND company_id = ?",
        [](const db::Row& r) { return r.get_first<std::int64_t>(); }, number, company_id);
}

// Finds the stored invoices that a correction may refer to by KSeF number or by invoice number.
// The direction has to match, corrections are left out, and the status must be Pending, Accepted
// or Synced, so a draft or a rejected invoice is not found even when its number fits.
Result<std::vector<std::int64_t>> find_correctable(db::Connection& connection, ReferenceKey key, std::string_view value,
                                                   const std::optional<std::string>& issue_date,
                                                   std::int64_t company_id, db::Direction direction) {
    using db::InvoiceType;
    using db::KsefStatus;
    static const std::string link_clause = fmt::format(
        "AND company_id = ? AND direction = ? AND document_kind = {} AND ksef_status IN {} AND invoice_type NOT IN {}",
        invoice_kind_literal(), db::sql_list({KsefStatus::Pending, KsefStatus::Accepted, KsefStatus::Synced}),
        db::sql_list({InvoiceType::VatCorrecting, InvoiceType::AdvanceCorrecting, InvoiceType::SettlementCorrecting}));
    static const std::string by_ksef = fmt::format("SELECT id FROM invoices WHERE ksef_number = ? {}", link_clause);
    // A missing issue date binds NULL, and COALESCE then compares the column with itself, which
    // holds for a row that has a date: the date stops limiting the search. LIMIT 2 is enough to
    // tell no match, one match and an ambiguous number apart without reading the rest.
    static const std::string by_number = fmt::format(
        "SELECT id FROM invoices WHERE invoice_number = ? AND issue_date = COALESCE(?, issue_date) {} LIMIT 2",
        link_clause);
    auto id_of = [](const db::Row& row) { return row.get<std::int64_t>("id"); };
    const std::string_view direction_text = db::to_text(direction);
    // The issue date plays no part when the KSeF number is the key. The other query has one mark
    // more, for the date, between the value and the company, so the two argument lists must not be
    // swapped.
    if (key == ReferenceKey::KsefNumber) return connection.query_all(by_ksef, id_of, value, company_id, direction_text);
    return connection.query_all(by_number, id_of, value, issue_date, company_id, direction_text);
}

// Gives one entry for each line, so an invoice with three lines appears three times with the same
// id, number and date. The inner join drops invoices without lines. Newest invoices come first and
// the lines of one invoice stay together, because the id separates invoices of the same day.
Result<std::vector<BuyerInvoiceLine>> select_buyer_invoice_lines(db::Connection& connection, std::int64_t company_id,
                                                                 std::int64_t contractor_id, std::string_view first,
                                                                 std::string_view last) {
    // BETWEEN includes both ends, so invoices issued on `first` and on `last` are in the result.
    static const std::string query =
        fmt::format("SELECT i.id, i.invoice_number, i.issue_date, l.name FROM invoices i JOIN invoice_line_items l ON "
                    "l.invoice_id = i.id WHERE i.company_id = ? AND i.contractor_id = ? AND i.direction = 'issued' AND "
                    "i.document_kind = {} AND i.issue_date BETWEEN ? AND ? ORDER BY i.issue_date DESC, i.id DESC, "
                    "l.line_number",
                    invoice_kind_literal());
    // The last two arguments fill the marks of BETWEEN. If `first` is later than `last`, the range
    // is empty and so is the list.
    return connection.query_all(
        query,
        [](const db::Row& row) -> Result<BuyerInvoiceLine> {
            return BuyerInvoiceLine{TRY(row.get<std::int64_t>("id")), TRY(row.get<std::string>("invoice_number")),
                                    TRY(row.get<std::string>("issue_date")), TRY(row.get<std::string>("name"))};
        },
        company_id, contractor_id, first, last);
}

// Looks for an issued or received advance invoice, as `direction` says. Unlike find_correctable it
// puts no condition on the KSeF status, so finding an id here does not mean that a settlement may
// link it; the checks for that belong to the link inserts.
Result<std::vector<std::int64_t>> find_advance(db::Connection& connection, ReferenceKey key, std::string_view value,
                                               std::int64_t company_id, db::Direction direction) {
    // The tail starts with the comparison itself, so the two queries differ only in the column
    // name put before it. As in find_correctable, two rows suffice to show that a value is
    // ambiguous.
    static const std::string tail =
        fmt::format(" = ? AND company_id = ? AND direction = ? AND document_kind = {} AND invoice_type = {} LIMIT 2",
                    invoice_kind_literal(), db::sql_literal(db::InvoiceType::Advance));
    static const std::string by_ksef = "SELECT id FROM invoices WHERE ksef_number" + tail;
    static const std::string by_number = "SELECT id FROM invoices WHERE invoice_number" + tail;
    return connection.query_all(
        key == ReferenceKey::KsefNumber ? by_ksef : by_number,
        [](const db::Row& row) { return row.get<std::int64_t>("id"); }, value, company_id, db::to_text(direction));
}

// Counts across both directions and all document kinds of the company. COUNT yields a row even
// when nothing matches, so zero comes back as a value and not as a missing row.
Result<std::int64_t> count_by_number(db::Connection& connection, std::string_view number, std::int64_t company_id) {
    return connection.query_scalar<std::int64_t>(
        "SELECT COUNT(*) as cnt FROM invoices WHERE invoice_number = ? AND company_id = ?", number, company_id);
}

Result<std::optional<std::string>> read_text_column(db::Connection& connection, std::int64_t id,
                                                    std::int64_t company_id, TextColumn column) {
    // A column name cannot be bound as a parameter, so it has to be written into the text. Taking
    // it from this switch limits it to four fixed names, and the string literals outlive the
    // lambda that captures the view.
    std::string_view name;
    switch (column) {
    case TextColumn::DocumentKind: name = "document_kind"; break;
    case TextColumn::CurrencyCode: name = "currency_code"; break;
    case TextColumn::InvoiceNumber: name = "invoice_number"; break;
    case TextColumn::KsefStatus: name = "ksef_status"; break;
    }
    const std::string sql = fmt::format("SELECT {} FROM invoices WHERE id = ? AND company_id = ?", name);
    // No value means that the company has no invoice with this id.
    return connection.query_optional(
        sql, [name](const db::Row& row) { return row.get<std::string>(name); }, id, company_id);
}

// The kind is part of the condition, so a proforma gives no value just as an unknown id does. The
// status comes back as its stored text; find_ksef_status is the variant that parses it and accepts
// any kind.
Result<std::optional<std::string>> invoice_ksef_status(db::Connection& connection, std::int64_t id,
                                                       std::int64_t company_id) {
    static const std::string sql =
        fmt::format("SELECT ksef_status FROM invoices WHERE id = ? AND company_id = ? AND document_kind = {}",
                    invoice_kind_literal());
    return connection.query_optional(
        sql, [](const db::Row& row) { return row.get_first<std::string>(); }, id, company_id);
}

// Proformas are left out, while issued and received invoices are counted together whatever their
// status.
Result<std::int64_t> count_invoices(db::Connection& connection, std::int64_t company_id) {
    static const std::string sql = fmt::format(
        "SELECT COUNT(*) as cnt FROM invoices WHERE company_id = ? AND document_kind = {}", invoice_kind_literal());
    return connection.query_scalar<std::int64_t>(sql, company_id);
}

// Searches by id alone, across companies, so that a caller who has just an id can learn which
// company to pass to the other functions.
Result<std::optional<std::int64_t>> company_of(db::Connection& connection, std::int64_t id) {
    return connection.query_optional(
        "SELECT company_id FROM invoices WHERE id = ?",
        [](const db::Row& row) { return row.get_first<std::int64_t>(); }, id);
}

// Counts unread received invoices, for the whole company or for one unit of it. count_unread is
// the counterpart that takes in both directions.
Result<std::int64_t> count_unread_received(db::Connection& connection, std::int64_t company_id,
                                           const std::optional<std::string>& podmiot3) {
    static const std::string base =
        fmt::format("SELECT COUNT(*) as cnt FROM invoices WHERE is_read = 0 AND company_id = ? AND document_kind = {} "
                    "AND direction = {}",
                    invoice_kind_literal(), db::sql_literal(db::Direction::Received));
    // Without a unit the base query is complete and has one mark, for the company.
    if (!podmiot3) return connection.query_scalar<std::int64_t>(base, company_id);
    // The received half of the Podmiot3 restriction: the unit named as a receiving party.
    return connection.query_scalar<std::int64_t>(
        base + " AND EXISTS (SELECT 1 FROM invoice_additional_subjects s WHERE s.invoice_id = invoices.id AND "
               "s.tax_id_type = 'IDWEW' AND s.tax_id_value = ? AND s.rola IN (2, 8, 10))",
        company_id, *podmiot3);
}

// Covers every company in one pass. A comparison is 1 or 0 in SQLite, so SUM counts the rows for
// which it holds: a company with three invoices ready and one being sent gives ready 3 and sending
// 1. A company with neither has no row at all, rather than a row of zeros.
Result<void> visit_queued_counts(db::Connection& connection, const RowVisitor& visit) {
    static const std::string sql = fmt::format(
        "SELECT company_id, SUM(ksef_status = {0}) AS ready, SUM(ksef_status = {1}) AS sending FROM invoices "
        "WHERE ksef_status IN ({0}, {1}) AND direction = {2} AND document_kind = {3} GROUP BY company_id",
        db::sql_literal(db::KsefStatus::ReadyToSend), db::sql_literal(db::KsefStatus::Sending),
        db::sql_literal(db::Direction::Issued), invoice_kind_literal());
    return each_row(connection, sql, visit);
}

// Returns false without calling the visitor when the company has no such invoice.
Result<bool> visit_upo_state(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                             const RowVisitor& visit) {
    return first_row(connection,
                     "SELECT direction, document_kind, ksef_status, ksef_number, issue_date, upo_timestamp, "
                     "ksef_reference_number FROM invoices WHERE id = ? AND company_id = ?",
                     visit, id, company_id);
}

// The KSeF number in the condition ties the UPO to the invoice it was fetched for: if the row now
// carries another number or none, nothing is written and the count is 0.
Result<std::int64_t> store_fetched_upo(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                                       std::string_view ksef_number, const FetchedUpo& upo) {
    // The fetched link comes first in COALESCE, so it replaces the stored one, and the stored one
    // survives when the fetch brought none. The other three values are overwritten as they are.
    return connection.execute(
        "UPDATE invoices SET upo_xml = ?, upo_timestamp = ?, verification_code = ?, qr_code_url = COALESCE(?, "
        "qr_code_url), updated_at = datetime('now') WHERE id = ? AND company_id = ? AND ksef_number = ?",
        upo.upo_xml, upo.upo_timestamp, upo.verification_code, upo.qr_code_url, id, company_id, ksef_number);
}

// Spans all companies and document kinds. A row leaves this set once set_nbp_rate has given it a
// rate, so a repeated pass sees only what is still open.
Result<void> visit_missing_nbp_rates(db::Connection& connection, const RowVisitor& visit) {
    return each_row(connection,
                    "SELECT id, currency_code, issue_date FROM invoices WHERE currency_code != 'PLN' AND nbp_rate IS "
                    "NULL AND issue_date IS NOT NULL",
                    visit);
}

// Position 0 is the first account of the document. The row may exist and still hold NULL in
// bank_account_id, as those written by insert_stated_bank_account do, so true does not promise
// that there is an id to read.
Result<bool> visit_first_bank_account(db::Connection& connection, std::int64_t invoice_id, const RowVisitor& visit) {
    return first_row(connection,
                     "SELECT bank_account_id FROM invoice_bank_accounts WHERE invoice_id = ? AND display_order = 0",
                     visit, invoice_id);
}

Result<void> cache_upo_data(db::Connection& connection, const CachedUpo& u) {
    // OR REPLACE removes a row that conflicts on a unique key and inserts the new one whole.
    // Values stored earlier are not merged in: a field that is empty in `u` ends up empty in the
    // table. insert_upo_data_if_new is the variant that leaves the earlier row alone.
    TRY(connection.execute("INSERT OR REPLACE INTO invoice_upo_data (ksef_number, company_id, ksef_reference_number, "
                           "verification_code, upo_timestamp, qr_code_url, upo_xml) VALUES (?, ?, ?, ?, ?, ?, ?)",
                           u.ksef_number, u.company_id, u.ksef_reference_number, u.verification_code, u.upo_timestamp,
                           u.qr_code_url, u.upo_xml));
    return {};
}

// Sets the type without looking at the present type or status, so the caller has to decide
// beforehand that the change is allowed. A count of 0 means that the company has no such invoice.
Result<std::int64_t> set_advance_type(db::Connection& connection, std::int64_t id, std::int64_t company_id) {
    static const std::string sql = fmt::format("UPDATE invoices SET invoice_type = {} WHERE id = ? AND company_id = ?",
                                               db::sql_literal(db::InvoiceType::Advance));
    return connection.execute(sql, id, company_id);
}

// Sets the document's own mark and the user's mark together. Since is_paid is then set,
// mark_paid_checked refuses a later attempt to take the user's mark back.
Result<std::int64_t> set_paid_on(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                                 std::string_view payment_date) {
    return connection.execute(
        "UPDATE invoices SET is_paid = 1, internal_is_paid = 1, payment_date = ? WHERE id = ? AND company_id = ?",
        payment_date, id, company_id);
}

// Writes the invoice's half of the link to its proforma; mark_proforma_realized writes the other
// half on the proforma. They are separate statements, so one transaction has to hold both if
// neither half may stand alone.
Result<std::int64_t> set_parent_proforma(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                                         std::int64_t proforma_id) {
    return connection.execute("UPDATE invoices SET parent_proforma_id = ? WHERE id = ? AND company_id = ?", proforma_id,
                              id, company_id);
}

// Moves the proforma from Pending to Realized and notes which invoice came of it. The old status
// in the condition lets the step succeed once: a second attempt, or one on a cancelled proforma,
// changes 0 rows, and the caller has to read that as a refusal.
Result<std::int64_t> mark_proforma_realized(db::Connection& connection, std::int64_t proforma_id,
                                            std::int64_t company_id, std::int64_t invoice_id) {
    static const std::string sql = fmt::format(
        "UPDATE invoices SET proforma_status = {}, realized_as_invoice_id = ? WHERE id = ? AND company_id = ? AND "
        "proforma_status = {}",
        db::sql_literal(db::ProformaStatus::Realized), db::sql_literal(db::ProformaStatus::Pending));
    // The invoice id goes first although it is the last parameter, because its mark stands in the
    // SET part, ahead of the condition.
    return connection.execute(sql, invoice_id, proforma_id, company_id);
}

// Works from Pending alone, like the realisation, so a proforma that has already become an invoice
// keeps its status and the count is 0.
Result<std::int64_t> mark_proforma_cancelled(db::Connection& connection, std::int64_t proforma_id,
                                             std::int64_t company_id) {
    static const std::string sql =
        fmt::format("UPDATE invoices SET proforma_status = {} WHERE id = ? AND company_id = ? AND proforma_status = {}",
                    db::sql_literal(db::ProformaStatus::Cancelled), db::sql_literal(db::ProformaStatus::Pending));
    return connection.execute(sql, proforma_id, company_id);
}

// The pattern is a LIKE pattern, in which % stands for any run of characters and _ for a single
// one; an underscore that belongs to a number therefore matches other characters too. In SQLite
// the match ignores the case of ASCII letters.
Result<std::vector<std::optional<std::string>>>
proforma_numbers_like(db::Connection& connection, std::int64_t company_id, std::string_view pattern) {
    static const std::string sql =
        fmt::format("SELECT invoice_number FROM invoices WHERE company_id = ? AND document_kind = {} AND "
                    "invoice_number LIKE ?",
                    db::sql_literal(DocumentKind::Proforma));
    return connection.query_all(
        sql, [](const db::Row& row) { return row.get<std::optional<std::string>>("invoice_number"); }, company_id,
        pattern);
}

// Finds proformas and other documents alike, so the caller must look at the kind before giving the
// proforma status a meaning.
Result<std::optional<ProformaState>> read_proforma_state(db::Connection& connection, std::int64_t id,
                                                         std::int64_t company_id) {
    return connection.query_optional(
        "SELECT document_kind, proforma_status FROM invoices WHERE id = ? AND company_id = ?",
        [](const db::Row& r) -> Result<ProformaState> {
            // The kind is read with TRY, so an unreadable one fails the whole read. The status has
            // no TRY: what its reader returns is put into the state as it is and left for the
            // caller to judge.
            return ProformaState{TRY(r.get<std::string>("document_kind")),
                                 db::get_optional_enum_column<db::ProformaStatus>(r, "proforma_status")};
        },
        id, company_id);
}

Result<bool> visit_company_invoice(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                                   const RowVisitor& visit) {
    // The statement is a local of this function, so the row has to be used inside the visitor.
    // Callers that want to keep the statement take it from open_company_invoice_row directly.
    auto statement = TRY(open_company_invoice_row(connection, id, company_id));
    if (!TRY(statement.step())) return false;
    TRY(visit(statement.row()));
    return true;
}

// `built_for` is the status the invoice had when the XML was made. If the status has moved on in
// the meantime, the condition fails, the stored XML stays and the count is 0, so a document built
// for an earlier state does not replace a later one.
Result<std::int64_t> store_xml_content(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                                       db::KsefStatus built_for, std::string_view xml) {
    return connection.execute("UPDATE invoices SET xml_content = ?, updated_at = datetime('now') WHERE id = ? AND "
                              "company_id = ? AND ksef_status = ?",
                              xml, id, company_id, db::to_text(built_for));
}

// The text is stored whole and is not parsed or checked here. On a conflict with an existing row
// OR REPLACE puts the new one in its place, so earlier order data is not merged.
Result<void> write_order_data(db::Connection& connection, std::int64_t invoice_id, std::string_view order_data) {
    TRY(connection.execute("INSERT OR REPLACE INTO invoice_orders (invoice_id, order_data) VALUES (?, ?)", invoice_id,
                           order_data));
    return {};
}

// No value means that no order row was written for this invoice.
Result<std::optional<std::string>> read_order_data(db::Connection& connection, std::int64_t invoice_id) {
    return connection.query_optional(
        "SELECT order_data FROM invoice_orders WHERE invoice_id = ?",
        [](const db::Row& row) { return row.get_first<std::string>(); }, invoice_id);
}

// Counts the rows of the link table in which this invoice is the correcting one. Links that name
// it as the corrected invoice do not count.
Result<std::int64_t> count_corrected_links(db::Connection& connection, std::int64_t correction_id) {
    return connection.query_scalar<std::int64_t>(
        "SELECT COUNT(*) AS cnt FROM invoice_correction_links WHERE correction_invoice_id = ?", correction_id);
}

// Walks the issued invoices ready to be sent, in ascending id order and for all companies
// together, which is why company_id is among the columns. The conditions are those behind the
// `ready` number of visit_queued_counts; if one is changed, the two stop agreeing.
Result<void> visit_send_queue(db::Connection& connection, const RowVisitor& visit) {
    static const std::string sql = fmt::format(
        "SELECT id, company_id, invoice_number, invoice_type FROM invoices WHERE ksef_status = {} AND "
        "direction = {} AND document_kind = {} ORDER BY id",
        db::sql_literal(db::KsefStatus::ReadyToSend), db::sql_literal(db::Direction::Issued), invoice_kind_literal());
    return each_row(connection, sql, visit);
}

// The date is matched as text by a LIKE pattern, so a year and month followed by % counts one
// month. Drafts count as well, since the status is not looked at.
Result<std::int64_t> count_issued_like(db::Connection& connection, std::int64_t company_id,
                                       std::string_view issue_date_pattern) {
    static const std::string sql =
        fmt::format("SELECT COUNT(*) as cnt FROM invoices WHERE company_id = ? AND direction = {} AND issue_date LIKE "
                    "? AND document_kind = {}",
                    db::sql_literal(db::Direction::Issued), invoice_kind_literal());
    return connection.query_scalar<std::int64_t>(sql, company_id, issue_date_pattern);
}

// Picks invoices that have both a KSeF number and XML but lack the code, the link or both. Rows
// without XML are left out by testing for NULL and for an empty text separately, because SQL keeps
// the two apart.
Result<void> visit_missing_verification(db::Connection& connection, const RowVisitor& visit) {
    static const std::string sql = fmt::format(
        "SELECT id, company_id, ksef_number, issue_date, xml_content FROM invoices WHERE ksef_number IS NOT NULL AND "
        "xml_content IS NOT NULL AND xml_content <> '' AND (verification_code IS NULL OR qr_code_url IS NULL) AND "
        "document_kind = {}",
        invoice_kind_literal());
    return each_row(connection, sql, visit);
}

// COALESCE puts the stored value first, so an invoice that has a code but no link keeps its code
// and gains the link. With both filled the row no longer appears in visit_missing_verification.
Result<std::int64_t> fill_verification(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                                       std::string_view code, std::string_view link) {
    static const std::string sql =
        fmt::format("UPDATE invoices SET verification_code = COALESCE(verification_code, ?), qr_code_url = "
                    "COALESCE(qr_code_url, ?) WHERE id = ? AND company_id = ? AND document_kind = {}",
                    invoice_kind_literal());
    return connection.execute(sql, code, link, id, company_id);
}

// The test on is_read keeps a second call from touching updated_at. The count is 1 on the first
// reading and 0 afterwards, and also 0 for an invoice the company does not have.
Result<std::int64_t> mark_read(const db::Pool& pool, std::int64_t id, std::int64_t company_id) {
    auto connection = TRY(pool->acquire());
    return connection->execute("UPDATE invoices SET is_read = 1, updated_at = datetime('now') WHERE id = ? AND "
                               "company_id = ? AND is_read = 0",
                               id, company_id);
}

namespace {

// One statement for all ids: the flag set where it differs from `value`.
Result<std::int64_t> set_flag_on_many(db::Connection& connection, std::string_view column, std::int64_t company_id,
                                      const std::vector<std::int64_t>& ids, bool value) {
    // The column name becomes part of the text because it cannot be bound; the two callers here
    // pass fixed names. For is_read and the ids 7 and 9 the text reads "SET is_read = ?, ... WHERE
    // id IN (?, ?) AND company_id = ? AND is_read != ?".
    std::string sql = fmt::format("UPDATE invoices SET {} = ?, updated_at = datetime('now') WHERE id IN (", column);
    // The separator is written before each mark except the first, so the list has no stray comma.
    // With no ids the list is empty, which SQLite accepts and which matches no row.
    for (std::size_t i = 0; i < ids.size(); ++i) sql += i ? ", ?" : "?";
    sql += fmt::format(") AND company_id = ? AND {} != ?", column);
    auto statement = TRY(connection.prepare(sql));
    int index = 0;
    // The binding follows the text from left to right: the new value, the ids, the company and the
    // value again. With the ids 7 and 9 that makes five parameters, and the last one limits the
    // update to rows whose flag really changes.
    TRY(statement.bind(++index, value));
    for (auto id : ids) TRY(statement.bind(++index, id));
    TRY(statement.bind(++index, company_id));
    TRY(statement.bind(++index, value));
    while (TRY(statement.step())) {
    }
    // Must be read right after the update on the same connection, because a further write there
    // would replace the number. Rows that already had the value are not in it.
    return connection.changes();
}

// The paid mark written by `write` after its check, in one transaction.
template <class Write>
Result<PaidMarks> mark_paid_checked(const db::Pool& pool, std::int64_t company_id, const std::vector<std::int64_t>& ids,
                                    bool paid, Write&& write) {
    // The connection is declared before the transaction, so on an early return the transaction
    // ends first, while its connection is still held.
    auto connection = TRY(pool->acquire());
    auto transaction = TRY(db::Transaction::begin(*connection));
    PaidMarks out;
    // Only taking the mark away needs the check. An invoice whose own document says it is paid
    // must not be shown as unpaid by the user's mark, so one such invoice among the ids stops the
    // change for the whole selection, and its number is reported.
    if (!paid) {
        // The ids fill the braces chunk by chunk. The company's mark stands before them in the
        // text, although the company is passed last, after the visitor; the other chunked queries
        // below follow the same pattern. ORDER BY sorts within one chunk.
        TRY(db::query_in_chunks(
            *connection,
            "SELECT invoice_number FROM invoices WHERE company_id = ? AND is_paid <> 0 AND id IN ({}) "
            "ORDER BY id",
            ids,
            [&](const db::Row& row) -> Result<void> {
                out.paid_by_document.push_back(TRY(row.get<std::string>("invoice_number")));
                return {};
            },
            company_id));
        if (!out.paid_by_document.empty()) return out; // rolled back: nothing was written
    }
    // Runs on the connection that holds the transaction, so the check and the write belong
    // together. If `write` fails, TRY returns before the commit and the change is not kept.
    out.changed = TRY(write(*connection));
    TRY(transaction.commit());
    return out;
}

} // namespace

Result<PaidMarks> set_internal_paid(const db::Pool& pool, std::int64_t id, std::int64_t company_id, bool paid) {
    // A list of one id takes the same path as a selection, so the refusal for invoices paid by
    // document is the same in both cases.
    return mark_paid_checked(pool, company_id, {id}, paid, [&](db::Connection& connection) {
        // There is no test on the old value, so an existing invoice counts as changed, and gets a
        // new updated_at, even when the mark was already as asked. set_internal_paid_on_many
        // counts only the marks that were turned.
        return connection.execute(
            "UPDATE invoices SET internal_is_paid = ?, updated_at = datetime('now') WHERE id = ? AND company_id = ?",
            paid, id, company_id);
    });
}

Result<PaidMarks> set_internal_paid_on_many(const db::Pool& pool, std::int64_t company_id,
                                            const std::vector<std::int64_t>& ids, bool paid) {
    // The check sees the whole list before the update starts: with the ids 3, 4 and 5, of which 4
    // is paid by its document, a call to clear the marks changes none of them and returns the
    // number of 4.
    return mark_paid_checked(pool, company_id, ids, paid, [&](db::Connection& connection) {
        return set_flag_on_many(connection, "internal_is_paid", company_id, ids, paid);
    });
}

Result<std::int64_t> set_read_on_many(const db::Pool& pool, std::int64_t company_id,
                                      const std::vector<std::int64_t>& ids, bool value) {
    // Needs no explicit transaction, because the change is one statement and SQLite applies a
    // statement wholly or not at all.
    auto connection = TRY(pool->acquire());
    return set_flag_on_many(*connection, "is_read", company_id, ids, value);
}

Result<std::int64_t> count_unread(const db::Pool& pool, std::int64_t company_id,
                                  const std::optional<std::string>& podmiot3) {
    // The text is put together on each call because the unit's clause is optional. The clause
    // begins with " AND", so it can be appended directly.
    std::string sql = "SELECT COUNT(*) as cnt FROM invoices WHERE is_read = 0 AND company_id = ? AND document_kind = " +
                      invoice_kind_literal();
    if (podmiot3) sql += podmiot3_clause;
    auto connection = TRY(pool->acquire());
    // The unit is bound twice, once for the receiving roles of a received invoice and once for the
    // issuing roles of an issued one. The company's mark comes first in the text.
    if (podmiot3) return connection->query_scalar<std::int64_t>(sql, company_id, *podmiot3, *podmiot3);
    return connection->query_scalar<std::int64_t>(sql, company_id);
}

Result<void> visit_dashboard_counts(db::Connection& connection, std::int64_t company_id, const MonthFilter& filter,
                                    const RowVisitor& visit) {
    using db::KsefStatus;
    // The text is formatted twice. The first pass, done once, fills {0}, {1} and {2} with the
    // status and kind literals and turns the doubled braces into single ones; the second pass, on
    // each call, finds {0} and {1} again and puts the date expression and the unit's clause there.
    // A brace meant for the second pass must therefore stay doubled here.
    static const std::string counts = fmt::format(
        "SELECT COALESCE(SUM(CASE WHEN direction = 'issued' AND ksef_status != {0} AND {{0}} LIKE ? THEN 1 ELSE 0 "
        "END), 0) as issued_this_month, COALESCE(SUM(CASE WHEN direction = 'received' AND {{0}} LIKE ? THEN 1 ELSE 0 "
        "END), 0) as received_this_month, COALESCE(SUM(CASE WHEN ksef_status = {0} AND direction = 'issued' AND "
        "{{0}} LIKE ? THEN 1 ELSE 0 END), 0) as drafts, COALESCE(SUM(CASE WHEN ksef_status = {1} AND {{0}} LIKE ? "
        "THEN 1 ELSE 0 END), 0) as ready_to_send FROM invoices WHERE company_id = ? AND document_kind = {2}{{1}}",
        db::sql_literal(KsefStatus::Draft), db::sql_literal(KsefStatus::ReadyToSend), invoice_kind_literal());
    // The date expression becomes SQL text, so it must be an expression over the columns of
    // invoices, whereas the month pattern is bound as a value.
    const std::string sql =
        fmt::format(fmt::runtime(counts), filter.date_expression, filter.podmiot3 ? podmiot3_clause : "");
    // The pattern is bound four times, once for each counted column. These marks stand in the
    // SELECT list and so come before the company, and the two marks of the unit's clause come
    // last.
    const auto& p = filter.pattern;
    const bool found =
        filter.podmiot3
            ? TRY(first_row(connection, sql, visit, p, p, p, p, company_id, *filter.podmiot3, *filter.podmiot3))
            : TRY(first_row(connection, sql, visit, p, p, p, p, company_id));
    // A query of sums without GROUP BY yields one row even when no invoice matches, and COALESCE
    // turns its empty sums into 0, so an empty month is reported as four zeros and does not end
    // here.
    if (!found) return fail(db::row_not_found());
    return {};
}

Result<void> visit_monthly_amounts(db::Connection& connection, std::int64_t company_id, const MonthFilter& filter,
                                   const RowVisitor& visit) {
    using db::KsefStatus;
    // Adds up amounts by direction and currency. The złoty value is given only when each invoice
    // of the group has a rate: of three EUR invoices with two rates, COUNT(*) is 3 and
    // COUNT(nbp_rate) is 2, so gross_pln is NULL and missing_rate_count is 1. Leaving the third
    // out silently would understate the sum. Accepted and Synced invoices count in both
    // directions, Local ones only when received.
    static const std::string amounts = fmt::format(
        "SELECT direction, currency_code, SUM(net_total) as net_total, SUM(vat_total) as vat_total, SUM(gross_total) "
        "as gross_total, CASE WHEN currency_code = 'PLN' THEN SUM(gross_total) WHEN COUNT(*) = COUNT(nbp_rate) THEN "
        "SUM(gross_total * nbp_rate) ELSE NULL END as gross_pln, CASE WHEN currency_code = 'PLN' "
        "THEN 0 ELSE COUNT(*) - COUNT(nbp_rate) END as missing_rate_count FROM invoices WHERE company_id = ? AND {{0}} "
        "LIKE ? AND document_kind = {} AND (ksef_status IN {} OR (ksef_status = {} AND "
        "direction = 'received')){{1}} GROUP BY direction, currency_code ORDER BY direction, currency_code",
        invoice_kind_literal(), db::sql_list({KsefStatus::Accepted, KsefStatus::Synced}),
        db::sql_literal(KsefStatus::Local));
    // The second formatting pass, as in visit_dashboard_counts: the literals are already in the
    // text, and the date expression and the optional clause are added now.
    const std::string sql =
        fmt::format(fmt::runtime(amounts), filter.date_expression, filter.podmiot3 ? podmiot3_clause : "");
    // Here the company's mark precedes the pattern's, the reverse of the dashboard counts, because
    // both stand in the WHERE part. With no matching invoices the visitor is not called.
    if (filter.podmiot3)
        return each_row(connection, sql, visit, company_id, filter.pattern, *filter.podmiot3, *filter.podmiot3);
    return each_row(connection, sql, visit, company_id, filter.pattern);
}

// Three outcomes are kept apart: the outer Result fails when the query does, the optional is empty
// when the company has no such invoice, and the inner Result fails when the stored text names no
// known kind.
Result<std::optional<Result<db::DocumentKind>>> find_document_kind(db::Connection& connection, std::int64_t id,
                                                                   std::int64_t company_id) {
    return connection.query_optional(
        "SELECT document_kind FROM invoices WHERE id = ? AND company_id = ?",
        [](const db::Row& row) -> Result<Result<db::DocumentKind>> {
            // The enum's Result is returned as the value, without TRY, so that an unknown text
            // reaches the caller as the inner failure and is not taken for a failed query.
            return db::get_enum_column<db::DocumentKind>(row, "document_kind");
        },
        id, company_id);
}

// Has the same three layers as find_document_kind, so a caller can treat an unreadable status
// differently from a database error.
Result<std::optional<Result<db::KsefStatus>>> find_ksef_status(db::Connection& connection, std::int64_t id,
                                                               std::int64_t company_id) {
    return connection.query_optional(
        "SELECT ksef_status FROM invoices WHERE id = ? AND company_id = ?",
        [](const db::Row& row) -> Result<Result<db::KsefStatus>> {
            return db::get_enum_column<db::KsefStatus>(row, "ksef_status");
        },
        id, company_id);
}

// For callers to whom a missing invoice is an error: the empty optional becomes row_not_found in
// the outer Result, while an unreadable status still travels in the inner one.
Result<Result<db::KsefStatus>> read_ksef_status(db::Connection& connection, std::int64_t id, std::int64_t company_id) {
    auto found = TRY(find_ksef_status(connection, id, company_id));
    if (!found) return fail(db::row_not_found());
    return std::move(*found);
}

// The status is tested in the same statement that writes the date, so no other change can slip in
// between. For an invoice that is neither Draft, Local nor Rejected the count is 0 and the date
// stays.
Result<std::int64_t> set_issue_date_while_editable(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                                                   std::string_view issue_date) {
    using db::KsefStatus;
    static const std::string sql =
        fmt::format("UPDATE invoices SET issue_date = ?, updated_at = datetime('now') WHERE id = ? AND company_id = ? "
                    "AND ksef_status IN {}",
                    db::sql_list({KsefStatus::Draft, KsefStatus::Local, KsefStatus::Rejected}));
    return connection.execute(sql, issue_date, id, company_id);
}

// Counts by exclusion: any status other than Draft and Local is included, so ReadyToSend, Sending
// and Rejected invoices count too, and a newly added status would count without a change here.
Result<std::int64_t> count_sent_to_ksef(db::Connection& connection, std::int64_t company_id) {
    static const std::string sql =
        fmt::format("SELECT COUNT(*) as cnt FROM invoices WHERE company_id = ? AND ksef_status NOT IN {}",
                    db::sql_list({db::KsefStatus::Draft, db::KsefStatus::Local}));
    return connection.query_scalar<std::int64_t>(sql, company_id);
}

// An empty result means no such invoice. Within a found one each column may still be empty on its
// own, since both are read as optional.
Result<std::optional<UpoColumns>> read_upo_columns(db::Connection& connection, std::int64_t id,
                                                   std::int64_t company_id) {
    return connection.query_optional(
        "SELECT ksef_number, upo_xml FROM invoices WHERE id = ? AND company_id = ?",
        [](const db::Row& row) -> Result<UpoColumns> {
            return UpoColumns{TRY(row.get<std::optional<std::string>>("ksef_number")),
                              TRY(row.get<std::optional<std::string>>("upo_xml"))};
        },
        id, company_id);
}

Result<std::optional<KsefNumberAndStatus>> read_ksef_number_and_status(db::Connection& connection, std::int64_t id,
                                                                       std::int64_t company_id) {
    return connection.query_optional(
        "SELECT ksef_number, ksef_status FROM invoices WHERE id = ? AND company_id = ?",
        [](const db::Row& r) -> Result<KsefNumberAndStatus> {
            // Neither reader is wrapped in TRY, so the outcome of each goes into the struct as it
            // is, and trouble with one column does not hide the other. The number is read by
            // position 0 and must stay first in the SELECT list.
            return KsefNumberAndStatus{r.get_at<std::optional<std::string>>(0),
                                       db::get_enum_column<db::KsefStatus>(r, "ksef_status")};
        },
        id, company_id);
}

// Replaces the header with the values fetched anew, marks the invoice Synced and sets it unread
// again, so it returns to the unread counts. Only the invoices row changes; lines, VAT rows and
// accounts have their own delete and insert functions, and one transaction is needed if they must
// change with it.
Result<std::int64_t> rewrite_synced_header(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                                           const RefetchedHeader& h) {
    static const std::string sql =
        fmt::format("UPDATE invoices SET xml_content = ?, invoice_number = ?, issue_date = ?, sale_date = ?, "
                    "due_date = ?, currency_code = ?, net_total = ?, vat_total = ?, gross_total = ?, "
                    "payment_method = ?, ksef_status = {}, is_read = 0, updated_at = datetime('now') "
                    "WHERE id = ? AND company_id = ?",
                    db::sql_literal(db::KsefStatus::Synced));
    // The ten header values follow the order of the SET part, and the id and the company come
    // last. The status has no mark, because its literal is already in the text.
    return connection.execute(sql, h.xml_content, h.invoice_number, h.issue_date, h.sale_date, h.due_date,
                              h.currency_code, h.net_total, h.vat_total, h.gross_total, h.payment_method, id,
                              company_id);
}

// Takes no company, as do the two deletes that follow, so the caller must have established
// beforehand whose invoice this is. A count of 0 just means that there were no rows.
Result<std::int64_t> delete_line_items(db::Connection& connection, std::int64_t invoice_id) {
    return connection.execute("DELETE FROM invoice_line_items WHERE invoice_id = ?", invoice_id);
}

Result<std::int64_t> delete_vat_summary(db::Connection& connection, std::int64_t invoice_id) {
    return connection.execute("DELETE FROM invoice_vat_summary WHERE invoice_id = ?", invoice_id);
}

Result<std::int64_t> delete_bank_accounts(db::Connection& connection, std::int64_t invoice_id) {
    return connection.execute("DELETE FROM invoice_bank_accounts WHERE invoice_id = ?", invoice_id);
}

Result<std::int64_t> count_bank_accounts(db::Connection& connection, std::int64_t invoice_id) {
    return connection.query_scalar<std::int64_t>("SELECT COUNT(*) FROM invoice_bank_accounts WHERE invoice_id = ?",
                                                 invoice_id);
}

// Stores an account as the document states it. The link to a saved account, the account name, the
// IBAN and the currency are written as NULL, so a reader finds the number in account_number and
// must not expect it in iban.
Result<void> insert_stated_bank_account(db::Connection& connection, std::int64_t invoice_id, std::int64_t display_order,
                                        const StatedBankAccount& a) {
    TRY(connection.execute("INSERT INTO invoice_bank_accounts (invoice_id, display_order, bank_account_id, "
                           "account_name, account_number, iban, swift, bank_name, opis_rachunku, currency_code) "
                           "VALUES (?, ?, NULL, NULL, ?, NULL, ?, ?, ?, NULL)",
                           invoice_id, display_order, a.account_number, a.swift, a.bank_name, a.opis_rachunku));
    return {};
}

// Returns false when the company has no such invoice. The columns come in a fixed list, so a
// visitor that reads by position depends on their order.
Result<bool> visit_finalize_header(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                                   const RowVisitor& visit) {
    return first_row(connection,
                     "SELECT invoice_number, issue_date, sale_date, due_date, contractor_name, contractor_nip, "
                     "contractor_tax_id_value, currency_code, exchange_rate, net_total, vat_total, gross_total, "
                     "ksef_status, direction, document_kind, invoice_type, payment_method, updated_at FROM invoices "
                     "WHERE id = ? "
                     "AND company_id = ?",
                     visit, id, company_id);
}

// The id settles ties between rows with equal line number and correction flag, so unchanged rows
// come in the same sequence on each run. For a corrected line the row with flag 0 comes before the
// one with flag 1, the reverse of list_line_items.
Result<void> visit_line_digest_rows(db::Connection& connection, std::int64_t invoice_id, const RowVisitor& visit) {
    return each_row(connection,
                    "SELECT line_number, is_before_correction, name, quantity, unit_net_price, net_amount, vat_rate, "
                    "vat_amount, gross_amount FROM invoice_line_items WHERE invoice_id = ? ORDER BY line_number, "
                    "is_before_correction, id",
                    visit, invoice_id);
}

// The sequence follows display_order, the position of the account on the document, and not the
// order in which the rows were inserted.
Result<void> visit_bank_account_digest_rows(db::Connection& connection, std::int64_t invoice_id,
                                            const RowVisitor& visit) {
    return each_row(connection,
                    "SELECT display_order, account_number, iban, currency_code FROM invoice_bank_accounts WHERE "
                    "invoice_id = ? ORDER BY display_order",
                    visit, invoice_id);
}

// updated_at is one of the columns, so a write that touches nothing else shown here, such as
// mark_read, can still make this row differ from an earlier reading.
Result<bool> visit_payment_digest_row(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                                      const RowVisitor& visit) {
    return first_row(connection,
                     "SELECT invoice_number, gross_total, amount_due, vat_total, currency_code, due_date, "
                     "contractor_name, contractor_nip, is_paid, internal_is_paid, is_split_payment, updated_at FROM "
                     "invoices WHERE id = ? AND company_id = ?",
                     visit, id, company_id);
}

// Picks the table by `rows` and hands over whole rows with all their columns, so a column added to
// a table reaches the visitor without a change here. Each query has one mark, for the invoice id,
// which lets a single call at the end serve them all.
Result<void> visit_content_rows(db::Connection& connection, ContentRows rows, std::int64_t invoice_id,
                                const RowVisitor& visit) {
    std::string_view sql;
    switch (rows) {
    case ContentRows::Invoice: sql = "SELECT * FROM invoices WHERE id = ?"; break;
    case ContentRows::Lines: sql = "SELECT * FROM invoice_line_items WHERE invoice_id = ? ORDER BY id"; break;
    case ContentRows::BankAccounts: sql = "SELECT * FROM invoice_bank_accounts WHERE invoice_id = ? ORDER BY id"; break;
    case ContentRows::PaymentAdjustments:
        sql = "SELECT * FROM invoice_payment_adjustments WHERE invoice_id = ? ORDER BY id";
        break;
    case ContentRows::AdditionalSubjects:
        sql = "SELECT * FROM invoice_additional_subjects WHERE invoice_id = ? ORDER BY id";
        break;
    case ContentRows::AdvanceLinks:
        // The invoice is taken as the settling one; links that name it as the advance are not
        // visited. The correction links below are likewise read from the correcting side.
        sql = "SELECT * FROM invoice_advance_links WHERE settlement_invoice_id = ? ORDER BY id";
        break;
    case ContentRows::Corrections:
        sql = "SELECT * FROM invoice_correction_links WHERE correction_invoice_id = ? ORDER BY id";
        break;
    }
    return each_row(connection, sql, visit, invoice_id);
}

Result<std::vector<db::models::InvoiceLineItem>> list_line_items(db::Connection& connection, std::int64_t invoice_id) {
    return connection.query_all(
        "SELECT * FROM invoice_line_items WHERE invoice_id = ? ORDER BY line_number, is_before_correction DESC",
        map_line_item_row, invoice_id);
}

// Rates are texts and sort as such, so 5, 8 and 23 come as 23, 5, 8.
Result<std::vector<db::models::InvoiceVatSummary>> list_vat_summary(db::Connection& connection,
                                                                    std::int64_t invoice_id) {
    return connection.query_all("SELECT * FROM invoice_vat_summary WHERE invoice_id = ? ORDER BY vat_rate",
                                map_vat_summary_row, invoice_id);
}

// Adds a row without looking for an earlier one of the same rate, so a rewrite of the summary has
// to call delete_vat_summary first.
Result<void> insert_vat_summary_row(db::Connection& connection, std::int64_t invoice_id, std::string_view vat_rate,
                                    double net, double vat, double gross) {
    TRY(connection.execute("INSERT INTO invoice_vat_summary (invoice_id, vat_rate, net_amount, vat_amount, "
                           "gross_amount) VALUES (?, ?, ?, ?, ?)",
                           invoice_id, vat_rate, net, vat, gross));
    return {};
}

// Overwrites an earlier rate without asking. From then on the invoice is no longer among the
// missing rates, and visit_monthly_amounts can convert its gross total.
Result<std::int64_t> set_nbp_rate(db::Connection& connection, std::int64_t id, std::int64_t company_id, double rate,
                                  std::string_view date, const std::optional<std::string>& table_no) {
    return connection.execute("UPDATE invoices SET nbp_rate = ?, nbp_rate_date = ?, nbp_rate_table_no = ?, "
                              "updated_at = datetime('now') WHERE id = ? AND company_id = ?",
                              rate, date, table_no, id, company_id);
}

// Uses the text order of list_vat_summary, so the two lists run in parallel for one invoice.
Result<std::vector<std::pair<std::string, double>>> net_by_vat_rate(db::Connection& connection,
                                                                    std::int64_t invoice_id) {
    return connection.query_all(
        "SELECT vat_rate, net_amount FROM invoice_vat_summary WHERE invoice_id = ? ORDER BY vat_rate",
        [](const db::Row& row) -> Result<std::pair<std::string, double>> {
            return std::pair{TRY(row.get<std::string>("vat_rate")), TRY(row.get<double>("net_amount"))};
        },
        invoice_id);
}

// Proformas are included, since the kind is not limited, and the rows come in no promised order.
Result<void> visit_company_invoices(db::Connection& connection, std::int64_t company_id, const RowVisitor& visit) {
    return each_row(connection, "SELECT * FROM invoices WHERE company_id = ?", visit, company_id);
}

// Both the invoice and the company must match, so an attachment row of another company is not
// handed over even if it names this invoice id.
Result<void> visit_attachment_rows(db::Connection& connection, std::int64_t invoice_id, std::int64_t company_id,
                                   const RowVisitor& visit) {
    return each_row(connection, "SELECT * FROM invoice_attachments WHERE invoice_id = ? AND company_id = ?", visit,
                    invoice_id, company_id);
}

// Finds the company through the settling invoice. Selecting only the columns of the link table
// matters, because both tables have an id and the reader takes its columns by name.
Result<std::vector<db::models::InvoiceAdvanceLink>> list_company_advance_links(db::Connection& connection,
                                                                               std::int64_t company_id) {
    return connection.query_all("SELECT ial.* FROM invoice_advance_links ial JOIN invoices i ON i.id = "
                                "ial.settlement_invoice_id WHERE i.company_id = ?",
                                read_invoice_advance_link_row, company_id);
}

// As with the advance links, the company is that of the correcting invoice; the corrected one does
// not enter into the query.
Result<std::vector<db::models::InvoiceCorrectionLink>> list_company_correction_links(db::Connection& connection,
                                                                                     std::int64_t company_id) {
    return connection.query_all("SELECT icl.* FROM invoice_correction_links icl JOIN invoices i ON i.id = "
                                "icl.correction_invoice_id WHERE i.company_id = ?",
                                read_invoice_correction_link_row, company_id);
}

// This table carries its own company id, so the rows are found without a join, and data whose KSeF
// number belongs to no stored invoice is included.
Result<void> visit_company_upo_data(db::Connection& connection, std::int64_t company_id, const RowVisitor& visit) {
    return each_row(connection, "SELECT * FROM invoice_upo_data WHERE company_id = ?", visit, company_id);
}

// Rows of invoice_upo belong to an invoice by id, so the company has to be found through the join,
// and a row without a stored invoice is not visited.
Result<void> visit_company_upo(db::Connection& connection, std::int64_t company_id, const RowVisitor& visit) {
    return each_row(connection,
                    "SELECT u.* FROM invoice_upo u JOIN invoices i ON i.id = u.invoice_id WHERE i.company_id = ?",
                    visit, company_id);
}

// OR IGNORE keeps a row that is already there and drops the new one without an error, so the
// function reports success in both cases and the caller cannot tell them apart. The XML is passed
// separately from the other UPO values.
Result<void> insert_upo_data_if_new(db::Connection& connection, std::int64_t company_id,
                                    const db::models::InvoiceUpoExport& u, const std::optional<std::string>& upo_xml) {
    TRY(connection.execute("INSERT OR IGNORE INTO invoice_upo_data (ksef_number, company_id, ksef_reference_number, "
                           "verification_code, upo_timestamp, qr_code_url, upo_xml) VALUES (?, ?, ?, ?, ?, ?, ?)",
                           u.ksef_number, company_id, u.ksef_reference_number, u.verification_code, u.upo_timestamp,
                           u.qr_code_url, upo_xml));
    return {};
}

// Fills gaps only: the stored value comes first in COALESCE, so the incoming one is used just
// where the column is NULL. store_fetched_upo has the opposite order for its link. The invoice is
// found by KSeF number within the company; if none has it, nothing changes and the result is still
// success.
Result<void> fill_missing_upo_columns(db::Connection& connection, std::int64_t company_id,
                                      const db::models::InvoiceUpoExport& u) {
    TRY(connection.execute(
        "UPDATE invoices SET ksef_reference_number = COALESCE(ksef_reference_number, ?), verification_code = "
        "COALESCE(verification_code, ?), upo_timestamp = COALESCE(upo_timestamp, ?), qr_code_url = "
        "COALESCE(qr_code_url, ?), updated_at = datetime('now') WHERE ksef_number = ? AND company_id = ?",
        u.ksef_reference_number, u.verification_code, u.upo_timestamp, u.qr_code_url, u.ksef_number, company_id));
    return {};
}

// Leaves upo_xml out, so a visitor that needs the XML has to obtain it from
// visit_company_upo_data.
Result<void> visit_upo_data_for_export(db::Connection& connection, std::int64_t company_id, const RowVisitor& visit) {
    return each_row(connection,
                    "SELECT ksef_number, ksef_reference_number, verification_code, upo_timestamp, qr_code_url FROM "
                    "invoice_upo_data WHERE company_id = ?",
                    visit, company_id);
}

// Both the NIP and the party name must match exactly; the same NIP under another spelling of the
// name finds nothing. The ascending ids give a fixed sequence.
Result<std::vector<PendingAssignment>> list_pending_assignments(db::Connection& connection, std::string_view nip,
                                                                std::string_view party_name) {
    return connection.query_all(
        "SELECT id, direction, ksef_ref, raw_xml FROM pending_invoice_assignments WHERE nip = ? AND party_name = ? "
        "ORDER BY id",
        [](const db::Row& r) -> Result<PendingAssignment> {
            // The columns are read by position, so this list and the SELECT list have to be
            // changed together.
            return PendingAssignment{TRY(r.get_at<std::int64_t>(0)), TRY(r.get_at<std::string>(1)),
                                     TRY(r.get_at<std::string>(2)), TRY(r.get_at<std::string>(3))};
        },
        nip, party_name);
}

// Success does not show that a row was there: deleting an id that is already gone passes without
// an error.
Result<void> delete_pending_assignment(db::Connection& connection, std::int64_t id) {
    TRY(connection.execute("DELETE FROM pending_invoice_assignments WHERE id = ?", id));
    return {};
}

// Returns the statement bound but not yet stepped. The caller makes the first step, which also
// shows whether the invoice exists. There is no company condition, so the caller has to settle
// ownership in another way.
Result<db::Statement> open_invoice_row(db::Connection& connection, std::int64_t id) {
    auto statement = TRY(connection.prepare("SELECT * FROM invoices WHERE id = ?"));
    TRY(statement.bind(1, id));
    return statement;
}

// The same as open_invoice_row with the company as a second condition, so an invoice of another
// company yields no row.
Result<db::Statement> open_company_invoice_row(db::Connection& connection, std::int64_t id, std::int64_t company_id) {
    auto statement = TRY(connection.prepare("SELECT * FROM invoices WHERE id = ? AND company_id = ?"));
    TRY(statement.bind_all(id, company_id));
    return statement;
}

// The statement yields no row when the invoice is issued, in another currency, or already paid by
// its document or by the user. A caller that must say which of these applies has to look at the
// invoice again.
Result<db::Statement> open_unpaid_received_pln(db::Connection& connection, std::int64_t id, std::int64_t company_id) {
    // The test for being paid comes from the models' shared text, so that it reads the same here
    // as wherever else that function is used. NOT stands directly before it and relies on the
    // fragment being one closed condition.
    static const std::string sql = "SELECT * FROM invoices WHERE id = ? AND company_id = ? AND direction = 'received' "
                                   "AND currency_code = 'PLN' AND NOT " +
                                   db::models::paid_by_document_or_user_sql("invoices");
    auto statement = TRY(connection.prepare(sql));
    TRY(statement.bind_all(id, company_id));
    return statement;
}

// Leaves reading the column to the caller, who must tell two cases apart: no row, when the company
// has no such invoice, and a row whose XML is NULL.
Result<db::Statement> open_xml_content(db::Connection& connection, std::int64_t id, std::int64_t company_id) {
    auto statement = TRY(connection.prepare("SELECT xml_content FROM invoices WHERE id = ? AND company_id = ?"));
    TRY(statement.bind_all(id, company_id));
    return statement;
}

Result<std::optional<StoredDocument>> select_stored_document(db::Connection& connection, std::int64_t id,
                                                             std::int64_t company_id) {
    return connection.query_optional(
        "SELECT direction, xml_content, own_party_name FROM invoices WHERE id = ? AND company_id = ?",
        [](const db::Row& row) -> Result<StoredDocument> {
            StoredDocument out;
            // Two failures are possible, reading the text and parsing it, hence the nested TRY. An
            // unknown direction fails the whole read, while a missing XML or party name is an
            // ordinary empty value.
            out.direction = TRY(db::parse_direction(TRY(row.get_at<std::string>(0))));
            out.xml_content = TRY(row.get_at<std::optional<std::string>>(1));
            out.own_party_name = TRY(row.get_at<std::optional<std::string>>(2));
            return out;
        },
        id, company_id);
}

// A statement without rows means just as well that the invoice has no attachments as that the
// company has no such invoice.
Result<db::Statement> open_attachment_names(db::Connection& connection, std::int64_t invoice_id,
                                            std::int64_t company_id) {
    auto statement = TRY(connection.prepare("SELECT filename, original_name FROM invoice_attachments WHERE invoice_id "
                                            "= ? AND company_id = ? ORDER BY id"));
    TRY(statement.bind_all(invoice_id, company_id));
    return statement;
}

// The expression goes into the text, so the statement is formatted on each call and cannot be kept
// in a static. The alias gives the result a fixed name whatever expression was used, and
// company_id is returned because the search itself is by id alone.
Result<db::Statement> open_export_entry(db::Connection& connection, std::string_view month_date_expression,
                                        std::int64_t id) {
    auto statement = TRY(connection.prepare(fmt::format("SELECT direction, issue_date, {} AS month_assignment_date, "
                                                        "invoice_number, company_id, ksef_number, document_kind FROM "
                                                        "invoices WHERE id = ?",
                                                        month_date_expression)));
    TRY(statement.bind(1, id));
    return statement;
}

// Gives the stored file names without an order; open_attachment_names is the one to use when the
// sequence or the original names matter.
Result<std::vector<std::string>> attachment_filenames(db::Connection& connection, std::int64_t invoice_id,
                                                      std::int64_t company_id) {
    return connection.query_all(
        "SELECT filename FROM invoice_attachments WHERE invoice_id = ? AND company_id = ?",
        [](const db::Row& row) { return row.get_first<std::string>(); }, invoice_id, company_id);
}

// Fetches what has to be known before a deletion: the status, which delete_invoice_in_status
// expects back, and the parent proforma. The latter must be read first, because after the deletion
// the row no longer tells which proforma to reopen.
Result<db::Statement> open_deletion_check(db::Connection& connection, std::int64_t id, std::int64_t company_id) {
    auto statement = TRY(connection.prepare("SELECT ksef_status, parent_proforma_id FROM invoices WHERE id = ? AND "
                                            "company_id = ?"));
    TRY(statement.bind_all(id, company_id));
    return statement;
}

// Deletes only while the invoice still has the status the caller saw. If it has changed since, for
// instance because sending began, the count is 0 and the row remains.
Result<std::int64_t> delete_invoice_in_status(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                                              db::KsefStatus status) {
    return connection.execute("DELETE FROM invoices WHERE id = ? AND company_id = ? AND ksef_status = ?", id,
                              company_id, db::to_text(status));
}

// The two optionals mean different things: the outer one is empty when there is no such invoice,
// the inner one when the invoice has no country code.
Result<std::optional<std::optional<std::string>>> read_buyer_country(db::Connection& connection, std::int64_t id,
                                                                     std::int64_t company_id) {
    return connection.query_optional(
        "SELECT contractor_country_code FROM invoices WHERE id = ? AND company_id = ?",
        [](const db::Row& r) { return r.get<std::optional<std::string>>("contractor_country_code"); }, id, company_id);
}

// The reverse of mark_proforma_realized: the proforma returns to Pending and loses its link. It is
// reopened only if it was realised as this very invoice or carries no link, so deleting one
// invoice does not release a proforma that another one realised.
Result<std::int64_t> reopen_realized_proforma(db::Connection& connection, std::int64_t proforma_id,
                                              std::int64_t company_id, std::int64_t invoice_id) {
    using db::ProformaStatus;
    static const std::string sql = fmt::format(
        "UPDATE invoices SET proforma_status = {}, realized_as_invoice_id = NULL WHERE id = ? AND company_id = ? AND "
        "document_kind = {} AND proforma_status = {} AND (realized_as_invoice_id = ? OR realized_as_invoice_id IS "
        "NULL)",
        db::sql_literal(ProformaStatus::Pending), db::sql_literal(DocumentKind::Proforma),
        db::sql_literal(ProformaStatus::Realized));
    return connection.execute(sql, proforma_id, company_id, invoice_id);
}

Result<std::int64_t> count_with_attachments(db::Connection& connection, std::int64_t company_id,
                                            const std::vector<std::int64_t>& ids) {
    std::int64_t total = 0;
    // The chunks hold distinct ids, so their counts add up.
    TRY(db::query_in_chunks(
        connection,
        "SELECT COUNT(DISTINCT invoice_id) FROM invoice_attachments WHERE company_id = ? AND invoice_id IN ({})", ids,
        [&](const db::Row& row) -> Result<void> {
            // Each chunk yields one row with its count, so the sum is built up here and stays 0
            // when nothing matches.
            total += TRY(row.get_first<std::int64_t>());
            return {};
        },
        company_id));
    return total;
}

// Returns those of the given ids that have a KSeF number and XML that is not empty. The others are
// left out without a message, so the caller finds them by comparing the two lists.
Result<std::vector<std::int64_t>> ids_with_stored_xml(db::Connection& connection, std::int64_t company_id,
                                                      const std::vector<std::int64_t>& ids) {
    std::vector<std::int64_t> found;
    TRY(db::query_in_chunks(
        connection,
        "SELECT id FROM invoices WHERE company_id = ? AND ksef_number IS NOT NULL AND xml_content IS NOT NULL AND "
        "xml_content <> '' AND id IN ({})",
        ids,
        [&](const db::Row& row) -> Result<void> {
            found.push_back(TRY(row.get_first<std::int64_t>()));
            return {};
        },
        company_id));
    return found;
}

// Returns the direction as the stored text, unparsed, together with the issue date; either one
// being unreadable fails the read.
Result<std::optional<AttachmentOwner>> read_attachment_owner(db::Connection& connection, std::int64_t invoice_id,
                                                             std::int64_t company_id) {
    return connection.query_optional(
        "SELECT direction, issue_date FROM invoices WHERE id = ? AND company_id = ?",
        [](const db::Row& row) -> Result<AttachmentOwner> {
            return AttachmentOwner{TRY(row.get<std::string>("direction")), TRY(row.get<std::string>("issue_date"))};
        },
        invoice_id, company_id);
}

// Counts the attachments of type 'invoice' and no others, so 0 does not mean that the invoice has
// no attachments.
Result<std::int64_t> count_document_attachments(db::Connection& connection, std::int64_t invoice_id,
                                                std::int64_t company_id) {
    return connection.query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM invoice_attachments WHERE invoice_id = ? AND company_id = ? AND attachment_type = "
        "'invoice'",
        invoice_id, company_id);
}

// Checks the texts themselves and sets no limit on their length. The original name is checked
// first, so if both are bad the message is about that one. As a function of its own it can also be
// called before anything is stored.
Result<void> check_attachment_names(std::string_view filename, std::string_view original_name) {
    TRY(db::check_text_value("Nazwa załącznika", original_name, db::unbounded_chars));
    return db::check_text_value("Nazwa pliku załącznika", filename, db::unbounded_chars);
}

Result<std::pair<std::int64_t, std::string>> insert_attachment(db::Connection& connection, std::int64_t invoice_id,
                                                               std::int64_t company_id, const NewAttachment& a) {
    // The check stands before the INSERT, so bad names are refused before the database is touched,
    // even if the caller did not check them.
    TRY(check_attachment_names(a.filename, a.original_name));
    // RETURNING hands back the id and the creation time that the database filled in, which saves a
    // second query. created_at is not among the inserted columns, so its value comes from the
    // table.
    return connection.query_one(
        "INSERT INTO invoice_attachments (invoice_id, company_id, attachment_type, filename, original_name, "
        "mime_type) VALUES (?, ?, ?, ?, ?, ?) RETURNING id, created_at",
        [](const db::Row& row) -> Result<std::pair<std::int64_t, std::string>> {
            return std::pair{TRY(row.get<std::int64_t>("id")), TRY(row.get<std::string>("created_at"))};
        },
        invoice_id, company_id, a.attachment_type, a.filename, a.original_name, a.mime_type);
}

// Attachments created at the same moment have no fixed order among themselves, since created_at is
// the only sort key.
Result<std::vector<db::models::InvoiceAttachment>> list_attachments(db::Connection& connection, std::int64_t invoice_id,
                                                                    std::int64_t company_id) {
    return connection.query_all("SELECT id, invoice_id, attachment_type, filename, original_name, mime_type, "
                                "created_at FROM invoice_attachments WHERE invoice_id = ? AND company_id = ? ORDER BY "
                                "created_at",
                                map_attachment_row, invoice_id, company_id);
}

// Must be called before delete_attachment if the file is to be removed too: once the row is gone,
// its name can no longer be found here.
Result<std::optional<std::string>> attachment_filename(db::Connection& connection, std::int64_t attachment_id,
                                                       std::int64_t company_id) {
    return connection.query_optional(
        "SELECT filename FROM invoice_attachments WHERE id = ? AND company_id = ?",
        [](const db::Row& row) { return row.get_first<std::string>(); }, attachment_id, company_id);
}

// Removes the row and leaves the file on disk alone. A count of 0 means that the company has no
// such attachment.
Result<std::int64_t> delete_attachment(db::Connection& connection, std::int64_t attachment_id,
                                       std::int64_t company_id) {
    return connection.execute("DELETE FROM invoice_attachments WHERE id = ? AND company_id = ?", attachment_id,
                              company_id);
}

} // namespace app_lib::invoices::store
