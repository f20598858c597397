// The store of the invoice tables: `invoices` and its child tables (line
// items, VAT summary, bank accounts, attachments, parties, links, payment
// adjustments, UPO rows), the pending profile assignments and the XML
// back-fill failures. Statements on these tables are written here and nowhere
// else; the rest of the program asks for rows through these functions.
//
// Functions take a connection (they then run inside the caller's transaction,
// if any) or the pool (one connection for the one statement); none opens a
// transaction of its own. Readers that hand rows to a visitor leave the
// columns' meaning to the caller; the visitor's failure ends the read with
// that failure. Fixed status values come from the enumeration table.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/connection_pool.hpp"
#include "db/enums.hpp"
#include "db/models/invoice_details.hpp"
#include "db/models/invoice_links.hpp"
#include "db/models/upo.hpp"
#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace app_lib::invoices::store {

using RowVisitor = std::function<Result<void>(const db::Row&)>;

// A visitor that appends each row as `map(row) -> Result<T>` reads it.
template <class T, class Map> RowVisitor collect_into(std::vector<T>& out, Map map) {
    return [&out, map](const db::Row& row) -> Result<void> {
        out.push_back(TRY(map(row)));
        return {};
    };
}

// ---- the invoice row

// Whether the company has an invoice (any document kind) of that id.
Result<bool> invoice_exists(db::Connection& connection, std::int64_t id, std::int64_t company_id);
// The company's documents of that number, in the table's order.
Result<std::vector<std::int64_t>> invoice_ids_by_number(db::Connection& connection, std::string_view number,
                                                        std::int64_t company_id);

// A NOT NULL text column of one document, none when the company has no such document.
enum class TextColumn { DocumentKind, CurrencyCode, InvoiceNumber, KsefStatus };
Result<std::optional<std::string>> read_text_column(db::Connection& connection, std::int64_t id,
                                                    std::int64_t company_id, TextColumn column);
// The status of the company's invoice of that id; none for a pro-forma or no document.
Result<std::optional<std::string>> invoice_ksef_status(db::Connection& connection, std::int64_t id,
                                                       std::int64_t company_id);
// The company's invoices, pro-formas not counted.
Result<std::int64_t> count_invoices(db::Connection& connection, std::int64_t company_id);

// ---- documents an imported one refers to

// How a reference names the document: by its KSeF number or by its own number.
enum class ReferenceKey { KsefNumber, InvoiceNumber };
// Invoices that a correction may correct: the company's, of the direction,
// in KSeF (or from it) and not corrections themselves. By invoice number with
// the issue date where one is given; at most two by invoice number.
Result<std::vector<std::int64_t>> find_correctable(db::Connection& connection, ReferenceKey key, std::string_view value,
                                                   const std::optional<std::string>& issue_date,
                                                   std::int64_t company_id, db::Direction direction);
// At most two of the company's advance invoices of the direction with that number.
Result<std::vector<std::int64_t>> find_advance(db::Connection& connection, ReferenceKey key, std::string_view value,
                                               std::int64_t company_id, db::Direction direction);
// The company's documents of that number, any kind and direction.
Result<std::int64_t> count_by_number(db::Connection& connection, std::string_view number, std::int64_t company_id);

// ---- a new invoice row

// The columns a new document is written with; the rest take their defaults.
struct NewInvoiceRow {
    db::Direction direction = db::Direction::Issued;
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
    std::string payment_method;
    bool is_paid = false;
    std::optional<std::string> payment_date;
    std::optional<std::string> payment_description;
    bool is_split_payment = false;
    bool use_iban = false;
    bool is_cash_accounting = false;
    bool is_self_billing = false;
    bool is_reverse_charge = false;
    std::optional<std::string> issue_place;
    std::optional<std::string> margin_procedure_type;
    std::optional<std::string> notes;
    std::optional<std::string> correction_reason;
    std::optional<std::string> correction_type;
    std::optional<std::string> correction_period;
    std::int64_t company_id = 0;
    db::KsefStatus ksef_status = db::KsefStatus::Draft;
    // The buyer as the document names it; without one the buyer columns are
    // NULL and the two flags 0.
    std::optional<db::models::ContractorSnapshot> contractor;
    db::DocumentKind document_kind = db::DocumentKind::Invoice;
    std::optional<db::ProformaStatus> proforma_status;
};
// Inserts the row; its id is the connection's last insert rowid.
Result<void> insert_invoice(db::Connection& connection, const NewInvoiceRow& row);

