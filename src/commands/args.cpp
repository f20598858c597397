/*
 * Reads 32-bit integers out of JSON values and words the refusals. Both readers share one
 * template, which compares in a 64-bit type before it narrows, so no value wraps on the way. A
 * refusal tells a wrong kind of value from one out of range, and says what was found.
 */
#include "commands/args.hpp"

#include <limits>

namespace app_lib::commands::detail {

namespace {

// How the engine names a JSON value it did not expect.
std::string found_text(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::string: return "string " + records::quote_text(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
        return "floating point `" + records::format_number(value.get<double>()) + "`";
    case nlohmann::json::value_t::object: return "map";
    case nlohmann::json::value_t::array: return "sequence";
    default: break;
    }
    return "value";
}

// An integer within T's range; anything but an integer number is a wrong type.
template <class T> Result<T> read_integer(const nlohmann::json& value, std::string_view expected) {
    auto out_of_range = [&] {
        return fail(fmt::format("invalid value: {}, expected {}", found_text(value), expected));
    };
    // The JSON library counts an unsigned number as an integer too, so this branch comes first:
    // 18446744073709551615 read as a signed 64-bit value would be -1 and pass as an int32.
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return out_of_range();
        return static_cast<T>(n);
    }
    if (value.is_number_integer()) {
        auto n = value.get<std::int64_t>();
        // For u32 the lower bound is 0, so -1 ends as an invalid value, while 1.5 or null falls
        // through to the invalid type below.
        if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            n > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
            return out_of_range();
        return static_cast<T>(n);
    }
    return fail(fmt::format("invalid type: {}, expected {}", found_text(value), expected));
}

} // namespace

Result<std::uint32_t> read_u32(const nlohmann::json& value) { return read_integer<std::uint32_t>(value, "u32"); }
Result<std::int32_t> read_i32(const nlohmann::json& value) { return read_integer<std::int32_t>(value, "i32"); }
bool is_null(const nlohmann::json& value) { return value.is_null(); }

} // namespace app_lib::commands::detail
