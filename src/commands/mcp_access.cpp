/*
 * Reads and writes one stored preference, the permission for production writes, behind a pair of
 * front-end commands. The command wrappers take the environment and the pool from the application
 * state and leave the rules to the core functions, which work on any pool they are given.
 */
#include "commands/mcp_access.hpp"

#include <fmt/core.h>

#include "app_state.hpp"
#include "db/app_preferences.hpp"
#include "util/text.hpp"

namespace app_lib::commands::mcp_access {

namespace {

Result<void> set_command(const CommandContext& context, bool enabled) {
    const auto environment = app_state::read_environment(*context.state);
    auto guard = app_state::read_db_pool(*context.state);
    return set_mcp_production_writes_core(guard.get(), environment, enabled);
}

Result<nlohmann::ordered_json> get_command(const CommandContext& context) {
    auto guard = app_state::read_db_pool(*context.state);
    return nlohmann::ordered_json{{"production_writes_enabled", TRY(mcp_production_writes_enabled(guard.get()))}};
}

} // namespace

Result<void> set_mcp_production_writes_core(const db::Pool& pool, db::KsefEnvironment environment, bool enabled) {
    // The refusal comes before the write, so a call made in another environment leaves the stored
    // preference unchanged.
    if (environment != db::KsefEnvironment::Production)
        return fail(fmt::format("Ustawienie dotyczy środowiska produkcyjnego, a aktywne jest {}. Przełącz środowisko "
                                "na produkcję w zakładce KSeF i spróbuj ponownie.",
                                db::to_text(environment)));
    return db::set_preference(pool, db::preference_keys::mcp_production_writes_enabled, enabled ? "true" : "false");
}

Result<bool> mcp_production_writes_enabled(const db::Pool& pool) {
    const auto stored = TRY(db::get_preference(pool, db::preference_keys::mcp_production_writes_enabled));
    // A preference that was never stored counts as off, and so does "TRUE" or "1", since the
    // comparison is exact after trimming. A failed read is returned as an error instead of being
    // taken for off.
    return stored && util::trim(*stored) == "true";
}

std::vector<CommandRow> mcp_access_command_rows() {
    return {
        command("set_mcp_production_writes", RunMode::Task, ErrorForm::Text, &set_command, param<bool>("enabled")),
        command("get_mcp_write_settings", RunMode::Task, ErrorForm::Text, &get_command),
    };
}

} // namespace app_lib::commands::mcp_access
