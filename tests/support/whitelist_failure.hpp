// A failed white-list query as the journal keeps it: its text and its
// `error_kind` ("temporary", "permanent", "rate_limited").
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "whitelist/store.hpp"

namespace test_support {

struct WhitelistFailure {
    std::string message;
    std::string_view kind;
    friend bool operator==(const WhitelistFailure&, const WhitelistFailure&) = default;
    friend std::ostream& operator<<(std::ostream& out, const WhitelistFailure& failure) {
        return out << failure.kind << ": " << failure.message;
    }
};

inline WhitelistFailure journalled(const app_lib::Error& error) {
    return {error.text(), app_lib::whitelist::journal_error_kind(error)};
}

} // namespace test_support
