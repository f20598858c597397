// The stored invoice and the child rows it carries in replies and backups:
// the invoice row itself, its lines, its VAT summary, the buyer and
// bank-account snapshots frozen on it, and its additional parties.
//
// Each record is one table row as JSON, keys in column order. The readers
// check keys, types and presence only: dates, amounts, codes and the links
// between rows belong to the invoice paths that fill the rows. `Invoice` is
// read only flattened among the keys of a backup record (export.hpp); its
// `xml_content` never travels as JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/enums.hpp"
#include "db/models/invoice_parts.hpp"
#include "records/record.hpp"

namespace app_lib::db::models {

// One row of `invoices`: an invoice or a pro-forma (`document_kind` alone
// tells them apart).
struct Invoice {
    std::int64_t id = 0;
    std::optional<std::string> ksef_number;
    std::optional<std::string> ksef_reference_number;
    Direction direction = Direction::Issued;
    InvoiceType invoice_type = InvoiceType::Vat;
    std::string invoice_number;
    std::string issue_date;
    std::optional<std::string> sale_date;
    std::optional<std::string> period_start;
    std::optional<std::string> period_end;
    std::optional<std::string> due_date;
    std::optional<std::int64_t> contractor_id;
    std::string currency_code;
    std::optional<ExchangeRateInfo> exchange_rate_info;
    std::optional<double> vat_exchange_rate;
    double net_total = 0;
    double vat_total = 0;
    double gross_total = 0;
    std::optional<double> amount_due;
    std::optional<std::string> payment_method;
    bool is_paid = false;
    bool internal_is_paid = false; // the user's own marking, apart from `is_paid`
    std::optional<std::string> payment_date;
    std::optional<std::string> payment_description;
    std::optional<std::string> system_info;
    std::optional<std::string> client_number;
    std::optional<std::string> additional_descriptions; // JSON text of [{key, value}], kept unparsed
    std::optional<std::string> order_number;
    std::optional<std::string> order_date;
    bool is_split_payment = false;
    bool is_cash_accounting = false;
    bool is_self_billing = false;
    bool is_reverse_charge = false;
    std::optional<std::string> margin_procedure_type;
    bool is_read = false;
    std::optional<std::string> issue_place;
    std::optional<std::string> xml_creation_timestamp;
    KsefStatus ksef_status = KsefStatus::Draft;
    std::optional<std::string> ksef_send_error;
    std::optional<std::string> qr_code_url;
    std::optional<std::string> verification_code;
    std::optional<std::string> upo_timestamp;
    bool has_upo_xml = false;
    bool use_iban = false;
    std::optional<double> nbp_rate;
    std::optional<std::string> nbp_rate_date;
    std::optional<std::string> nbp_rate_table_no;
    std::optional<std::string> notes;
    std::optional<std::string> correction_reason;
    std::optional<std::string> correction_type;
    std::optional<std::string> correction_period;
    bool contractor_is_jst = false;
    bool contractor_is_gv = false;
    DocumentKind document_kind = DocumentKind::Invoice;
    std::optional<std::int64_t> parent_proforma_id;
    std::optional<ProformaStatus> proforma_status;
    std::optional<std::int64_t> realized_as_invoice_id;
    std::int64_t company_id = 0;
    std::string created_at;
    std::string updated_at;
    // The stored FA(3) document: filled by the row loader, never written as
    // JSON and always absent after reading.
    std::optional<std::string> xml_content;
    friend bool operator==(const Invoice&, const Invoice&) = default;
};

// Paid: the invoice's own document says so (`is_paid`, its FA(3)
// "Zaplacono") or the user marked it (`internal_is_paid`). Whatever asks
// whether an invoice is still to be paid (the list and its filter, the
// invoice's page, the payment QR codes, the payment file, the white-list
// checks of payments) asks this, in a query its SQL form, so no door pays
// what another shows as paid.
constexpr bool paid_by_document_or_user(bool is_paid, bool internal_is_paid) { return is_paid || internal_is_paid; }
inline bool paid_by_document_or_user(const Invoice& invoice) {
    return paid_by_document_or_user(invoice.is_paid, invoice.internal_is_paid);
}
// The same as an SQL condition on the two flags of the `invoices` row named
// `table` (a name or an alias), as the row readers read them: not 0 is yes.
std::string paid_by_document_or_user_sql(std::string_view table);

// One row of `invoice_line_items`.
struct InvoiceLineItem {
    std::int64_t id = 0;
    std::int64_t invoice_id = 0;
    std::int64_t line_number = 0;
    bool is_before_correction = false;
    std::string name;
    std::optional<std::string> pkwiu;
    std::optional<std::string> gtu_code;
    std::optional<std::string> unit;
    double quantity = 0;
    double unit_net_price = 0;
    double net_amount = 0;
    std::string vat_rate;
    double vat_amount = 0;
    double gross_amount = 0;
    std::optional<double> discount_percent;
    std::optional<std::string> cn_code;
    std::optional<std::string> description;
    std::optional<std::string> vat_exemption_reason_type;
    std::optional<std::string> vat_exemption_reason;
    std::optional<double> deposit_per_unit;
    std::string calc_mode = "od_stu"; // also the mode of lines stored before the mode existed
    friend bool operator==(const InvoiceLineItem&, const InvoiceLineItem&) = default;
};

// One row of `invoice_vat_summary`: the invoice's totals at one VAT rate.
struct InvoiceVatSummary {
    std::int64_t id = 0;
    std::int64_t invoice_id = 0;
    std::string vat_rate;
    double net_amount = 0;
    double vat_amount = 0;
    double gross_amount = 0;
    friend bool operator==(const InvoiceVatSummary&, const InvoiceVatSummary&) = default;
};

// The buyer as it stood when the invoice was saved (the `contractor_*`
// columns of `invoices`).
struct ContractorSnapshot {
    std::string name;
    std::optional<std::string> short_name;
    std::optional<std::string> nip;
    std::string tax_id_type;
    std::optional<std::string> tax_id_value;
    std::optional<std::string> street;
    std::optional<std::string> building_number;
    std::optional<std::string> apartment_number;
    std::optional<std::string> postal_code;
    std::optional<std::string> city;
    std::string country_code;
    bool is_jst = false;
    bool is_gv = false;
    std::optional<std::string> address_line1;
    std::optional<std::string> address_line2;
    friend bool operator==(const ContractorSnapshot&, const ContractorSnapshot&) = default;
};

// A company bank account (or another payment channel) frozen on an invoice:
// one row of `invoice_bank_accounts` without its position and link.
struct BankAccountSnapshot {
    std::string kind = "bank"; // "bank" or "other"; the reader takes any text
    std::string account_name;
    std::optional<std::string> account_number;
    std::optional<std::string> iban;
    std::optional<std::string> swift;
    std::optional<std::string> bank_name;
    std::optional<std::string> opis_rachunku;
    std::optional<std::string> currency_code;
    std::optional<std::string> identifier;
    friend bool operator==(const BankAccountSnapshot&, const BankAccountSnapshot&) = default;
};

// One row of `invoice_additional_subjects`: a further party (Podmiot3).
struct AdditionalSubject {
    std::int64_t id = 0;
    std::int64_t invoice_id = 0;
    std::optional<std::int64_t> contractor_id;
    std::string name;
    std::optional<std::string> short_name;
    std::optional<std::string> nip;
    std::string tax_id_type; // "NIP", "VAT_EU", "PESEL", "OTHER", "NONE" or "IDWEW"
    std::optional<std::string> tax_id_value;
    std::string country_code;
    std::optional<std::string> street;
    std::optional<std::string> building_number;
    std::optional<std::string> apartment_number;
    std::optional<std::string> postal_code;
    std::optional<std::string> city;
    std::optional<std::string> address_line1;
    std::optional<std::string> address_line2;
    std::int64_t rola = 0;
    std::optional<std::string> rola_inna;
    std::optional<std::string> opis_roli;
    std::optional<std::string> udzial;
    std::optional<std::string> nr_klienta;
    std::int64_t sort_order = 0;
    friend bool operator==(const AdditionalSubject&, const AdditionalSubject&) = default;
};

const records::RecordDesc& describe(const Invoice*);
const records::RecordDesc& describe(const InvoiceLineItem*);
const records::RecordDesc& describe(const InvoiceVatSummary*);
const records::RecordDesc& describe(const ContractorSnapshot*);
const records::RecordDesc& describe(const BankAccountSnapshot*);
const records::RecordDesc& describe(const AdditionalSubject*);

} // namespace app_lib::db::models
