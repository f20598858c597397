// The company row's part of a backup's restore: the archived fields written
// over a company in use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/models/company_config.hpp"
#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace app_lib::companies {

// The archive's own fields, its correction numbering and the KSeF context;
// only a company in use. The number of rows changed.
Result<std::int64_t> update_restored_company(db::Connection& connection, std::int64_t id,
                                             const db::models::CompanyConfig& company,
                                             const std::optional<std::string>& auth_context_idwew);

} // namespace app_lib::companies
