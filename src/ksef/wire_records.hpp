// What the KSeF and white-list wire records share on top of the record engine:
// unsigned 32-bit members, token members that never show in logs, members the
// engine cannot hold (a 64-bit unsigned stamp, a map of texts), and the body
// readers that check all of these.
//
// Invariants: a body reader yields the whole record or the first failure; a
// record with extra members is read only through `read_body` (the engine's
// own readers would leave those members empty and skip their checks); a
// `Secret` is never formatted with its value, and the token-reply reader
// neither logs a body nor quotes one of its values in its failure text.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "records/record.hpp"
#include "util/secret.hpp"

namespace app_lib::ksef {

// An unsigned 32-bit integer of the wire (codes, counts). The reader keeps it
// within 0 to 4294967295; it is held wide because the engine binds it as i64.
struct U32 {
    std::int64_t value = 0;
    friend bool operator==(const U32&, const U32&) = default;
};

// Token values are the shared `Secret`: formatting shows a mask, `reveal` is the one way to the text.
using app_lib::Secret;
using app_lib::secret_mask;

// A member that the engine's field table cannot hold, read from the record's
// own object: `read` checks the value, and stores it when `record` is given.
struct ExtraField {
    std::string_view key;
    bool required;
    Result<void> (*read)(const records::Content& value, void* record);
};
// Ties extra members to a record description; called once from its `describe`.
void register_extras(const records::RecordDesc& desc, std::span<const ExtraField> extras);

// Checks and stores a JSON integer from 0 to 2^64-1 ("… expected u64" otherwise).
Result<void> read_u64(const records::Content& value, std::uint64_t& out);
// "null", "integer `5`", "string \"x\"", "map", … as the engine's messages name a value.
std::string describe_content(const records::Content& value);

namespace detail {
extern const records::TypeOps u32_ops;
Result<void> read_body(const records::TypeOps& ops, void* out, std::string_view body);
Result<void> read_token_reply(const records::TypeOps& ops, void* out, std::string_view body, std::string_view name);
} // namespace detail

// One reply body (JSON text) read as T, positions in the engine's failures.
template <class T> Result<T> read_body(std::string_view body) {
    T out{};
    TRY(detail::read_body(*records::OpsOf<T>::get(), &out, body));
    return out;
}

// As read_body, for a reply that carries a token: a failure is logged with
// its text alone, and that text never quotes a value taken from the body.
template <class T> Result<T> read_token_reply(std::string_view body) {
    T out{};
    const auto& desc = describe(static_cast<const T*>(nullptr));
    TRY(detail::read_token_reply(*records::OpsOf<T>::get(), &out, body, desc.name));
    return out;
}

// A failure text with every quoted value masked: `string "abc"` becomes `string "***"`.
std::string mask_quoted_values(std::string_view text);

} // namespace app_lib::ksef

template <> struct app_lib::records::OpsOf<app_lib::ksef::U32> {
    static const TypeOps* get() { return &ksef::detail::u32_ops; }
};

