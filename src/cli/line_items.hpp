// The invoice lines of an invoice given to the console as JSON: each entry
// may name a product of the active company, which supplies every field the
// entry leaves out. The resolver only reads the database.
#pragma once

#include <cstdint>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "db/connection_pool.hpp"
#include "util/result.hpp"

namespace tolvka_cli::cli {

// Checks the entries of `invoice["line_items"]`, completes product lines and
// replaces the member by the finished invoice lines (every key written, null
// where a value is absent). Other members stay as they are. A product named
// twice is only a warning, written to `warnings`.
app_lib::Result<void> resolve_cli_line_items(nlohmann::json& invoice, std::int64_t company_id,
                                             const app_lib::db::Pool& pool, std::FILE* warnings = stderr);

} // namespace tolvka_cli::cli
