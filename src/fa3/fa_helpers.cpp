/*
 * Turns invoice texts into numbers and codes, and derives VAT summaries, settlement items, the
 * amount due and split addresses from the values read. Number parsing checks the form of the text
 * first and then converts it, and the labelled variants wrap the same parsers with the field name
 * for the error message. Both VAT summaries add into Buckets, which sums per rate and rounds only
 * when the rows are produced. Settlement items are first brought to a positive amount plus a kind,
 * and resolve_amount_due relies on that form when it adds them up in whole grosze. Nothing is
 * remembered between calls.
 */
#include "fa3/fa_helpers.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/core.h>

#include "util/log.hpp"
#include "util/money.hpp"
#include "util/text.hpp"

namespace app_lib::ksef::xml_parser {

namespace {

constexpr std::string_view invalid_float = "to nie jest liczba";
constexpr std::string_view empty_integer = "cannot parse integer from empty string";
constexpr std::string_view invalid_digit = "invalid digit found in string";
constexpr std::string_view too_large = "number too large to fit in target type";
constexpr std::string_view too_small = "number too small to fit in target type";

// Accepts ASCII digits only, whatever the locale, and works for chars with negative values, which
// std::isdigit does not allow.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits after an optional sign; `negative` tells which sign was read.
Result<std::string_view> integer_digits(std::string_view text, bool allow_minus, bool& negative) {
    // An empty text has its own message; a lone sign such as "+" gets past this test and fails
    // below as an invalid digit.
    if (text.empty()) return fail(std::string(empty_integer));
    negative = false;
    // With allow_minus, "-5" returns "5" and sets negative. Without it the minus stays in the text
    // and the digit test refuses it.
    if (text[0] == '+' || (allow_minus && text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !std::ranges::all_of(text, is_digit)) return fail(std::string(invalid_digit));
    return text;
}

// Ties a net field to its VAT field and to the rate label under which the two are summed.
struct TotalsRow {
    std::string_view net;
    std::string_view vat; // empty: the rate carries no VAT element
    std::string_view rate;
    bool vat_optional = false; // a missing VAT element is no fault
};
// The order of these rows is the order of the resulting summary, because the table is walked from
// the top and Buckets keeps the order of first use.
constexpr std::array<TotalsRow, 13> totals_table = {{
    {"P_13_1", "P_14_1", "23"},
    {"P_13_2", "P_14_2", "8"},
    {"P_13_3", "P_14_3", "5"},
    {"P_13_4", "P_14_4", "4"},
    {"P_13_5", "P_14_5", oss_rate_code, true},
    {"P_13_6_1", "", "0 KR"},
    {"P_13_6_2", "", "0 WDT"},
    {"P_13_6_3", "", "0 EX"},
    {"P_13_7", "", "zw"},
    {"P_13_8", "", "np I"},
    {"P_13_9", "", "np II"},
    {"P_13_10", "", "oo"},
    {"P_13_11", "", margin_rate_code},
}};

// Codes are matched by exact spelling, inner space included: "0 KR" is known, "0KR" is not.
constexpr std::array<std::string_view, 16> p12_codes = {"23", "22", "8",  "7",    "5",    "4",    "3",     "0",
                                                        "zw", "np", "oo", "0 KR", "0 EX", "np I", "0 WDT", "np II"};

// Running (net, VAT) sums per rate, kept in order of first use.
class Buckets {
  public:
    // Rates are compared as text, so "23" and "23 " would form two buckets; callers should pass
    // one spelling.
    void add(std::string_view rate, double net, double vat) {
        auto it = std::ranges::find(buckets_, rate, &Bucket::rate);
        // The insert may move the storage, so the iterator it returns is used for the sums below.
        if (it == buckets_.end()) it = buckets_.insert(buckets_.end(), Bucket{std::string(rate), 0, 0});
        it->net += net;
        it->vat += vat;
    }
    std::vector<ParsedFaVatRow> rows() const {
        std::vector<ParsedFaVatRow> out;
        out.reserve(buckets_.size());
        for (const auto& b : buckets_) {
            ParsedFaVatRow row;
            row.vat_rate = b.rate;
            row.net_amount = util::round2(b.net);
            row.vat_amount = util::round2(b.vat);
            // For example, net 0.004 and VAT 0.004 round to 0.00 each while the gross of 0.008
            // rounds to 0.01, so gross can differ by a grosz from the sum of the two rounded
            // columns.
            row.gross_amount = util::round2(b.net + b.vat); // from the unrounded sums
            out.push_back(std::move(row));
        }
        return out;
    }

  private:
    struct Bucket {
        std::string rate;
        double net;
        double vat;
    };
    std::vector<Bucket> buckets_;
};

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    // The builtin returns true on overflow. That can happen only when both operands have the same
    // sign, so the sign of b is enough to choose the limit.
    if (!__builtin_add_overflow(a, b, &out)) return out;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// Expects the whole first address line in street and the whole second in postal_code, and rewrites
// them in place. "Długa 12/3" becomes street "Długa", building "12", apartment "3"; "00-950 Nowy
// Targ" becomes postal code "00-950" and city "Nowy Targ". Run it once per party: on a second run
// the bare "00-950" has no space and would be taken for the city.
template <class Party> void split_address(Party& party, bool log_missing_number) {
    // For a foreign address the unsplit lines are saved as well. This has to come before the
    // splitting, which overwrites street and postal_code; the splitting itself still runs.
    if (is_foreign_country_code(party.country_code)) {
        auto line = [](const std::optional<std::string>& raw) -> std::optional<std::string> {
            if (!raw) return std::nullopt;
            auto t = util::trim(*raw);
            if (t.empty()) return std::nullopt;
            return std::string(t);
        };
        party.address_line1 = line(party.street);
        party.address_line2 = line(party.postal_code);
    }
    if (party.street) {
        // A copy, because head and tail are views into it and must stay valid while party.street
        // is overwritten.
        std::string line(util::trim(*party.street));
        // Only the last word is tried as a building number. A line without a space is left exactly
        // as it was, not even trimmed.
        if (auto space = line.rfind(' '); space != std::string::npos) {
            auto head = util::trim(std::string_view(line).substr(0, space));
            auto tail = util::trim(std::string_view(line).substr(space + 1));
            if (!tail.empty() && is_digit(tail[0])) {
                std::string number(tail);
                party.street = std::string(head);
                // The first slash divides the two numbers, so "12/3/4" gives building "12" and
                // apartment "3/4".
                if (auto slash = number.find('/'); slash != std::string::npos) {
                    party.building_number = number.substr(0, slash);
                    party.apartment_number = number.substr(slash + 1);
                } else {
                    party.building_number = std::move(number);
                }
            } else {
                if (log_missing_number)
                    log::debug(log_target,
                               "Address heuristic: no building number found in '{}' (last token doesn't start with "
                               "a digit)",
                               line);
                party.street = std::move(line);
            }
        }
    }
    if (party.postal_code) {
        std::string line(util::trim(*party.postal_code));
        // Split at the first space, since the city may have several words. Without a space the
        // whole line is taken as the city and the postal code is cleared.
        if (auto space = line.find(' '); space != std::string::npos) {
            party.city = std::string(util::trim(std::string_view(line).substr(space + 1)));
            party.postal_code = std::string(util::trim(std::string_view(line).substr(0, space)));
        } else {
            party.city = std::move(line);
            party.postal_code.reset();
        }
    }
}

} // namespace

// The form is checked by hand because std::from_chars alone would also accept "inf" and "nan" and
// would stop quietly before trailing text. "5.", ".5" and "1e3" pass; ".", "1,5" and "1e" are
// refused.
Result<double> parse_decimal_text(std::string_view text) {
    // XML Schema collapses white space around a decimal, so " 0.00" is a
    // valid amount (the official samples write one).
    constexpr std::string_view xml_space = " \t\r\n";
    auto first = text.find_first_not_of(xml_space);
    text = first == std::string_view::npos ? std::string_view{}
                                           : text.substr(first, text.find_last_not_of(xml_space) - first + 1);
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // Counts digits on both sides of the point together, so one digit on either side is enough and
    // a bare point or sign fails.
    std::size_t digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    }
    if (digits == 0) return fail(std::string(invalid_float));
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        std::size_t exponent = 0;
        while (i < text.size() && is_digit(text[i])) ++i, ++exponent;
        if (exponent == 0) return fail(std::string(invalid_float));
    }
    if (i != text.size()) return fail(std::string(invalid_float));
    // std::from_chars does not take a leading plus. The text has at least one digit by now, so
    // reading its first character is valid.
    std::string_view number = text[0] == '+' ? text.substr(1) : text;
    double value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // Out of range means an infinite or vanishing amount: no real document has one.
    if (ec != std::errc{} || end != number.data() + number.size() || !std::isfinite(value))
        return fail(std::string(invalid_float));
    return value;
}

