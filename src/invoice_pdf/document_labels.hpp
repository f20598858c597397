// The fixed texts of what an FA(3) document states beyond the invoice
// model: its parties' further data, line codes, the order, advances, the
// payment's further data, transaction terms, annotations, the footer, the
// attachment, the page numbers and the mark on every page of a draft or a
// cancelled pro-forma. One constant set per language, beside the label set
// of the invoice itself.
//
// The meanings of the schema's codes (transport, cargo, taxpayer status, the
// authorised party's role, the bank's own account) and the names of the
// elements printed field by field are statutory terms and are given in
// Polish whatever the document language, as the roles of further parties.
#pragma once

#include <optional>
#include <string_view>

#include "invoice_pdf/labels.hpp"

namespace app_lib::invoice_pdf {

struct PdfDocumentLabels {
    // Parties.
    std::string_view prefix_label;
    std::string_view client_number_label;
    std::string_view buyer_key_label;
    std::string_view status_label;
    std::string_view correspondence_label;
    std::string_view share_label;
    std::string_view authorized_label;
    // Dates, currency and rates.
    std::string_view issue_place_label;
    std::string_view payment_received_date_label;
    std::string_view period_label;
    std::string_view contract_rate_label;
    std::string_view vat_rate_exchange_label;
    std::string_view wz_label;
    // Correction.
    std::string_view title_collective_correction; // a rebate for a period, without lines
    std::string_view rebate_total_label;
    std::string_view correction_period_label;
    std::string_view corrected_number_label;
    std::string_view gross_before_correction_label;
    std::string_view rate_before_correction_label;
    std::string_view corrected_seller_label;
    std::string_view corrected_buyer_label;
    // Lines.
    std::string_view col_unit_gross_price;
    std::string_view supply_date_label;
    std::string_view index_label;
    std::string_view procedure_label;
    std::string_view excise_label;
    std::string_view oss_rate_label;
    std::string_view annex_15_text;
    std::string_view line_rate_label;
    std::string_view before_correction_text;
    // VAT summary rows without a rate of their own.
    std::string_view oss_row_label;
    std::string_view margin_row_label;
    // Settlement, amount due and advances.
    std::string_view charges_total_label;
    std::string_view deductions_total_label;
    std::string_view refund_label;
    std::string_view refund_recipient_label; // whom a refund is owed to: the buyer
    std::string_view total_due_label;        // beside partial payments
    std::string_view advance_received_label;
    std::string_view advance_invoices_label;
    std::string_view partial_advances_label;
    std::string_view col_date;
    std::string_view col_number;
    std::string_view col_rate;
    // Order.
    std::string_view order_label;
    std::string_view order_value_label;
    // Payment.
    std::string_view paid_date_label;
    std::string_view partial_payment_label;
    std::string_view paid_in_part_text;
    std::string_view paid_in_full_text;
    std::string_view factor_account_label;
    std::string_view own_bank_account_label;
    std::string_view discount_terms_label;
    std::string_view payment_link_label;
    std::string_view ipksef_label;
    // Transaction terms.
    std::string_view transaction_terms_label;
    std::string_view contract_label;
    std::string_view terms_order_label;
    std::string_view batch_label;
    std::string_view delivery_terms_label;
    std::string_view transport_label;
    std::string_view carrier_label;
    std::string_view intermediary_text;
    // Annotations.
    std::string_view exemption_text;
    std::string_view new_means_text;
    std::string_view simplified_procedure_text;
    std::string_view margin_text;
    std::string_view fp_text;
    std::string_view tp_text;
    std::string_view excise_refund_text;
    // Descriptions, footer, attachment, pages.
    std::string_view additional_info_label;
    std::string_view line_reference_label;
    std::string_view footer_label;
    std::string_view full_name_label;
    std::string_view attachment_label;
    std::string_view page_label;
    std::string_view page_of_label;
    // At the top of every page of a draft, and of a cancelled pro-forma.
    std::string_view draft_page_mark;
    std::string_view cancelled_page_mark;
};

const PdfDocumentLabels& pdf_document_labels(PdfLanguage language) noexcept;

// The meaning of a code of the schema's dictionaries, or none.
std::optional<std::string_view> transport_kind_text(std::string_view code) noexcept;   // RodzajTransportu
std::optional<std::string_view> cargo_kind_text(std::string_view code) noexcept;       // OpisLadunku
std::optional<std::string_view> taxpayer_status_text(std::string_view code) noexcept;  // StatusInfoPodatnika
std::optional<std::string_view> authorized_role_text(std::string_view code) noexcept;  // RolaPU
std::optional<std::string_view> own_bank_account_text(std::string_view code) noexcept; // RachunekWlasnyBanku
// The label of an element printed field by field (transport, new means of
// transport, place of dispatch), or none.
std::optional<std::string_view> field_label(std::string_view element) noexcept;

} // namespace app_lib::invoice_pdf
