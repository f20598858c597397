/*
 * Keeps a record of credentials that KSeF refused and decides whether that record still applies.
 * An error is classified into a kind, stored with a fingerprint of the credentials, and announced
 * through the event sink if it is new. On reading, the fingerprint is computed again from the
 * stored credentials and compared with the row's; a mismatch leaves the row in place but without
 * force. Both loading functions share that comparison through load_row and differ in what they
 * tell about a lapsed row.
 */
#include "companies/credential_error.hpp"

#include <fmt/format.h>

#include "companies/companies.hpp"
#include "companies/store_ksef.hpp"
#include "coordination/store_credential_errors.hpp"
#include "core_events/payloads.hpp"
#include "crypto/primitives.hpp"
#include "crypto/token_crypto.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace app_lib::ksef {

namespace {

constexpr std::string_view credential_error_target = "app_lib::ksef::credential_error";

// The bytes that earlier releases hashed: token, IDWew, then one line
// "id|serial|valid_to" per certificate.
std::string fingerprint_of(const companies::StoredCredentialSet& stored) {
    // A missing value and an empty one give the same text. Token "abc", no IDWew and one
    // certificate with id 7, serial "0A" and no end date give "abc", an empty line and "7|0A|".
    // Changing the separators or the order of the parts would change the hash and so make the rows
    // already stored lapse.
    std::string input = stored.token.value_or("") + "\n" + stored.idwew.value_or("");
    for (const auto& certificate : stored.certificates)
        input += fmt::format("\n{}|{}|{}", certificate.id, certificate.serial_number.value_or(""),
                             certificate.valid_to.value_or(""));
    return crypto::hex_lower(crypto::sha256(input));
}

std::optional<CredentialErrorKind> kind_from_name(std::string_view name) {
    // The list has to name each kind that can be stored. A kind left out would be written by
    // record_credential_error but read back as unknown, and its row would not apply.
    for (auto kind : {CredentialErrorKind::TokenRejected, CredentialErrorKind::CertificateRejected,
                      CredentialErrorKind::NoPermission, CredentialErrorKind::Blocked})
        if (credential_error_kind_name(kind) == name) return kind;
    return std::nullopt;
}

} // namespace

std::string_view credential_error_kind_name(CredentialErrorKind kind) { return records::enum_text(kind); }

std::optional<CredentialErrorKind> classify_credential_error(const Error& error) {
    // The error's own kind is decided before its KSeF code is looked at. The 401 status set by
    // refused_after_reauthentication is what separates a missing permission from a rejected token
    // here.
    if (error.kind == ErrorKind::CredentialsUnusable)
        return error.http_status == 401 ? CredentialErrorKind::NoPermission : CredentialErrorKind::TokenRejected;
    if (!error.ksef_code) return std::nullopt;
    switch (*error.ksef_code) {
    case 415: return CredentialErrorKind::NoPermission;
    case 425:
    case 470:
    case 480: return CredentialErrorKind::Blocked;
    case 450: return CredentialErrorKind::TokenRejected;
    case 460: return CredentialErrorKind::CertificateRejected;
    default: return std::nullopt;
    }
}

Error refused_after_reauthentication(std::string message) {
    Error error(ErrorKind::CredentialsUnusable, std::move(message));
    // Without this status classify_credential_error would report the error as TokenRejected
    // instead of NoPermission.
    error.http_status = 401;
    return error;
}

Result<std::string> compute_credential_fingerprint(const db::Pool& pool, std::int64_t company_id) {
    auto connection = TRY(pool->acquire());
    return fingerprint_of(TRY(companies::read_stored_credential_set(*connection, company_id)));
}

std::optional<std::string> current_credential_fingerprint(const db::Pool& pool, std::int64_t company_id) {
    // The lambda gives TRY a Result to return into, since the function itself returns a plain
    // optional. Both a failed acquire and a failed read then end in the one warning below.
    auto stored = [&]() -> Result<companies::StoredCredentialSet> {
        auto connection = TRY(pool->acquire());
        return companies::read_stored_credential_set(*connection, company_id);
    }();
    if (!stored) {
        log::warn(credential_error_target, "KSeF: nie udało się odczytać danych logowania firmy {}: {}", company_id,
                  stored.error().text());
        return std::nullopt;
    }
    // The fingerprint covers the token as stored, so it would change once the same token is stored
    // in protected form. With none returned, record_credential_error computes the fingerprint when
    // it records.
    if (stored->token && !stored->token->empty() && !crypto::is_protected_stored_secret(*stored->token))
        return std::nullopt;
    return fingerprint_of(*stored);
}

const records::RecordDesc& describe(const CredentialError*) {
    using R = CredentialError;
    using records::field;
    // The pointer parameter only selects the overload and is not read. The descriptor is built
    // once, on the first call, and shared afterwards.
    static const records::RecordDesc desc("CredentialError", {
                                                                 field<&R::kind>("kind"),
                                                                 field<&R::message>("message"),
                                                                 field<&R::occurred_at>("occurred_at"),
                                                             });
    return desc;
}

