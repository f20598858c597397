// A tool body that is one of the application's own commands: the command
// runs with a state made for the call's company, environment and database,
// and its failure value (a text, or {code, message}) becomes the tool's text.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "cli/registry/registry.hpp"
#include "commands/dispatcher.hpp"

namespace tolvka_cli::cli::registry {

ToolResult run_app_command(const ToolContext& context, const app_lib::commands::CommandTable& table,
                           std::string_view name, const nlohmann::json& args);

} // namespace tolvka_cli::cli::registry