// The company a document belongs to; none when there is no such document.
Result<std::optional<std::int64_t>> company_of(db::Connection& connection, std::int64_t id);
// Unread received invoices; with a unit's internal id, only those naming the unit as a receiving party.
Result<std::int64_t> count_unread_received(db::Connection& connection, std::int64_t company_id,
                                           const std::optional<std::string>& podmiot3);
// Columns company_id, ready, sending: each company's issued invoices waiting
// in its send queue, and those being sent.
Result<void> visit_queued_counts(db::Connection& connection, const RowVisitor& visit);

// Columns direction, document_kind, ksef_status, ksef_number, issue_date,
// upo_timestamp, ksef_reference_number; false when the company has no such document.
Result<bool> visit_upo_state(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                             const RowVisitor& visit);
// A UPO fetched for the document of that KSeF number: the link replaces the
// stored one only when built. Answers the rows changed.
struct FetchedUpo {
    std::string upo_xml;
    std::string upo_timestamp;
    std::string verification_code;
    std::optional<std::string> qr_code_url;
};
Result<std::int64_t> store_fetched_upo(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                                       std::string_view ksef_number, const FetchedUpo& upo);
// Columns 0-2: id, currency_code, issue_date of the documents in a foreign
// currency that have an issue date and no NBP rate yet.
Result<void> visit_missing_nbp_rates(db::Connection& connection, const RowVisitor& visit);
// Column bank_account_id of the document's first bank account; false without one.
Result<bool> visit_first_bank_account(db::Connection& connection, std::int64_t invoice_id, const RowVisitor& visit);

// The UPO data of a KSeF number, replacing what the company cached for it.
struct CachedUpo {
    std::string ksef_number;
    std::int64_t company_id = 0;
    std::optional<std::string> ksef_reference_number;
    std::string verification_code;
    std::string upo_timestamp;
    std::optional<std::string> qr_code_url;
    std::string upo_xml;
};
Result<void> cache_upo_data(db::Connection& connection, const CachedUpo& upo);

// ---- deleting

// Columns ksef_status, parent_proforma_id of the company's document.
Result<db::Statement> open_deletion_check(db::Connection& connection, std::int64_t id, std::int64_t company_id);
// Deletes the document while it still has the status it was checked in.
Result<std::int64_t> delete_invoice_in_status(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                                              db::KsefStatus status);
// The buyer's country of the company's document (none in the inner optional
// when not stored); none without the document.
Result<std::optional<std::optional<std::string>>> read_buyer_country(db::Connection& connection, std::int64_t id,
                                                                     std::int64_t company_id);

// ---- pro-formas and the invoices made from them; writes answer the rows changed

// A pro-forma realised as the deleted invoice (or as none) is pending again.
Result<std::int64_t> reopen_realized_proforma(db::Connection& connection, std::int64_t proforma_id,
                                              std::int64_t company_id, std::int64_t invoice_id);

Result<std::int64_t> set_advance_type(db::Connection& connection, std::int64_t id, std::int64_t company_id);
// Paid on the day, by both flags.
Result<std::int64_t> set_paid_on(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                                 std::string_view payment_date);
Result<std::int64_t> set_parent_proforma(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                                         std::int64_t proforma_id);
// A pending pro-forma becomes realised as the invoice.
Result<std::int64_t> mark_proforma_realized(db::Connection& connection, std::int64_t proforma_id,
                                            std::int64_t company_id, std::int64_t invoice_id);
// A pending pro-forma is cancelled.
Result<std::int64_t> mark_proforma_cancelled(db::Connection& connection, std::int64_t proforma_id,
                                             std::int64_t company_id);
// The numbers of the company's pro-formas matching the LIKE pattern.
Result<std::vector<std::optional<std::string>>>
proforma_numbers_like(db::Connection& connection, std::int64_t company_id, std::string_view pattern);
// The document kind and the pro-forma status read on their own; none without the document.
struct ProformaState {
    std::string kind;
    Result<std::optional<db::ProformaStatus>> status;
};
Result<std::optional<ProformaState>> read_proforma_state(db::Connection& connection, std::int64_t id,
                                                         std::int64_t company_id);