namespace {

struct LoadedRow {
    coordination::StoredCredentialError row;
    std::optional<CredentialErrorKind> applying; // none when it lapsed or its kind is unknown
};

Result<std::optional<LoadedRow>> load_row(const db::Pool& pool, std::int64_t company_id) {
    // The connection is released when the lambda ends, before compute_credential_fingerprint
    // acquires its own. One call thus does not hold two pool connections at once.
    auto row = TRY([&]() -> Result<std::optional<coordination::StoredCredentialError>> {
        auto connection = TRY(pool->acquire());
        return coordination::select_credential_error(*connection, company_id);
    }());
    if (!row) return std::nullopt;
    const auto current = TRY(compute_credential_fingerprint(pool, company_id));
    LoadedRow loaded{std::move(*row), std::nullopt};
    // A lapsed row is still returned, with applying left empty, because load_credential_standing
    // needs its message.
    if (loaded.row.fingerprint != current) return loaded;
    loaded.applying = kind_from_name(loaded.row.kind);
    if (!loaded.applying)
        log::warn(credential_error_target, "ksef_credential_errors: nieznany rodzaj błędu '{}' — wpis pominięty",
                  loaded.row.kind);
    return loaded;
}

} // namespace

Result<std::optional<CredentialError>> load_credential_error(const db::Pool& pool, std::int64_t company_id) {
    auto loaded = TRY(load_row(pool, company_id));
    // No row, a lapsed row and a row of unknown kind all read as no error here.
    if (!loaded || !loaded->applying) return std::nullopt;
    return CredentialError{*loaded->applying, std::move(loaded->row.message), std::move(loaded->row.occurred_at)};
}

// An empty message has to be ruled out first: an empty string is found in any text, so every
// failure would count as the refusal.
bool CredentialStanding::is_refusal(std::string_view failure) const {
    // A pass keeps the refusal's text whole in its reason, at most with the
    // subject it was fetching before it.
    return recorded_message && !recorded_message->empty() && failure.find(*recorded_message) != std::string_view::npos;
}

Result<CredentialStanding> load_credential_standing(const db::Pool& pool, std::int64_t company_id) {
    auto loaded = TRY(load_row(pool, company_id));
    if (!loaded) return CredentialStanding{};
    // The message is passed on even when the kind is empty. A failure text left from the earlier
    // credentials can then still be recognised as the old refusal.
    return CredentialStanding{loaded->applying, std::move(loaded->row.message)};
}

// The delete goes by company alone, without a fingerprint, so a lapsed row is removed as well.
Result<bool> clear_credential_error(const db::Pool& pool, std::int64_t company_id) {
    auto connection = TRY(pool->acquire());
    const auto removed = TRY(coordination::delete_credential_error(*connection, company_id));
    if (removed > 0) log::info(credential_error_target, "KSeF: blokada danych logowania firmy {} zdjęta", company_id);
    return removed > 0;
}

// A fingerprint taken before the work began ties the refusal to the credentials that were used. If
// others were stored in the meantime, the new row does not match them and has no force.
bool record_credential_error(const db::Pool& pool, std::int64_t company_id, const Error& error,
                             std::optional<std::string> fingerprint, core_events::EventSink& sink) {
    const auto kind = classify_credential_error(error);
    const std::string& message = error.text();
    if (!kind) return false;
    const std::string_view name = credential_error_kind_name(*kind);
    auto previous = [&]() -> Result<std::optional<std::string>> {
        if (!fingerprint) fingerprint = TRY(compute_credential_fingerprint(pool, company_id));
        auto connection = TRY(pool->acquire());
        // The earlier kind must be read before the replace, which overwrites it; the event
        // decision below depends on it.
        auto kind_before = TRY(coordination::select_credential_error_kind(*connection, company_id, *fingerprint));
        TRY(coordination::replace_credential_error(
            *connection, company_id,
            {std::string(name), std::string(message), util::rfc3339(util::now()), *fingerprint}));
        return kind_before;
    }();
    if (!previous) {
        log::error(credential_error_target, "KSeF: nie udało się zapisać błędu danych logowania firmy {}: {}",
                   company_id, previous.error().text());
        return false;
    }
    log::warn(credential_error_target,
              "KSeF: błąd danych logowania firmy {} ({}) zapisany — praca w tle pomija firmę: {}", company_id, name,
              message);
    // The outer optional is empty when no earlier error was found for this fingerprint.
    // TokenRejected twice in a row refreshes the row's text and time but emits one event; a
    // following Blocked emits another.
    if (!*previous || **previous != name) {
        const CredentialErrorPayload payload{company_id, companies::load_company_name(pool, company_id), *kind,
                                             std::string(message)};
        // The event goes out after the row is stored, so a listener that reads the database on
        // receiving it can find the error.
        sink.emit(core_events::CoreEvent::KsefCredentialError,
                  core_events::payload_to_event_value(payload, [](const auto& p) { return records::to_value(p); }));
    }
    return true;
}

} // namespace app_lib::ksef
