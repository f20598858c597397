// A sandboxed environment database with company 1, a recording opener and
// the real command table, for the mail, attachment and integration tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "platform/opener.hpp"
#include "support/temp_dir.hpp"

namespace mail_test {

class MailDb : public test_support::SandboxTest {
  protected:
    MailDb();

    void sql(std::string_view statements) const;
    template <class T> T scalar(std::string_view query) const {
        auto connection = MUST(pool->acquire());
        return MUST(connection->query_scalar<T>(query));
    }
    // A company row with its id.
    void add_company(std::int64_t id) const;
    // An invoice row of the company; returns its id.
    std::int64_t add_invoice(std::string_view direction, std::string_view issue_date = "2024-05-17",
                             std::int64_t company_id = 1) const;

    app_lib::commands::CommandContext context(std::optional<std::int64_t> company = 1) const;
    // Runs a command of the real table; the reply or the error value.
    nlohmann::ordered_json call(std::string_view name, nlohmann::json args = nlohmann::json::object(),
                                std::optional<std::int64_t> company = 1);

    std::filesystem::path data_dir;
    app_lib::db::Pool pool;
    std::shared_ptr<app_lib::platform::RecordingOpener> opener = std::make_shared<app_lib::platform::RecordingOpener>();
    app_lib::commands::TaskPool tasks{1};
};

} // namespace mail_test
