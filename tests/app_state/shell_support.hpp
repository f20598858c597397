// A sandbox with a data folder and helpers to shape an environment database.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "db/enums.hpp"
#include "startup/database.hpp"
#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"

namespace shell_test {

class ShellSandbox : public test_support::SandboxTest {
  protected:
    ShellSandbox() { std::filesystem::create_directories(data_dir()); }

    std::filesystem::path data_dir() const { return temp_.path() / "data"; }

    // Runs SQL on the environment's database (created and migrated when missing).
    void sql(app_lib::db::KsefEnvironment environment, std::string_view statements) const {
        auto pool = MUST(test_support::open_migrated_pool(data_dir(), environment));
        auto connection = MUST(pool->acquire());
        MUST(connection->execute_batch(statements));
    }

    template <class T> T scalar(app_lib::db::KsefEnvironment environment, std::string_view query) const {
        auto pool = MUST(test_support::open_migrated_pool(data_dir(), environment));
        auto connection = MUST(pool->acquire());
        return MUST(connection->query_scalar<T>(query));
    }
};

} // namespace shell_test
