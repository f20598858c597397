/*
 * Turns one bridge message into a command name and its arguments, or into nothing when its shape
 * is wrong.
 */
#include "desktop/page_call.hpp"

#include "records/parse.hpp"
#include "util/log.hpp"

namespace app_lib::desktop {

std::optional<PageCall> read_page_call(std::string_view message) {
    auto call = records::parse_json(message);
    if (!call) {
        log::warn("app_lib::desktop", "Nieczytelna wiadomość strony: {}", call.error().text());
        return std::nullopt;
    }
    if (!call->is_object()) return std::nullopt;
    auto command = call->find("cmd");
    if (command == call->end() || !command->is_string()) return std::nullopt;
    PageCall out{command->get<std::string>(), call->value("args", nlohmann::json::object())};
    // value() supplies the default only for a missing key; an explicit null comes through and is
    // replaced here.
    if (out.args.is_null()) out.args = nlohmann::json::object();
    return out;
}

} // namespace app_lib::desktop
