/*
 * Turns numbers, stated texts and VAT rates into what the PDF prints. Most numbers pass through a
 * plain decimal text with a point and no grouping, where rounding and the count of decimals are
 * settled, and only then get the language's separators; exchange rates skip that last step and
 * just swap the point. Doubles are tested for being finite before any conversion. Stated numbers
 * and times are checked by their form and yield nothing when it does not fit. The VAT summary
 * combines the amount formatter with the two rate tables, and its first failing amount ends the
 * whole list.
 */
#include "invoice_pdf/formatting.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/validation.hpp"
#include "util/money.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace app_lib::invoice_pdf {

namespace {

// The labels are indexed by the numeric value of PdfLanguage, so their order must follow that
// enum; the rows below run Polish, English, German.
struct RateLabel {
    std::string_view rate;
    std::array<std::string_view, 3> labels;
};

// Rates are matched by exact text, including case and spaces. "0" and "0 KR" are separate keys
// with the same labels. A new row also needs the array size raised.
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

// The zero rates and "OSS" are not listed, so their VAT amount is printed even when it is zero.
constexpr std::array<std::string_view, 6> untaxed_rates{"np", "np I", "np II", "zw", "oo", "MARZA"};

} // namespace

std::string text_or_empty(const std::optional<std::string>& text) { return text.value_or(std::string()); }

// A separator goes in front of each character whose count from the right, itself included, is a
// multiple of three, except the first. For "1234567" that is before the 2 (six left) and the 5
// (three left), giving "1 234 567" with a space. The separator may be longer than one byte, and an
// empty text stays empty.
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
    // The sign must be off before grouping: "-123" has four characters, so the English form would
    // otherwise come out as "-,123".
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
    // Only a text with too many decimals is formatted again, so other values keep their shortest
    // form. With a maximum of 6, 1.23456789 becomes "1.234568" and 2.0000001 becomes "2.000000",
    // whose zeros the trimming below removes.
    if (decimals > static_cast<std::size_t>(max_decimals)) {
        text = fmt::format("{:.{}f}", value, max_decimals);
        point = text.find('.');
    }
    // A point is added to whole numbers so that both loops can count decimals from it. With a
    // minimum of 2, "5" goes through "5." to "5.00"; with a minimum of 0 it stays "5." and loses
    // the point again at the end.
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
    // round2 decides the rounding; the format then writes exactly two decimals, so 1234.5 becomes
    // "1234.50" and, in Polish, "1 234,50".
    return localize(fmt::format("{:.2f}", util::round2(value)), language);
}

// Works on the text and never on a double, so the stated decimals survive, trailing zeros
// included: "-1946.8200" gives "-1 946,8200" in Polish. A leading plus is accepted and dropped.
std::optional<std::string> format_stated_number(std::string_view text, PdfLanguage language) {
    text = util::trim(text);
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    const auto point = digits.find('.');
    const auto integer = digits.substr(0, point);
    // The "0" stands in only for the check below, so that a number without a point passes; it is
    // not printed. "5." and ".5" are refused for an empty part, and "1.2.3" because its fraction
    // would be "2.3".
    const auto fraction = point == std::string_view::npos ? std::string_view("0") : digits.substr(point + 1);
    auto all_digits = [](std::string_view part) {
        return !part.empty() && std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!all_digits(integer) || !all_digits(fraction)) return std::nullopt;
    return localize(text.front() == '-' ? fmt::format("-{}", digits) : std::string(digits), language);
}

namespace {

// Poland's civil time: CET, and CEST from 01:00 UTC of the last Sunday of
// March to 01:00 UTC of the last Sunday of October.
std::chrono::sys_seconds polish_civil_time(std::chrono::sys_seconds instant) {
    using namespace std::chrono;
    // The year is taken in UTC. Near New Year, where the Polish year can differ, winter time
    // applies under either year, so the offset is the same.
    const year y = year_month_day{floor<days>(instant)}.year();
    const auto summer_from = sys_days{y / March / Sunday[last]} + hours{1};
    const auto summer_until = sys_days{y / October / Sunday[last]} + hours{1};
    return instant + hours{instant >= summer_from && instant < summer_until ? 2 : 1};
}

// Expects a time already shifted to local, although the type is sys_seconds. Seconds are printed
// only when they are not zero: "08:00", but "08:00:05".
std::string date_and_time_text(std::chrono::sys_seconds local) {
    using namespace std::chrono;
    const auto day = floor<days>(local);
    const hh_mm_ss time{local - day};
    std::string text = fmt::format("{} {:02}:{:02}", util::format_date(year_month_day{day}), time.hours().count(),
                                   time.minutes().count());
    if (time.seconds().count() != 0) text += fmt::format(":{:02}", time.seconds().count());
    return text;
}

} // namespace

