// The FA(3) writer: one stored invoice with its child records in, the text of
// its FA(3) structured invoice out (the document sent to KSeF, stored in
// `xml_content` and embedded in the PDF). The FA(3) country dictionary that
// it writes from is invoice_rules/country_codes.
//
// `build_invoice_xml` is a pure function of its arguments and, when it is
// given no creation time, of the clock, read once for `DataWytworzeniaFa`. It builds the whole document in one
// growing buffer and returns it whole or returns one error text; a partial
// document never leaves it. The layout is fixed byte for byte: declaration,
// two-space indentation, every tag on its own line, a value directly between
// its tags, no newline after the root's end tag.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/models/company_config.hpp"
#include "db/models/invoice.hpp"
#include "db/models/invoice_details.hpp"
#include "db/models/invoice_links.hpp"
#include "db/models/invoice_parts.hpp"
#include "invoice_rules/country_codes.hpp"
#include "util/result.hpp"
#include "util/time.hpp"
#include "xml/writer.hpp"

namespace app_lib::invoice_xml {

inline constexpr std::string_view builder_log_target = "app_lib::invoice_xml::builder";
// The target namespace of the published FA(3) schema.
inline constexpr std::string_view fa3_namespace = "http://crd.gov.pl/wzor/2025/06/25/13775/";

// ---- document and parties

Result<std::string> build_invoice_xml(const db::models::Invoice& invoice,
                                      const std::vector<db::models::InvoiceLineItem>& line_items,
                                      const std::vector<db::models::InvoiceVatSummary>& vat_summary,
                                      const db::models::CompanyConfig& company,
                                      const std::optional<db::models::ContractorSnapshot>& buyer,
                                      const std::vector<db::models::BankAccountSnapshot>& bank_accounts,
                                      const std::vector<db::models::InvoiceAdvanceLink>& advance_links,
                                      const std::vector<db::models::InvoiceCorrectionLink>& correction_links,
                                      const std::vector<db::models::AdditionalSubject>& further_parties,
                                      const std::vector<db::models::PaymentAdjustment>& settlement_items,
                                      const std::optional<db::models::InvoiceOrder>& order = std::nullopt,
                                      std::optional<util::SysTime> created_at = std::nullopt);

// The document of a stored invoice with everything it carries, held against
// the FA(3) schema: KSeF refuses what the schema refuses, so such a document
// is never stored or sent.
Result<std::string> build_checked_invoice_xml(const db::models::InvoiceWithDetails& full,
                                              const db::models::CompanyConfig& company,
                                              std::optional<util::SysTime> created_at = std::nullopt);

// Refuses a seller whose address FA(3) cannot carry.
Result<void> check_company_address(const db::models::CompanyConfig& company);

// Ten digits (first 1-9, second and third not both 0), "-", five digits.
bool is_valid_idwew(std::string_view text);

// ---- the Fa section

// The VAT summary bucket of a stored rate (0-12, in the order of the FA(3) totals).
Result<int> vat_rate_bucket(std::string_view rate);
// The P_12 code of a stored rate.
Result<std::string_view> p12_code(std::string_view rate);

// The VAT of a foreign-currency invoice in złoty, as the document states it:
// for each bucket of the summary that has a field for it (P_14_1W ..
// P_14_4W, in document order), the bucket's VAT sum times the VAT rate,
// rounded to the grosz. `invoice_id` names the invoice in the failure of a
// result that is not a finite number.
struct VatInPln {
    std::string_view field; // P_14_1W ...
    double amount = 0;
};
Result<std::vector<VatInPln>> vat_in_pln(const std::vector<db::models::InvoiceVatSummary>& vat_summary, double rate,
                                         std::int64_t invoice_id);

Result<void> write_fa_element(xml::XmlWriter& writer, const db::models::Invoice& invoice,
                              const std::vector<db::models::InvoiceLineItem>& line_items,
                              const std::vector<db::models::InvoiceVatSummary>& vat_summary,
                              const std::vector<db::models::BankAccountSnapshot>& bank_accounts,
                              const std::vector<db::models::InvoiceAdvanceLink>& advance_links,
                              const std::vector<db::models::InvoiceCorrectionLink>& correction_links,
                              const std::vector<db::models::PaymentAdjustment>& settlement_items,
                              const std::optional<db::models::InvoiceOrder>& order = std::nullopt);
Result<void> write_fa_wiersz(xml::XmlWriter& writer, const db::models::InvoiceLineItem& line, bool foreign_currency,
                             double rate);
Result<void> write_adnotacje(xml::XmlWriter& writer, const db::models::Invoice& invoice,
                             const std::vector<db::models::InvoiceVatSummary>& vat_summary,
                             const std::vector<db::models::InvoiceLineItem>& line_items);
Result<void> write_zamowienie(xml::XmlWriter& writer, const db::models::InvoiceOrder& order);
Result<void> write_rozliczenie(xml::XmlWriter& writer, double gross_total,
                               const std::vector<db::models::PaymentAdjustment>& settlement_items);
Result<void> write_platnosc(xml::XmlWriter& writer, const db::models::Invoice& invoice,
                            const std::vector<db::models::BankAccountSnapshot>& bank_accounts);

// Two decimals ("12.50", "-3.00"); exchange rates with four.
std::string format_amount(double value);
std::string format_rate(double value);

namespace detail {
// Present and not blank.
bool present(const std::optional<std::string>& text);
} // namespace detail

} // namespace app_lib::invoice_xml
