// The fixed texts of the invoice PDF in its three languages: one constant
// label set per language, the names of the payment forms, the statutory
// wording of the margin procedures and the roles of further parties.
//
// Every text is compiled in; nothing is read or translated at run time, and
// no language ever falls back on another one's set.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "records/record.hpp"

namespace app_lib::invoice_pdf {

enum class PdfLanguage : std::uint8_t { Pl, En, De };

// "pl", "en", "de", the texts of the front-end's arguments.
const records::EnumDesc& describe_enum(const PdfLanguage*);
std::string_view pdf_language_code(PdfLanguage language) noexcept;
// Exact lower-case text; anything else is none.
std::optional<PdfLanguage> pdf_language_from_code(std::string_view code) noexcept;

// The 71 fixed texts of the document in one language.
struct PdfLabels {
    std::string_view invoice_no_label;
    std::string_view paid_label;
    std::string_view amount_due_label;
    std::string_view overpayment_label;
    std::string_view adjustments_label;
    std::string_view adjustment_reason_label;
    std::string_view adjustment_amount_label;
    std::string_view deposit_label;
    std::string_view at_rate_label;
    std::string_view due_date_label;
    std::string_view account_number_label;
    std::string_view account_description_label;
    std::string_view description_label;
    std::string_view split_payment_label;
    std::string_view yes_label;
    std::string_view col_line_number;
    std::string_view col_name;
    std::string_view col_unit;
    std::string_view col_quantity;
    std::string_view col_unit_net_price;
    std::string_view col_discount;
    std::string_view col_net;
    std::string_view col_vat_amount;
    std::string_view col_gross;
    std::string_view col_vat_rate;
    std::string_view total_label;
    std::string_view ksef_label;
    std::string_view ksef_number_label;
    std::string_view verification_code_label;
    std::string_view correction_original_label;
    std::string_view correction_reason_label;
    std::string_view correction_type_label;
    std::string_view correction_type_1_text;
    std::string_view correction_type_2_text;
    std::string_view correction_type_3_text;
    std::string_view seller_label;
    std::string_view buyer_label;
    std::string_view issue_date_label;
    std::string_view sale_date_label;
    std::string_view payment_method_label;
    std::string_view currency_label;
    std::string_view exchange_rate_label;
    std::string_view exchange_rate_date_label;
    std::string_view exchange_rate_table_no_label;
    std::string_view additional_subjects_label;
    std::string_view payment_info_label;
    std::string_view annotations_label;
    std::string_view split_payment_text;
    std::string_view cash_accounting_text;
    std::string_view self_billing_text;
    std::string_view reverse_charge_text;
    std::string_view notes_label;
    std::string_view default_unit;
    std::string_view draft_banner;
    std::string_view jst_flag_label;
    std::string_view gv_flag_label;
    std::string_view flag_yes_label;
    std::string_view title_vat;
    std::string_view title_vat_correcting;
    std::string_view title_advance;
    std::string_view title_advance_correcting;
    std::string_view title_settlement;
    std::string_view title_settlement_correcting;
    std::string_view title_rr;
    std::string_view title_margin;
    std::string_view title_simplified;
    std::string_view title_proforma;
    std::string_view proforma_disclaimer;
    std::string_view scan_to_pay_caption;
    std::string_view scan_and_enter_amount_caption;
    std::string_view col_vat_pln;
};

const PdfLabels& pdf_labels(PdfLanguage language) noexcept;

// The name of a stored payment-method code (exact match), or none.
std::optional<std::string_view> payment_method_name(std::string_view code, PdfLanguage language) noexcept;
// The statutory wording of a stored margin-procedure code (exact match), or none.
std::optional<std::string_view> margin_procedure_name(std::string_view code, PdfLanguage language) noexcept;
// The role of a further party (Podmiot3), in Polish whatever the document language.
std::string_view subject_role_text(std::int64_t role) noexcept;

// Texts that are the same in every language.
inline constexpr std::string_view no_value_text = "\u2014";  // a cell without an amount
inline constexpr std::string_view deduction_sign = "\u2212"; // not the hyphen-minus
inline constexpr std::string_view vat_column_header = "VAT";
inline constexpr std::string_view iban_row_label = "IBAN";
inline constexpr std::string_view bank_row_label = "Bank";
inline constexpr std::string_view swift_row_label = "SWIFT/BIC";

} // namespace app_lib::invoice_pdf
