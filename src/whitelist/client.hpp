// The one client of the Ministry of Finance VAT white-list service: the GET
// that tries the service's base addresses in turn, the two queries the
// system makes (a search of up to 30 NIPs, the check of one NIP's account)
// and the readers of their answers and error bodies.
//
// Every failure of a query is a `WhitelistError` of one of three kinds; the
// transport's own text goes to the log only. Only a connection failure, a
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

enum class WhitelistErrorKind : std::uint8_t { RateLimited, Temporary, Permanent };
// "rate_limited", "temporary", "permanent": the journal's `error_kind`.
std::string_view whitelist_error_kind_text(WhitelistErrorKind kind) noexcept;

struct WhitelistError {
    std::string message;
    WhitelistErrorKind kind = WhitelistErrorKind::Temporary;
    friend bool operator==(const WhitelistError&, const WhitelistError&) = default;
};
template <class T> using WhitelistResult = std::expected<T, WhitelistError>;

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
    std::variant<SubjectData, WhitelistError> outcome;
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
WhitelistResult<HttpAnswer> whitelist_get(WhitelistClient& client, std::string_view path);
// 1 to 30 NIPs of ten digits each, the day as "%Y-%m-%d".
WhitelistResult<SearchAnswer> search_subjects(WhitelistClient& client, const std::vector<std::string>& nips,
                                              std::string_view date);
WhitelistResult<CheckAnswer> check_account_assignment(WhitelistClient& client, std::string_view nip,
                                                      std::string_view nrb, std::string_view date);

WhitelistResult<SearchAnswer> parse_search_answer(std::string_view body);
WhitelistResult<CheckAnswer> parse_check_answer(std::string_view body);
WhitelistError parse_error_answer(std::uint16_t status, std::string_view body);
WhitelistError classify_whitelist_error(const ErrorJson& error, std::uint16_t status);

} // namespace app_lib::whitelist