// Adds the label and the text as received to the error, so the message names the field: for label
// P_15ZK and text "abc" the context is "Nie udało się sparsować P_15ZK 'abc'".
Result<double> parse_fa_decimal(std::string_view text, std::string_view label) {
    auto value = parse_decimal_text(text);
    if (!value) return fail(value.error().context(fmt::format("Nie udało się sparsować {} '{}'", label, text)));
    return *value;
}

// Unlike the decimal variant this one does not strip white space, so " 5" fails.
Result<std::uint32_t> parse_fa_u32(std::string_view text, std::string_view label) {
    auto value = parse_u32_text(text);
    if (!value) return fail(value.error().context(fmt::format("Nie udało się sparsować {} '{}'", label, text)));
    return *value;
}

Result<std::uint32_t> parse_u32_text(std::string_view text) {
    bool negative = false;
    auto digits = TRY(integer_digits(text, false, negative));
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The digits are already checked, so running out of range is the expected failure here:
    // 4294967295 fits, 4294967296 does not.
    if (ec == std::errc::result_out_of_range) return fail(std::string(too_large));
    if (ec != std::errc{} || end != digits.data() + digits.size()) return fail(std::string(invalid_digit));
    return value;
}

Result<std::int64_t> parse_i64_text(std::string_view text) {
    bool negative = false;
    // Sign and digits are taken apart first because a leading plus has to be dropped before
    // std::from_chars sees the text.
    auto digits = TRY(integer_digits(text, true, negative));
    // Parse with the sign so that the most negative value fits.
    std::string signed_digits = negative ? "-" + std::string(digits) : std::string(digits);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), value);
    if (ec == std::errc::result_out_of_range) return fail(std::string(negative ? too_small : too_large));
    if (ec != std::errc{}) return fail(std::string(invalid_digit));
    return value;
}

