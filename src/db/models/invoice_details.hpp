// The invoice as the invoice commands answer it: the full invoice with every
// child record (`InvoiceWithDetails`), one row of the invoice list
// (`InvoiceListItem`) and an attachment row (`InvoiceAttachment`).
//
// Replies are written in the compact JSON form with keys in field order. The
// list row carries its enumerations leniently, so a bad stored value shows
// as {"unreadable": text} instead of failing the list.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/enum_columns.hpp"
#include "db/enums.hpp"
#include "db/models/invoice.hpp"
#include "db/models/invoice_links.hpp"
#include "db/models/invoice_parts.hpp"
#include "db/models/registers.hpp"
#include "records/record.hpp"

namespace app_lib::db::models {

// One row of `invoice_attachments` as replies carry it.
struct InvoiceAttachment {
    std::int64_t id = 0;
    std::int64_t invoice_id = 0;
    std::string attachment_type;
    std::string filename;
    std::string original_name;
    std::optional<std::string> mime_type;
    std::string created_at;
    friend bool operator==(const InvoiceAttachment&, const InvoiceAttachment&) = default;
};

struct InvoiceWithDetails {
    Invoice invoice;
    bool paid = false; // paid_by_document_or_user of the invoice, as the loader read it
    std::vector<InvoiceLineItem> line_items;
    std::vector<InvoiceVatSummary> vat_summary;
    std::optional<Contractor> contractor; // the live register row
    std::optional<ContractorSnapshot> contractor_snapshot;
    std::vector<BankAccountSnapshot> bank_accounts;
    std::vector<PaymentAdjustment> payment_adjustments;
    std::optional<std::string> xml_content;
    std::vector<InvoiceAttachment> attachments;
    std::vector<InvoiceAdvanceLink> advance_links;
    std::vector<InvoiceAdvanceLink> settlement_links;
    std::vector<InvoiceCorrectionLink> correction_links;
    std::vector<AdditionalSubject> additional_subjects;
    std::optional<InvoiceOrder> order; // of an advance invoice; not carried by replies
    friend bool operator==(const InvoiceWithDetails&, const InvoiceWithDetails&) = default;
};

struct InvoiceListItem {
    std::int64_t id = 0;
    LenientDirection direction{Direction::Issued};
    LenientInvoiceType invoice_type{InvoiceType::Vat};
    std::string invoice_number;
    std::string issue_date;
    std::string month_assignment_date;
    std::optional<std::string> due_date;
    std::optional<std::string> contractor_name;
    std::string currency_code;
    double net_total = 0;
    double gross_total = 0;
    // The amount to pay when a settlement section sets it (negative: an overpayment); none: the gross total.
    std::optional<double> amount_due;
    LenientKsefStatus ksef_status{KsefStatus::Draft};
    std::optional<std::string> ksef_number;
    std::optional<std::string> ksef_send_error;
    bool is_paid = false;
    bool internal_is_paid = false;
    bool is_read = false;
    std::optional<double> nbp_rate;
    std::optional<std::string> nbp_rate_date;
    bool has_attachment = false;
    std::optional<std::string> qr_code_url;
    LenientDocumentKind document_kind{DocumentKind::Invoice};
    LenientProformaStatus proforma_status{std::nullopt};
    std::optional<std::int64_t> realized_as_invoice_id;
    std::int64_t company_id = 0;
    bool has_whitelist_alert = false;
    bool has_number_clash = false;
    // Of a received invoice with an account to check, while checks work: the
    // state of its least settled account ("unchecked", "listed", ...).
    std::optional<std::string> whitelist_state;
    friend bool operator==(const InvoiceListItem&, const InvoiceListItem&) = default;
};

const records::RecordDesc& describe(const InvoiceAttachment*);
const records::RecordDesc& describe(const InvoiceWithDetails*);

// One field of a list row as its writers read it (the row's own fields and
// `paid`, paid_by_document_or_user of its flags): the key and a value of one
// of these kinds (a text, or the stored text of an unreadable enumeration,
// stays a view into the row).
struct ListField {
    enum class Kind : std::uint8_t { Null, Integer, Number, Text, Boolean, Unreadable };
    std::string_view key;
    Kind kind = Kind::Null;
    std::int64_t integer = 0;
    double number = 0;
    bool boolean = false;
    std::string_view text;
};
inline constexpr std::size_t list_field_count = 30;
// The row's fields in record order.
std::array<ListField, list_field_count> list_fields(const InvoiceListItem& item);

// The list row in its compact form, and the reply of a list as a JSON array.
std::string to_compact(const InvoiceListItem& item);
nlohmann::ordered_json invoice_list_value(const std::vector<InvoiceListItem>& items);

} // namespace app_lib::db::models
