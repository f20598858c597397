// Input schemas (JSON Schema draft 2020-12) written from the record tables.
//
// A record's schema is derived from its field table alone: the field kinds
// give the types, the presences give `required` and the admitted null, the
// rows' descriptions give `description`, and a defaulted field's initialiser
// gives `default`. Members a table does not list (command-line-only fields)
// have no property. Every object of a schema keeps its keys in ascending byte
// order; only `required` keeps the declaration order.
//
// Invariants: a type's schema is built once per process, on first use, and
// is never changed afterwards; the returned object may be shared by any
// number of threads.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "records/record.hpp"

namespace app_lib::records {

// The meta-schema identifier every schema names.
inline constexpr std::string_view schema_draft = "https://json-schema.org/draft/2020-12/schema";

namespace detail {
// `defaults` is a default-constructed record, the source of `default` values.
const nlohmann::json* build_input_schema(const RecordDesc& desc, const void* defaults);
} // namespace detail

// The schema of record type T: `$schema`, `properties`, `required` (left out
// when nothing is required), `title` (the record's name) and `type`.
template <class T> const nlohmann::json& input_schema() {
    // A function-local static is built once, and other threads wait for it.
    static const nlohmann::json* const schema = [] {
        const T defaults{};
        return detail::build_input_schema(describe(static_cast<const T*>(nullptr)), &defaults);
    }();
    return *schema;
}

// The schema of one value of the type the reader stands for (a command's
// parameter): the same form a record field of that type gets.
nlohmann::json value_schema(const TypeOps& type);

} // namespace app_lib::records
