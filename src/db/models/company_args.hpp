// Front-end command arguments of the company, register and template
// commands: an input record under its key, and for the commands that change
// a stored row, the row's `id` (a signed 64-bit integer) taken first.
//
// The arguments are taken in the command's order, so a faulty `id` is
// reported before anything of the record is looked at; each is read at the
// door (`records::command_arg`), which names the field at fault.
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

template <class T>
Result<IdAnd<T>> id_and_arg(const nlohmann::json& args, std::string_view command, std::string_view id_key,
                            std::string_view key) {
    IdAnd<T> out;
    out.id = TRY(records::command_arg<std::int64_t>(args, command, id_key));
    out.record = TRY(records::command_arg<T>(args, command, key));
    return out;
}

} // namespace app_lib::db::models
