/*
 * Builds the database, state and clock that the company tests share, and runs commands against
 * them through the real command table.
 */
#include "fixture.hpp"

#include <fmt/format.h>

#include "commands/registry.hpp"
#include "support/migrated_db.hpp"

namespace companies_test {

using namespace app_lib;

// The comma expression pins the clock before the migrations run, so they see the fixed date. It
// relies on clock, pinned and data_dir being declared before pool.
CompanyDb::CompanyDb()
    : data_dir(test_support::make_data_dir(temp_.path())),
      pool((today_is(2025, 3, 14), MUST(test_support::open_migrated_pool(data_dir, db::KsefEnvironment::Test)))),
      state(app_state::new_app_state(pool, db::KsefEnvironment::Test, data_dir, std::nullopt)) {}

void CompanyDb::today_is(int year, unsigned month, unsigned day) {
    using namespace std::chrono;
    clock.set(sys_days{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}} + hours{12});
    // Installed once; later calls just move the clock.
    if (!pinned) pinned.emplace(clock);
}

void CompanyDb::sql(std::string_view statements) const {
    auto connection = MUST(pool->acquire());
    MUST(connection->execute_batch(statements));
}

// The NIP is 5260000000 plus the id, so id 1 gives 5260000001.
void CompanyDb::add_company(std::int64_t id) const {
    sql(fmt::format("INSERT INTO company_config (id, company_name, nip) VALUES ({0}, 'Firma {0}', '{1}')", id,
                    5260000000 + id));
}

nlohmann::ordered_json CompanyDb::call(std::string_view name, nlohmann::json args) {
    commands::CommandContext context;
    context.state = state;
    context.app.frontend = frontend;
    auto outcome = commands::call_command(commands::command_table(), context, tasks, name, std::move(args));
    // A failure becomes a JSON value too, so tests can compare refusals and replies alike.
    return outcome ? *outcome : outcome.error();
}

Result<void> RecordingFrontend::emit(std::string_view event, const nlohmann::json& payload) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::string(event) + " " + payload.dump());
    return {};
}

std::vector<std::string> RecordingFrontend::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

} // namespace companies_test
