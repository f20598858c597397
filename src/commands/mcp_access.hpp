// The switch that lets the console program's agent tool server carry out
// writing tools in production. It is stored per environment database and can
// be changed only while production is the active environment.
#pragma once

#include <vector>

#include "commands/dispatcher.hpp"

namespace app_lib::commands::mcp_access {

Result<void> set_mcp_production_writes_core(const db::Pool& pool, db::KsefEnvironment environment, bool enabled);
// Only a stored "true" (blanks around it ignored) is on.
Result<bool> mcp_production_writes_enabled(const db::Pool& pool);

std::vector<CommandRow> mcp_access_command_rows();

} // namespace app_lib::commands::mcp_access
