/*
 * Issues and spends the confirmation tokens that tie an agent's write to the content it was shown.
 * issue_token clears expired rows and inserts a random token with its subject and expiry;
 * consume_token later marks that row used, provided that kind, invoice and hash still match. The
 * state lives in the agent_confirmations table, and both sides rely on kind_text and on UTC times
 * in SQLite's text form. The preference that permits production writes is read separately, and
 * neither token function checks it, so callers have to ask for it themselves.
 */
#include "agent_confirmations.hpp"

#include <fmt/core.h>

#include "crypto/primitives.hpp"
#include "db/app_preferences.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace app_lib::agent_confirmations {

// The text is stored with the token and compared again when it is spent, so changing a word here
// makes tokens already issued unusable.
std::string_view kind_text(ConfirmationKind kind) {
    return kind == ConfirmationKind::FinalizeInvoice ? "finalize_invoice" : "payment_file";
}

std::string confirmation_expires_at(std::chrono::seconds lifetime) {
    // The clock is cut to whole seconds first, so the text has no fraction and compares correctly
    // as a string: 12:00:00 plus 300 s gives 12:05:00.
    return util::sqlite_datetime(std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) +
                                 lifetime);
}

Result<bool> production_writes_enabled(const db::Pool& pool) {
    const auto value = TRY(db::get_preference(pool, db::preference_keys::mcp_production_writes_enabled));
    // An absent preference counts as false, and so does any other spelling, such as "TRUE" or "1".
    return value && util::trim(*value) == "true";
}

Result<std::string> issue_token(const db::Pool& pool, const ConfirmationSubject& subject) {
    auto connection = pool->acquire();
    if (!connection) {
        log::error(log_target, "Nie udało się zapisać tokenu potwierdzenia: {}", connection.error().text());
        return fail(fmt::format("Nie udało się zapisać tokenu potwierdzenia: {}", connection.error().text()));
    }
    // The condition is the exact opposite of the one in consume_token, so no row deleted here
    // could still be spent. Spent rows also stay until they expire. A failure need not stop the
    // issue, because expiry is checked again on use.
    if (auto deleted = (*connection)->execute("DELETE FROM agent_confirmations WHERE expires_at <= datetime('now')");
        !deleted)
        log::warn(log_target, "Nie udało się usunąć przeterminowanych tokenów potwierdzenia: {}",
                  deleted.error().text());

    auto bytes = crypto::random_bytes(32);
    if (!bytes) return fail(bytes.error());
    const std::string token = crypto::hex_lower(*bytes);
    auto inserted = (*connection)
                        ->execute("INSERT INTO agent_confirmations (token, invoice_id, kind, content_hash, expires_at) "
                                  "VALUES (?, ?, ?, ?, ?)",
                                  token, subject.invoice_id, kind_text(subject.kind), subject.content_hash,
                                  confirmation_expires_at(token_lifetime));
    if (!inserted) {
        log::error(log_target, "Nie udało się zapisać tokenu potwierdzenia: {}", inserted.error().text());
        return fail(fmt::format("Nie udało się zapisać tokenu potwierdzenia: {}", inserted.error().text()));
    }
    return token;
}

Result<bool> consume_token(const db::Pool& pool, std::string_view token, const ConfirmationSubject& subject) {
    // The lambda gives TRY a place to return to, so a failed acquire and a failed UPDATE both
    // reach the one logging branch below.
    auto changed = [&]() -> Result<std::int64_t> {
        auto connection = TRY(pool->acquire());
        // Check and mark are one statement, so a second caller finds used_at set and changes no
        // row. IS, unlike =, also matches NULL with NULL, which a subject without an invoice
        // needs.
        return connection->execute("UPDATE agent_confirmations SET used_at = datetime('now') WHERE token = ? AND "
                                   "used_at IS NULL AND expires_at > datetime('now') AND kind = ? AND invoice_id IS ? "
                                   "AND content_hash = ?",
                                   token, kind_text(subject.kind), subject.invoice_id, subject.content_hash);
    }();
    if (!changed) {
        log::error(log_target, "Nie udało się sprawdzić tokenu potwierdzenia: {}", changed.error().text());
        return fail(fmt::format("Nie udało się sprawdzić tokenu potwierdzenia: {}", changed.error().text()));
    }
    // Zero rows means unknown, expired, already used or bound to another subject; the caller
    // cannot tell which.
    return *changed == 1;
}

} // namespace app_lib::agent_confirmations