// Every column of the company's document; false without one.
Result<bool> visit_company_invoice(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                                   const RowVisitor& visit);
// Stores the document's FA(3) XML while the invoice is still in the status
// the document was built for; answers the rows changed (none when the
// invoice moved on since, or is gone).
Result<std::int64_t> store_xml_content(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                                       db::KsefStatus built_for, std::string_view xml);
// The order a document records, as stored (a record's compact JSON).
Result<void> write_order_data(db::Connection& connection, std::int64_t invoice_id, std::string_view order_data);
Result<std::optional<std::string>> read_order_data(db::Connection& connection, std::int64_t invoice_id);
// The links of a correction to the invoices it corrects.
Result<std::int64_t> count_corrected_links(db::Connection& connection, std::int64_t correction_id);
// Columns id, company_id, invoice_number, invoice_type of every company's
// issued invoices waiting to be sent, by id.
Result<void> visit_send_queue(db::Connection& connection, const RowVisitor& visit);

// The company's issued invoices (pro-formas not counted) whose issue date matches the LIKE pattern.
Result<std::int64_t> count_issued_like(db::Connection& connection, std::int64_t company_id,
                                       std::string_view issue_date_pattern);
// Columns id, company_id, ksef_number, issue_date, xml_content of the invoices
// in KSeF with a stored document that lack their verification code or link.
Result<void> visit_missing_verification(db::Connection& connection, const RowVisitor& visit);
// Fills the verification code and link where the invoice lacks them.
Result<std::int64_t> fill_verification(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                                       std::string_view code, std::string_view link);

// ---- read and paid flags; each answers the number of rows changed

// Marks the document read where it is unread; stamps `updated_at`.
Result<std::int64_t> mark_read(const db::Pool& pool, std::int64_t id, std::int64_t company_id);
// Marks read or unread those of `ids` where the flag differs from `value`.
Result<std::int64_t> set_read_on_many(const db::Pool& pool, std::int64_t company_id,
                                      const std::vector<std::int64_t>& ids, bool value);
// The user's paid mark, set in one transaction with its check: what an
// invoice's own document says was paid stays paid, so a mark of unpaid that
// names such an invoice is refused whole (`paid_by_document` holds their
// numbers, in id order, and nothing changed).
struct PaidMarks {
    std::int64_t changed = 0;
    std::vector<std::string> paid_by_document;
};
// Of one invoice, whatever its mark was: a row that matched counts.
Result<PaidMarks> set_internal_paid(const db::Pool& pool, std::int64_t id, std::int64_t company_id, bool paid);
// Of those of `ids` whose mark differs from `paid`.
Result<PaidMarks> set_internal_paid_on_many(const db::Pool& pool, std::int64_t company_id,
                                            const std::vector<std::int64_t>& ids, bool paid);
// Unread invoices; with a unit's internal id, only those the unit receives or issues.
Result<std::int64_t> count_unread(const db::Pool& pool, std::int64_t company_id,
                                  const std::optional<std::string>& podmiot3);

// ---- the company's documents in a month

struct MonthFilter {
    // The SQL date of the invoice that decides its month (an expression over fixed columns).
    std::string date_expression;
    // The month as a LIKE pattern: "2026-03-%".
    std::string pattern;
    // A unit's internal id: only the invoices the unit receives or issues.
    std::optional<std::string> podmiot3;
};
// One row: issued_this_month, received_this_month, drafts, ready_to_send.
Result<void> visit_dashboard_counts(db::Connection& connection, std::int64_t company_id, const MonthFilter& filter,
                                    const RowVisitor& visit);
// Per direction and currency: net_total, vat_total, gross_total, gross_pln
// (none where a rate is missing), missing_rate_count; of the invoices in KSeF
// and the received ones kept outside it.
Result<void> visit_monthly_amounts(db::Connection& connection, std::int64_t company_id, const MonthFilter& filter,
                                   const RowVisitor& visit);

// ---- status checks

