// Reading one front-end command argument out of the call's JSON object.
//
// `command_arg<T>(args, key, command)` gives the value under `key` read as T,
// or the shell's failure text "invalid args `{key}` for command `{command}`:
// {cause}". A missing key (also when the arguments are not an object) has the
// cause "command {command} missing required key {key}"; a value of the wrong
// type or out of range has the JSON reader's description of the mismatch.
// std::optional<T> takes a missing key and null as nothing; for every other
// type null is a wrong type. Texts, booleans, i64, f64, enumerations, records
// and lists go through the record engine; the narrower integers (u32, i32)
// are range-checked here with the engine's wording.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

#include "records/record.hpp"
#include "util/result.hpp"

namespace app_lib::commands {

namespace detail {

Result<std::uint32_t> read_u32(const nlohmann::json& value);
Result<std::int32_t> read_i32(const nlohmann::json& value);

template <class T> inline constexpr bool is_optional_v = false;
template <class T> inline constexpr bool is_optional_v<std::optional<T>> = true;
template <class T>
inline constexpr bool is_narrow_integer_v = std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::int32_t>;

template <class T> Result<T> read_narrow(const nlohmann::json& value) {
    if constexpr (std::is_same_v<T, std::uint32_t>)
        return read_u32(value);
    else
        return read_i32(value);
}

// Null or the narrow integer.
bool is_null(const nlohmann::json& value);

} // namespace detail

template <class T> Result<T> command_arg(const nlohmann::json& args, std::string_view key, std::string_view command) {
    if constexpr (detail::is_optional_v<T>) {
        using U = typename T::value_type;
        if constexpr (detail::is_narrow_integer_v<U>) {
            auto value = records::detail::command_arg_value(args, command, key);
            if (!value || detail::is_null(**value)) return T{};
            auto read = detail::read_narrow<U>(**value);
            if (!read) return fail(records::detail::command_arg_error(command, key, read.error()));
            return T(*read);
        } else {
            return records::optional_command_arg<U>(args, command, key);
        }
    } else if constexpr (detail::is_narrow_integer_v<T>) {
        auto value = records::detail::command_arg_value(args, command, key);
        if (!value) return fail(records::detail::command_arg_error(command, key, value.error()));
        auto read = detail::read_narrow<T>(**value);
        if (!read) return fail(records::detail::command_arg_error(command, key, read.error()));
        return read;
    } else {
        return records::command_arg<T>(args, command, key);
    }
}

} // namespace app_lib::commands
