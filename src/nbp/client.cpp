/*
 * Finds the exchange rate for a document date by asking NBP day by day, backwards from the day
 * before. fetch_nbp_rate drives it: validate_nbp_rate_request checks the input, the client's cache
 * is asked next, and only then does the loop send requests, with parse_nbp_rate_response reading a
 * successful answer and remember storing it. The cache is the state that concurrent fetches share,
 * guarded by a reader-writer lock. Failures are not stored, so a later call asks again.
 */
#include "nbp/client.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "net/http.hpp"
#include "records/parse.hpp"
#include "util/log.hpp"

namespace app_lib::nbp {

namespace {

// The date parser's own descriptions of a fault, in the order it meets them.
constexpr const char* date_too_short = "premature end of input";
constexpr const char* date_bad_character = "input contains invalid characters";
constexpr const char* date_trailing = "trailing input";
constexpr const char* date_out_of_range = "input is out of range";

// Reads year, month and day with one cursor that both lambdas move, so the first fault met from
// the left decides the message. Month and day may have one digit: "2024-3-5" is read as 5 March
// 2024, while "2024-123-01" takes 12 as the month and fails on the 3.
Result<util::Date> parse_request_date(std::string_view text) {
    std::size_t pos = 0;
    // Takes at most max_digits digits, four at the most here, so value cannot overflow. With too
    // few digits, either the text ended or another character stood in the way, and pos tells
    // which.
    auto number = [&](std::size_t min_digits, std::size_t max_digits) -> Result<int> {
        int value = 0;
        std::size_t digits = 0;
        while (digits < max_digits && pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            value = value * 10 + (text[pos++] - '0');
            ++digits;
        }
        if (digits >= min_digits) return value;
        return fail(pos >= text.size() ? date_too_short : date_bad_character);
    };
    auto literal = [&](char c) -> Result<void> {
        if (pos >= text.size()) return fail(date_too_short);
        if (text[pos] != c) return fail(date_bad_character);
        ++pos;
        return {};
    };
    int year = TRY(number(4, 4));
    TRY(literal('-'));
    int month = TRY(number(1, 2));
    TRY(literal('-'));
    int day = TRY(number(1, 2));
    if (pos != text.size()) return fail(date_trailing);
    util::Date date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                    std::chrono::day{static_cast<unsigned>(day)}};
    // The digits alone allow month 13 or 30 February; ok() refuses them.
    if (!date.ok()) return fail(date_out_of_range);
    return date;
}

// Goes through sys_days, so month and year ends come out right: 2024-03-01 gives 2024-02-29, and
// 2024-01-01 gives 2023-12-31.
util::Date day_before(util::Date date) { return util::Date{std::chrono::sys_days{date} - std::chrono::days{1}}; }

bool is_transient(long status) { return status == 429 || (status >= 500 && status <= 599); }

} // namespace

// Returns a copy, so the caller holds nothing of the map once the shared lock is released.
std::optional<ExchangeRateInfo> NbpRateClient::cached(const std::string& code, const std::string& date) const {
    std::shared_lock lock(cache_lock_);
    auto found = cache_.find({code, date});
    if (found == cache_.end()) return std::nullopt;
    return found->second;
}

// Two fetches of the same key may both get here, since no lock is held while they ask NBP; the
// later one overwrites the earlier.
void NbpRateClient::remember(const std::string& code, const std::string& date, const ExchangeRateInfo& rate) {
    std::unique_lock lock(cache_lock_);
    cache_.insert_or_assign({code, date}, rate);
}

