// The one client of the Ministry of Finance VAT white-list service: the GET
// that tries the service's base addresses in turn, the two queries the
// system makes (a search of up to 30 NIPs, the check of one NIP's account)
// and the readers of their answers and error bodies.
//
// Every failure of a query is an Error of one of four kinds: RateLimited
// (the service's daily limit), Invalid (the query refused as it stands),
// Network (no service answered) or Http (an answer that says nothing more);
// the transport's own text goes to the log only. Only a connection failure, a
// time-out, an unreadable body and a 503 move on to the next base address;
// nothing is retried otherwise. NIPs and account numbers reach a URL path
// only as ASCII digits: anything else is refused before a request. The
// client keeps no state between requests and serves one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/http.hpp"
#include "util/result.hpp"
#include "whitelist/api_records.hpp"

namespace app_lib::whitelist {

inline constexpr std::string_view client_log_target = "app_lib::whitelist::client";
inline constexpr std::size_t max_search_nips = 30;
inline constexpr std::chrono::seconds request_timeout{15};

// What one search entry says about one NIP.
struct SubjectData {
    bool found = false;
    std::optional<std::string> status_vat;
    std::optional<std::string> removal_date;
    std::optional<std::string> restoration_date;
    bool has_virtual_accounts = false;
    std::vector<std::string> account_numbers;
    friend bool operator==(const SubjectData&, const SubjectData&) = default;
};

struct SearchEntry {
    std::string identifier;
    std::variant<SubjectData, Error> outcome;
};

struct SearchAnswer {
    std::string request_id;
    std::string request_date_time;
    std::vector<SearchEntry> entries;
};

struct CheckAnswer {
    std::string request_id;
    std::string request_date_time;
    bool account_assigned = false;
};

struct HttpAnswer {
    std::uint16_t status = 0;
    std::string body;
};

class WhitelistClient {
  public:
    // The addresses in the order tried. "Nie udało się utworzyć klienta HTTP
    // API MF: {err}" when the HTTP client cannot be built.
    static Result<WhitelistClient> open(std::vector<std::string> base_addresses,
                                        std::chrono::milliseconds timeout = request_timeout);

    const std::vector<std::string>& base_addresses() const { return base_addresses_; }
    net::HttpClient& http() { return http_; }

  private:
    WhitelistClient(std::vector<std::string> base_addresses, net::HttpClient http)
        : base_addresses_(std::move(base_addresses)), http_(std::move(http)) {}
    std::vector<std::string> base_addresses_;
    net::HttpClient http_;
};

// The client on the configured addresses: the register's web site, then the API host.
Result<WhitelistClient> build_whitelist_client();

// One GET, the base addresses in turn; any status but 503 is an answer.
Result<HttpAnswer> whitelist_get(WhitelistClient& client, std::string_view path);
// 1 to 30 NIPs of ten digits each, the day as "%Y-%m-%d".
Result<SearchAnswer> search_subjects(WhitelistClient& client, const std::vector<std::string>& nips,
                                     std::string_view date);
Result<CheckAnswer> check_account_assignment(WhitelistClient& client, std::string_view nip, std::string_view nrb,
                                             std::string_view date);

Result<SearchAnswer> parse_search_answer(std::string_view body);
Result<CheckAnswer> parse_check_answer(std::string_view body);
Error parse_error_answer(std::uint16_t status, std::string_view body);
Error classify_whitelist_error(const ErrorJson& error, std::uint16_t status);

} // namespace app_lib::whitelist
