#include "invoices/store_links.hpp"

#include <fmt/format.h>

#include "db/enum_sql.hpp"

namespace app_lib::invoices::store {

using db::InvoiceType;
using db::KsefStatus;

Result<std::vector<std::int64_t>> linked_advance_ids(db::Connection& connection, std::int64_t settlement_invoice_id) {
    return connection.query_all(
        "SELECT advance_invoice_id FROM invoice_advance_links WHERE settlement_invoice_id = ? ORDER BY id",
        [](const db::Row& row) { return row.get<std::int64_t>("advance_invoice_id"); }, settlement_invoice_id);
}

Result<std::int64_t> delete_advance_links(db::Connection& connection, std::int64_t settlement_invoice_id) {
    return connection.execute("DELETE FROM invoice_advance_links WHERE settlement_invoice_id = ?",
                              settlement_invoice_id);
}

Result<std::int64_t> delete_correction_links(db::Connection& connection, std::int64_t correction_invoice_id) {
    return connection.execute("DELETE FROM invoice_correction_links WHERE correction_invoice_id = ?",
                              correction_invoice_id);
}

Result<void> insert_advance_link(db::Connection& connection, const NewAdvanceLink& link) {
    TRY(connection.execute(
        "INSERT INTO invoice_advance_links (settlement_invoice_id, advance_invoice_id, advance_vat_summary, "
        "advance_invoice_number, advance_ksef_number, advance_net_total, advance_vat_total, advance_gross_total) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        link.settlement_invoice_id, link.advance_invoice_id, link.advance_vat_summary, link.advance_invoice_number,
        link.advance_ksef_number, link.advance_net_total, link.advance_vat_total, link.advance_gross_total));
    return {};
}

Result<void> insert_correction_link(db::Connection& connection, const NewCorrectionLink& link) {
    if (link.original_invoice_id) {
        TRY(connection.execute("INSERT INTO invoice_correction_links (correction_invoice_id, original_invoice_id, "
                               "original_invoice_number, original_issue_date, original_ksef_number) "
                               "VALUES (?, ?, ?, ?, ?)",
                               link.correction_invoice_id, *link.original_invoice_id, link.original_invoice_number,
                               link.original_issue_date, link.original_ksef_number));
        return {};
    }
    TRY(connection.execute("INSERT INTO invoice_correction_links (correction_invoice_id, original_invoice_id, "
                           "original_invoice_number, original_issue_date, original_ksef_number) VALUES (?, NULL, ?, "
                           "?, ?) ON CONFLICT(correction_invoice_id, original_invoice_number, original_issue_date) DO "
                           "NOTHING",
                           link.correction_invoice_id, link.original_invoice_number, link.original_issue_date,
                           link.original_ksef_number));
    return {};
}

Result<void> visit_settleable_advances(db::Connection& connection, std::int64_t company_id,
                                       const ContractorFilter& buyer,
                                       const std::optional<std::int64_t>& exclude_settlement_id,
                                       const std::function<Result<void>(const db::Row&)>& visit) {
    std::string sql = fmt::format("SELECT * FROM invoices WHERE company_id = ? AND invoice_type = {} AND direction = "
                                  "{} AND ksef_status IN {} AND ",
                                  db::sql_literal(InvoiceType::Advance), db::sql_literal(db::Direction::Issued),
                                  db::sql_list({KsefStatus::Accepted, KsefStatus::Synced}));
    sql += buyer.id ? "contractor_id = ?" : "contractor_nip = ?";
    // The edited settlement's own links do not hide its advance invoices.
    sql += exclude_settlement_id ? " AND id NOT IN (SELECT advance_invoice_id FROM invoice_advance_links WHERE "
                                   "settlement_invoice_id != ?)"
                                 : " AND id NOT IN (SELECT advance_invoice_id FROM invoice_advance_links)";
    sql += " ORDER BY issue_date DESC, id DESC";
    auto statement = TRY(connection.prepare(sql));
    TRY(statement.bind(1, company_id));
    TRY(buyer.id ? statement.bind(2, *buyer.id) : statement.bind(2, buyer.nip));
    if (exclude_settlement_id) TRY(statement.bind(3, *exclude_settlement_id));
    while (TRY(statement.step())) TRY(visit(statement.row()));
    return {};
}

const std::string& correctable_invoices_sql(bool by_contractor_id) {
    static const auto text = [](std::string_view buyer) {
        return fmt::format(
            "SELECT id, invoice_number, issue_date, ksef_number, ksef_status, invoice_type, net_total, gross_total, "
            "currency_code FROM invoices WHERE company_id = ? AND direction = ? AND {} = ? AND invoice_type NOT IN {} "
            "AND ksef_status IN {} ORDER BY issue_date DESC, id DESC",
            buyer,
            db::sql_list(
                {InvoiceType::VatCorrecting, InvoiceType::AdvanceCorrecting, InvoiceType::SettlementCorrecting}),
            db::sql_list({KsefStatus::Pending, KsefStatus::Accepted, KsefStatus::Synced}));
    };
    static const std::string by_id = text("contractor_id");
    static const std::string by_nip = text("contractor_nip");
    return by_contractor_id ? by_id : by_nip;
}

} // namespace app_lib::invoices::store
