/*
 * Turns a white-list question into a GET that tries the base addresses in turn, and its reply into
 * a typed answer or an Error with a kind. Both queries take the same path: values bound for the
 * URL are checked first, whitelist_get fetches, a 200 goes to that query's parser and other
 * statuses go to parse_error_answer. The parsers take only a body and status, so they need no
 * client. When a fetch fails or a 200 cannot be read, the details go to the log and the caller
 * gets one of two fixed texts.
 */
#include "whitelist/client.hpp"
#include "whitelist/search_entries.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "settings/settings.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace app_lib::whitelist {

namespace {

constexpr const char* unreachable_text = "Serwis MF nie odpowiada. Spróbuj ponownie później.";
constexpr const char* unreadable_text = "Nieczytelna odpowiedź serwisu MF. Spróbuj ponownie później.";

Error unreachable() { return Error(ErrorKind::Network, unreachable_text); }
Error unreadable() { return Error(ErrorKind::Http, unreadable_text); }

// Lets a base be configured with or without a final slash, since the paths used here begin with
// one: "host//" becomes "host". The result is a view into the caller's string, so that string must
// outlive it.
std::string_view without_trailing_slashes(std::string_view base) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return base;
}

bool is_digits_of(std::string_view text, std::size_t length) {
    return text.size() == length && util::is_ascii_digits(text);
}

// Checks the shape only: "2024-13-45" passes, while "2024-1-05" fails with 9 characters. The size
// test must come first, as the indexes and substrings after it rely on 10 characters.
bool is_date(std::string_view text) {
    return text.size() == 10 && text[4] == '-' && text[7] == '-' && util::is_ascii_digits(text.substr(0, 4)) &&
           util::is_ascii_digits(text.substr(5, 2)) && util::is_ascii_digits(text.substr(8, 2));
}

Error refused_path_value(std::string_view what, std::string_view value) {
    return Error(ErrorKind::Invalid, fmt::format("Nieprawidłowy {} w zapytaniu do MF: {}", what, value));
}

// A failure of a status alone: the service's limit at 429, else one that may pass.
ErrorKind kind_of_status(std::uint16_t status) { return status == 429 ? ErrorKind::RateLimited : ErrorKind::Http; }

} // namespace

Result<WhitelistClient> WhitelistClient::open(std::vector<std::string> base_addresses,
                                              std::chrono::milliseconds timeout) {
    net::ClientOptions options;
    options.request_timeout = timeout;
    // Connecting may not take longer than the whole request: a timeout of 1 ms also cuts the
    // connect limit to at most 1 ms, while one above the default leaves that default in place.
    options.connect_timeout = std::min(options.connect_timeout, std::chrono::milliseconds(timeout));
    auto http = net::HttpClient::open(options);
    if (!http) return fail(fmt::format("Nie udało się utworzyć klienta HTTP API MF: {}", http.error().text()));
    return WhitelistClient(std::move(base_addresses), std::move(*http));
}

Result<WhitelistClient> build_whitelist_client() {
    return WhitelistClient::open({settings::whitelist_site_base_url(), settings::whitelist_api_base_url()});
}

Result<HttpAnswer> whitelist_get(WhitelistClient& client, std::string_view path) {
    // Also the result for an empty address list, where the loop never runs.
    Error last = unreachable();
    const auto& bases = client.base_addresses();
    for (std::size_t i = 0; i < bases.size(); ++i) {
        const std::string& base = bases[i];
        const bool more = i + 1 < bases.size();
        const std::string url = std::string(without_trailing_slashes(base)) + std::string(path);
        auto response = client.http().get(url);
        if (!response) {
            // The fault kind is held by the HTTP client and not by the response, so it is read
            // before the next request is made on the same client.
            const auto fault = client.http().last_fault();
            if (fault == net::TransportFault::Body) {
                log::warn(client_log_target, "Biała lista: błąd odczytu odpowiedzi {}: {}", base,
                          response.error().text());
            } else {
                log::warn(client_log_target, "Biała lista: brak połączenia z {}: {}", base, response.error().text());
                // Other transport faults end the loop here, even when further addresses remain.
                if (fault != net::TransportFault::Connect && fault != net::TransportFault::Timeout)
                    return std::unexpected(last);
            }
            last = unreachable();
            if (more) continue;
            return std::unexpected(last);
        }
        // A 503 arrives as a normal response, so it needs its own test. If the last address gives
        // it too, the loop ends and the caller gets a Network error, never an HttpAnswer with
        // status 503.
        if (response->status == 503) {
            log::info(client_log_target, "Biała lista: {} odpowiada 503", base);
            last = unreachable();
            continue;
        }
        // A 400 or 429 also ends the loop, so a refused or rate-limited query is not repeated at
        // the next address.
        return HttpAnswer{static_cast<std::uint16_t>(response->status), std::move(response->body)};
    }
    return std::unexpected(last);
}

