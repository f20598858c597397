/*
 * Holds the SQL that takes, renews, deletes and reads a company's lease row. Each write puts its
 * condition in the statement itself and returns the number of rows changed, so checking and
 * writing are one atomic step and the caller learns from 1 or 0 whether it won.
 */
#include "coordination/store.hpp"

namespace app_lib::coordination {

// The comparison is strict and made on text. A row expiring at 12:02:00.000Z survives an upsert
// stamped 12:02:00.000Z (0 rows) and falls to one stamped 12:02:00.001Z (1 row).
Result<std::int64_t> upsert_lease(db::Connection& connection, std::int64_t company_id, const LeaseRow& r) {
    return connection.execute(
        "INSERT INTO sync_lease (company_id, owner, pid, token, heartbeat_at, expires_at, host, process_start) VALUES "
        "(?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(company_id) DO UPDATE SET owner = excluded.owner, pid = excluded.pid, token = excluded.token, "
        "heartbeat_at = excluded.heartbeat_at, expires_at = excluded.expires_at, host = excluded.host, "
        "process_start = excluded.process_start "
        "WHERE sync_lease.expires_at < excluded.heartbeat_at",
        company_id, r.owner, r.pid, r.token, r.heartbeat_at, r.expires_at, r.host, r.process_start);
}

// Ignores expiry, so the caller must first have established that the holder of `held_token` has
// ended.
Result<std::int64_t> take_over_lease(db::Connection& connection, std::int64_t company_id, const LeaseRow& r,
                                     std::string_view held_token) {
    return connection.execute(
        "UPDATE sync_lease SET owner = ?, pid = ?, token = ?, heartbeat_at = ?, expires_at = ?, host = ?, "
        "process_start = ? WHERE company_id = ? AND token = ?",
        r.owner, r.pid, r.token, r.heartbeat_at, r.expires_at, r.host, r.process_start, company_id, held_token);
}

// Expiry is not tested: a late renewal still succeeds as long as nobody has taken the row.
Result<std::int64_t> renew_lease(db::Connection& connection, std::int64_t company_id, std::string_view token,
                                 std::string_view heartbeat_at, std::string_view expires_at) {
    return connection.execute(
        "UPDATE sync_lease SET heartbeat_at = ?, expires_at = ? WHERE company_id = ? AND token = ?", heartbeat_at,
        expires_at, company_id, token);
}

Result<std::int64_t> delete_lease(db::Connection& connection, std::int64_t company_id, std::string_view token) {
    return connection.execute("DELETE FROM sync_lease WHERE company_id = ? AND token = ?", company_id, token);
}

Result<db::Statement> prepare_lease_read(db::Connection& connection, std::int64_t company_id) {
    auto statement = TRY(connection.prepare("SELECT owner, pid, heartbeat_at, expires_at, token, host, process_start "
                                            "FROM sync_lease WHERE company_id = ?"));
    TRY(statement.bind(1, company_id));
    return statement;
}

} // namespace app_lib::coordination
