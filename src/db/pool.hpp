// Opening the database of one KSeF environment: the single way any process
// gets at the file "tolvka-{environment}.db" in the data folder.
//
// The open brings the schema up to date (on a connection of its own, before
// any pooled connection exists), creates the process's pool with its fixed
// settings, runs the one-off steps it is given on it in their order, and only
// then hands the pool to the caller, who owns it. The steps themselves (the
// repairs and back-fills of stored data) belong to the areas above.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection_pool.hpp"
#include "db/enums.hpp"
#include "db/models/company_config.hpp"
#include "util/result.hpp"

namespace app_lib::startup {

// "tolvka-{environment}.db"
std::string database_file_name(db::KsefEnvironment environment);

// The environment whose database `file` is, by its name (the inverse of
// database_file_name); none for a file of any other name. The rows of a
// database are of its environment whatever a column of theirs says.
std::optional<db::KsefEnvironment> database_environment(const std::filesystem::path& file);
std::optional<db::KsefEnvironment> database_environment(const db::Pool& pool);
// The environment a company's rows in `pool` are kept in: the database's
// own, which names the verification host of its invoices' codes, the
// prefix of their file names and whether the white list answers for them.
// The company's column only stands in for a file named for no environment
// (a copy opened by a tool): a company created before it was kept right
// holds "production" there in any database.
db::KsefEnvironment database_environment(const db::Pool& pool, const db::models::CompanyConfig& company);

// The settings of every process pool on an environment database.
db::PoolOptions database_pool_options(const std::filesystem::path& file);

// Pools opened from now on call `observer` after every borrowing of a
// connection that changed rows (see `db::PoolOptions::after_write`). A
// program that announces its writes sets it once, before its first pool.
void observe_database_writes(std::function<void()> observer);

// One step run on a fresh pool after the migrations; it logs its own failures.
// It is told the environment of the database being opened.
struct OneOffStep {
    std::string_view name;
    std::function<void(const db::Pool&, db::KsefEnvironment)> run;
};

// The indexes of the invoice list, made at every open (a one-off step that
// logs its own failure).
void create_list_indexes(const db::Pool& pool);

// On a data folder that takes no writes (read-only, or a full disk) a file
// that needs no migration opens all the same, without the one-off steps:
// reads work and every write fails with the storage's cause.
Result<db::Pool> open_database_pool(const std::filesystem::path& data_dir, db::KsefEnvironment environment,
                                    const std::vector<OneOffStep>& steps);

// Why the database of `pool` takes no writes now, as a write would fail:
// the pool was opened without writes, or the data folder or the file
// refuses them, or the disk has no room left (kind Database, with the
// storage's code). None while writes can be taken.
std::optional<Error> database_write_refusal(const db::Pool& pool);

// The pool of a program that only reads: no migration, the file is never
// created; in a folder that takes no writes the file is read as it stands.
Result<db::Pool> open_database_for_reading(const std::filesystem::path& file);

} // namespace app_lib::startup