// Cuts after the last colon: "tns:Fa" gives "Fa", and a name without a colon comes back whole. The
// result is a view into the argument.
std::string_view local_element_name(std::string_view name) {
    const auto colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool is_one(std::string_view text) { return util::trim(text) == "1"; }

// Escapes quotes, backslashes, line breaks and tabs, which keeps a multi-line reason on one log
// line. Other characters pass unchanged.
std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += c;
        }
    }
    out += '"';
    return out;
}

// Returns the trimmed code, so callers should keep the result rather than their input. The match
// is case-sensitive.
Result<std::string> validate_p12_rate(std::string_view code) {
    auto t = util::trim(code);
    if (std::ranges::find(p12_codes, t) != p12_codes.end()) return std::string(t);
    return fail(fmt::format("Nieznana stawka VAT P_12 '{}'", t));
}

// Codes without a percentage, such as "zw" and "oo", count as zero here too. The text is not
// trimmed, so pass a code that validate_p12_rate has returned.
bool is_zero_percent_rate_code(std::string_view code) {
    static constexpr std::array<std::string_view, 9> zero = {"0",    "zw",   "np",    "oo",   "0 KR",
                                                             "0 EX", "np I", "0 WDT", "np II"};
    return std::ranges::find(zero, code) != zero.end();
}