namespace {

// The ISO 4217 codes of currencies (sorted) that an FA(3) invoice can name,
// PLN aside: the codes that name no currency (XXX), the precious metals,
// the bond-market units, the fund codes and the non-ISO codes of the
// invoice's dictionary are left out, since NBP never publishes a rate for
// them. Withdrawn currencies an older invoice may carry (HRK) stay in.
constexpr std::array<std::string_view, 158> known_currencies = {
    "AED", "AFN", "ALL", "AMD", "ANG", "AOA", "ARS", "AUD", "AWG", "AZN", "BAM", "BBD", "BDT", "BGN", "BHD", "BIF",
    "BMD", "BND", "BOB", "BRL", "BSD", "BTN", "BWP", "BYN", "BZD", "CAD", "CDF", "CHF", "CLP", "CNY", "COP", "CRC",
    "CUC", "CUP", "CVE", "CZK", "DJF", "DKK", "DOP", "DZD", "EGP", "ERN", "ETB", "EUR", "FJD", "FKP", "GBP", "GEL",
    "GHS", "GIP", "GMD", "GNF", "GTQ", "GYD", "HKD", "HNL", "HRK", "HTG", "HUF", "IDR", "ILS", "INR", "IQD", "IRR",
    "ISK", "JMD", "JOD", "JPY", "KES", "KGS", "KHR", "KMF", "KPW", "KRW", "KWD", "KYD", "KZT", "LAK", "LBP", "LKR",
    "LRD", "LSL", "LYD", "MAD", "MDL", "MGA", "MKD", "MMK", "MNT", "MOP", "MRU", "MUR", "MVR", "MWK", "MXN", "MYR",
    "MZN", "NAD", "NGN", "NIO", "NOK", "NPR", "NZD", "OMR", "PAB", "PEN", "PGK", "PHP", "PKR", "PYG", "QAR", "RON",
    "RSD", "RUB", "RWF", "SAR", "SBD", "SCR", "SDG", "SEK", "SGD", "SHP", "SLL", "SOS", "SRD", "SSP", "STN", "SVC",
    "SYP", "SZL", "THB", "TJS", "TMT", "TND", "TOP", "TRY", "TTD", "TWD", "TZS", "UAH", "UGX", "USD", "UYU", "UZS",
    "VES", "VND", "VUV", "WST", "XAF", "XCD", "XCG", "XDR", "XOF", "XPF", "YER", "ZAR", "ZMW", "ZWL"};

} // namespace

// The binary search needs the table kept in ascending order: a code added out of place could be
// missed, and could hide others. Lower-case codes are not found.
bool is_known_currency(std::string_view code) {
    return std::binary_search(known_currencies.begin(), known_currencies.end(), code);
}

Result<RateRequest> validate_nbp_rate_request(std::string_view currency_code, std::string_view date) {
    std::string code;
    for (char c : currency_code) code += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    auto bad_code = [&] { return fail(fmt::format("Nieprawidłowy kod waluty: {}", currency_code)); };
    // The length counts bytes, so "zł" passes as three and is refused by the letter check further
    // down.
    if (code.size() != 3) return bad_code();
    // PLN is not in the table, so it is caught here first to get a message of its own.
    if (code == "PLN") return fail("Kurs wymiany nie jest wymagany dla PLN");
    for (char c : code)
        if (c < 'A' || c > 'Z') return bad_code();
    // Refused before any request: NBP would only be asked fourteen times in vain.
    if (!is_known_currency(code))
        return fail_field("currency_code",
                          fmt::format("Nieznany kod waluty: {}. NBP nie publikuje kursu dla tego kodu.", code));
    auto parsed = parse_request_date(date);
    if (!parsed) return fail(parsed.error().context("Nieprawidłowy format daty"));
    return RateRequest{std::move(code), *parsed};
}

Result<ExchangeRateInfo> parse_nbp_rate_response(const nlohmann::json& answer, std::string_view code,
                                                 std::string_view date) {
    auto refuse = [&](std::string_view what, std::string_view text) {
        log::warn(log_target, "NBP API {} for {} on {}: {}", what, code, date, answer.dump());
        return fail(std::string(text));
    };
    // On a JSON value that is no object, find gives end(), so the look-up may come before the type
    // check.
    auto rates = answer.find("rates");
    if (!answer.is_object() || rates == answer.end() || !rates->is_array())
        return refuse("unexpected structure", "Nieoczekiwana struktura odpowiedzi NBP (brak tablicy 'rates')");
    if (rates->empty()) return refuse("empty rates", "Pusta tablica kursów w odpowiedzi NBP");
    const auto& first = rates->front();
    // Null both for a missing key and for an entry that is no object, so one test covers both; the
    // pointer leads into answer.
    auto member = [&](const char* key) -> const nlohmann::json* {
        if (!first.is_object()) return nullptr;
        auto found = first.find(key);
        return found == first.end() ? nullptr : &*found;
    };
    const auto* mid = member("mid");
    if (mid == nullptr || !mid->is_number()) return refuse("missing 'mid'", "Brak kursu w odpowiedzi NBP");
    const auto* effective = member("effectiveDate");
    if (effective == nullptr || !effective->is_string())
        return refuse("missing 'effectiveDate'", "Brak daty kursu w odpowiedzi NBP");
    const auto* table = member("no");
    if (table == nullptr || !table->is_string()) return refuse("missing 'no'", "Brak numeru tabeli w odpowiedzi NBP");
    return ExchangeRateInfo{mid->get<double>(), effective->get<std::string>(), table->get<std::string>()};
}

