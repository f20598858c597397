// JSON from outside into a parsed value.
//
// Every JSON that comes from outside the process (a protocol message, a
// request or answer body, a file) and is wanted as a parsed value goes
// through `parse_json`, so no value that later code walks, copies or writes
// out recursively can be deep enough to exhaust a stack: a text nested deeper
// than `max_json_depth` is refused before it is parsed. Records read from
// text (`from_text`) have their own bound.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace app_lib::records {

inline constexpr int max_json_depth = 128;

// The deepest nesting of arrays and objects in a JSON text, strings skipped.
int json_nesting_depth(std::string_view text);
// Fails with "dane JSON są zagnieżdżone głębiej niż na 128 poziomach" for a text nested deeper than
// `max_json_depth`, whatever reads it afterwards.
Result<void> check_json_nesting(std::string_view text);

// Fails with the nesting text above, or with json_error_text.
Result<nlohmann::json> parse_json(std::string_view text);
Result<nlohmann::ordered_json> parse_ordered_json(std::string_view text);

// A failure of the JSON library in our words: "błąd składni JSON w bajcie N"
// for a text that does not parse, "tekst nie jest poprawnym UTF-8" for one
// that cannot be written. The library's own text is for the log alone.
std::string json_error_text(const std::exception& error);

} // namespace app_lib::records
