// The company's offline certificates (`ksef_certificates` of type
// "offline"), as the invoice side asks for them: whether one is in force.
#pragma once

#include <cstdint>

#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace app_lib::ksef {

// The company's offline certificates enrolled and not yet expired.
Result<std::int64_t> count_active_offline_certificates(db::Connection& connection, std::int64_t company_id);

} // namespace app_lib::ksef
