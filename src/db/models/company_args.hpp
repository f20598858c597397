// Front-end command arguments of the company, register and template
// commands: an input record under its key, and for the commands that change
// a stored row, the row's `id` (a signed 64-bit integer) taken first.
//
// The arguments are taken in the command's order, so a faulty `id` is
// reported before anything of the record is looked at; every failure reads
// "invalid args `key` for command `name`: cause". Records that need more than
// the engine's reading (a masked secret, a range check) pass their own reader.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "records/record.hpp"
#include "util/result.hpp"

namespace app_lib::db::models {

template <class T> struct IdAnd {
    std::int64_t id = 0;
    T record;
};

template <class T> using ValueReader = Result<T> (*)(const nlohmann::json&);

template <class T>
Result<T> command_arg_with(const nlohmann::json& args, std::string_view command, std::string_view key,
                           ValueReader<T> reader) {
    auto value = records::detail::command_arg_value(args, command, key);
    if (!value) return fail(records::detail::command_arg_error(command, key, value.error()));
    auto read = reader(**value);
    if (!read) return fail(records::detail::placed_arg_error<T>(**value, command, key, read.error()));
    return read;
}

template <class T>
Result<IdAnd<T>> id_and_arg(const nlohmann::json& args, std::string_view command, std::string_view id_key,
                            std::string_view key, ValueReader<T> reader = &records::from_value<T>) {
    IdAnd<T> out;
    out.id = TRY(records::command_arg<std::int64_t>(args, command, id_key));
    out.record = TRY(command_arg_with<T>(args, command, key, reader));
    return out;
}

} // namespace app_lib::db::models
