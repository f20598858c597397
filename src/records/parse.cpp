/*
 * Bounds the nesting of a JSON text with a flat scan before the JSON library sees it, then parses
 * it and turns the library's exceptions into short Polish texts. Both parse functions go through
 * one template, so the plain and the key-ordered value obey the same limit.
 */
#include "records/parse.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace app_lib::records {

int json_nesting_depth(std::string_view text) {
    int depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // The new level counts itself: `[[1]]` gives 2, a bare scalar 0.
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            // Balance is not checked here; unmatched brackets are left for the parser to refuse.
            --depth;
        }
    }
    return deepest;
}

Result<void> check_json_nesting(std::string_view text) {
    if (json_nesting_depth(text) > max_json_depth)
        return fail(fmt::format("dane JSON są zagnieżdżone głębiej niż na {} poziomach", max_json_depth));
    return {};
}

namespace {

template <class Json> Result<Json> parse_bounded(std::string_view text) {
    TRY(check_json_nesting(text));
    try {
        return Json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return fail(json_error_text(e));
    }
}

} // namespace

std::string json_error_text(const std::exception& error) {
    if (const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&error))
        return fmt::format("błąd składni JSON w bajcie {}", parse->byte);
    // The library throws type_error 316 when it has to write a string that is not valid UTF-8.
    if (const auto* type = dynamic_cast<const nlohmann::json::type_error*>(&error); type && type->id == 316)
        return "tekst nie jest poprawnym UTF-8";
    return "niepoprawny JSON";
}

Result<nlohmann::json> parse_json(std::string_view text) { return parse_bounded<nlohmann::json>(text); }

Result<nlohmann::ordered_json> parse_ordered_json(std::string_view text) {
    return parse_bounded<nlohmann::ordered_json>(text);
}

} // namespace app_lib::records
