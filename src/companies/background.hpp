// The companies that background work serves.
//
// A company takes part in background work while it is active, has the switch
// `background_enabled` on and has KSeF credentials (a non-empty stored token
// or an active authentication certificate). A recorded credential error that
// still applies to its current credentials does not take it out: KSeF's
// refusal is shown beside the company, and the work asks KSeF again at its
// interval, since a refusal may end without new credentials (KSeF refused a
// valid token while it restarted).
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
    // When KSeF last refused the credentials stored now; none without such an error.
    std::optional<util::SysTime> credential_error_at{};
    friend bool operator==(const BackgroundCompany&, const BackgroundCompany&) = default;
};

// The stored stamp as a UTC time; an unreadable text is logged and counts as none.
std::optional<util::SysTime> parse_last_background_sync_at(const std::optional<std::string>& text,
                                                           std::int64_t company_id);

// The served companies in ascending id order; fails as a whole.
Result<std::vector<BackgroundCompany>> list_background_companies(const db::Pool& pool);

} // namespace app_lib::companies