std::string map_payment_form_code(std::string_view code) {
    static constexpr std::array<std::string_view, 7> names = {"cash",   "card",     "voucher", "cheque",
                                                              "credit", "transfer", "mobile"};
    auto t = util::trim(code);
    // The digit is the one-based position in names: "6" takes index 5, "transfer". The length test
    // keeps "10" from being read as "1".
    if (t.size() == 1 && t[0] >= '1' && t[0] <= '7') return std::string(names[static_cast<std::size_t>(t[0] - '1')]);
    // An unknown code is not an error: the invoice is still read, with "other" as the method and a
    // warning in the log.
    log::warn(log_target, "Nieznany kod FormaPlatnosci '{}', mapowanie na 'other'", t);
    return "other";
}

Result<db::InvoiceType> map_invoice_kind(std::string_view value) {
    using db::InvoiceType;
    // VAT_RR and FAK_RR share one type, so the original text cannot be recovered from the result.
    // The comparison below is exact, without trimming.
    static constexpr std::array<std::pair<std::string_view, InvoiceType>, 9> kinds = {{
        {"VAT", InvoiceType::Vat},
        {"KOR", InvoiceType::VatCorrecting},
        {"ZAL", InvoiceType::Advance},
        {"KOR_ZAL", InvoiceType::AdvanceCorrecting},
        {"ROZ", InvoiceType::Settlement},
        {"KOR_ROZ", InvoiceType::SettlementCorrecting},
        {"VAT_RR", InvoiceType::Rr},
        {"FAK_RR", InvoiceType::Rr},
        {"UPR", InvoiceType::Simplified},
    }};
    for (const auto& [text, type] : kinds)
        if (text == value) return type;
    return fail(fmt::format("Nieznany RodzajFaktury '{}'", value));
}

// The two overloads differ only in logging: a missing building number is logged for a party and
// not for a subject.
void split_address_heuristic(ParsedFaParty& party) { split_address(party, true); }
void split_address_heuristic(ParsedFaSubject& subject) { split_address(subject, false); }

// Moves the sign of the amount into the kind: a charge of -50 becomes a deduction of 50. Amounts
// are thus never negative, and resolve_amount_due can take the direction from the kind alone.
ParsedFaAdjustment settlement_item(db::PaymentAdjustmentKind kind, double amount, std::string_view reason) {
    using db::PaymentAdjustmentKind;
    if (amount < 0)
        kind = kind == PaymentAdjustmentKind::Charge ? PaymentAdjustmentKind::Deduction : PaymentAdjustmentKind::Charge;
    ParsedFaAdjustment item;
    item.kind = kind;
    item.amount = std::fabs(amount);
    auto trimmed = util::trim(reason);
    // A blank reason is replaced by a placeholder, so the stored reason is never empty.
    item.reason = trimmed.empty() ? std::string("(brak powodu)") : std::string(trimmed);
    item.origin = db::PaymentAdjustmentOrigin::Manual;
    return item;
}

void push_settlement_item(std::vector<ParsedFaAdjustment>& items, db::PaymentAdjustmentKind kind, bool amount_present,
                          double amount, std::string reason, std::string_view invoice_number) {
    // NaN is not equal to 0, so it needs the separate finite test. Skipped items are logged and do
    // not fail the document.
    if (!amount_present || !std::isfinite(amount) || amount == 0) {
        log::warn(log_target, "Faktura {}: pominięto pozycję Rozliczenia bez kwoty lub z kwotą 0 (powód: {})",
                  invoice_number, debug_quoted(reason));
        return;
    }
    items.push_back(settlement_item(kind, amount, reason));
}

