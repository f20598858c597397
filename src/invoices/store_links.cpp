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

const std::string& advance_facts_sql(bool of_company) {
    static const auto text = [](std::string_view where) {
        // A link whose settlement row is gone still holds the advance.
        return fmt::format(
            "SELECT i.id, i.invoice_type, i.invoice_number, i.issue_date, i.ksef_number, i.ksef_status, i.direction, "
            "i.net_total, i.vat_total, i.gross_total, i.currency_code, i.company_id, i.contractor_id, "
            "i.contractor_nip, (SELECT COALESCE(s.invoice_number, '') FROM invoice_advance_links l LEFT JOIN "
            "invoices s ON s.id = l.settlement_invoice_id WHERE l.advance_invoice_id = i.id AND "
            "l.settlement_invoice_id IS NOT ? ORDER BY l.id LIMIT 1) AS settled_by FROM invoices i WHERE {}",
            where);
    };
    static const std::string one = text("i.id = ?");
    static const std::string company_advances = text(fmt::format("i.company_id = ? AND i.invoice_type = {} ORDER BY "
                                                                 "i.issue_date DESC, i.id DESC",
                                                                 db::sql_literal(InvoiceType::Advance)));
    return of_company ? company_advances : one;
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
