// The helpers the FA(3) reader calls at fixed points of its walk: number and
// code conversions, the address split, settlement items, the amount due and
// the VAT summary builders.
//
// Only the conversions of numbers and codes fail (with the text the reader
// refuses the document with); the others never fail and report doubtful input
// in the log under `app_lib::ksef::xml_parser`. Money sums are taken in whole
// grosze so that a settlement never drifts by a fraction of a grosz.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/validation.hpp"
#include "fa3/fa_invoice.hpp"
#include "util/money.hpp"

namespace app_lib::ksef::xml_parser {

inline constexpr std::string_view log_target = "app_lib::ksef::xml_parser";

// A finite decimal ("12.50", "-3", "1e2") with only XML white space around
// it; the failure is the cause "to nie jest liczba".
Result<double> parse_decimal_text(std::string_view text);
// "Nie udało się sparsować {label} '{text}': {cause}".
Result<double> parse_fa_decimal(std::string_view text, std::string_view label);
// The same for a line number.
Result<std::uint32_t> parse_fa_u32(std::string_view text, std::string_view label);
// Decimal integers with an optional sign ("+" only for unsigned); causes
// "invalid digit found in string", "number too large to fit in target type", ...
Result<std::uint32_t> parse_u32_text(std::string_view text);
Result<std::int64_t> parse_i64_text(std::string_view text);

// The text in double quotes with quotes, backslashes and control
// characters escaped, as the log texts show a reason or a bank name.
std::string debug_quoted(std::string_view text);

// An element's name without its namespace prefix (up to the last ":").
std::string_view local_element_name(std::string_view name);
// A flag element's text: "1", with white space around it, is set.
bool is_one(std::string_view text);

using db::is_foreign_country_code;
using util::to_grosze;

// The trimmed code when it is one of the 16 FA(3) rate codes.
Result<std::string> validate_p12_rate(std::string_view code);
// "0", "zw", "np", "oo", "0 KR", "0 EX", "np I", "0 WDT", "np II".
bool is_zero_percent_rate_code(std::string_view code);
// FormaPlatnosci "1".."7" to "cash".."mobile"; anything else "other" (logged).
std::string map_payment_form_code(std::string_view code);
// RodzajFaktury, compared exactly.
Result<db::InvoiceType> map_invoice_kind(std::string_view value);

// Splits AdresL1 (held in `street`) and AdresL2 (held in `postal_code`).
void split_address_heuristic(ParsedFaParty& party);
void split_address_heuristic(ParsedFaSubject& subject);

// One Obciazenia or Odliczenia: a negative amount turns the kind, a blank
// reason is "(brak powodu)".
ParsedFaAdjustment settlement_item(db::PaymentAdjustmentKind kind, double amount, std::string_view reason);
// Appends the item when it has an amount that is finite and not 0.
void push_settlement_item(std::vector<ParsedFaAdjustment>& items, db::PaymentAdjustmentKind kind, bool amount_present,
                          double amount, std::string reason, std::string_view invoice_number);
std::optional<double> resolve_amount_due(double gross_total, const std::vector<ParsedFaAdjustment>& items,
                                         std::optional<double> to_pay, std::optional<double> to_settle,
                                         std::string_view invoice_number);

// The summary rows of the special OSS procedure (P_13_5, P_14_5) and of the
// margin procedure (P_13_11), which have no rate of their own.
inline constexpr std::string_view oss_rate_code = "OSS";
inline constexpr std::string_view margin_rate_code = "MARZA";

// The name a factor's account (RachunekBankowyFaktora) is kept under among an
// invoice's bank accounts.
inline constexpr std::string_view factor_account_name = "Rachunek faktora";

// P_13_x / P_14_x by element name. Rows come in the order of the FA(3)
// totals table.
using FaTotals = std::map<std::string, double, std::less<>>;
std::vector<ParsedFaVatRow> vat_summary_from_fa_totals(const FaTotals& totals);
// One row per rate in order of first appearance; before-correction lines
// are subtracted.
std::vector<ParsedFaVatRow> build_vat_summary_from_line_items(const std::vector<ParsedFaLine>& lines);

} // namespace app_lib::ksef::xml_parser
