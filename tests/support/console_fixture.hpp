// A company on a real database file in a sandbox, and the second writer
// process (console_writer) that works on the same file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "db/connection_pool.hpp"
#include "invoices/exchange_rate_check.hpp"
#include "support/temp_dir.hpp"
#include "util/result.hpp"

namespace console_test {

// No rate is ever available: the documents here are in PLN.
class NoRates final : public app_lib::invoices::ExchangeRateSource {
  public:
    app_lib::Result<app_lib::db::models::ExchangeRateInfo> fetch(std::string_view, std::string_view) override {
        return app_lib::fail("brak kursów");
    }
};

class ConsoleDb : public test_support::SandboxTest {
  protected:
    ConsoleDb();

    void sql(std::string_view statements) const;
    template <class T> T scalar(std::string_view query) const {
        auto connection = MUST(pool->acquire());
        return MUST(connection->query_scalar<T>(query));
    }
    std::vector<std::string> texts(std::string_view query) const;

    // Starts console_writer with these arguments after the data folder.
    pid_t start_writer(std::string_view mode, std::int64_t count, std::vector<std::string> more = {}) const;
    // The exit status of a started writer; -1 when it did not exit normally.
    static int wait_writer(pid_t pid);

    std::filesystem::path data_dir;
    app_lib::db::Pool pool;
};

} // namespace console_test
