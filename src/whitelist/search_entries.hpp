// The entries of a white-list search reply, one outcome per identifier asked
// for, in reply order: the first subject found, or the entry's error with its
// kind. Pure: no database, network or log.
#pragma once

#include <vector>

#include "whitelist/api_records.hpp"
#include "whitelist/client.hpp"

namespace app_lib::whitelist {

// Found with the first subject's data; an empty list is "not found".
SubjectData first_whitelist_subject(std::vector<SubjectJson> subjects);

// An entry's error wins over its subjects; an entry with neither is
// "Nieoczekiwany format odpowiedzi MF" (temporary).
std::vector<SearchEntry> map_whitelist_search_entries(std::vector<EntryJson> entries);

} // namespace app_lib::whitelist
