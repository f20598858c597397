#include "ksef/auth.hpp"

#include <fmt/format.h>

#include "ksef/api_records.hpp"
#include "util/log.hpp"

namespace app_lib::ksef {

namespace {

constexpr std::string_view auth_log_target = "app_lib::ksef::auth";
constexpr int auth_poll_attempts = 30;
constexpr std::uint32_t max_consecutive_failures = 4;
constexpr std::chrono::milliseconds auth_poll_interval{2000};

std::string joined_details(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : "; ") + part;
    return out;
}

} // namespace

KsefResult<RedeemedTokens> redeem_auth_tokens(const KsefClient& client, std::string_view reference_number,
                                              std::string_view authentication_token) {
    const std::string path = "/auth/" + path_segment(reference_number);
    std::uint32_t failures = 0;
    bool confirmed = false;
    for (int attempt = 1; attempt <= auth_poll_attempts && !confirmed; ++attempt) {
        client.pause(auth_poll_interval);
        auto answer = ksef_get_json<AuthStatusResponse>(client, path, authentication_token);
        if (!answer) {
            ++failures;
            log::warn(auth_log_target, "KSeF auth poll attempt {} error ({} consecutive): {}", attempt, failures,
                      answer.error().display());
            if (failures > max_consecutive_failures) return ksef_fail(std::move(answer.error()));
            continue;
        }
        failures = 0;
        const StatusInfo& status = answer->status;
        log::info(auth_log_target, "KSeF auth poll attempt {}: code={}, description={}", attempt, status.code,
                  status.description);
        if (status.code == 100) continue;
        if (status.code == 200) {
            confirmed = true;
            break;
        }
        auto details = status.details.value_or(std::vector<std::string>{});
        log::warn(auth_log_target, "KSeF auth rejected: code={}, description={}, details={}", status.code,
                  status.description, joined_details(details));
        return ksef_fail(KsefError::AuthFailed{status.description, std::move(details), status.code});
    }
    if (!confirmed) return ksef_fail(KsefError::Message{std::string(auth_not_confirmed_text)});
    auto redeemed = TRY(ksef_post_empty<TokenRedeemResponse>(client, "/auth/token/redeem", authentication_token));
    return RedeemedTokens{std::move(redeemed.access_token.token), std::move(redeemed.refresh_token.token)};
}

} // namespace app_lib::ksef
