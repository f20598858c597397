/*
 * Selects the bank accounts of received invoices for the white-list checks, either for a given
 * list of invoices or for all those still to be paid by transfer. The first read pushes rows to a
 * callback, the second hands back a statement for the caller to step.
 */
#include "invoices/store_whitelist.hpp"

#include <fmt/format.h>

#include "db/enum_sql.hpp"
#include "db/in_chunks.hpp"
#include "db/models/invoice.hpp"

namespace app_lib::invoices::store {

Result<void> visit_received_bank_accounts(db::Connection& connection, std::int64_t company_id,
                                          const std::vector<std::int64_t>& invoice_ids,
                                          const std::function<Result<void>(const db::Row&)>& visit) {
    // An account without a kind counts as "bank". The company id is bound ahead of the chunk's
    // ids, matching its place in the text.
    static const std::string sql = fmt::format(
        "SELECT i.id, i.contractor_nip, a.account_number, a.iban FROM invoices i JOIN invoice_bank_accounts a ON "
        "a.invoice_id = i.id WHERE i.company_id = ? AND i.direction = {} AND COALESCE(a.kind, 'bank') = 'bank' AND "
        "i.id IN ({{}}) ORDER BY i.id, a.display_order",
        db::sql_literal(db::Direction::Received));
    return db::query_in_chunks(connection, sql, invoice_ids, visit, company_id);
}

// The statement comes back bound but not yet stepped, and it needs `connection` alive for as long
// as it is read.
Result<db::Statement> open_unpaid_received_accounts(db::Connection& connection, std::int64_t company_id,
                                                    std::string_view since) {
    // A missing or empty payment method counts as a transfer.
    static const std::string sql = fmt::format(
        "SELECT i.id, i.contractor_nip, a.account_number, a.iban, date(i.created_at, 'localtime') AS created_date "
        "FROM invoices i JOIN invoice_bank_accounts a ON a.invoice_id = i.id WHERE i.company_id = ? AND "
        "i.direction = {} AND i.document_kind = {} AND NOT {} AND "
        "(i.payment_method IS NULL OR i.payment_method IN ('', 'transfer')) AND i.is_split_payment = 0 AND "
        "i.contractor_nip IS NOT NULL AND i.contractor_nip <> '' AND i.issue_date >= ? AND "
        "COALESCE(a.kind, 'bank') = 'bank' ORDER BY i.id, a.display_order",
        db::sql_literal(db::Direction::Received), db::sql_literal(db::DocumentKind::Invoice),
        db::models::paid_by_document_or_user_sql("i"));
    auto statement = TRY(connection.prepare(sql));
    TRY(statement.bind_all(company_id, since));
    return statement;
}

} // namespace app_lib::invoices::store
