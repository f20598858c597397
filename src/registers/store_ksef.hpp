// The contractor look-up that a synchronised document needs: the company's own
// active contractor of the party's NIP (shared contractors are not linked).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace app_lib::registers {

Result<std::optional<std::int64_t>> find_company_contractor_id(db::Connection& connection, std::string_view nip,
                                                               std::int64_t company_id);

} // namespace app_lib::registers