// The amount stated in the document wins; the computed one serves as a check, or as the result
// when the document states none. With gross 100.00, a charge of 20.00 and a deduction of 50.00 the
// computed amount is 70.00. With no items nothing is computed, and the result is empty if the
// document states no amount either.
std::optional<double> resolve_amount_due(double gross_total, const std::vector<ParsedFaAdjustment>& items,
                                         std::optional<double> to_pay, std::optional<double> to_settle,
                                         std::string_view invoice_number) {
    std::optional<double> document;
    // DoRozliczenia of 0 says no overpayment is left to settle, not that
    // nothing is to be paid: it states no amount.
    if (to_pay)
        document = *to_pay;
    else if (to_settle && *to_settle != 0)
        document = -*to_settle;
    if (items.empty()) return document;
    // Sums are kept in whole grosze because adding doubles gathers binary fractions: 0.1 + 0.2 is
    // not equal to 0.3.
    std::int64_t computed = to_grosze(gross_total);
    for (const auto& item : items) {
        auto grosze = to_grosze(item.amount);
        // Anything but a charge is subtracted. The smallest int64 has no positive counterpart, so
        // negating it would overflow; the largest value stands in for it.
        computed = item.kind == db::PaymentAdjustmentKind::Charge
                       ? saturating_add(computed, grosze)
                       : saturating_add(computed, grosze == std::numeric_limits<std::int64_t>::min()
                                                      ? std::numeric_limits<std::int64_t>::max()
                                                      : -grosze);
    }
    double computed_amount = static_cast<double>(computed) / 100.0;
    if (!document) return computed_amount;
    // Compared in grosze, not as doubles. A difference is only logged and the document's amount is
    // still returned.
    if (to_grosze(*document) != computed)
        log::warn(log_target,
                  "Faktura {}: kwota do zapłaty z Rozliczenia ({:.2f}) różni się od P_15 + obciążenia − odliczenia "
                  "({:.2f}); używam kwoty z dokumentu",
                  invoice_number, *document, computed_amount);
    return document;
}

std::vector<ParsedFaVatRow> vat_summary_from_fa_totals(const FaTotals& totals) {
    Buckets buckets;
    if (totals.empty()) return {};
    for (const auto& row : totals_table) {
        auto net = totals.find(row.net);
        // The net field decides whether a rate appears. A VAT field without its net field is
        // ignored, while a net of 0 still produces a row.
        if (net == totals.end()) continue;
        double vat = 0;
        if (!row.vat.empty()) {
            // A missing VAT field counts as 0, with a warning unless the row marks it as optional.
            if (auto found = totals.find(row.vat); found != totals.end()) {
                vat = found->second;
            } else if (!row.vat_optional) {
                log::warn(log_target, "Brak pola {} dla stawki {} ({} = {}) — przyjęto VAT = 0.0", row.vat, row.rate,
                          row.net, net->second);
            }
        }
        buckets.add(row.rate, net->second, vat);
    }
    return buckets.rows();
}

// Sums lines per rate; on a correction the result is the change, not the new total. A line before
// correction with net 100 and VAT 23, followed by one after it with net 80 and VAT 18.40, gives
// net -20 and VAT -4.60.
std::vector<ParsedFaVatRow> build_vat_summary_from_line_items(const std::vector<ParsedFaLine>& lines) {
    Buckets buckets;
    for (const auto& line : lines) {
        double sign = 1;
        if (line.is_before_correction) {
            sign = -1;
            // Lines before correction are expected with positive amounts, since the sign is
            // applied here. A negative one is still subtracted, which adds to the sum, so it is
            // logged.
            if (line.net_amount < 0 || line.vat_amount < 0)
                log::warn(log_target,
                          "build_vat_summary_from_line_items: StanPrzed line (rate {}) has negative amounts (net={}, "
                          "vat={}) — expected positive original values; reconstructed delta may be wrong",
                          line.vat_rate, line.net_amount, line.vat_amount);
        }
        // A rate whose lines cancel out keeps its bucket and appears as a row of zeros.
        buckets.add(line.vat_rate, sign * line.net_amount, sign * line.vat_amount);
    }
    return buckets.rows();
}

} // namespace app_lib::ksef::xml_parser
