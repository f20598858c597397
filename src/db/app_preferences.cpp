/*
 * Reads and writes text rows of `app_preferences` through a small set of SQL statements, either on
 * a connection borrowed from the pool for one call or on the caller's own. The `get_` and `set_`
 * functions pass their result through `logged_read` or `logged_write`, which report an error and
 * hand it on unchanged; the `read_`, `write_`, `delete_` and `store_` functions return it without
 * logging. The boolean functions are a thin layer over the text ones, so they inherit that
 * logging.
 */
#include "db/app_preferences.hpp"

#include "util/log.hpp"

namespace app_lib::db {

namespace {
constexpr std::string_view app_preferences_target = "app_lib::db";

Result<std::optional<std::string>> read_value(Connection& connection, std::string_view key) {
    return connection.query_optional(
        "SELECT value FROM app_preferences WHERE key = ?", [](const Row& row) { return row.get<std::string>("value"); },
        key);
}

Result<void> write_value(Connection& connection, std::string_view key, std::string_view value) {
    // `excluded.value` is the value the INSERT tried to store, so the text is bound once and
    // serves both the insert and the update.
    TRY(connection.execute(
        "INSERT INTO app_preferences (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        key, value));
    return {};
}

// A missing row is a successful result holding an empty optional, so it is not logged; only a
// failed query or acquire is.
template <class T> Result<T> logged_read(Result<T>&& value, std::string_view key) {
    if (!value) log::error(app_preferences_target, "Failed to read preference '{}': {}", key, value.error().text());
    return std::move(value);
}

Result<void> logged_write(Result<void>&& written, std::string_view key) {
    if (!written) log::error(app_preferences_target, "Failed to save preference '{}': {}", key, written.error().text());
    return std::move(written);
}
} // namespace

Result<std::optional<std::string>> read_preference(Connection& connection, std::string_view key) {
    return read_value(connection, key);
}

Result<std::optional<std::string>> read_preference(const Pool& pool, std::string_view key) {
    auto connection = TRY(pool->acquire());
    return read_value(*connection, key);
}

Result<std::optional<std::string>> get_preference(const Pool& pool, std::string_view key) {
    return logged_read(
        [&]() -> Result<std::optional<std::string>> {
            // Inside the lambda a failed TRY leaves only the lambda, so a failed acquire also
            // reaches `logged_read`. Without the lambda it would return straight to the caller,
            // unlogged.
            auto connection = TRY(pool->acquire());
            return read_value(*connection, key);
        }(),
        key);
}

Result<std::optional<std::string>> get_preference(Connection& connection, std::string_view key) {
    return logged_read(read_value(connection, key), key);
}

Result<void> set_preference(const Pool& pool, std::string_view key, std::string_view value) {
    return logged_write(
        [&]() -> Result<void> {
            auto connection = TRY(pool->acquire());
            return write_value(*connection, key, value);
        }(),
        key);
}

Result<void> set_preference(Connection& connection, std::string_view key, std::string_view value) {
    return logged_write(write_value(connection, key, value), key);
}

Result<bool> get_bool_preference(const Pool& pool, std::string_view key, bool default_value) {
    // A failed read returns the error, already logged by `get_preference`; the default does not
    // hide it.
    auto value = TRY(get_preference(pool, key));
    if (!value) return default_value;
    if (*value == "true") return true;
    if (*value == "false") return false;
    // The comparison is exact: a stored "1" or "True" ends here, and with a default of false gives
    // false. The row keeps its text, so the warning repeats on the next read.
    log::warn(app_preferences_target, "Unexpected value for preference '{}': '{}', defaulting to {}", key, *value,
              default_value);
    return default_value;
}

Result<void> set_bool_preference(const Pool& pool, std::string_view key, bool value) {
    return set_preference(pool, key, value ? "true" : "false");
}

Result<void> set_bool_preference(Connection& connection, std::string_view key, bool value) {
    return set_preference(connection, key, value ? "true" : "false");
}

Result<void> write_preference(Connection& connection, std::string_view key, std::string_view value) {
    return write_value(connection, key, value);
}

Result<void> write_preference_once(Connection& connection, std::string_view key, std::string_view first,
                                   std::string_view present) {
    // The update binds its own third parameter instead of `excluded.value`. With first "a" and
    // present "b", the first call stores "a" and later calls store "b".
    TRY(connection.execute(
        "INSERT INTO app_preferences (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = ?", key, first,
        present));
    return {};
}

Result<void> delete_preference(Connection& connection, std::string_view key) {
    // Deleting a key that has no row succeeds too, as SQLite then just changes zero rows.
    TRY(connection.execute("DELETE FROM app_preferences WHERE key = ?", key));
    return {};
}

Result<void> store_active_company_id(Connection& connection, std::int64_t company_id) {
    // The key is spelled out in the SQL and must stay equal to
    // `preference_keys::active_company_id`. The id is stored as decimal text, so 42 becomes "42".
    TRY(connection.execute("INSERT OR REPLACE INTO app_preferences (key, value) VALUES ('active_company_id', ?)",
                           std::to_string(company_id)));
    return {};
}

} // namespace app_lib::db
