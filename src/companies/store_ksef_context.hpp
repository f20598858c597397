// The company's KSeF context in `company_config`: the IDWew it
// authenticates in, read apart from the rest of the row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace app_lib::companies {

// The stored IDWew (none when unset); the outer none without the company's row.
Result<std::optional<std::optional<std::string>>> read_auth_context_idwew(db::Connection& connection, std::int64_t id);

} // namespace app_lib::companies
