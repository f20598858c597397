// NBP reference exchange rates: the client of the NBP exchange-rate API and
// the program-wide rate cache.
//
// A rate is NBP's table-A mid rate of the last day before the document date
// on which a table appeared. Invariants: the cache only ever holds rates NBP
// returned, keyed by the upper-cased code and the date text exactly as the
// caller passed it; it never expires and is never cleared. Its lock is held
// for a look-up or an insert only, never across a request or a wait. Every
// request has a connect time-out and a total time-out, and one fetch makes
// at most `max_requests` of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/models/invoice_parts.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace app_lib::nbp {

inline constexpr std::string_view log_target = "app_lib::commands::invoices::nbp";
inline constexpr int max_requests = 14;
inline constexpr int max_transient_retries = 2;
inline constexpr std::chrono::seconds connect_timeout{5};
inline constexpr std::chrono::seconds request_timeout{10};
inline constexpr std::chrono::milliseconds retry_step{500};

using db::models::ExchangeRateInfo;

// One per program, held by AppState.
class NbpRateClient {
  public:
    // The wait between two tries after a passing failure: true when the
    // work was told to stop meanwhile (the fetch then gives up).
    using Pause = std::function<bool(std::chrono::milliseconds)>;

    // No base address switches the rate source off (the cache still answers).
    explicit NbpRateClient(std::optional<std::string> base_address = std::nullopt)
        : base_address_(std::move(base_address)) {}
    NbpRateClient(const NbpRateClient&) = delete;
    NbpRateClient& operator=(const NbpRateClient&) = delete;

    const std::optional<std::string>& base_address() const { return base_address_; }
    // Set once while the program builds its state, before it is shared.
    void set_base_address(std::optional<std::string> address) { base_address_ = std::move(address); }
    // The same; none: a plain sleep that no stop ends.
    void set_pause(Pause pause) { pause_ = std::move(pause); }
    bool pause(std::chrono::milliseconds duration) const;

    std::optional<ExchangeRateInfo> cached(const std::string& code, const std::string& date) const;
    void remember(const std::string& code, const std::string& date, const ExchangeRateInfo& rate);

  private:
    std::optional<std::string> base_address_;
    Pause pause_;
    mutable std::shared_mutex cache_lock_;
    std::map<std::pair<std::string, std::string>, ExchangeRateInfo> cache_;
};

struct RateRequest {
    std::string code; // upper-cased
    util::Date date;
};
// Whether an upper-cased code names a currency (ISO 4217) whose rate NBP can
// publish; PLN and codes that name no currency (XXX, XAU, ...) do not.
bool is_known_currency(std::string_view code);

// The code upper-cased (three letters A-Z of a known currency, never PLN)
// and the date ("%Y-%m-%d").
Result<RateRequest> validate_nbp_rate_request(std::string_view currency_code, std::string_view date);

// The mid rate of the last table before `date`, from the cache or from NBP.
Result<ExchangeRateInfo> fetch_nbp_rate(NbpRateClient& client, std::string_view currency_code, std::string_view date);

// Reads NBP's answer; the code and date serve the log texts only.
Result<ExchangeRateInfo> parse_nbp_rate_response(const nlohmann::json& answer, std::string_view code,
                                                 std::string_view date);

} // namespace app_lib::nbp
