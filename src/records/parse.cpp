#include "records/parse.hpp"

#include <algorithm>

#include <fmt/core.h>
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
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

Result<void> check_json_nesting(std::string_view text) {
    if (json_nesting_depth(text) > max_json_depth)
        return fail(fmt::format("nesting deeper than {} levels", max_json_depth));
    return {};
}

namespace {

template <class Json> Result<Json> parse_bounded(std::string_view text) {
    TRY(check_json_nesting(text));
    try {
        return Json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
}

} // namespace

Result<nlohmann::json> parse_json(std::string_view text) { return parse_bounded<nlohmann::json>(text); }

Result<nlohmann::ordered_json> parse_ordered_json(std::string_view text) {
    return parse_bounded<nlohmann::ordered_json>(text);
}

} // namespace app_lib::records
