// A sandboxed environment database with companies 1 and 2 and the tool
// context of a call on it; the day is pinned to 2025-03-07.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/registry/registry.hpp"
#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"

namespace tools_test {

// A parameter record with the fields that `fill` sets, the rest defaulted.
template <class P, class Fill> P with(Fill&& fill) {
    // Value-initialised, so a plain number or flag that `fill` leaves alone is zero and not
    // indeterminate.
    P p{};
    fill(p);
    return p;
}

// The base supplies the temporary folder; this class adds the clock, the pool and the two
// companies, which exist before a test's body runs.
class ToolDb : public test_support::SandboxTest {
  protected:
    // The order matters: the clock is pinned before the pool is opened, so code that asks it for
    // the time already sees the fixed day, and the folder is created before the database is opened
    // in it.
    explicit ToolDb(app_lib::db::KsefEnvironment environment = app_lib::db::KsefEnvironment::Test)
        : environment_(environment) {
        using namespace std::chrono;
        // Noon UTC is still 7 March in Polish local time, so neither reading of the clock slips to
        // a neighbouring day.
        clock_.set(sys_days{year{2025} / March / day{7}} + hours{12});
        pinned_.emplace(clock_);
        std::filesystem::create_directories(data_dir());
        pool = MUST(test_support::open_migrated_pool(data_dir(), environment_));
        sql("INSERT INTO company_config (id, company_name, nip) VALUES (1, 'Firma 1', '5260000001'), "
            "(2, 'Firma 2', '5260000002')");
    }

    std::filesystem::path data_dir() const { return temp_.path() / "data"; }

    void sql(std::string_view statements) const {
        auto connection = MUST(pool->acquire());
        MUST(connection->execute_batch(statements));
    }
    template <class T, class... Args> T scalar(std::string_view query, const Args&... args) const {
        auto connection = MUST(pool->acquire());
        return MUST(connection->query_scalar<T>(query, args...));
    }

    // The context shares the fixture's pool, so a tool sees what `sql()` wrote. Pass 2 to act as
    // the other company.
    tolvka_cli::cli::registry::ToolContext context(std::int64_t company = 1, bool from_mcp = false) const {
        tolvka_cli::cli::registry::ToolContext c;
        c.data_dir = data_dir();
        c.company_id = company;
        c.pool = pool;
        c.environment = environment_;
        c.from_mcp = from_mcp;
        return c;
    }

    // The failure text of a call expected to fail.
    template <class R> static std::string refusal(const R& result) {
        // A call that succeeds against expectation returns its reply as text, so the failed
        // comparison prints what came back. This needs a result whose value has `dump()`.
        if (result) return "succeeded: " + result->dump();
        return result.error().message;
    }

    app_lib::db::KsefEnvironment environment_;
    app_lib::db::Pool pool;

  private:
    // Declared before `pinned_`, so it is destroyed after it: the pin refers to this clock and
    // must be lifted while the clock still exists.
    app_lib::util::FixedClock clock_{app_lib::util::SysTime{}};
    std::optional<app_lib::util::ScopedClock> pinned_;
};

} // namespace tools_test