std::optional<std::string> format_stated_date_time(std::string_view text) {
    using namespace std::chrono;
    text = util::trim(text);
    // Sixteen characters is the shortest accepted form, "2026-04-28T06:00". The check comes first
    // because the fixed offsets below rely on that length.
    if (text.size() < 16 || text[10] != 'T' || text[13] != ':') return std::nullopt;
    if (const auto instant = util::parse_rfc3339(text))
        return date_and_time_text(polish_civil_time(floor<seconds>(*instant)));
    // No zone: the time as written, to the minute or the second.
    const auto date = util::parse_date(text.substr(0, 10));
    // Reads the two digits at a fixed offset, and gives nothing when the text ends too early, a
    // character is not a digit or the value exceeds the limit.
    auto two_digits = [&](std::size_t at, int limit) -> std::optional<int> {
        if (at + 2 > text.size() || text[at] < '0' || text[at] > '9' || text[at + 1] < '0' || text[at + 1] > '9')
            return std::nullopt;
        const int value = (text[at] - '0') * 10 + (text[at + 1] - '0');
        return value <= limit ? std::optional(value) : std::nullopt;
    };
    const auto h = two_digits(11, 23), m = two_digits(14, 59);
    std::optional<int> s = 0;
    // Whatever follows the minutes must be a colon and two digits of seconds; a text that ends
    // after the minutes keeps the zero.
    if (text.size() > 16) s = text[16] == ':' ? two_digits(17, 59) : std::nullopt;
    const std::size_t end = text.size() > 16 ? 19 : 16;
    // A fraction of a second is accepted and left out of the result: "06:00:05.250" prints as
    // "06:00:05". A point with no digit after it is refused.
    const bool rest_is_fraction =
        end == text.size() || (text.size() > end + 1 && text[end] == '.' &&
                               std::ranges::all_of(text.substr(end + 1), [](char c) { return c >= '0' && c <= '9'; }));
    if (!date || !h || !m || !s || !rest_is_fraction) return std::nullopt;
    return date_and_time_text(sys_days{*date} + hours{*h} + minutes{*m} + seconds{*s});
}

Result<std::string> format_quantity(double value, PdfLanguage language) {
    if (!std::isfinite(value)) return fail(fmt::format("Nieprawidłowa wartość kwoty: {}", db::plain_decimal(value)));
    return localize(decimal_text(value, 0, 6), language);
}

Result<std::string> format_unit_price(double value, PdfLanguage language) {
    if (!std::isfinite(value)) return fail(fmt::format("Nieprawidłowa wartość kwoty: {}", db::plain_decimal(value)));
    return localize(decimal_text(value, 2, 8), language);
}

// Does not go through localize, which is what keeps the thousands ungrouped. A rate of 4.25 gives
// "4,2500" in Polish and "4.2500" in English.
Result<std::string> format_exchange_rate(double rate, PdfLanguage language) {
    if (!std::isfinite(rate))
        return fail(fmt::format("Nieprawidłowa wartość kursu wymiany: {}", db::plain_decimal(rate)));
    std::string text = decimal_text(rate, 4, 6);
    if (language != PdfLanguage::En)
        for (char& c : text)
            if (c == '.') c = ',';
    return text;
}

// For an unknown rate the result is a view of the caller's own text, so it must not outlive that
// text; known rates return views of constants. The language's value must be a valid index into the
// three labels.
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
        // The amount of an untaxed row is not formatted at all, so its value cannot make the
        // rendering fail.
        object["vat_amount"] =
            is_untaxed_rate(row.vat_rate) ? std::string(no_value_text) : TRY(format_amount(row.vat_amount, language));
        if (with_pln) {
            // The conditional yields a temporary copy whose life the const reference extends. A
            // row beyond the end of pln_amounts is treated like an empty entry and gets the
            // no-value text.
            const auto& pln = i < pln_amounts.size() ? pln_amounts[i] : std::optional<double>{};
            object["vat_amount_pln"] = pln ? TRY(format_amount(*pln, language)) : std::string(no_value_text);
        }
        object["gross_amount"] = TRY(format_amount(row.gross_amount, language));
        list.push_back(std::move(object));
    }
    return list;
}

} // namespace app_lib::invoice_pdf
