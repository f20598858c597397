#include "db/pragmas.hpp"

#include <fmt/format.h>

#include "util/log.hpp"

namespace app_lib::db {

RelaxedCommits::RelaxedCommits(Connection& connection, std::string_view log_target)
    : connection_(connection), log_target_(log_target) {
    auto level = connection.query_scalar<std::int64_t>("PRAGMA synchronous");
    if (level && *level > 1 && connection.execute_batch("PRAGMA synchronous = NORMAL")) previous_ = *level;
}

RelaxedCommits::~RelaxedCommits() {
    if (!previous_) return;
    if (auto restored = connection_.execute_batch(fmt::format("PRAGMA synchronous = {}", *previous_)); !restored)
        log::warn(log_target_, "PRAGMA synchronous = {}: {}", *previous_, restored.error().message);
}

JournalsInMemory::JournalsInMemory(Connection& connection, std::string_view log_target)
    : connection_(connection), log_target_(log_target) {
    auto store = connection.query_scalar<std::int64_t>("PRAGMA temp_store");
    if (store && *store != 2 && connection.execute_batch("PRAGMA temp_store = MEMORY")) previous_ = *store;
}

JournalsInMemory::~JournalsInMemory() {
    if (!previous_) return;
    if (auto restored = connection_.execute_batch(fmt::format("PRAGMA temp_store = {}", *previous_)); !restored)
        log::warn(log_target_, "PRAGMA temp_store = {}: {}", *previous_, restored.error().message);
}

Result<std::int64_t> data_version(Connection& connection) {
    return connection.query_scalar<std::int64_t>("PRAGMA data_version");
}

Result<void> shrink_memory(Connection& connection) { return connection.execute_batch("PRAGMA shrink_memory"); }

} // namespace app_lib::db
