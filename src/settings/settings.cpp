/*
 * Answers the program's external addresses, time limits and file paths, mostly from an environment
 * variable with a built-in fallback. The variables are read on each call and nothing is cached
 * here, so a change in the process environment shows at the next call. Numbers go through a strict
 * parser that rejects bad input instead of adjusting it. The update settings have a middle layer:
 * values defined by the build replace the fallbacks in the source, and the environment outranks
 * both.
 */
#include "settings/settings.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace app_lib::settings {

namespace {

std::string setting(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    // A variable set to nothing counts as unset, so it cannot blank out a default.
    if (value == nullptr || *value == '\0') return fallback;
    return value;
}

// The variable's value as a whole number from `least` to `most`; none when
// unset or anything else.
std::optional<unsigned> whole_number(const char* variable, unsigned least, unsigned most) {
    const std::string text = setting(variable, "");
    unsigned value = 0;
    // The parser accepts no leading space or sign. "30s" stops at the "s", so the end check
    // refuses it, and a number too large for the type sets the error.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < least || value > most)
        return std::nullopt;
    return value;
}

} // namespace

std::string ksef_verification_base_url(db::KsefEnvironment environment) {
    switch (environment) {
    case db::KsefEnvironment::Test:
        return setting("TOLVKA_KSEF_VERIFY_URL_TEST", "https://qr-test.ksef.mf.gov.pl/invoice");
    case db::KsefEnvironment::Demo:
        return setting("TOLVKA_KSEF_VERIFY_URL_DEMO", "https://qr-demo.ksef.mf.gov.pl/invoice");
    // Production leaves the switch and shares the return below it, so a value outside the named
    // cases would get the production address too.
    case db::KsefEnvironment::Production: break;
    }
    return setting("TOLVKA_KSEF_VERIFY_URL_PRODUCTION", "https://qr.ksef.mf.gov.pl/invoice");
}

std::string nbp_api_base_url() { return setting("TOLVKA_NBP_API_URL", "https://api.nbp.pl"); }

std::string ksef_api_base_url(db::KsefEnvironment environment) {
    switch (environment) {
    case db::KsefEnvironment::Test: return setting("TOLVKA_KSEF_API_URL_TEST", "https://api-test.ksef.mf.gov.pl/v2");
    case db::KsefEnvironment::Demo: return setting("TOLVKA_KSEF_API_URL_DEMO", "https://api-demo.ksef.mf.gov.pl/v2");
    case db::KsefEnvironment::Production: break;
    }
    return setting("TOLVKA_KSEF_API_URL_PRODUCTION", "https://api.ksef.mf.gov.pl/v2");
}

std::string smtp_ca_file() { return setting("TOLVKA_SMTP_CA_FILE", ""); }

std::chrono::seconds smtp_timeout() {
    // Both limits are allowed. A value such as 0 or 301 is not clamped to the nearest limit but
    // gives the default of 30 seconds.
    return std::chrono::seconds(whole_number("TOLVKA_SMTP_TIMEOUT_SECONDS", 1, 300).value_or(30));
}

std::optional<std::chrono::milliseconds> ksef_poll_interval() {
    // No default is chosen here: unset or invalid input gives none, and the caller has to decide.
    // "250" gives 250 ms, while "5" lies below the minimum and gives none.
    return whole_number("TOLVKA_KSEF_POLL_INTERVAL_MS", 10, 5000).transform([](unsigned milliseconds) {
        return std::chrono::milliseconds(milliseconds);
    });
}

std::string whitelist_site_base_url() { return setting("TOLVKA_WHITELIST_SITE_URL", "https://wl-search.mf.gov.pl"); }

std::string whitelist_api_base_url() { return setting("TOLVKA_WHITELIST_API_URL", "https://wl-api.mf.gov.pl"); }

std::string company_lookup_base_url() {
    return setting("TOLVKA_COMPANY_LOOKUP_URL", "https://company-lookup.tolvka.pl");
}

// The build's update settings (CMake cache entries); a build configured
// without them, as the tests' are, gets the vendor's hosts and no key.
#ifndef TOLVKA_UPDATE_SITE
#define TOLVKA_UPDATE_SITE "https://tolvka.tovo.pl"
#endif
#ifndef TOLVKA_UPDATE_STORAGE
#define TOLVKA_UPDATE_STORAGE "https://releases.tolvka.pl"
#endif
#ifndef TOLVKA_UPDATE_REPOSITORY
#define TOLVKA_UPDATE_REPOSITORY "https://github.com/tolvka/tolvka"
#endif
#ifndef TOLVKA_UPDATE_PUBLIC_KEY
#define TOLVKA_UPDATE_PUBLIC_KEY ""
#endif

std::vector<std::string> update_endpoints() {
    const auto text = setting("TOLVKA_UPDATE_ENDPOINTS", "");
    // A list from the environment replaces all three built-in addresses instead of adding to them.
    // The names in double braces are returned as they are, to be filled in later.
    if (text.empty())
        return {std::string(TOLVKA_UPDATE_SITE) + "/latest.json?v={{current_version}}&t={{target}}&a={{arch}}",
                std::string(TOLVKA_UPDATE_STORAGE) + "/latest.json",
                std::string(TOLVKA_UPDATE_REPOSITORY) + "/releases/latest/download/latest.json"};
    std::vector<std::string> endpoints;
    std::size_t start = 0;
    // The bound includes the size itself, which start reaches after a trailing comma; that last
    // empty piece is then skipped.
    while (start <= text.size()) {
        // Without a further comma the search gives npos, and the minimum turns that into the end
        // of the text. "a,,b" yields "a" and "b": the piece from 2 to 2 is empty and dropped, and
        // the last one runs from 3 to 4.
        const auto end = std::min(text.find(',', start), text.size());
        if (end > start) endpoints.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return endpoints;
}

// The quoted name is the environment variable; the unquoted one is the macro above and expands to
// the build's value.
std::string update_public_key() { return setting("TOLVKA_UPDATE_PUBLIC_KEY", TOLVKA_UPDATE_PUBLIC_KEY); }

std::string update_ca_file() { return setting("TOLVKA_UPDATE_CA_FILE", ""); }

std::string release_list_url() {
    return setting("TOLVKA_RELEASE_LIST_URL", "https://releases.tolvka.pl/releases.json");
}

std::string download_page_url() { return setting("TOLVKA_DOWNLOAD_PAGE_URL", "https://tolvka.pl/download"); }

std::string docs_full_url() { return setting("TOLVKA_DOCS_FULL_URL", "https://tolvka.pl/llms-full.txt"); }

// The part in braces is a placeholder that is returned unfilled.
std::string docs_page_url() { return setting("TOLVKA_DOCS_PAGE_URL", "https://tolvka.pl/docs/{strona}.md"); }

std::string docs_index_url() { return setting("TOLVKA_DOCS_INDEX_URL", "https://tolvka.pl/llms.txt"); }

std::optional<std::filesystem::path> logo_check_program() {
    const std::string program = setting("TOLVKA_LOGO_CHECK_PROGRAM", "");
    // Turns the unset case into none, so that callers do not receive an empty path. Whether the
    // program exists is not checked here.
    if (program.empty()) return std::nullopt;
    return std::filesystem::path(program);
}

} // namespace app_lib::settings
