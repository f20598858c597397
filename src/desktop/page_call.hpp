// A call of the page to the program, as its bridge message carries it: the
// JSON object {"cmd": name, "args": {…}}. The message comes from the web
// view, so it is read with the bound on nesting of every JSON from outside.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace app_lib::desktop {

struct PageCall {
    std::string command;
    nlohmann::json args; // an object; a missing or null "args" reads as {}
};

// None for a message that is not such an object (nested too deep included).
std::optional<PageCall> read_page_call(std::string_view message);

} // namespace app_lib::desktop
