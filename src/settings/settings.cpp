#include "settings/settings.hpp"

#include <cstdlib>

namespace app_lib::settings {

namespace {

std::string setting(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') return fallback;
    return value;
}

} // namespace

std::string ksef_verification_base_url(db::KsefEnvironment environment) {
    switch (environment) {
    case db::KsefEnvironment::Test:
        return setting("TOLVKA_KSEF_VERIFY_URL_TEST", "https://qr-test.ksef.mf.gov.pl/invoice");
    case db::KsefEnvironment::Demo:
        return setting("TOLVKA_KSEF_VERIFY_URL_DEMO", "https://qr-demo.ksef.mf.gov.pl/invoice");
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

std::string whitelist_site_base_url() { return setting("TOLVKA_WHITELIST_SITE_URL", "https://wl-search.mf.gov.pl"); }

std::string whitelist_api_base_url() { return setting("TOLVKA_WHITELIST_API_URL", "https://wl-api.mf.gov.pl"); }

std::string company_lookup_base_url() {
    return setting("TOLVKA_COMPANY_LOOKUP_URL", "https://company-lookup.tolvka.pl");
}

} // namespace app_lib::settings