// The stored status of one document: the outer failure is the read (no
// document is the row-not-found error), the inner one a stored text outside
// the list.
Result<Result<db::KsefStatus>> read_ksef_status(db::Connection& connection, std::int64_t id, std::int64_t company_id);
// The stored kind of one document (an unreadable text is the inner failure); none without it.
Result<std::optional<Result<db::DocumentKind>>> find_document_kind(db::Connection& connection, std::int64_t id,
                                                                   std::int64_t company_id);
// As read_ksef_status, with none for no document.
Result<std::optional<Result<db::KsefStatus>>> find_ksef_status(db::Connection& connection, std::int64_t id,
                                                               std::int64_t company_id);
// Sets the issue date where the document is still a draft, a received one or
// rejected; answers the rows changed.
Result<std::int64_t> set_issue_date_while_editable(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                                                   std::string_view issue_date);
// The company's documents that went to KSeF (any status but draft and local).
Result<std::int64_t> count_sent_to_ksef(db::Connection& connection, std::int64_t company_id);
// The KSeF number and the UPO document of one document; false when the company has no such document.
struct UpoColumns {
    std::optional<std::string> ksef_number;
    std::optional<std::string> upo_xml;
};
Result<std::optional<UpoColumns>> read_upo_columns(db::Connection& connection, std::int64_t id,
                                                   std::int64_t company_id);

// ---- a document fetched again from KSeF

// The KSeF number and the status, each read on its own so the caller words
// their failures apart; none when the company has no such document.
struct KsefNumberAndStatus {
    Result<std::optional<std::string>> number;
    Result<db::KsefStatus> status;
};
Result<std::optional<KsefNumberAndStatus>> read_ksef_number_and_status(db::Connection& connection, std::int64_t id,
                                                                       std::int64_t company_id);
// The header KSeF's copy gives the document.
struct RefetchedHeader {
    std::string xml_content;
    std::string invoice_number;
    std::string issue_date;
    std::optional<std::string> sale_date;
    std::optional<std::string> due_date;
    std::string currency_code;
    double net_total = 0;
    double vat_total = 0;
    double gross_total = 0;
    std::optional<std::string> payment_method;
};
// Writes the header, `synced` and unread; answers the rows changed.
Result<std::int64_t> rewrite_synced_header(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                                           const RefetchedHeader& header);
Result<std::int64_t> delete_line_items(db::Connection& connection, std::int64_t invoice_id);
Result<std::int64_t> delete_vat_summary(db::Connection& connection, std::int64_t invoice_id);
Result<std::int64_t> delete_bank_accounts(db::Connection& connection, std::int64_t invoice_id);
Result<std::int64_t> count_bank_accounts(db::Connection& connection, std::int64_t invoice_id);
// A bank account as a received document states it: no company account, name, IBAN or currency.
struct StatedBankAccount {
    std::string account_number;
    std::optional<std::string> swift;
    std::optional<std::string> bank_name;
    std::optional<std::string> opis_rachunku;
};
Result<void> insert_stated_bank_account(db::Connection& connection, std::int64_t invoice_id, std::int64_t display_order,
                                        const StatedBankAccount& account);

// ---- what a confirmation digest reads

// The invoice's header columns (numbers, dates, buyer, currency and stated
// rate, totals, status, kind);
// false when the company has no such invoice.
Result<bool> visit_finalize_header(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                                   const RowVisitor& visit);
// Columns 0-8: line_number, is_before_correction, name, quantity, unit_net_price,
// net_amount, vat_rate, vat_amount, gross_amount; in line order.
Result<void> visit_line_digest_rows(db::Connection& connection, std::int64_t invoice_id, const RowVisitor& visit);
// Columns 0-3: display_order, account_number, iban, currency_code; in display order.
Result<void> visit_bank_account_digest_rows(db::Connection& connection, std::int64_t invoice_id,
                                            const RowVisitor& visit);
