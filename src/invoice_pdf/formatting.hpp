// Amounts, exchange rates and VAT-rate labels as the invoice PDF prints them
// in the document's language, and the rows of its VAT summary table.
//
// A value that is not a finite number is the only failure, with a Polish
// text that ends the whole rendering unchanged. Everything here is stateless.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/models/invoice.hpp"
#include "invoice_pdf/labels.hpp"
#include "util/result.hpp"

namespace app_lib::invoice_pdf {

// Two decimals, digits grouped in threes: 1 234,50 / 1,234.50 / 1.234,50.
Result<std::string> format_amount(double value, PdfLanguage language);
// A quantity at the precision it has, up to six decimals, grouped like an
// amount: 45 181 / 2,323 / 10,5.
Result<std::string> format_quantity(double value, PdfLanguage language);
// A unit price with two decimals, or more as it has them, up to eight.
Result<std::string> format_unit_price(double value, PdfLanguage language);
// Four decimals, or more as the rate has them (up to six); no grouping; a
// comma in pl and de.
Result<std::string> format_exchange_rate(double rate, PdfLanguage language);
// A number as a document's table writes it ("1946.8200", "-3", "4066") in the
// language's form with the decimals it states: "1 946,8200"; none for a text
// that is not a plain decimal number.
std::optional<std::string> format_stated_number(std::string_view text, PdfLanguage language);
// A date and time as a document writes it (xsd:dateTime), in Polish civil
// time with the date in the document's form: "2026-04-28T06:00:00Z" is
// "2026-04-28 08:00"; a time without a zone is local already. None for a
// text of any other form.
std::optional<std::string> format_stated_date_time(std::string_view text);
// The separator between groups of three characters counted from the right.
std::string group_thousands(std::string_view digits, std::string_view separator);
// An absent text as the empty one.
std::string text_or_empty(const std::optional<std::string>& text);

// "23%", "zw." / "exempt" / "befreit", ...; an unknown rate unchanged.
std::string_view vat_rate_label(std::string_view rate, PdfLanguage language) noexcept;
// np, np I, np II, zw, oo and the margin row: no VAT amount is printed for them.
bool is_untaxed_rate(std::string_view rate) noexcept;

// One object per row: vat_rate, net_amount, vat_amount, [vat_amount_pln,]
// gross_amount. `pln_amounts` is read only with `with_pln`, one entry per row.
Result<nlohmann::json> vat_summary_to_pdf_json(const std::vector<db::models::InvoiceVatSummary>& rows,
                                               PdfLanguage language, bool with_pln,
                                               const std::vector<std::optional<double>>& pln_amounts);

} // namespace app_lib::invoice_pdf
