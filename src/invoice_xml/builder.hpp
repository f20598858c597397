// The FA(3) writer: one stored invoice with its child records in, the text of
// its FA(3) structured invoice out (the document sent to KSeF, stored in
// `xml_content` and embedded in the PDF). Also the FA(3) country dictionary,
// the address-line formatting and the escaping that other areas share.
//
// `build_invoice_xml` is a pure function of its arguments and of the clock,
// read once for `DataWytworzeniaFa`. It builds the whole document in one
// growing buffer and returns it whole or returns one error text; a partial
// document never leaves it. The layout is fixed byte for byte: declaration,
// two-space indentation, every tag on its own line, a value directly between
// its tags, no newline after the root's end tag.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/models/company_config.hpp"
#include "db/models/invoice.hpp"
#include "db/models/invoice_links.hpp"
#include "db/models/invoice_parts.hpp"
#include "util/result.hpp"

namespace app_lib::invoice_xml {

inline constexpr std::string_view builder_log_target = "app_lib::invoice_xml::builder";
// The target namespace of the published FA(3) schema.
inline constexpr std::string_view fa3_namespace = "http://crd.gov.pl/wzor/2025/06/25/13775/";

// An in-memory XML writer with two-space indentation. Names are written as
// given; texts and attribute values are escaped.
class XmlWriter {
  public:
    XmlWriter();
    struct Attribute {
        std::string_view name;
        std::string_view value;
    };
    // `name` must outlive the element (the writers pass literals).
    void start(std::string_view name, std::initializer_list<Attribute> attributes = {});
    void end();
    // Start tag, escaped text, end tag on one line (also for an empty text).
    void text_element(std::string_view name, std::string_view text, std::initializer_list<Attribute> attributes = {});
    // The document; the writer is empty afterwards.
    std::string finish();

  private:
    void new_line();
    void open_tag(std::string_view name, std::initializer_list<Attribute> attributes);
    std::string buffer_;
    std::vector<std::string_view> open_;
};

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
                                      const std::vector<db::models::PaymentAdjustment>& settlement_items);

// Refuses a seller whose address FA(3) cannot carry.
Result<void> check_company_address(const db::models::CompanyConfig& company);

// &, <, >, " and ' as entities; everything else unchanged.
std::string xml_escape(std::string_view text);
void append_xml_escaped(std::string& out, std::string_view text);

// Ten digits (first 1-9, second and third not both 0), "-", five digits.
bool is_valid_idwew(std::string_view text);

// ---- FA(3) country dictionary

bool is_fa3_country_code(std::string_view code);
// Trimmed and upper-cased when it is in the dictionary.
Result<std::string> validate_country_code(std::string_view code);
// An unchanged code (ignoring case and blanks around it) keeps the stored
// value, even one outside the dictionary.
Result<std::string> validate_country_code_if_changed(std::string_view code, std::string_view stored);

// ---- address lines

// "street building[/apartment]", the fallback standing in for a blank street.
std::string format_street_line(std::string_view street, std::string_view building_number,
                               const std::optional<std::string>& apartment_number, std::string_view fallback);
// "postal_code city", either alone, or empty.
std::string format_postal_line(std::string_view postal_code, std::string_view city);
// White-space runs become one blank; a blank line is absent.
std::optional<std::string> normalize_address_line(const std::optional<std::string>& line);
void write_address_lines(XmlWriter& writer, std::string_view line1, std::optional<std::string_view> line2);

// ---- the Fa section

// The VAT summary bucket of a stored rate (0-10, in the order of the FA(3) totals).
Result<int> vat_rate_bucket(std::string_view rate);
// The P_12 code of a stored rate.
Result<std::string_view> p12_code(std::string_view rate);

Result<void> write_fa_element(XmlWriter& writer, const db::models::Invoice& invoice,
                              const std::vector<db::models::InvoiceLineItem>& line_items,
                              const std::vector<db::models::InvoiceVatSummary>& vat_summary,
                              const std::vector<db::models::BankAccountSnapshot>& bank_accounts,
                              const std::vector<db::models::InvoiceAdvanceLink>& advance_links,
                              const std::vector<db::models::InvoiceCorrectionLink>& correction_links,
                              const std::vector<db::models::PaymentAdjustment>& settlement_items);
Result<void> write_fa_wiersz(XmlWriter& writer, const db::models::InvoiceLineItem& line, bool foreign_currency,
                             double rate);
Result<void> write_adnotacje(XmlWriter& writer, const db::models::Invoice& invoice,
                             const std::vector<db::models::InvoiceVatSummary>& vat_summary,
                             const std::vector<db::models::InvoiceLineItem>& line_items);
Result<void> write_rozliczenie(XmlWriter& writer, double gross_total,
                               const std::vector<db::models::PaymentAdjustment>& settlement_items);
Result<void> write_platnosc(XmlWriter& writer, const db::models::Invoice& invoice,
                            const std::vector<db::models::BankAccountSnapshot>& bank_accounts);

// Two decimals ("12.50", "-3.00"); exchange rates with four.
std::string format_amount(double value);
std::string format_rate(double value);

namespace detail {
// Present and not blank.
bool present(const std::optional<std::string>& text);
} // namespace detail

} // namespace app_lib::invoice_xml
