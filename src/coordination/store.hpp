// The `sync_lease` table: one row per company while a process holds its
// synchronisation. A row is taken by an upsert that wins only over an
// expired one, or over a holder that no longer runs while it still carries
// that holder's token; it is renewed and released only with its own token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace app_lib::coordination {

// A holder's row as it is written.
struct LeaseRow {
    std::string_view owner;
    std::int64_t pid = 0;
    std::string_view token;
    std::string_view heartbeat_at;
    std::string_view expires_at;
    std::optional<std::string> host;
    std::optional<std::string> process_start;
};

// The row made or taken over from an expired one: 1, else 0.
Result<std::int64_t> upsert_lease(db::Connection& connection, std::int64_t company_id, const LeaseRow& row);
// The row taken from the holder of `held_token`: 1, else 0.
Result<std::int64_t> take_over_lease(db::Connection& connection, std::int64_t company_id, const LeaseRow& row,
                                     std::string_view held_token);
Result<std::int64_t> renew_lease(db::Connection& connection, std::int64_t company_id, std::string_view token,
                                 std::string_view heartbeat_at, std::string_view expires_at);
Result<std::int64_t> delete_lease(db::Connection& connection, std::int64_t company_id, std::string_view token);
// The statement that reads the company's row back (owner, pid, heartbeat,
// expiry, token, host, process start), prepared and bound, for the caller to step.
Result<db::Statement> prepare_lease_read(db::Connection& connection, std::int64_t company_id);
// The rows that expire after `now`, by company: company, owner, pid, heartbeat, expiry.
template <class Reader> auto select_live_leases(db::Connection& connection, std::string_view now, Reader&& reader) {
    return connection.query_all(
        "SELECT company_id, owner, pid, heartbeat_at, expires_at FROM sync_lease WHERE expires_at > ? ORDER BY "
        "company_id",
        std::forward<Reader>(reader), now);
}

} // namespace app_lib::coordination
