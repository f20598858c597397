// A sandboxed data folder with a migrated test-environment database, an
// application state around it and a recording front-end, for the company and
// configuration commands.
#pragma once

#include <cstdint>
#include <filesystem>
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
#include "support/temp_dir.hpp"
#include "util/time.hpp"

namespace companies_test {

// Keeps every direct front-end event as "name payload".
class RecordingFrontend final : public app_lib::startup::FrontendEmitter {
  public:
    app_lib::Result<void> emit(std::string_view event, const nlohmann::json& payload) override;
    std::vector<std::string> events() const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

class CompanyDb : public test_support::SandboxTest {
  protected:
    CompanyDb();

    void today_is(int year, unsigned month, unsigned day);
    void sql(std::string_view statements) const;
    // A company row with the given id, name "Firma {id}" and NIP 526000000{id}.
    void add_company(std::int64_t id) const;

    template <class T> T scalar(std::string_view query) const {
        auto connection = MUST(pool->acquire());
        return MUST(connection->query_scalar<T>(query));
    }

    // Runs a command of the real table on the shared state; the reply or the error value.
    nlohmann::ordered_json call(std::string_view name, nlohmann::json args = nlohmann::json::object());

    std::shared_ptr<RecordingFrontend> frontend = std::make_shared<RecordingFrontend>();
    app_lib::util::FixedClock clock{app_lib::util::SysTime{}};
    std::optional<app_lib::util::ScopedClock> pinned;
    std::filesystem::path data_dir;
    app_lib::db::Pool pool;
    app_lib::app_state::SharedAppState state;
    app_lib::commands::TaskPool tasks{1};
};

} // namespace companies_test
