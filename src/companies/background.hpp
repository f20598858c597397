// The companies that background work serves.
//
// A company takes part in background work while it is active, has the switch
// `background_enabled` on, has KSeF credentials (a non-empty stored token or
// an active authentication certificate) and has no recorded credential error
// that still applies to its current credentials.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/connection_pool.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace app_lib::companies {

struct BackgroundCompany {
    std::int64_t id = 0;
    std::string nip;
    // None when never synchronised in the background or unreadable.
    std::optional<util::SysTime> last_background_sync_at;
    friend bool operator==(const BackgroundCompany&, const BackgroundCompany&) = default;
};

// The stored stamp as a UTC time; an unreadable text is logged and counts as none.
std::optional<util::SysTime> parse_last_background_sync_at(const std::optional<std::string>& text,
                                                           std::int64_t company_id);

// The served companies in ascending id order; fails as a whole.
Result<std::vector<BackgroundCompany>> list_background_companies(const db::Pool& pool);

} // namespace app_lib::companies
