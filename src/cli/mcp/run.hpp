// The `mcp` sub-command: settles the start environment and company, serves
// one agent over standard input and output, and closes every database the
// session opened. Standard output belongs to the protocol; the start lines
// go to standard error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "cli/commands.hpp"
#include "db/enums.hpp"

namespace tolvka_cli::cli::mcp {

CommandOutcome run_mcp_mode(const std::filesystem::path& data_dir, std::optional<app_lib::db::KsefEnvironment> env,
                            std::optional<std::int64_t> company_id);

} // namespace tolvka_cli::cli::mcp
