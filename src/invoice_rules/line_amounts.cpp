/*
 * Turns payload lines into net unit prices, then into line amounts, a VAT summary and totals, and
 * refuses results outside the range db::check_computed_amount accepts. Prices are normalised
 * first, because the computation pairs them with the lines by index; the range checks then run on
 * the finished amounts. Figures stated by a source document can replace computed ones, and a
 * comparison with the source lines decides whether they still apply after an edit. No state is
 * kept between calls.
 */
#include "invoice_rules/line_amounts.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "db/validation.hpp"
#include "db/value_checks.hpp"
#include "invoice_rules/field_checks.hpp"
#include "invoice_rules/payment_checks.hpp"
#include "util/money.hpp"

namespace app_lib::invoices {

namespace {

using util::round2;

// A discount as the 'w stu' message shows it: "None" or "Some(10.0)".
std::string discount_text(std::optional<double> discount) {
    if (!discount) return "None";
    std::string value = db::plain_decimal(*discount);
    // A whole number printed without a point gets ".0"; the finite test keeps that suffix off NaN
    // and infinity.
    if (std::isfinite(*discount) && value.find('.') == std::string::npos) value += ".0";
    return fmt::format("Some({})", value);
}

// A net unit price tried in whole grosze, with the line gross it leads to.
struct Candidate {
    double cents;
    double gross;
};

} // namespace

double vat_rate_factor(std::string_view code) {
    static constexpr std::array<std::pair<std::string_view, double>, 7> rates = {
        {{"23", 0.23}, {"22", 0.22}, {"8", 0.08}, {"7", 0.07}, {"5", 0.05}, {"4", 0.04}, {"3", 0.03}}};
    // The code is compared as exact text, so " 23" or "23%" ends at 0.0 like any text outside the
    // table. A caller that must refuse unknown codes has to validate them first.
    for (const auto& [text, rate] : rates)
        if (text == code) return rate;
    return 0.0;
}

// Works back to an unrounded net price in grosze, tries the whole grosze around it and keeps the
// one whose line gross is nearest to the request. At 23%, gross 10.00 and quantity 100, the raw
// value is about 813.008: 813 makes 813.00 + 186.99 = 999.99, while 814 makes 1001.22. The result
// is 8.13 with reproduced_gross 999.99, because 1000.00 cannot be reached.
DerivedNetPrice derive_net_from_gross(double gross, std::string_view vat_rate, double quantity,
                                      std::optional<double> discount_percent) {
    const double discount = discount_percent.value_or(0.0);
    // NaN passes the plain comparisons, hence the finite tests. A discount of 100 would divide by
    // zero below. The empty result has price 0, which normalize_line_price_mode refuses when the
    // gross is not 0.
    if (!std::isfinite(gross) || !std::isfinite(quantity) || quantity <= 0 || !std::isfinite(discount) ||
        discount < 0 || discount >= 100)
        return {};
    const double rate = vat_rate_factor(vat_rate);
    const double requested = round2(gross * quantity);
    const double raw_cents = gross / (1.0 + rate) / (1.0 - discount / 100.0) * 100.0;

    // The line's gross as the line amounts make it from a net unit price.
    auto line_gross = [&](double cents) {
        // These roundings repeat the steps of compute_invoice_amounts in the same order. If the
        // two differed, reproduced_gross would name an amount the invoice does not show.
        double net = round2(cents / 100.0 * quantity);
        if (discount_percent) net = round2(net * (1.0 - discount / 100.0));
        const double vat = round2(rate * net);
        return round2(net + vat);
    };
    Candidate best{std::floor(raw_cents), 0};
    best.gross = line_gross(best.cents);
    for (double cents : {std::round(raw_cents), std::ceil(raw_cents)}) {
        double candidate_gross = line_gross(cents);
        // The comparison is strict and the floor was tried first, so on a tie the lower price
        // stays.
        if (std::fabs(candidate_gross - requested) < std::fabs(best.gross - requested)) best = {cents, candidate_gross};
    }
    DerivedNetPrice result{best.cents / 100.0, std::nullopt};
    // Both sides are rounded to two decimals, so a real difference is about 0.01 or more; half a
    // grosz separates it from binary noise.
    if (std::fabs(best.gross - requested) >= 0.005) result.reproduced_gross = best.gross;
    return result;
}

// The checks stop at the first refusal. The rate code must be checked before a price is derived,
// since vat_rate_factor would count an unknown code as 0%.
Result<std::vector<NormalizedLinePrice>>
normalize_line_price_mode(const std::vector<db::models::CreateInvoiceLinePayload>& lines, std::string_view list_key) {
    std::vector<NormalizedLinePrice> out;
    out.reserve(lines.size());
    std::size_t position = 0;
    for (const auto& line : lines) {
        ++position;
        if (line.calc_mode && *line.calc_mode != "w_stu" && *line.calc_mode != "od_stu")
            return fail_field(fmt::format("{}.{}.calc_mode", list_key, position),
                              fmt::format("pozycja {}: Niepoprawny calc_mode '{}' — dozwolone: 'od_stu', 'w_stu'",
                                          position, *line.calc_mode));
        if (auto checked = ksef::xml_parser::validate_vat_rate_code(line.vat_rate); !checked) {
            auto refused = checked.error().context(fmt::format("pozycja {}", position));
            // The checker judges a bare value, so the line number and field path are added here,
            // and the kind becomes Invalid whatever the checker set.
            refused.kind = ErrorKind::Invalid;
            refused.field = fmt::format("{}.{}.vat_rate", list_key, position);
            return fail(std::move(refused));
        }
        if (auto checked = ksef::xml_parser::validate_vat_exemption_basis(line.vat_exemption_reason_type); !checked) {
            auto refused = checked.error().context(fmt::format("pozycja {}", position));
            refused.kind = ErrorKind::Invalid;
            refused.field = fmt::format("{}.{}.vat_exemption_reason_type", list_key, position);
            return fail(std::move(refused));
        }
        if (line.unit_gross_price) {
            // A net price within 0.0001 of zero counts as not given, so a payload priced by gross
            // may carry 0 here.
            if (std::fabs(line.unit_net_price) > 0.0001)
                return fail_field(
                    fmt::format("{}.{}.unit_gross_price", list_key, position),
                    fmt::format("pozycja {}: podaj unit_net_price LUB unit_gross_price, nie oba", position));
            const double gross = *line.unit_gross_price;
            auto derived = derive_net_from_gross(gross, line.vat_rate, line.quantity, line.discount_percent);
            // A gross of 0 is accepted as a free line. Otherwise a zero net price means that the
            // inputs were refused or that the gross was too small, as 0.001 is. A NaN gross also
            // ends here, since it differs from 0.
            if (gross != 0 && derived.unit_net_price == 0)
                return fail_field(fmt::format("{}.{}.unit_gross_price", list_key, position),
                                  fmt::format("pozycja {}: nieprawidłowe dane dla trybu 'w stu' (unit_gross_price={}, "
                                              "quantity={}, discount={})",
                                              position, db::plain_decimal(gross), db::plain_decimal(line.quantity),
                                              discount_text(line.discount_percent)));
            // The gross price decides the mode: the line becomes "w_stu" even if the payload said
            // "od_stu". Without a gross price the payload's mode and net price are kept.
            out.push_back({"w_stu", derived.unit_net_price, derived.reproduced_gross});
        } else {
            out.push_back({line.calc_mode.value_or("od_stu"), line.unit_net_price, std::nullopt});
        }
    }
    return out;
}

// Needs at least as many prices as lines, since prices[i] is read without a bounds check.
InvoiceAmounts compute_invoice_amounts(const std::vector<db::models::CreateInvoiceLinePayload>& lines,
                                       const std::vector<NormalizedLinePrice>& prices, const StatedAmounts& stated) {
    InvoiceAmounts result;
    result.lines.reserve(lines.size());
    double net_sum = 0;
    double vat_sum = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& line = lines[i];
        double net = round2(prices[i].unit_net_price * line.quantity);
        if (line.discount_percent) net = round2(net * (1.0 - *line.discount_percent / 100.0));
        double vat = round2(vat_rate_factor(line.vat_rate) * net);
        double gross = round2(net + vat);
        // The stated list may be shorter than the lines; lines past its end are computed. Stated
        // amounts also enter the sums below.
        if (i < stated.lines.size() && stated.lines[i]) {
            net = stated.lines[i]->net;
            vat = stated.lines[i]->vat;
            gross = stated.lines[i]->gross;
        }
        // The sign touches the sums alone. A before line of net 100.00 and an after line of 150.00
        // at 23% give a summary of 50.00, 11.50 and 61.50, while both entries in result.lines stay
        // positive.
        const double sign = line.is_before_correction.value_or(false) ? -1.0 : 1.0;
        auto& entry = result.vat_summary[line.vat_rate];
        entry.net += sign * net;
        entry.vat += sign * vat;
        entry.gross += sign * gross;
        net_sum += sign * net;
        vat_sum += sign * vat;
        result.lines.push_back({net, vat, gross});
    }
    // Adding doubles leaves small binary errors even when every term has two decimals, so the sums
    // are rounded once more.
    for (auto& [rate, entry] : result.vat_summary) entry = {round2(entry.net), round2(entry.vat), round2(entry.gross)};
    result.net_total = round2(net_sum);
    result.vat_total = round2(vat_sum);
    result.gross_total = round2(net_sum + vat_sum);
    // The summary and the three totals are replaced together, so they cannot come from different
    // sources.
    if (const auto& totals = stated.totals) {
        result.vat_summary = totals->vat_summary;
        result.net_total = totals->net_total;
        result.vat_total = totals->vat_total;
        result.gross_total = totals->gross_total;
    }
    return result;
}

