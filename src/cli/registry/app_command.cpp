/*
 * Looks a command up by name, runs its handler on a state built for this one call, and flattens
 * any failure to plain text.
 */
#include "cli/registry/app_command.hpp"

#include <nlohmann/json.hpp>

#include "app_state.hpp"

namespace tolvka_cli::cli::registry {

ToolResult run_app_command(const ToolContext& context, const app_lib::commands::CommandTable& table,
                           std::string_view name, const nlohmann::json& args) {
    using app_lib::fail;
    const auto* row = table.find(name);
    if (!row) return fail(app_lib::commands::not_found_text(name));
    app_lib::commands::CommandContext command;
    command.state =
        app_lib::app_state::new_app_state(context.pool, context.environment, context.data_dir, context.company_id);
    auto outcome = row->handler(command, args);
    if (outcome) return std::move(*outcome);
    const auto& error = outcome.error().value;
    if (error.is_string()) return fail(error.get<std::string>());
    // The contains test must come first, since operator[] on a const JSON object is undefined for
    // a missing key.
    if (error.is_object() && error.contains("message") && error["message"].is_string())
        return fail(error["message"].get<std::string>());
    // Any other shape is passed on as its JSON text, so {"code":7} arrives as exactly that.
    return fail(error.dump());
}

} // namespace tolvka_cli::cli::registry
