// Reading an enumeration column from a result row, strictly or leniently.
//
// The strict read serves single records and every operation that acts on the
// value: a stored text outside the list fails with a text naming the column
// and the stored text. The lenient read serves list views: a bad cell shows
// as unreadable and the rest of the list still loads. Both log the bad cell
// at ERROR under `app_lib::db`; neither changes the row.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "db/enums.hpp"
#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace app_lib::db {

inline constexpr std::string_view unreadable_text = "<nieczytelna>";

enum class RawEnumCell { Null, NotText, Empty, Text };

struct RawCell {
    RawEnumCell kind;
    std::string text; // the stored text for Text
};

std::string describe_enum_decode_failure(const RawCell& cell);

namespace detail {
// Decodes a text cell as the enumeration named `enum_name`; `allow_null` for the
// one optional column. Gives the index of the value, none for NULL, or the
// access layer's decoding error of the column.
Result<std::optional<int>> decode_enum_cell(const Row& row, std::string_view column, const records::EnumDesc& desc,
                                            bool allow_null);
RawCell classify_cell(const Row& row, std::string_view column);
std::string strict_failure(const Row& row, std::string_view column, const Error& decode_error);
std::string lenient_failure(const Row& row, std::string_view column, std::int64_t row_id, const Error& decode_error);
} // namespace detail

template <class E> const records::EnumDesc& enum_desc() { return describe_enum(static_cast<const E*>(nullptr)); }

// The value of the column, or "Nieprawidłowa wartość {column}: '{text}' ({decode error})".
template <class E> Result<E> get_enum_column(const Row& row, std::string_view column) {
    auto decoded = detail::decode_enum_cell(row, column, enum_desc<E>(), false);
    if (!decoded) return fail(detail::strict_failure(row, column, decoded.error()));
    return static_cast<E>(**decoded);
}
// The optional column (`proforma_status`): NULL is no value.
template <class E> Result<std::optional<E>> get_optional_enum_column(const Row& row, std::string_view column) {
    auto decoded = detail::decode_enum_cell(row, column, enum_desc<E>(), true);
    if (!decoded) return fail(detail::strict_failure(row, column, decoded.error()));
    if (!*decoded) return std::optional<E>{};
    return std::optional<E>(static_cast<E>(**decoded));
}

// A value read for a list view: known, or the stored text marked unreadable.
template <class V> struct LenientEnum {
    std::variant<V, std::string> value;

    bool is_known() const { return value.index() == 0; }
    const V& known() const { return std::get<0>(value); }
    const std::string& unreadable() const { return std::get<1>(value); }
    friend bool operator==(const LenientEnum&, const LenientEnum&) = default;
};

template <class E> LenientEnum<E> read_lenient_enum(const Row& row, std::string_view column, std::int64_t row_id) {
    auto decoded = detail::decode_enum_cell(row, column, enum_desc<E>(), false);
    if (decoded) return {static_cast<E>(**decoded)};
    return {detail::lenient_failure(row, column, row_id, decoded.error())};
}
template <class E>
LenientEnum<std::optional<E>> read_lenient_optional_enum(const Row& row, std::string_view column, std::int64_t row_id) {
    auto decoded = detail::decode_enum_cell(row, column, enum_desc<E>(), true);
    if (decoded) return {*decoded ? std::optional<E>(static_cast<E>(**decoded)) : std::nullopt};
    return {detail::lenient_failure(row, column, row_id, decoded.error())};
}

// The JSON form: the enumeration's string (null for no value), or {"unreadable":"..."}.
template <class E> std::string serialize_lenient_enum(const LenientEnum<E>& value) {
    std::string out;
    if (!value.is_known()) {
        out = "{\"unreadable\":";
        records::append_json_string(out, value.unreadable());
        out += "}";
        return out;
    }
    if constexpr (requires { value.known().has_value(); }) {
        if (!value.known()) return "null";
        records::append_json_string(out, to_text(*value.known()));
    } else {
        records::append_json_string(out, to_text(value.known()));
    }
    return out;
}

using LenientInvoiceType = LenientEnum<InvoiceType>;
using LenientDirection = LenientEnum<Direction>;
using LenientKsefStatus = LenientEnum<KsefStatus>;
using LenientDocumentKind = LenientEnum<DocumentKind>;
using LenientProformaStatus = LenientEnum<std::optional<ProformaStatus>>;
using LenientRecurringStatus = LenientEnum<RecurringStatus>;
using LenientRecurringMode = LenientEnum<RecurringMode>;
using LenientRecurrenceIntervalType = LenientEnum<RecurrenceIntervalType>;

} // namespace app_lib::db