std::optional<StatedAmounts> figures_if_unchanged(const SourceFigures& source,
                                                  const std::vector<db::models::CreateInvoiceLinePayload>& lines) {
    // A document's discount is a share worked out from its amounts; the
    // window writes it back with six decimals.
    const auto same_discount = [](std::optional<double> a, std::optional<double> b) {
        // An absent discount equals another absent one, but not a discount of 0.
        if (!a || !b) return a.has_value() == b.has_value();
        // Compared in millionths: 33.33333333 and 33.333333 both give 33333333.
        return std::round(*a * 1e6) == std::round(*b * 1e6);
    };
    if (source.lines.size() != lines.size()) return std::nullopt;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& was = source.lines[i];
        const auto& now = lines[i];
        const bool gross = was.unit_gross_price.has_value();
        // Quantities and prices are compared exactly. A line priced by gross is judged by its
        // gross price, and its net price is ignored; an absent correction mark counts as false.
        if (was.quantity != now.quantity || was.vat_rate != now.vat_rate ||
            !same_discount(was.discount_percent, now.discount_percent) || gross != now.unit_gross_price.has_value() ||
            (gross ? *was.unit_gross_price != *now.unit_gross_price : was.unit_net_price != now.unit_net_price) ||
            was.is_before_correction.value_or(false) != now.is_before_correction.value_or(false))
            return std::nullopt;
    }
    return source.amounts;
}

