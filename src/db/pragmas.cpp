#include "db/pragmas.hpp"

#include <fmt/format.h>

#include "util/log.hpp"

namespace app_lib::db {

// The connection and both texts are held without copying, so they must outlive this object.
ScopedPragma::ScopedPragma(Connection& connection, std::string_view pragma, std::int64_t value,
                           bool (*replaces)(std::int64_t current), std::string_view log_target)
    : connection_(connection), pragma_(pragma), log_target_(log_target) {
    auto current = connection.query_scalar<std::int64_t>(fmt::format("PRAGMA {}", pragma));
    // The order of these tests matters: an empty previous_ means nothing was changed.
    // RelaxedCommits at level 2 sets 1 and remembers 2; at level 1 it does neither.
    if (current && replaces(*current) && connection.execute_batch(fmt::format("PRAGMA {} = {}", pragma, value)))
        previous_ = *current;
}

ScopedPragma::~ScopedPragma() {
    if (!previous_) return;
    if (auto restored = connection_.execute_batch(fmt::format("PRAGMA {} = {}", pragma_, *previous_)); !restored)
        log::warn(log_target_, "PRAGMA {} = {}: {}", pragma_, *previous_, restored.error().text());
}

// 1 is NORMAL; 2 and 3 are FULL and EXTRA.
RelaxedCommits::RelaxedCommits(Connection& connection, std::string_view log_target)
    : ScopedPragma(
          connection, "synchronous", 1, [](std::int64_t level) { return level > 1; }, log_target) {}

// 2 is MEMORY.
JournalsInMemory::JournalsInMemory(Connection& connection, std::string_view log_target)
    : ScopedPragma(
          connection, "temp_store", 2, [](std::int64_t store) { return store != 2; }, log_target) {}

Result<std::int64_t> data_version(Connection& connection) {
    return connection.query_scalar<std::int64_t>("PRAGMA data_version");
}

Result<void> shrink_memory(Connection& connection) { return connection.execute_batch("PRAGMA shrink_memory"); }

} // namespace app_lib::db
