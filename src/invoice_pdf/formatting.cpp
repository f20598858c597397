#include "invoice_pdf/formatting.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/validation.hpp"
#include "util/money.hpp"

namespace app_lib::invoice_pdf {

namespace {

struct RateLabel {
    std::string_view rate;
    std::array<std::string_view, 3> labels;
};

constexpr std::array<RateLabel, 18> rate_labels{{
    {"23", {"23%", "23%", "23%"}},
    {"22", {"22%", "22%", "22%"}},
    {"8", {"8%", "8%", "8%"}},
    {"7", {"7%", "7%", "7%"}},
    {"5", {"5%", "5%", "5%"}},
    {"4", {"4%", "4%", "4%"}},
    {"3", {"3%", "3%", "3%"}},
    {"0", {"0% (kraj)", "0% (domestic)", "0% (Inland)"}},
    {"0 KR", {"0% (kraj)", "0% (domestic)", "0% (Inland)"}},
    {"0 WDT", {"0% WDT", "0% ICS", "0% ig. Lieferung"}},
    {"0 EX", {"0% eksport", "0% export", "0% Ausfuhr"}},
    {"zw", {"zw.", "exempt", "befreit"}},
    {"oo", {"o.o.", "rev.chg.", "Umk.d.Steuersch."}},
    {"np", {"n.p.", "n/a", "n.z."}},
    {"np I", {"n.p.", "n/a", "n.z."}},
    {"np II", {"n.p. UE", "n/a (EU)", "n.z. (EU)"}},
    {"OSS", {"OSS", "OSS", "OSS"}},
    {"MARZA", {"marża", "margin", "Marge"}},
}};

constexpr std::array<std::string_view, 6> untaxed_rates{"np", "np I", "np II", "zw", "oo", "MARZA"};

} // namespace

std::string text_or_empty(const std::optional<std::string>& text) { return text.value_or(std::string()); }

std::string group_thousands(std::string_view digits, std::string_view separator) {
    std::string out;
    out.reserve(digits.size() + digits.size() / 3 * separator.size());
    const std::size_t count = digits.size();
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t from_right = count - i;
        if (i > 0 && from_right % 3 == 0) out.append(separator);
        out.push_back(digits[i]);
    }
    return out;
}

namespace {

// A plain decimal text ("-1234.5") with the language's separators and the
// integer digits grouped in threes.
std::string localize(std::string_view plain, PdfLanguage language) {
    std::string_view integer(plain);
    const auto point = integer.find('.');
    const std::string_view fraction = point == std::string_view::npos ? std::string_view() : integer.substr(point + 1);
    integer = integer.substr(0, point);
    const bool negative = !integer.empty() && integer.front() == '-';
    if (negative) integer.remove_prefix(1);
    const std::string_view group_separator = language == PdfLanguage::Pl   ? " "
                                             : language == PdfLanguage::En ? ","
                                                                           : ".";
    const char decimal_separator = language == PdfLanguage::En ? '.' : ',';
    std::string out = negative ? "-" : "";
    out += group_thousands(integer, group_separator);
    if (!fraction.empty()) {
        out.push_back(decimal_separator);
        out += fraction;
    }
    return out;
}

// The shortest decimal that reads back as the value, rounded to at most
// `max_decimals` and written with at least `min_decimals`.
std::string decimal_text(double value, int min_decimals, int max_decimals) {
    std::string text = db::plain_decimal(value);
    auto point = text.find('.');
    const std::size_t decimals = point == std::string::npos ? 0 : text.size() - point - 1;
    if (decimals > static_cast<std::size_t>(max_decimals)) {
        text = fmt::format("{:.{}f}", value, max_decimals);
        point = text.find('.');
    }
    if (point == std::string::npos) {
        point = text.size();
        text += '.';
    }
    while (text.size() - point - 1 > static_cast<std::size_t>(min_decimals) && text.back() == '0') text.pop_back();
    while (text.size() - point - 1 < static_cast<std::size_t>(min_decimals)) text += '0';
    if (text.back() == '.') text.pop_back();
    return text;
}

} // namespace

Result<std::string> format_amount(double value, PdfLanguage language) {
    if (!std::isfinite(value)) return fail(fmt::format("Nieprawidłowa wartość kwoty: {}", db::plain_decimal(value)));
    return localize(fmt::format("{:.2f}", util::round2(value)), language);
}

Result<std::string> format_quantity(double value, PdfLanguage language) {
    if (!std::isfinite(value)) return fail(fmt::format("Nieprawidłowa wartość kwoty: {}", db::plain_decimal(value)));
    return localize(decimal_text(value, 0, 6), language);
}

Result<std::string> format_unit_price(double value, PdfLanguage language) {
    if (!std::isfinite(value)) return fail(fmt::format("Nieprawidłowa wartość kwoty: {}", db::plain_decimal(value)));
    return localize(decimal_text(value, 2, 8), language);
}

Result<std::string> format_exchange_rate(double rate, PdfLanguage language) {
    if (!std::isfinite(rate))
        return fail(fmt::format("Nieprawidłowa wartość kursu wymiany: {}", db::plain_decimal(rate)));
    std::string text = decimal_text(rate, 4, 6);
    if (language != PdfLanguage::En)
        for (char& c : text)
            if (c == '.') c = ',';
    return text;
}

std::string_view vat_rate_label(std::string_view rate, PdfLanguage language) noexcept {
    for (const auto& row : rate_labels)
        if (row.rate == rate) return row.labels[static_cast<std::size_t>(language)];
    return rate;
}

bool is_untaxed_rate(std::string_view rate) noexcept {
    for (auto untaxed : untaxed_rates)
        if (untaxed == rate) return true;
    return false;
}

Result<nlohmann::json> vat_summary_to_pdf_json(const std::vector<db::models::InvoiceVatSummary>& rows,
                                               PdfLanguage language, bool with_pln,
                                               const std::vector<std::optional<double>>& pln_amounts) {
    auto list = nlohmann::json::array();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        nlohmann::json object = nlohmann::json::object();
        object["vat_rate"] = vat_rate_label(row.vat_rate, language);
        object["net_amount"] = TRY(format_amount(row.net_amount, language));
        object["vat_amount"] =
            is_untaxed_rate(row.vat_rate) ? std::string(no_value_text) : TRY(format_amount(row.vat_amount, language));
        if (with_pln) {
            const auto& pln = i < pln_amounts.size() ? pln_amounts[i] : std::optional<double>{};
            object["vat_amount_pln"] = pln ? TRY(format_amount(*pln, language)) : std::string(no_value_text);
        }
        object["gross_amount"] = TRY(format_amount(row.gross_amount, language));
        list.push_back(std::move(object));
    }
    return list;
}

} // namespace app_lib::invoice_pdf
