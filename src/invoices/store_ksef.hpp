// The statements on the invoice tables that the KSeF side runs: the fields a
// send reads, and the rows of a document a synchronisation delivered (the
// invoice with its child rows, the completion of a row of ours that KSeF took
// without its number reaching us, the cached UPO copied in). Like the rest of
// the invoice store, these run on the caller's connection and transaction and
// answer the database's own errors.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "db/columns.hpp"
#include "db/enums.hpp"
#include "db/sqlite.hpp"
#include "fa3/fa_invoice.hpp"
#include "util/result.hpp"

namespace app_lib::invoices::store {

// ---- a send

// Columns ksef_status, direction, document_kind, invoice_type,
// invoice_number, issue_date, currency_code, exchange_rate, xml_content of
// the company's document; read by `reader`.
template <class Reader>
auto select_send_fields(db::Connection& connection, std::int64_t id, std::int64_t company_id, Reader&& reader) {
    return connection.query_optional("SELECT ksef_status, direction, document_kind, invoice_type, invoice_number, "
                                     "issue_date, currency_code, exchange_rate, xml_content FROM invoices WHERE id = "
                                     "? AND company_id = ?",
                                     std::forward<Reader>(reader), id, company_id);
}

// ---- a synchronised document

// The columns a synchronised document is written with; the rest take their
// defaults. The party is the seller of a received document and the buyer of
// an issued one; without one its columns are NULL and the two flags 0.
struct SyncedInvoiceRow {
    std::string ksef_number;
    db::Direction direction = db::Direction::Received;
    db::InvoiceType invoice_type = db::InvoiceType::Vat;
    std::string invoice_number;
    std::string issue_date;
    std::optional<std::string> sale_date;
    std::optional<std::string> period_start;
    std::optional<std::string> period_end;
    std::optional<std::string> due_date;
    std::optional<std::int64_t> contractor_id;
    std::string currency_code;
    std::optional<double> exchange_rate;
    std::optional<std::string> exchange_rate_date;
    std::optional<std::string> exchange_rate_table_no;
    std::optional<double> vat_exchange_rate;
    double net_total = 0;
    double vat_total = 0;
    double gross_total = 0;
    std::optional<std::string> payment_method;
    db::KsefStatus ksef_status = db::KsefStatus::Synced;
    std::string xml_content;
    std::int64_t company_id = 0;
    bool is_split_payment = false;
    bool is_cash_accounting = false;
    bool is_self_billing = false;
    bool is_reverse_charge = false;
    std::optional<std::string> margin_procedure_type;
    std::optional<std::string> issue_place;
    std::optional<std::string> xml_creation_timestamp;
    std::optional<std::string> contractor_name;
    std::optional<std::string> contractor_short_name;
    std::optional<std::string> contractor_nip;
    std::optional<std::string> contractor_tax_id_type;
    std::optional<std::string> contractor_tax_id_value;
    std::optional<std::string> contractor_street;
    std::optional<std::string> contractor_building_number;
    std::optional<std::string> contractor_apartment_number;
    std::optional<std::string> contractor_postal_code;
    std::optional<std::string> contractor_city;
    std::optional<std::string> contractor_country_code;
    bool contractor_is_jst = false;
    bool contractor_is_gv = false;
    std::optional<std::string> contractor_address_line1;
    std::optional<std::string> contractor_address_line2;
    bool is_read = false;
    bool is_paid = false;
    std::optional<std::string> payment_date;
    std::optional<std::string> payment_description;
    std::optional<std::string> system_info;
    std::optional<std::string> client_number;
    std::optional<std::string> additional_descriptions; // compact JSON of key/value pairs
    std::optional<std::string> notes;
    std::optional<std::string> order_number;
    std::optional<std::string> order_date;
    std::optional<std::string> correction_reason;
    std::optional<std::string> correction_type;
    std::optional<std::string> correction_period;
    std::optional<std::string> own_party_name;
    std::optional<std::string> verification_code;
    std::optional<std::string> qr_code_url;
};
std::span<const db::Column<SyncedInvoiceRow>> synced_invoice_columns();
// Inserts the row; its id.
Result<std::int64_t> insert_synced_invoice(db::Connection& connection, const SyncedInvoiceRow& row);

// The document's lines, numbered in document order before and after a
// correction apart, whatever NrWierszaFa says (a valid document may repeat a
// number; the stored XML keeps it as written).
Result<void> insert_parsed_line_items(db::Connection& connection, std::int64_t invoice_id,
                                      const ksef::xml_parser::ParsedFaInvoice& invoice);
Result<void> insert_parsed_vat_summary(db::Connection& connection, std::int64_t invoice_id,
                                       const ksef::xml_parser::ParsedFaInvoice& invoice);
// One account the document states, in its display order; a factor's carries the name it is shown under.
Result<std::int64_t> insert_parsed_bank_account(db::Connection& connection, std::int64_t invoice_id,
                                                std::int64_t display_order,
                                                const std::optional<std::string>& account_name,
                                                const ksef::xml_parser::ParsedFaBankAccount& account);
// The link of a correction to the invoice it corrects, unless the pair is linked already.
struct CorrectedReference {
    std::optional<std::int64_t> original_id;
    std::string_view invoice_number;
    std::string_view issue_date;
    const std::optional<std::string>& ksef_number;
};
Result<std::int64_t> insert_parsed_correction_link(db::Connection& connection, std::int64_t correction_id,
                                                   const CorrectedReference& reference);
// One further party of the document: its NIP where it names one, its role given.
Result<std::int64_t> insert_parsed_additional_subject(db::Connection& connection, std::int64_t invoice_id,
                                                      const ksef::xml_parser::ParsedFaSubject& subject,
                                                      const std::optional<std::string>& nip, std::int64_t rola,
                                                      std::int64_t sort_order);

// The company's invoice (pro-formas not counted) of that KSeF number; none without one.
Result<std::optional<std::int64_t>> find_by_ksef_number(db::Connection& connection, std::string_view ksef_number,
                                                        std::int64_t company_id);
// The first of the company's issued invoices without a KSeF number that is the
// same document, or has the same number and issue date while the company has the NIP.
Result<std::optional<std::int64_t>> find_cut_off_send(db::Connection& connection, std::int64_t company_id,
                                                      std::string_view xml, std::string_view invoice_number,
                                                      std::string_view issue_date,
                                                      const std::optional<std::string>& company_nip);
// A row already there takes KSeF's copy: status, number and XML, paid when
// the copy says so (its own date kept); the send error goes.
struct SyncedCopy {
    db::KsefStatus status = db::KsefStatus::Synced;
    std::string_view ksef_number;
    std::string_view xml;
    bool is_paid = false;
    const std::optional<std::string>& payment_date;
};
Result<std::int64_t> complete_with_synced_copy(db::Connection& connection, std::int64_t id, const SyncedCopy& copy);

// The cached UPO data of a KSeF number; none without a row.
struct CachedUpoColumns {
    std::optional<std::string> reference, code, timestamp, link, upo;
};
Result<std::optional<CachedUpoColumns>> read_cached_upo(db::Connection& connection, std::string_view ksef_number,
                                                        std::int64_t company_id);
// Fills the UPO columns the invoice lacks from the cache.
Result<std::int64_t> fill_upo_from_cache(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                                         const CachedUpoColumns& cached);

} // namespace app_lib::invoices::store
