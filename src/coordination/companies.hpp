// The small reader of `company_config` that the background work and the KSeF
// paths share for their logs and events.
#pragma once

#include <cstdint>
#include <string>

#include "db/connection_pool.hpp"

namespace app_lib::coordination {

// The company's name for logs and events; "Firma {id}" when it cannot be had. Never fails.
std::string load_company_name(const db::Pool& pool, std::int64_t company_id);

} // namespace app_lib::coordination
