// A `company_config` row read into the company record, every column of it
// but the stored KSeF credentials.
#pragma once

#include <string>
#include <vector>

#include "db/models/company_config.hpp"
#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace app_lib::db::models {

// A column that cannot be read fails with a text naming it. Further columns
// (a "SELECT *" row) are ignored. A blank `podmiot3_filter` reads as none; an
// `auth_context_idwew` reads trimmed, none when nothing is left.
Result<CompanyConfig> read_company_config_row(const Row& row);

// A column of the row that did not read, and the reader's text for it.
struct UnreadableColumn {
    std::string column;
    std::string text;
};
// The row read as far as it reads, for a list that shows every company: a
// column that does not read keeps its field's default and is named with its
// text, so one damaged column leaves the other companies, and the rest of
// this one, listed. Each such column is logged as the reader logs it.
struct CompanyConfigReading {
    CompanyConfig company;
    std::vector<UnreadableColumn> unreadable;
};
CompanyConfigReading read_company_config_row_for_list(const Row& row);

} // namespace app_lib::db::models
