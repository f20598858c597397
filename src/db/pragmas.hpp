// The connection settings and counters that other modules read or change:
// every PRAGMA of the program outside the migrations and the pool's opening
// stands here.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace app_lib::db {

// A setting of the connection changed while this lives and given back when
// it is dropped. A setting that cannot be read or changed leaves the
// connection as it was; one that cannot be given back is logged under
// `log_target`. Made before the transaction it is for, dropped after it.
class ScopedPragma {
  public:
    // `pragma` becomes `value` where its current value is one that `replaces` accepts.
    ScopedPragma(Connection& connection, std::string_view pragma, std::int64_t value,
                 bool (*replaces)(std::int64_t current), std::string_view log_target);
    ~ScopedPragma();
    ScopedPragma(const ScopedPragma&) = delete;
    ScopedPragma& operator=(const ScopedPragma&) = delete;

  private:
    Connection& connection_;
    std::string_view pragma_;
    std::string_view log_target_;
    std::optional<std::int64_t> previous_;
};

// A commit of the connection skips the disk sync while this lives (synchronous
// NORMAL instead of FULL or EXTRA). For writes that can be fetched again: WAL
// keeps the file consistent and a killed process loses nothing committed.
struct RelaxedCommits : ScopedPragma {
    RelaxedCommits(Connection& connection, std::string_view log_target);
};

// The undo journals of the connection's savepoints and statements stay in
// memory while this lives (temp_store MEMORY for its next transactions),
// where SQLite would move each one past 64 KiB into a temporary file of its
// own. For a writer whose savepoints are small and soon released, such as
// one per stored document: memory then holds one document's journal at a
// time. Not for a writer whose single statement rewrites a whole table, whose
// journal would be held in memory whole.
struct JournalsInMemory : ScopedPragma {
    JournalsInMemory(Connection& connection, std::string_view log_target);
};

// The database file's change counter as this connection sees it: it moves
// when another connection commits.
Result<std::int64_t> data_version(Connection& connection);
// Frees what the connection's cache can give back.
Result<void> shrink_memory(Connection& connection);

} // namespace app_lib::db
