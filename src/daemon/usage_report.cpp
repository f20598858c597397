#include "daemon/usage_report.hpp"

#include <array>

#include <fmt/format.h>

#include "net/http.hpp"
#include "net/updater.hpp"
#include "usage.hpp"
#include "util/log.hpp"

namespace app_lib::daemon {

namespace {

constexpr std::string_view usage_event_name = "daemon_start";
constexpr std::array<std::chrono::seconds, usage_attempts - 1> usage_pauses = {
    std::chrono::seconds(15), std::chrono::seconds(30), std::chrono::seconds(60), std::chrono::seconds(120),
    std::chrono::seconds(240)};

} // namespace

std::optional<std::string> read_install_tag(const std::filesystem::path& data_dir) {
    auto record = usage::read_usage_record(data_dir / usage::usage_file_name);
    if (!record || record->install_tag.empty()) return std::nullopt;
    return std::move(record->install_tag);
}

std::string usage_report_url(std::string_view manifest_url, std::string_view version) {
    // An address that names its own query in placeholders (the vendor site's) gets them filled in.
    if (auto filled = platform::updater::endpoint_address(manifest_url, version); filled != manifest_url) return filled;
    const char separator = manifest_url.find('?') == std::string_view::npos ? '?' : '&';
    return platform::updater::endpoint_address(
        fmt::format("{}{}v={{{{current_version}}}}&t={{{{target}}}}&a={{{{arch}}}}", manifest_url, separator), version);
}

void send_usage_event(const std::filesystem::path& data_dir, std::string_view version, const UsageReportSetup& setup) {
    const auto tag = read_install_tag(data_dir);
    if (!tag) {
        log::info(usage_log_target, "Usage: brak identyfikatora instalacji w usage.json, pomijam {}", usage_event_name);
        return;
    }
    net::ClientOptions options;
    options.request_timeout = std::chrono::seconds(10);
    options.redirects = net::Redirects::Refuse;
    options.stop = setup.stop;
    // The reply's body is of no use: its status says whether the report arrived.
    options.head_only = true;
    auto client = net::HttpClient::open(options);
    if (!client) {
        log::warn(usage_log_target, "Usage: nie udało się zbudować klienta HTTP: {}", client.error().text());
        return;
    }
    net::Request request;
    request.url = usage_report_url(setup.manifest_url, version);
    request.headers = {{"X-Tolvka-Install", *tag}, {"X-Tolvka-Event", std::string(usage_event_name)}};
    for (int attempt = 1; attempt <= usage_attempts; ++attempt) {
        auto response = client->send(request);
        if (response) {
            if (response->status >= 200 && response->status <= 399)
                log::info(usage_log_target, "Usage: {} wysłane ({})", usage_event_name,
                          net::status_text(response->status));
            else
                log::warn(usage_log_target, "Usage: serwer odrzucił {} ({})", usage_event_name,
                          net::status_text(response->status));
            return;
        }
        if (setup.stop.stop_requested()) return;
        if (attempt == usage_attempts) {
            log::warn(usage_log_target, "Usage: nie udało się wysłać {} po {} próbach: {}; rezygnuję", usage_event_name,
                      usage_attempts, response.error().text());
            return;
        }
        const auto pause = usage_pauses[static_cast<std::size_t>(attempt - 1)];
        log::info(usage_log_target, "Usage: nie udało się wysłać {} (próba {}/{}): {}; ponawiam za {} s",
                  usage_event_name, attempt, usage_attempts, response.error().text(), pause.count());
        if (setup.pause && setup.pause(pause)) return;
    }
}

} // namespace app_lib::daemon