// Columns 0-11: invoice_number, gross_total, amount_due, vat_total, currency_code,
// due_date, contractor_name, contractor_nip, is_paid, internal_is_paid,
// is_split_payment, updated_at; false when the company has no such invoice.
Result<bool> visit_payment_digest_row(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                                      const RowVisitor& visit);
// Every column of the rows of one table that belong to the invoice, in id order.
enum class ContentRows {
    Invoice,
    Lines,
    BankAccounts,
    PaymentAdjustments,
    AdditionalSubjects,
    AdvanceLinks,
    Corrections
};
Result<void> visit_content_rows(db::Connection& connection, ContentRows rows, std::int64_t invoice_id,
                                const RowVisitor& visit);

// ---- child rows

// The document's lines in line order, each line's state before a correction first.
Result<std::vector<db::models::InvoiceLineItem>> list_line_items(db::Connection& connection, std::int64_t invoice_id);
// The document's VAT summary by rate.
Result<std::vector<db::models::InvoiceVatSummary>> list_vat_summary(db::Connection& connection,
                                                                    std::int64_t invoice_id);

// One rate's sums of the document's VAT summary.
Result<void> insert_vat_summary_row(db::Connection& connection, std::int64_t invoice_id, std::string_view vat_rate,
                                    double net, double vat, double gross);
// The NBP rate of the document's issue date; answers the rows changed.
Result<std::int64_t> set_nbp_rate(db::Connection& connection, std::int64_t id, std::int64_t company_id, double rate,
                                  std::string_view date, const std::optional<std::string>& table_no);
// The document's net amount per VAT rate, by rate.
Result<std::vector<std::pair<std::string, double>>> net_by_vat_rate(db::Connection& connection,
                                                                    std::int64_t invoice_id);

// ---- a company's rows, for its backup

// Every column of each of the company's documents.
Result<void> visit_company_invoices(db::Connection& connection, std::int64_t company_id, const RowVisitor& visit);
// Every column of each attachment of the company's document.
Result<void> visit_attachment_rows(db::Connection& connection, std::int64_t invoice_id, std::int64_t company_id,
                                   const RowVisitor& visit);
Result<std::vector<db::models::InvoiceAdvanceLink>> list_company_advance_links(db::Connection& connection,
                                                                               std::int64_t company_id);
Result<std::vector<db::models::InvoiceCorrectionLink>> list_company_correction_links(db::Connection& connection,
                                                                                     std::int64_t company_id);
// Every column of the company's rows of `invoice_upo_data`, and of `invoice_upo` of its documents.
Result<void> visit_company_upo_data(db::Connection& connection, std::int64_t company_id, const RowVisitor& visit);
Result<void> visit_company_upo(db::Connection& connection, std::int64_t company_id, const RowVisitor& visit);

// ---- UPO data carried by a configuration file

// Caches the UPO data of a KSeF number, with its document when given, unless
// the company has it already.
Result<void> insert_upo_data_if_new(db::Connection& connection, std::int64_t company_id,
                                    const db::models::InvoiceUpoExport& upo, const std::optional<std::string>& upo_xml);
// Fills the UPO columns the company's document of that KSeF number lacks.
Result<void> fill_missing_upo_columns(db::Connection& connection, std::int64_t company_id,
                                      const db::models::InvoiceUpoExport& upo);
// Columns ksef_number, ksef_reference_number, verification_code, upo_timestamp,
// qr_code_url of the company's cached UPO data.
Result<void> visit_upo_data_for_export(db::Connection& connection, std::int64_t company_id, const RowVisitor& visit);

// ---- the queue of received documents waiting for a profile

struct PendingAssignment {
    std::int64_t id = 0;
    std::string direction;
    std::string ksef_ref;
    std::string raw_xml;
};
// The documents parked for the party of that NIP and name, oldest first.
Result<std::vector<PendingAssignment>> list_pending_assignments(db::Connection& connection, std::string_view nip,
                                                                std::string_view party_name);
Result<void> delete_pending_assignment(db::Connection& connection, std::int64_t id);

// ---- cursors: a statement prepared and bound, stepped by the caller

