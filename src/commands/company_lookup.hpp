// The company look-up by NIP: fills a contractor or company form from the
// look-up service (data of the statistical register). One GET per call,
// with its own HTTP client and a 15-second time-out; nothing is stored or
// retried. The NIP reaches the URL only as its ten digits.
#pragma once

#include <string_view>
#include <vector>

#include "commands/dispatcher.hpp"
#include "db/models/registers.hpp"
#include "util/result.hpp"

namespace app_lib::commands::company_lookup {

inline constexpr std::string_view log_target = "app_lib::commands::company_lookup";

// Blanks and hyphens dropped; exactly ten digits, else "NIP musi składać się z 10 cyfr".
Result<db::models::CompanyLookupResult> search_company_by_nip_at(std::string_view base_url, std::string_view nip);

// search_company_by_nip
std::vector<CommandRow> company_lookup_command_rows();

} // namespace app_lib::commands::company_lookup
