// Reading one front-end command argument out of the call's JSON object.
//
// `command_arg<T>(args, key, command)` gives the value under `key` read as T,
// or the shell's failure text "invalid args `{key}` for command `{command}`:
// {cause}". A missing key (also when the arguments are not an object) has the
// cause "command {command} missing required key {key}"; a value of the wrong
// type or out of range has the JSON reader's description of the mismatch.
// std::optional<T> takes a missing key and null as nothing; for every other
// type null is a wrong type. Every kind goes through the record engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "records/record.hpp"
#include "util/result.hpp"

namespace app_lib::commands {

namespace detail {
template <class T> inline constexpr bool is_optional_v = false;
template <class T> inline constexpr bool is_optional_v<std::optional<T>> = true;
} // namespace detail

template <class T> Result<T> command_arg(const nlohmann::json& args, std::string_view key, std::string_view command) {
    if constexpr (detail::is_optional_v<T>)
        return records::optional_command_arg<typename T::value_type>(args, command, key);
    else
        return records::command_arg<T>(args, command, key);
}

} // namespace app_lib::commands
