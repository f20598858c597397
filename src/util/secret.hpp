// A secret that passes through the program in clear (a KSeF token, an SMTP
// password, the background service's bearer token).
//
// Invariant: the clear text never reaches a log line or a message by
// accident. `Secret` formats as "***" (with {fmt} and with streams), has no
// implicit conversion to text, and `reveal()` is the one way to the clear
// text, called only by the code that uses or protects the secret.
#pragma once

#include <algorithm>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace app_lib {

inline constexpr std::string_view secret_mask = "***";

class Secret {
  public:
    Secret() = default;
    explicit Secret(std::string clear) : clear_(std::move(clear)) {}

    const std::string& reveal() const noexcept { return clear_; }
    bool empty() const noexcept { return clear_.empty(); }

    friend bool operator==(const Secret&, const Secret&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Secret&) { return out << secret_mask; }

  private:
    // The record engine reads and writes a secret as a text through this
    // member: it stays the first and only data member (standard layout).
    std::string clear_;
};

} // namespace app_lib

template <> struct fmt::formatter<app_lib::Secret> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    template <class Context> auto format(const app_lib::Secret&, Context& ctx) const {
        return std::copy(app_lib::secret_mask.begin(), app_lib::secret_mask.end(), ctx.out());
    }
};
