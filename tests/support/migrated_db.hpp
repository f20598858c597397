// Migrated database files for tests that need the current schema but do not
// test the migrations: every fresh file would otherwise run all migrations.
//
// One template per schema (named by a hash of the migration list) is
// migrated once, next to the test executables so that the test processes
// started one per case share it, and copied into each test's folder. The
// migration tests still migrate from scratch.
#pragma once

#include <filesystem>

#include "startup/database.hpp"
#include "util/result.hpp"

namespace test_support {

// `root`/data, created.
std::filesystem::path make_data_dir(const std::filesystem::path& root);

// Copies a migrated database to `path` unless a file is there already.
void place_migrated_database(const std::filesystem::path& path);

// open_database_pool() on a data folder whose database of `environment` was
// first placed by place_migrated_database().
app_lib::Result<app_lib::db::Pool> open_migrated_pool(const std::filesystem::path& data_dir,
                                                      app_lib::db::KsefEnvironment environment);

} // namespace test_support
