// The link tables of the invoice store: the advance invoices a settlement
// settles, the invoices a correction corrects, and the reads that check a
// linked invoice and list the candidates. Readers take the row mapper of the
// caller, which keeps the meaning of the columns; writes run on the caller's
// connection, inside its transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/enums.hpp"
#include "db/sqlite.hpp"
#include "invoices/settlement_links.hpp"
#include "util/result.hpp"

namespace app_lib::invoices::store {

// ---- the rows of the two link tables

// Every column of the settlement's links to its advance invoices, by id.
template <class Reader>
auto select_advance_link_rows(db::Connection& connection, std::int64_t settlement_invoice_id, Reader&& reader) {
    return connection.query_all("SELECT * FROM invoice_advance_links WHERE settlement_invoice_id = ? ORDER BY id",
                                std::forward<Reader>(reader), settlement_invoice_id);
}
// Every column of the links that settle the advance invoice, with the
// settlement's number as `settlement_invoice_number`, by id.
template <class Reader>
auto select_settlement_link_rows(db::Connection& connection, std::int64_t advance_invoice_id, Reader&& reader) {
    return connection.query_all(
        "SELECT ial.*, i.invoice_number AS settlement_invoice_number FROM invoice_advance_links ial JOIN invoices i ON "
        "i.id = ial.settlement_invoice_id WHERE ial.advance_invoice_id = ? ORDER BY ial.id",
        std::forward<Reader>(reader), advance_invoice_id);
}
// Every column of the correction's links to the invoices it corrects, by id.
template <class Reader>
auto select_correction_link_rows(db::Connection& connection, std::int64_t correction_invoice_id, Reader&& reader) {
    return connection.query_all("SELECT * FROM invoice_correction_links WHERE correction_invoice_id = ? ORDER BY id",
                                std::forward<Reader>(reader), correction_invoice_id);
}
// Column advance_invoice_id of the settlement's links, by id.
Result<std::vector<std::int64_t>> linked_advance_ids(db::Connection& connection, std::int64_t settlement_invoice_id);
// Columns original_invoice_id, original_invoice_number, original_issue_date,
// original_ksef_number of the correction's links, by id.
template <class Reader>
auto select_correction_references(db::Connection& connection, std::int64_t correction_invoice_id, Reader&& reader) {
    return connection.query_all("SELECT original_invoice_id, original_invoice_number, original_issue_date, "
                                "original_ksef_number FROM invoice_correction_links WHERE correction_invoice_id = ? "
                                "ORDER BY id",
                                std::forward<Reader>(reader), correction_invoice_id);
}

Result<std::int64_t> delete_advance_links(db::Connection& connection, std::int64_t settlement_invoice_id);
Result<std::int64_t> delete_correction_links(db::Connection& connection, std::int64_t correction_invoice_id);

// A link to an advance invoice with the snapshot taken of it.
struct NewAdvanceLink {
    std::int64_t settlement_invoice_id = 0;
    std::int64_t advance_invoice_id = 0;
    std::string advance_vat_summary; // the summary's compact JSON
    std::string advance_invoice_number;
    std::optional<std::string> advance_ksef_number;
    double advance_net_total = 0;
    double advance_vat_total = 0;
    double advance_gross_total = 0;
};
Result<void> insert_advance_link(db::Connection& connection, const NewAdvanceLink& link);
// A link to a corrected invoice; without an id it names a document outside
// the program, and one already linked by number and date is left as it is.
struct NewCorrectionLink {
    std::int64_t correction_invoice_id = 0;
    std::optional<std::int64_t> original_invoice_id;
    std::string original_invoice_number;
    std::string original_issue_date;
    std::optional<std::string> original_ksef_number;
};
Result<void> insert_correction_link(db::Connection& connection, const NewCorrectionLink& link);

// ---- the linked invoices

// The columns an advance invoice is judged by when a settlement takes it: id,
// invoice_type, invoice_number, issue_date, ksef_number, ksef_status,
// direction, net_total, vat_total, gross_total, currency_code, company_id;
// `same_buyer`, true when it is made for the settlement's buyer (the same
// register contractor, or the same NIP that is not blank); and `settled_by`,
// the number of the oldest settlement linking it other than `settlement_id`
// (any settlement without one; NULL when none does).
const std::string& advance_facts_sql(bool of_company);
// The values the buyer is bound as: its register contractor and its NIP, none when blank.
std::pair<std::optional<std::int64_t>, std::optional<std::string>> buyer_keys(const ContractorFilter& buyer);
// Those columns of a document (any company: the caller checks the owner); none without it.
template <class Reader>
auto select_advance_facts(db::Connection& connection, std::int64_t id, const std::optional<std::int64_t>& settlement_id,
                          const ContractorFilter& buyer, Reader&& reader) {
    const auto [contractor_id, nip] = buyer_keys(buyer);
    return connection.query_optional(advance_facts_sql(false), std::forward<Reader>(reader), settlement_id,
                                     contractor_id, nip, id);
}
// Those columns of the company's advance invoices made for the buyer, newest first.
template <class Reader>
auto select_company_advance_facts(db::Connection& connection, std::int64_t company_id,
                                  const std::optional<std::int64_t>& settlement_id, const ContractorFilter& buyer,
                                  Reader&& reader) {
    const auto [contractor_id, nip] = buyer_keys(buyer);
    return connection.query_all(advance_facts_sql(true), std::forward<Reader>(reader), settlement_id, contractor_id,
                                nip, company_id);
}
// Columns contractor_id and contractor_nip of a document; none without it.
template <class Reader> auto select_invoice_buyer(db::Connection& connection, std::int64_t id, Reader&& reader) {
    return connection.query_optional("SELECT contractor_id, contractor_nip FROM invoices WHERE id = ?",
                                     std::forward<Reader>(reader), id);
}
// Columns id, invoice_number, issue_date, ksef_number, ksef_status, direction,
// invoice_type, company_id of a document (any company); none without it.
template <class Reader> auto select_correction_original(db::Connection& connection, std::int64_t id, Reader&& reader) {
    return connection.query_optional("SELECT id, invoice_number, issue_date, ksef_number, ksef_status, direction, "
                                     "invoice_type, company_id FROM invoices WHERE id = ?",
                                     std::forward<Reader>(reader), id);
}
// Columns vat_rate, net_amount, vat_amount, gross_amount of the document's VAT summary, by rate.
template <class Reader>
auto select_vat_summary_amounts(db::Connection& connection, std::int64_t invoice_id, Reader&& reader) {
    return connection.query_all("SELECT vat_rate, net_amount, vat_amount, gross_amount FROM invoice_vat_summary "
                                "WHERE invoice_id = ? ORDER BY vat_rate",
                                std::forward<Reader>(reader), invoice_id);
}

// ---- the candidate lists

// Columns id, invoice_number, issue_date, ksef_number, ksef_status,
// invoice_type, net_total, gross_total, currency_code of the company's
// invoices of the direction for the buyer that a correction may correct, newest first.
const std::string& correctable_invoices_sql(bool by_contractor_id);
template <class Reader>
auto select_correctable_invoices(db::Connection& connection, std::int64_t company_id, db::Direction direction,
                                 const ContractorFilter& buyer, Reader&& reader) {
    const auto direction_text = db::to_text(direction);
    if (buyer.id)
        return connection.query_all(correctable_invoices_sql(true), std::forward<Reader>(reader), company_id,
                                    direction_text, *buyer.id);
    return connection.query_all(correctable_invoices_sql(false), std::forward<Reader>(reader), company_id,
                                direction_text, buyer.nip);
}

} // namespace app_lib::invoices::store