// Every column of the document (any company: the caller checks the owner).
Result<db::Statement> open_invoice_row(db::Connection& connection, std::int64_t id);
// Every column of the company's document.
Result<db::Statement> open_company_invoice_row(db::Connection& connection, std::int64_t id, std::int64_t company_id);
// Every column of the company's received document in PLN that is not marked paid.
Result<db::Statement> open_unpaid_received_pln(db::Connection& connection, std::int64_t id, std::int64_t company_id);
// Column 0: xml_content of the company's document.
Result<db::Statement> open_xml_content(db::Connection& connection, std::int64_t id, std::int64_t company_id);
// The stored FA(3) document of the company's document and the own-party name
// taken from it when it was synchronised; none without the row.
struct StoredDocument {
    db::Direction direction = db::Direction::Issued;
    std::optional<std::string> xml_content;
    std::optional<std::string> own_party_name;
};
Result<std::optional<StoredDocument>> select_stored_document(db::Connection& connection, std::int64_t id,
                                                             std::int64_t company_id);
// Columns filename, original_name of the document's attachments, in id order.
Result<db::Statement> open_attachment_names(db::Connection& connection, std::int64_t invoice_id,
                                            std::int64_t company_id);
// Columns direction, issue_date, month_assignment_date (by the expression),
// invoice_number, company_id, ksef_number, document_kind of the document.
Result<db::Statement> open_export_entry(db::Connection& connection, std::string_view month_date_expression,
                                        std::int64_t id);

// One line of an issued invoice of a buyer, with the invoice's id, number and issue date.
struct BuyerInvoiceLine {
    std::int64_t invoice_id = 0;
    std::string invoice_number;
    std::string issue_date;
    std::string line_name;
};
// The lines of the company's issued invoices (pro-formas left out) to the
// buyer, issued from `first` to `last` ("%Y-%m-%d", both included): the
// latest invoice first, each invoice's lines in their order.
Result<std::vector<BuyerInvoiceLine>> select_buyer_invoice_lines(db::Connection& connection, std::int64_t company_id,
                                                                 std::int64_t contractor_id, std::string_view first,
                                                                 std::string_view last);

// ---- attachments

// The direction and issue date of the company's document; none without one.
struct AttachmentOwner {
    std::string direction;
    std::string issue_date;
};
Result<std::optional<AttachmentOwner>> read_attachment_owner(db::Connection& connection, std::int64_t invoice_id,
                                                             std::int64_t company_id);
// Attachments of the kind "invoice" (the document itself) on the company's document.
Result<std::int64_t> count_document_attachments(db::Connection& connection, std::int64_t invoice_id,
                                                std::int64_t company_id);
struct NewAttachment {
    std::string attachment_type;
    std::string filename;
    std::string original_name;
    std::string mime_type;
};
// The names of an attachment row by the rule of every stored name, so that
// none turns the text after it around or hides a U+FEFF: the user's own name
// first ("Nazwa załącznika: ..."), then the stored file's ("Nazwa pliku
// załącznika: ..."). Every insert of a row checks them.
Result<void> check_attachment_names(std::string_view filename, std::string_view original_name);
// The new attachment's id and creation time.
Result<std::pair<std::int64_t, std::string>> insert_attachment(db::Connection& connection, std::int64_t invoice_id,
                                                               std::int64_t company_id,
                                                               const NewAttachment& attachment);
// The stored file names of the company's document's attachments.
Result<std::vector<std::string>> attachment_filenames(db::Connection& connection, std::int64_t invoice_id,
                                                      std::int64_t company_id);
// How many of `ids` (distinct) have an attachment.
Result<std::int64_t> count_with_attachments(db::Connection& connection, std::int64_t company_id,
                                            const std::vector<std::int64_t>& ids);
// Those of `ids` (distinct) that have a KSeF number and a stored FA(3)
// document that is not empty, in no particular order.
Result<std::vector<std::int64_t>> ids_with_stored_xml(db::Connection& connection, std::int64_t company_id,
                                                      const std::vector<std::int64_t>& ids);

// The invoice's attachments, oldest first.
Result<std::vector<db::models::InvoiceAttachment>> list_attachments(db::Connection& connection, std::int64_t invoice_id,
                                                                    std::int64_t company_id);
// The stored file name of one attachment, none when the company has no such attachment.
Result<std::optional<std::string>> attachment_filename(db::Connection& connection, std::int64_t attachment_id,
                                                       std::int64_t company_id);
Result<std::int64_t> delete_attachment(db::Connection& connection, std::int64_t attachment_id, std::int64_t company_id);

} // namespace app_lib::invoices::store
