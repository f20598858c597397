// Single-use confirmation tokens for agent writes in production, and the
// user's switch that allows such writes at all.
//
// A token is 32 random bytes as 64 lower-case hexadecimal digits, stored in
// `agent_confirmations` with the operation it confirms (kind, invoice, hash of
// the content that the preview showed) and an expiry 300 s ahead. It is spent
// by one conditional UPDATE, so of two callers presenting it only one wins;
// the program holds no lock of its own. Expired rows go whenever a new token
// is issued. Everything logs under app_lib::agent_confirmations.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection_pool.hpp"
#include "util/result.hpp"

namespace app_lib::agent_confirmations {

inline constexpr std::string_view log_target = "app_lib::agent_confirmations";
inline constexpr std::chrono::seconds token_lifetime{300};

enum class ConfirmationKind : std::uint8_t { FinalizeInvoice, PaymentFile };
std::string_view kind_text(ConfirmationKind kind); // "finalize_invoice", "payment_file"

// What a token is bound to.
struct ConfirmationSubject {
    ConfirmationKind kind = ConfirmationKind::FinalizeInvoice;
    std::optional<std::int64_t> invoice_id; // none for a payment file
    std::string content_hash;               // sha256 of the digest text, hexadecimal
};

// Now plus `lifetime` in UTC as "%Y-%m-%d %H:%M:%S", the form SQLite's
// datetime('now') compares with.
std::string confirmation_expires_at(std::chrono::seconds lifetime);

// Whether the preference `mcp_production_writes_enabled` is "true" once
// trimmed; a failed read is the database's text (logged by the reader).
Result<bool> production_writes_enabled(const db::Pool& pool);

// Deletes expired rows (a failure is only logged), then stores a new token
// for the subject. A failed insert is logged and fails with
// "Nie udało się zapisać tokenu potwierdzenia: {}".
Result<std::string> issue_token(const db::Pool& pool, const ConfirmationSubject& subject);

// Spends the token if it is unused, unexpired and bound to exactly this
// subject: true when it was spent now. A failed update is logged and fails
// with "Nie udało się sprawdzić tokenu potwierdzenia: {}".
Result<bool> consume_token(const db::Pool& pool, std::string_view token, const ConfirmationSubject& subject);

} // namespace app_lib::agent_confirmations
