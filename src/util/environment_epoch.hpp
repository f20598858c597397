// EnvironmentEpoch: whether the active KSeF environment changed while a piece
// of work ran.
//
// Work takes a token when it begins and checks it before each step whose
// result belongs to the environment it began under (a stored row, an event, a
// cached token); once the environment was switched the check fails with kind
// EnvironmentSwitched and the work drops its result. The epoch only grows: an
// environment switch bumps it once when it begins and once when the new
// environment is in place, so a token taken at any moment of a switch
// differs from one taken after it. Lock-free; any thread may check.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "util/result.hpp"

namespace app_lib::util {

// The failure's text where the caller names none; only logged.
inline constexpr std::string_view environment_switched_default_text = "environment switched";

// The epoch's value when the work began.
struct EpochToken {
    std::uint64_t generation = 0;
    friend bool operator==(EpochToken, EpochToken) = default;
};

class EnvironmentEpoch {
  public:
    using Token = EpochToken;

    EnvironmentEpoch() = default;
    EnvironmentEpoch(const EnvironmentEpoch&) = delete;
    EnvironmentEpoch& operator=(const EnvironmentEpoch&) = delete;

    Token current() const noexcept { return Token{generation_.load()}; }
    // Fails with kind EnvironmentSwitched and `message` once the epoch moved past `token`.
    Result<void> check(Token token, std::string_view message = environment_switched_default_text) const;
    // One step of an environment switch.
    void bump() noexcept { generation_.fetch_add(1); }

  private:
    std::atomic<std::uint64_t> generation_{0};
};

} // namespace app_lib::util