Result<SearchAnswer> search_subjects(WhitelistClient& client, const std::vector<std::string>& nips,
                                     std::string_view date) {
    // Longer lists are refused and not split: with 31 NIPs nothing is sent, so batching is the
    // caller's task.
    if (nips.empty() || nips.size() > max_search_nips)
        return fail(ErrorKind::Invalid, fmt::format("Nieprawidłowa liczba NIP-ów w zapytaniu: {}", nips.size()));
    for (const auto& nip : nips)
        if (!is_digits_of(nip, 10)) return std::unexpected(refused_path_value("NIP", nip));
    if (!is_date(date)) return std::unexpected(refused_path_value("dzień", date));
    // The checks above leave only digits, dashes and the joining commas in the URL, so no escaping
    // is needed.
    auto answer = whitelist_get(client, fmt::format("/api/search/nips/{}?date={}", fmt::join(nips, ","), date));
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (answer->status == 200) return parse_search_answer(answer->body);
    return std::unexpected(parse_error_answer(answer->status, answer->body));
}

Result<CheckAnswer> check_account_assignment(WhitelistClient& client, std::string_view nip, std::string_view nrb,
                                             std::string_view date) {
    if (!is_digits_of(nip, 10)) return std::unexpected(refused_path_value("NIP", nip));
    // The number must be the bare 26 digits: a country prefix or spaces make it fail. No checksum
    // is tested here.
    if (!is_digits_of(nrb, 26)) return std::unexpected(refused_path_value("numer rachunku", nrb));
    if (!is_date(date)) return std::unexpected(refused_path_value("dzień", date));
    auto answer = whitelist_get(client, fmt::format("/api/check/nip/{}/bank-account/{}?date={}", nip, nrb, date));
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (answer->status == 200) return parse_check_answer(answer->body);
    return std::unexpected(parse_error_answer(answer->status, answer->body));
}

Result<SearchAnswer> parse_search_answer(std::string_view body) {
    auto envelope = read_search_answer(body);
    if (!envelope) {
        log::warn(client_log_target, "Biała lista: nieczytelna odpowiedź search: {}", envelope.error().text());
        return fail(unreadable());
    }
    // Id, time and entries are separate members of the envelope, so moving the first two out
    // leaves the entries intact for the mapping.
    SearchAnswer answer{std::move(envelope->result.request_id), std::move(envelope->result.request_date_time), {}};
    answer.entries = map_whitelist_search_entries(std::move(envelope->result.entries));
    return answer;
}

Result<CheckAnswer> parse_check_answer(std::string_view body) {
    auto envelope = read_check_answer(body);
    if (!envelope) {
        log::warn(client_log_target, "Biała lista: nieczytelna odpowiedź check: {}", envelope.error().text());
        return fail(unreadable());
    }
    auto& result = envelope->result;
    // Only these exact texts count. Anything else is an error and not a "no", so an unknown value
    // cannot pass for an account that is not assigned.
    if (result.account_assigned != "TAK" && result.account_assigned != "NIE") {
        log::warn(client_log_target, "Biała lista: nieznana wartość accountAssigned: {}", result.account_assigned);
        return fail(unreadable());
    }
    return CheckAnswer{std::move(result.request_id), std::move(result.request_date_time),
                       result.account_assigned == "TAK"};
}

// With an unreadable body, or one with neither code nor message, the status alone decides: 429
// gives RateLimited, 500 gives Http.
Error parse_error_answer(std::uint16_t status, std::string_view body) {
    auto error = read_error_answer(body);
    if (!error || (!error->code && !error->message))
        return Error(kind_of_status(status), fmt::format("Błąd API MF (HTTP {})", status));
    return classify_whitelist_error(*error, status);
}

// Text and kind are chosen separately: the text uses whatever code and message are present, the
// kind depends on the code first and the status second.
Error classify_whitelist_error(const ErrorJson& error, std::uint16_t status) {
    Error out;
    if (error.code && error.message)
        out.cause = fmt::format("{}: {}", *error.code, *error.message);
    else if (error.code)
        out.cause = *error.code;
    else if (error.message)
        out.cause = *error.message;
    else
        out.cause = fmt::format("Błąd API MF (HTTP {})", status);
    // Without a code even a 400 becomes Http; Invalid needs both a code and status 400.
    if (!error.code) {
        out.kind = kind_of_status(status);
    } else {
        const std::string& code = *error.code;
        // The listed codes win over the status: WL-191 with status 400 is RateLimited, and WL-195
        // with status 429 is Http.
        if (code == "WL-191")
            out.kind = ErrorKind::RateLimited;
        else if (code == "WL-195" || code == "WL-196" || code == "WL-197" || code == "WL-100")
            out.kind = ErrorKind::Http;
        else if (status == 400)
            out.kind = ErrorKind::Invalid;
        else
            out.kind = kind_of_status(status);
    }
    return out;
}

} // namespace app_lib::whitelist
