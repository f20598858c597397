// The migration runner: brings the database file of one environment to the
// current schema before any pool is opened on it.
//
// One run opens its own connection with foreign keys off (rebuilds drop and
// recreate tables that others refer to), switches the file to the
// write-ahead log, applies every migration whose name `_migrations` lacks,
// each in one transaction together with its bookkeeping row, and checks the
// foreign keys of the whole file when anything was applied. A migration that
// fails leaves nothing of itself behind; those applied before it stay.
//
// Users come with years of data. Before a run that may rebuild tables (a
// migration's SQL does, or its C++ step may fall back to it) the free disk
// space is checked against what the copies, the log and the compaction
// need, and a run that falls short changes nothing. A run that leaves more
// than a fifth of the file free (the pages of the tables it rebuilt) gives
// them back, so that the file grows by at most a quarter. Rows that refer to
// nothing (left by an older version) are reported in the log and never keep
// the program from starting.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db/migration_list.hpp"
#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace app_lib::db {

// Applies every pending migration of migration_list(). The error is a Polish
// text, already logged.
Result<void> run_migrations(const std::filesystem::path& path);

// The same with another list: a prefix of migration_list() leaves a database
// as an older version of the program left it.
Result<void> run_migrations(const std::filesystem::path& path, std::span<const Migration> list);

// The disk under a folder as the check before a rebuild sees it: which disk
// it is (none when it cannot be told: the folder then counts as a disk of
// its own) and the bytes free there for this user (none when they cannot be
// told: nothing is refused for that disk).
struct FolderDisk {
    std::optional<std::uintmax_t> device;
    std::optional<std::uintmax_t> free;
};
using DiskOf = std::function<FolderDisk(const std::filesystem::path& folder)>;

// The same with the disks told by `disk_of`.
Result<void> run_migrations(const std::filesystem::path& path, std::span<const Migration> list, const DiskOf& disk_of);

// Whether the file lacks a migration of migration_list(); reads only.
Result<bool> migrations_pending(Connection& connection);

// The names of the migrations the database records, in the order they were applied.
Result<std::vector<std::string>> applied_migration_names(Connection& connection);

} // namespace app_lib::db