// For Monday 2024-05-06 the first request asks for the 5th; if that, the 4th and the 3rd answer
// 404, the fourth request asks for the 2nd, and its rate is stored under the text "2024-05-06".
Result<ExchangeRateInfo> fetch_nbp_rate(NbpRateClient& client, std::string_view currency_code, std::string_view date) {
    auto request = TRY(validate_nbp_rate_request(currency_code, date));
    const std::string& code = request.code;
    const std::string date_key(date);
    // Must stay ahead of the address check, or a switched-off source would also block cached
    // rates.
    if (auto hit = client.cached(code, date_key)) return *hit;
    if (!client.base_address()) return fail("Brak połączenia z API NBP (źródło kursów wyłączone)");

    auto candidate = day_before(request.date);
    auto http = net::HttpClient::open({.connect_timeout = connect_timeout, .request_timeout = request_timeout});
    if (!http) return fail(http.error().context("Nie udało się utworzyć klienta HTTP"));

    int retries = 0;
    // Steps back and retries share this budget, so retried days leave fewer days to look at.
    for (int sent = 0; sent < max_requests; ++sent) {
        std::string day = util::format_date(candidate);
        std::string url =
            fmt::format("{}/api/exchangerates/rates/a/{}/{}/?format=json", *client.base_address(), code, day);
        auto answer = http->get(url);
        // A request without an answer ends the fetch at once; only transient statuses are retried.
        if (!answer) {
            log::warn(log_target, "NBP API connection error for {} on {}: {}", code, day, answer.error().text());
            return fail(answer.error().context("Błąd połączenia z API NBP"));
        }
        long status = answer->status;
        if (status >= 200 && status <= 299) {
            auto body = records::parse_json(answer->body);
            if (!body) {
                log::warn(log_target, "NBP API parse error for {} on {}: {}", code, day, body.error().text());
                return fail("Błąd parsowania odpowiedzi NBP: odpowiedź nie jest czytelnym kursem");
            }
            auto rate = TRY(parse_nbp_rate_response(*body, code, day));
            // Keyed by the date asked for, not by day, so the same question hits the cache without
            // walking back again.
            client.remember(code, date_key, rate);
            return rate;
        }
        if (status == 404) {
            // No table that day (a weekend or a holiday): one day further back.
            candidate = day_before(candidate);
            retries = 0;
            continue;
        }
        if (is_transient(status)) {
            ++retries;
            // The wait grows with the count: 500 ms after the first failure, 1000 ms after the
            // second; a third in a row gives up. The candidate stays the same, so the same day is
            // asked again.
            if (retries > max_transient_retries) {
                log::warn(log_target, "NBP API transient error exhausted retries for {} on {}: {}", code, day,
                          net::status_text(status));
                return fail(fmt::format("API NBP jest chwilowo niedostępne (błąd HTTP {}). Spróbuj ponownie za chwilę.",
                                        status));
            }
            log::warn(log_target, "NBP API transient error for {} on {}: {} (retry {}/{})", code, day,
                      net::status_text(status), retries, max_transient_retries);
            if (client.pause(retry_step * retries)) {
                log::info(log_target, "NBP rate fetch for {} on {} stopped", code, day);
                return fail("Pobieranie kursu NBP przerwane — praca jest zatrzymywana");
            }
            continue;
        }
        // The answer's own words go to the log only.
        log::warn(log_target, "NBP API error for {} on {}: {} {}", code, day, net::status_text(status), answer->body);
        return fail(fmt::format("API NBP zwróciło błąd HTTP {}", status));
    }
    log::warn(log_target, "NBP rate not found for {} date {} after {} iterations lookback", code, date, max_requests);
    return fail(fmt::format("Nie znaleziono kursu {} w NBP dla daty {} (sprawdzono do 14 dni wstecz)", code, date));
}

// Without a pause function no stop can be noticed, so false lets the fetch go on after the full
// sleep.
bool NbpRateClient::pause(std::chrono::milliseconds duration) const {
    if (pause_) return pause_(duration);
    std::this_thread::sleep_for(duration);
    return false;
}

} // namespace app_lib::nbp
