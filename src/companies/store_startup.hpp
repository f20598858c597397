// The company rows the program's open reads and repairs: which company is
// active when the stored choice is gone, and the numbering period of
// companies that predate it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace app_lib::companies {

// The lowest id of a company in use; none without one.
Result<std::optional<std::int64_t>> first_active_company_id(db::Connection& connection);
// Whether a company in use has the id.
Result<bool> is_active_company(db::Connection& connection, std::int64_t id);

// A company in use without a numbering period yet, with its pattern.
struct UnseededCompany {
    std::int64_t id = 0;
    std::string invoice_number_pattern;
};
Result<std::vector<UnseededCompany>> list_unseeded_companies(db::Connection& connection);
// The next invoice number of the company's row.
Result<std::int64_t> read_next_invoice_sequence(db::Connection& connection, std::int64_t id);
Result<std::int64_t> seed_sequence_period(db::Connection& connection, std::int64_t id, std::int64_t next,
                                          std::string_view period);

} // namespace app_lib::companies
