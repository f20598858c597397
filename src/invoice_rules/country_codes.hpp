// The FA(3) country dictionary (TKodKraju): the codes an address may carry,
// so that every code a save accepts is one the FA(3) writer can write.
//
// Matching is exact (two upper-case letters); the checks trim and upper-case
// what the user typed, and a refused code gives one Polish text naming it.
#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace app_lib::invoice_xml {

bool is_fa3_country_code(std::string_view code);
// Trimmed and upper-cased when it is in the dictionary.
Result<std::string> validate_country_code(std::string_view code);
// An unchanged code (ignoring case and blanks around it) keeps the stored
// value, even one outside the dictionary.
Result<std::string> validate_country_code_if_changed(std::string_view code, std::string_view stored);

} // namespace app_lib::invoice_xml
