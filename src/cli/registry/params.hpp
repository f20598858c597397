// What every tool parameter record shares: the record for a tool without
// parameters, the invoice reference, and the reading of a record from a
// parsed JSON value.
//
// A parameter record is a plain struct with a field table (records/record.hpp)
// in the registry module of its tool. Its table lists the JSON fields in
// declaration order, each with its description; members that exist only on
// the command line are left out of the table, so JSON never sets them and the
// input schema never shows them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records/record.hpp"

namespace tolvka_cli::cli::registry {

namespace records = app_lib::records;
using app_lib::Result;

// The arguments of a tool that takes none: every object is accepted.
struct NoParams {
    friend bool operator==(const NoParams&, const NoParams&) = default;
};
const records::RecordDesc& describe(const NoParams*);

// An invoice (or pro-forma) reference: an id, or the text typed on the
// command line, which names an id or an invoice number. JSON gives the id
// form only, read as an i64; the text form exists only on the command line.
struct InvoiceRef {
    std::int64_t id = 0;
    std::optional<std::string> text; // set: the text form
    static InvoiceRef from_text(std::string typed) { return InvoiceRef{0, std::move(typed)}; }
    friend bool operator==(const InvoiceRef&, const InvoiceRef&) = default;
};

// A file's bytes, at most `limit` + 1 of them (so that a caller can tell a
// longer file); "Nie udało się odczytać pliku '{path}': {why}" when it cannot be read.
Result<std::string> read_params_file(const std::string& path, std::size_t limit);

// A record read from a parsed JSON value at the door: an object by key (in
// ascending byte order), an array by position; every failure in our words,
// naming the field (records::from_door).
template <class T> Result<T> params_from_value(const nlohmann::json& value) { return records::from_door<T>(value); }

} // namespace tolvka_cli::cli::registry

namespace app_lib::records {
namespace detail {
inline constexpr IntRange invoice_ref_range{"i64", INT64_MIN, INT64_MAX, true};
} // namespace detail
// Read as an i64 into the id form. A reference is never written as JSON; the
// text form would write its id, 0.
template <> struct OpsOf<tolvka_cli::cli::registry::InvoiceRef> {
    using Ref = tolvka_cli::cli::registry::InvoiceRef;
    static const TypeOps* get() {
        static const TypeOps ops{
            .kind = Kind::Int,
            .range = &detail::invoice_ref_range,
            .set_int =
                [](void* p, std::uint64_t bits) {
                    *static_cast<Ref*>(p) = Ref{static_cast<std::int64_t>(bits), {}};
                },
            .get_int = [](const void* p) { return static_cast<std::uint64_t>(static_cast<const Ref*>(p)->id); },
        };
        return &ops;
    }
};
} // namespace app_lib::records
