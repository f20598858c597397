// A sandboxed environment database with helpers to store invoice rows
// directly, a pinned clock and an application state around the pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "app_state.hpp"
#include "commands/dispatcher.hpp"
#include "commands/frontend_emitter.hpp"
#include "platform/opener.hpp"
#include "startup/database.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"

namespace invoices_test {

struct Row {
    std::string number;
    std::string issue_date = "2024-03-10";
    std::string direction = "issued";
    std::string kind = "invoice";
    std::string type = "VAT";
    std::int64_t company_id = 1;
    std::string status = "accepted";
    std::optional<std::string> contractor_name{};
    std::optional<std::string> contractor_nip{};
    std::optional<std::string> sale_date{};
    double gross_total = 100;
    int is_read = 1;
};

// Keeps every direct front-end event; fails while `refuse` is set.
class RecordingFrontend final : public app_lib::startup::FrontendEmitter {
  public:
    app_lib::Result<void> emit(std::string_view event, const nlohmann::json& payload) override;
    std::vector<std::string> events() const;
    bool refuse = false;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_; // "name payload"
};

class InvoiceDb : public test_support::SandboxTest {
  protected:
    InvoiceDb();

    // Pins "now" to noon (UTC) of the day, local time zone Europe/Warsaw.
    void today_is(int year, unsigned month, unsigned day);

    void sql(std::string_view statements) const;
    std::int64_t insert(const Row& row) const;
    // A second company (id 2) next to the default one.
    void add_company(std::int64_t id) const;

    // One pooled connection kept for the test, for the functions that take a connection.
    app_lib::db::Connection& connection() {
        if (!held_) held_.emplace(MUST(pool->acquire()));
        return held_->get();
    }

    // Each column of the invoice row as text (NULL as none), by column name.
    std::map<std::string, std::optional<std::string>> invoice_columns(std::int64_t id);

    template <class T> T scalar(std::string_view query) const {
        auto connection = MUST(pool->acquire());
        return MUST(connection->query_scalar<T>(query));
    }

    // A command context on this database with company 1 active.
    app_lib::commands::CommandContext context(std::optional<std::int64_t> company = 1) const;
    // Runs a command of the real table; the reply or the error value.
    nlohmann::ordered_json call(std::string_view name, nlohmann::json args = nlohmann::json::object(),
                                std::optional<std::int64_t> company = 1);

    std::shared_ptr<RecordingFrontend> frontend = std::make_shared<RecordingFrontend>();
    // Whatever a command opens in the viewer lands here.
    std::shared_ptr<app_lib::platform::RecordingOpener> opener = std::make_shared<app_lib::platform::RecordingOpener>();

    app_lib::util::FixedClock clock{app_lib::util::SysTime{}};
    std::optional<app_lib::util::ScopedClock> pinned;
    std::filesystem::path data_dir;
    app_lib::db::Pool pool;
    app_lib::commands::TaskPool tasks{1};

  private:
    std::optional<app_lib::db::PooledConnection> held_;
};

} // namespace invoices_test
