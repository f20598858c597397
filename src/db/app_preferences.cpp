#include "db/app_preferences.hpp"

#include "util/log.hpp"

namespace app_lib::db {

namespace {
constexpr std::string_view app_preferences_target = "app_lib::db";

Result<std::optional<std::string>> read_value(const Pool& pool, std::string_view key) {
    auto connection = TRY(pool->acquire());
    return connection->query_optional(
        "SELECT value FROM app_preferences WHERE key = ?", [](const Row& row) { return row.get<std::string>("value"); },
        key);
}

Result<void> write_value(const Pool& pool, std::string_view key, std::string_view value) {
    auto connection = TRY(pool->acquire());
    TRY(connection->execute(
        "INSERT INTO app_preferences (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        key, value));
    return {};
}
} // namespace

Result<std::optional<std::string>> get_preference(const Pool& pool, std::string_view key) {
    auto value = read_value(pool, key);
    if (!value) log::error(app_preferences_target, "Failed to read preference '{}': {}", key, value.error().message);
    return value;
}

Result<void> set_preference(const Pool& pool, std::string_view key, std::string_view value) {
    auto written = write_value(pool, key, value);
    if (!written)
        log::error(app_preferences_target, "Failed to save preference '{}': {}", key, written.error().message);
    return written;
}

Result<bool> get_bool_preference(const Pool& pool, std::string_view key, bool default_value) {
    auto value = TRY(get_preference(pool, key));
    if (!value) return default_value;
    if (*value == "true") return true;
    if (*value == "false") return false;
    log::warn(app_preferences_target, "Unexpected value for preference '{}': '{}', defaulting to {}", key, *value,
              default_value);
    return default_value;
}

Result<void> set_bool_preference(const Pool& pool, std::string_view key, bool value) {
    return set_preference(pool, key, value ? "true" : "false");
}

} // namespace app_lib::db
