// A sandboxed environment database with companies 1 and 2, a command table
// to call, and a pinned "today".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app_state.hpp"
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "startup/database.hpp"
#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"

namespace registers_test {

// Gives each test its own migrated database in a temporary directory, two companies and a fixed
// clock, and runs commands by name as the application would dispatch them. The constructor does
// the whole set-up, so derived fixtures can insert their rows in their own constructors. SQL
// helpers and commands share one pool, and a test can therefore prepare or inspect rows around a
// command.
class RegisterDb : public test_support::SandboxTest {
  protected:
    explicit RegisterDb(app_lib::db::KsefEnvironment environment = app_lib::db::KsefEnvironment::Test)
        : environment_(environment) {
        using namespace std::chrono;
        // Noon UTC on 7 March 2025. The time is set before the clock is pinned and before the
        // database is opened, so what runs from there on starts from this date.
        clock_.set(sys_days{year{2025} / March / day{7}} + hours{12});
        pinned_.emplace(clock_);
        std::filesystem::create_directories(data_dir());
        // The directory must exist before the database is opened in it. MUST stands wherever a
        // failed result leaves the test nothing to go on with.
        pool = MUST(test_support::open_migrated_pool(data_dir(), environment_));
        sql("INSERT INTO company_config (id, company_name, nip) VALUES (1, 'Firma 1', '5260000001'), "
            "(2, 'Firma 2', '5260000002')");
    }

    std::filesystem::path data_dir() const { return temp_.path() / "data"; }

    // Takes a batch, so one string may hold several statements. It has no parameters; values are
    // written into the text.
    void sql(std::string_view statements) const {
        auto connection = MUST(pool->acquire());
        MUST(connection->execute_batch(statements));
    }
    // The caller names the type to read, for example scalar<std::int64_t> for a COUNT, and further
    // arguments are passed on to the query.
    template <class T, class... Args> T scalar(std::string_view query, const Args&... args) const {
        auto connection = MUST(pool->acquire());
        return MUST(connection->query_scalar<T>(query, args...));
    }

    // Builds a new state for every command, so the calling company can differ from call to call
    // while the data stays in the shared pool. With std::nullopt no company is active.
    app_lib::commands::CommandContext context(std::optional<std::int64_t> company = 1) const {
        app_lib::commands::CommandContext context;
        context.state = app_lib::app_state::new_app_state(pool, environment_, data_dir(), company);
        return context;
    }
    // The command's reply, or its error value.
    nlohmann::ordered_json call(std::string_view name, nlohmann::json args = nlohmann::json::object(),
                                std::optional<std::int64_t> company = 1) {
        auto outcome = app_lib::commands::call_command(app_lib::commands::command_table(), context(company), tasks_,
                                                       name, std::move(args));
        // Success and failure come back in the same form, so a test tells them apart by shape: an
        // object is a row, a string an error text.
        return outcome ? *outcome : outcome.error();
    }
    // The error text of a command expected to fail.
    std::string refusal(std::string_view name, nlohmann::json args, std::optional<std::int64_t> company = 1) {
        auto outcome = app_lib::commands::call_command(app_lib::commands::command_table(), context(company), tasks_,
                                                       name, std::move(args));
        // An unexpected success returns text that matches no expected message, so the test fails
        // and shows what the command answered.
        if (outcome) return "succeeded: " + outcome->dump();
        return outcome.error().is_string() ? outcome.error().get<std::string>() : outcome.error().dump();
    }

    app_lib::db::KsefEnvironment environment_;
    app_lib::db::Pool pool;

  private:
    app_lib::util::FixedClock clock_{app_lib::util::SysTime{}};
    // Declared after the clock it refers to, so it is destroyed first and the clock outlives the
    // pinning. It is optional because it can only be made once the constructor has set the time.
    std::optional<app_lib::util::ScopedClock> pinned_;
    app_lib::commands::TaskPool tasks_{1};
};

} // namespace registers_test
