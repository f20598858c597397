// A secret that the user types in clear (the KSeF token, the SMTP password)
// and that crosses the front-end boundary inside a payload record.
//
// Invariant: the clear text never reaches a log line by accident. `Secret`
// formats as "***", has no implicit conversion to text, and the payload
// records that hold one have no JSON writer (they are read, never written).
// Reading the clear text takes an explicit `reveal()`, which only the code
// that encrypts or uses the secret calls.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "records/record.hpp"

namespace app_lib::db::models {

class Secret {
  public:
    Secret() = default;
    explicit Secret(std::string clear) : clear_(std::move(clear)) {}

    const std::string& reveal() const noexcept { return clear_; }
    bool empty() const noexcept { return clear_.empty(); }

    friend bool operator==(const Secret&, const Secret&) = default;

  private:
    // The record engine reads the secret as a text through this member: it
    // must stay the first and only data member (standard layout).
    std::string clear_;
};

} // namespace app_lib::db::models

template <> struct fmt::formatter<app_lib::db::models::Secret> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    template <class Context> auto format(const app_lib::db::models::Secret&, Context& ctx) const {
        constexpr std::string_view masked = "***";
        return std::copy(masked.begin(), masked.end(), ctx.out());
    }
};

namespace app_lib::records {
// A secret is read exactly as a text; the engine reaches the text through the
// secret's only member, which shares the secret's address.
template <> struct OpsOf<db::models::Secret> {
    static_assert(std::is_standard_layout_v<db::models::Secret> && sizeof(db::models::Secret) == sizeof(std::string));
    static const TypeOps* get() { return &text_ops; }
};
} // namespace app_lib::records
