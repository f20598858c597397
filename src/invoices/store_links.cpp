#include "invoices/store_links.hpp"

#include <fmt/format.h>

#include "db/enum_sql.hpp"
#include "util/text.hpp"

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

std::pair<std::optional<std::int64_t>, std::optional<std::string>> buyer_keys(const ContractorFilter& buyer) {
    if (util::is_blank(buyer.nip)) return {buyer.id, std::nullopt};
    return {buyer.id, buyer.nip};
}

// Bound as ?1 the settlement whose own links do not count, as ?2 and ?3 the
// buyer's keys (buyer_keys), as ?4 the advance invoice or the company.
const std::string& advance_facts_sql(bool of_company) {
    static constexpr std::string_view columns =
        "i.id, i.invoice_type, i.invoice_number, i.issue_date, i.ksef_number, i.ksef_status, i.direction, "
        "i.net_total, i.vat_total, i.gross_total, i.currency_code, i.company_id";
    // A key bound as NULL matches nothing.
    static constexpr std::string_view same_buyer = "(i.contractor_id = ?2 OR i.contractor_nip = ?3)";
    // A link whose settlement row is gone still holds the advance.
    static const std::string one = fmt::format(
        "SELECT {0}, {1} AS same_buyer, (SELECT COALESCE(s.invoice_number, '') FROM invoice_advance_links l LEFT "
        "JOIN invoices s ON s.id = l.settlement_invoice_id WHERE l.advance_invoice_id = i.id AND "
        "l.settlement_invoice_id IS NOT ?1 ORDER BY l.id LIMIT 1) AS settled_by FROM invoices i WHERE i.id = ?4",
        columns, same_buyer);
    // No index of the links leads with the advance: they are grouped once,
    // not searched again for each advance invoice of the buyer.
    static const std::string company_advances = fmt::format(
        "SELECT {0}, {1} AS same_buyer, CASE WHEN o.link_id IS NULL THEN NULL ELSE COALESCE(s.invoice_number, '') "
        "END AS settled_by FROM invoices i LEFT JOIN (SELECT advance_invoice_id, MIN(id) AS link_id FROM "
        "invoice_advance_links WHERE settlement_invoice_id IS NOT ?1 GROUP BY advance_invoice_id) o ON "
        "o.advance_invoice_id = i.id LEFT JOIN invoice_advance_links l ON l.id = o.link_id LEFT JOIN invoices s ON "
        "s.id = l.settlement_invoice_id WHERE i.company_id = ?4 AND i.invoice_type = {2} AND {1} ORDER BY "
        "i.issue_date DESC, i.id DESC",
        columns, same_buyer, db::sql_literal(InvoiceType::Advance));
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
