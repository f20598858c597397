// Where each accepted invoice was sent: the session of its KSeF number,
// remembered so that its UPO can be fetched again later.
#pragma once

#include <cstdint>
#include <string_view>

#include "db/connection_pool.hpp"

namespace app_lib::ksef {

inline constexpr std::string_view upo_lookup_log_target = "app_lib::ksef::upo_lookup";

// Records (company, KSeF number) → session; a failure is only logged.
void remember_invoice_session(const db::Pool& pool, std::int64_t company_id, std::string_view ksef_number,
                              std::string_view session_reference_number);

} // namespace app_lib::ksef