namespace {

Result<void> three_in_range(const std::string& prefix, const LineAmounts& a, std::string_view suffix) {
    TRY(db::check_computed_amount(fmt::format("{}wartość netto{}", prefix, suffix), a.net));
    TRY(db::check_computed_amount(fmt::format("{}kwota VAT{}", prefix, suffix), a.vat));
    return db::check_computed_amount(fmt::format("{}wartość brutto{}", prefix, suffix), a.gross);
}

// Adds the field path to a refusal and leaves its text as it was.
Result<void> placed(Result<void> checked, std::string field) {
    if (checked) return {};
    checked.error().field = std::move(field);
    return checked;
}

LineAmounts times(const LineAmounts& a, double rate) { return {a.net * rate, a.vat * rate, a.gross * rate}; }

} // namespace

// Lines are checked before rates and totals, so a refusal names the narrowest place where the
// amount goes out of range.
Result<void> amounts_out_of_range(const InvoiceAmounts& amounts, std::string_view list_key) {
    for (std::size_t i = 0; i < amounts.lines.size(); ++i)
        TRY(placed(three_in_range(fmt::format("Pozycja {}, ", i + 1), amounts.lines[i], ""),
                   fmt::format("{}.{}", list_key, i + 1)));
    for (const auto& [rate, sums] : amounts.vat_summary)
        TRY(placed(three_in_range(fmt::format("Stawka {}, ", rate), sums, ""), std::string(list_key)));
    return placed(three_in_range("Faktura, ", {amounts.net_total, amounts.vat_total, amounts.gross_total}, ""),
                  std::string(list_key));
}

Result<void> converted_amounts_out_of_range(const InvoiceAmounts& amounts,
                                            std::initializer_list<std::optional<double>> rates,
                                            std::string_view list_key) {
    constexpr std::string_view in_pln = " w złotych";
    for (const auto& rate : rates) {
        // An absent, non-finite or non-positive rate gives no amount in złoty to check and is
        // skipped. A rate of 4.25 has a gross total of 1000.00 checked as 4250.00; the products
        // are not rounded first.
        if (!rate || !std::isfinite(*rate) || *rate <= 0) continue;
        for (const auto& [code, sums] : amounts.vat_summary)
            TRY(placed(three_in_range(fmt::format("Stawka {}, ", code), times(sums, *rate), in_pln),
                       std::string(list_key)));
        TRY(placed(three_in_range("Faktura, ",
                                  times({amounts.net_total, amounts.vat_total, amounts.gross_total}, *rate), in_pln),
                   std::string(list_key)));
    }
    return {};
}

Result<void> check_kept_line_amounts(const std::vector<db::models::CreateInvoiceLinePayload>& lines,
                                     std::string_view list_key) {
    // The line values are checked before anything is computed from them. The net prices are then
    // used as given, with no derivation from a gross price.
    TRY(db::check_line_values(lines, list_key));
    std::vector<NormalizedLinePrice> prices;
    prices.reserve(lines.size());
    for (const auto& line : lines) prices.push_back({line.calc_mode.value_or("od_stu"), line.unit_net_price, {}});
    return amounts_out_of_range(compute_invoice_amounts(lines, prices), list_key);
}

} // namespace app_lib::invoices
