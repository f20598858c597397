// A `company_config` row read into the company record, every column of it
// but the stored KSeF credentials.
#pragma once

#include "db/models/company_config.hpp"
#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace app_lib::db::models {

// A column that cannot be read fails with a text naming it. Further columns
// (a "SELECT *" row) are ignored. A blank `podmiot3_filter` reads as none; an
// `auth_context_idwew` reads trimmed, none when nothing is left.
Result<CompanyConfig> read_company_config_row(const Row& row);

} // namespace app_lib::db::models
