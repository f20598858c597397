/*
 * Asks a web service for a company's data by its NIP and turns the answer into a record or a
 * message for the user. The number is reduced to bare digits before a request is made, so bad
 * input costs no network traffic. Transport faults, unreadable answers and HTTP statuses are then
 * sorted into separate messages, with fuller detail in the log. The base address is a parameter of
 * the inner function, and the command supplies it from the settings.
 */
#include "commands/company_lookup.hpp"

#include <fmt/format.h>

#include "net/http.hpp"
#include "settings/settings.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace app_lib::commands::company_lookup {

namespace {

using db::models::CompanyLookupResult;

// "123-456-78-90" becomes "1234567890" and passes; "123 456" leaves six digits and fails. Only
// length and digits are tested, not the checksum. The digit test also means the value can go into
// the URL without escaping.
Result<std::string> normalized_nip(std::string_view text) {
    std::string nip;
    for (char c : util::trim(text))
        if (c != '-' && c != ' ') nip += c;
    if (nip.size() != 10 || !util::is_ascii_digits(nip)) return fail("NIP musi składać się z 10 cyfr");
    return nip;
}

Result<CompanyLookupResult> search_company_by_nip(const CommandContext&, std::string nip) {
    return search_company_by_nip_at(settings::company_lookup_base_url(), nip);
}

} // namespace

Result<CompanyLookupResult> search_company_by_nip_at(std::string_view base_url, std::string_view text) {
    const auto nip = TRY(normalized_nip(text));
    net::ClientOptions options;
    options.request_timeout = std::chrono::seconds(15);
    auto client = net::HttpClient::open(options);
    if (!client) return fail(fmt::format("Błąd tworzenia klienta HTTP: {}", client.error().text()));
    auto response = client->get(fmt::format("{}/api/company?nip={}", base_url, nip));
    if (!response) {
        // The fault is read from the client that made the request, so this must come before that
        // client is used again.
        if (client->last_fault() == net::TransportFault::Timeout) {
            log::warn(log_target, "Company lookup timeout for NIP {}", nip);
            return fail("Przekroczono czas oczekiwania na odpowiedź serwisu wyszukiwania firm");
        }
        log::warn(log_target, "Company lookup connection error for NIP {}: {}", nip, response.error().text());
        return fail(fmt::format("Błąd połączenia z serwisem wyszukiwania: {}", response.error().text()));
    }
    const long status = response->status;
    const std::string status_text = net::status_text(status);
    if (status >= 200 && status <= 299) {
        auto read = records::from_text<CompanyLookupResult>(response->body);
        if (!read) {
            log::error(log_target, "Company lookup parse error for NIP {}: {}", nip, read.error().text());
            return fail("Nie udało się odczytać danych firmy z odpowiedzi serwera");
        }
        // An answer can parse and still carry no name. It is refused here so that a form is not
        // filled with a nameless company.
        if (read->name.empty()) {
            log::warn(log_target, "Company lookup returned empty name for NIP {}", nip);
            return fail("Serwis GUS zwrócił pustą nazwę firmy");
        }
        return std::move(*read);
    }
    // Statuses with a message of their own return from the switch; the rest fall through to the
    // general answer below.
    switch (status) {
    case 400:
        log::warn(log_target, "Company lookup bad request (HTTP 400) for NIP {}: {}", nip, response->body);
        // The service's own words stay in the log.
        return fail("Nieprawidłowy NIP: serwis wyszukiwania firm go nie przyjął");
    case 404:
        log::info(log_target, "Company lookup: no company found for NIP {}", nip);
        // The only answer here with a kind of its own, which lets a caller tell "no such company"
        // from a failed lookup.
        return fail(ErrorKind::NotFound, "Nie znaleziono firmy o podanym NIP");
    case 429:
        log::warn(log_target, "Company lookup rate-limited (HTTP 429) for NIP {}", nip);
        return fail("Zbyt wiele zapytań do serwisu wyszukiwania firm. Odczekaj chwilę i spróbuj ponownie.");
    case 502:
    case 504:
        log::warn(log_target, "Company lookup GUS unavailable (HTTP {}) for NIP {}", status_text, nip);
        return fail("Serwis GUS jest chwilowo niedostępny, spróbuj ponownie");
    default: break;
    }
    // Only the log level differs: 503 is logged as an error and 418 as a warning, while the user
    // gets the same message with the number in it.
    if (status >= 500 && status <= 599)
        log::error(log_target, "Company lookup server error HTTP {} for NIP {}", status_text, nip);
    else
        log::warn(log_target, "Company lookup unexpected status HTTP {} for NIP {}", status_text, nip);
    return fail(fmt::format("Błąd serwisu wyszukiwania (HTTP {})", status));
}

std::vector<CommandRow> company_lookup_command_rows() {
    return {
        command("search_company_by_nip", RunMode::Task, ErrorForm::Text, &search_company_by_nip,
                param<std::string>("nip")),
    };
}

} // namespace app_lib::commands::company_lookup
