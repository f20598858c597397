// What the KSeF and white-list wire records share on top of the record
// engine: token members that never show in logs, and the body readers.
//
// Invariants: a body reader yields the whole record or the first failure, in
// the order in which the engine meets the faults; a `Secret` is never
// formatted with its value, and the token-reply reader neither logs a body
// nor quotes one of its values in its failure text.
#pragma once

#include <string>
#include <string_view>

#include "records/record.hpp"
#include "util/secret.hpp"

namespace app_lib::ksef {

// Token values are the shared `Secret`: formatting shows a mask, `reveal` is the one way to the text.
using app_lib::Secret;
using app_lib::secret_mask;

namespace detail {
Result<void> read_token_reply(const records::TypeOps& ops, void* out, std::string_view body, std::string_view name);
} // namespace detail

// One reply body (JSON text) read as T, positions in the engine's failures.
template <class T> Result<T> read_body(std::string_view body) { return records::from_text<T>(body); }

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
