/*
 * Turns a company's stored credentials into a KSeF access token and keeps the cached session
 * current. A request for a token takes the cached one or logs in, with the active certificate if
 * it is usable and with the stored token otherwise. After a 401 the refresh token is tried first
 * and a full login second. The functions that write to the cache carry the epoch generation their
 * work began under, and a result that outlived an environment switch is dropped instead of cached.
 * Renewal also sorts its failures into a switch, an unreachable KSeF, a rate limit and an expired
 * login.
 */
#include "ksef/orchestration/auth.hpp"

#include <fmt/format.h>

#include "companies/credential_error.hpp"
#include "companies/store_ksef.hpp"
#include "core_events/payloads.hpp"
#include "crypto/primitives.hpp"
#include "crypto/token_crypto.hpp"
#include "crypto/wipe.hpp"
#include "ksef/api_records.hpp"
#include "ksef/orchestration/rate_limit.hpp"
#include "ksef/orchestration/session.hpp"
#include "ksef/store_auth.hpp"
#include "ksef/sync_failures.hpp"
#include "settings/settings.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/util.hpp"

namespace app_lib::ksef::orchestration {

namespace {

constexpr std::string_view auth_target = "app_lib::ksef::orchestration::auth";

// For a company with an active offline certificate but no token; no_credentials_text is for one
// that has neither.
constexpr std::string_view offline_only_text =
    "Brak certyfikatu uwierzytelniającego ani tokenu KSeF. Wgraj certyfikat typu \"Uwierzytelnianie\" lub zapisz "
    "token na stronie KSeF (certyfikat typu \"Offline\" służy tylko do podpisywania faktur w trybie offline24).";
constexpr std::string_view no_credentials_text =
    "Brak tokenu i certyfikatu KSeF. Wgraj certyfikat lub zapisz token na stronie KSeF.";

Error logged_with_context(std::string_view context, const Error& error) {
    return util::logged_error(error.context(context));
}

// The user's text of a failed exchange with the kind and slots of KSeF's
// error, so callers tell no answer, a 5xx and a 429 apart without the text.
Error auth_error(std::string text, const KsefError& cause) {
    // The conversion comes first because it fills in the kind and slots; only its text is then
    // replaced.
    Error error = cause.to_error();
    error.set_text(std::move(text));
    return error;
}

// Stored text → decrypted → Base64-decoded bytes; the texts of step 4.
Result<std::string> open_stored_der(const std::string& stored, std::string_view decrypt_context,
                                    std::string_view base64_context) {
    auto decrypted = crypto::decrypt_stored_secret(stored);
    if (!decrypted) return fail(fmt::format("{}: {}", decrypt_context, decrypted.error().text()));
    // The decrypted text is still the whole secret, only in Base64, so it is wiped on leaving,
    // also when decoding fails. The decoded bytes go to the caller, who has to wipe them if they
    // are secret.
    crypto::WipeOnExit wipe_decrypted(*decrypted);
    auto der = crypto::base64_decode(*decrypted);
    if (!der) return fail(fmt::format("{}: {}", base64_context, der.error().text()));
    return std::move(*der);
}

// Precondition: `stored.certificate` and `stored.key` are set and not empty, which
// authenticate_company checks before it takes this path. A failure here ends the login; the stored
// token is not tried in its place.
Result<AuthTokens> authenticate_with_stored_certificate(std::int64_t company_id, const ProtectedCertificate& stored,
                                                        const AuthContext& context, const KsefClient& client) {
    const std::string certificate_der = TRY(open_stored_der(
        *stored.certificate, "Nie udało się odszyfrować certyfikatu", "Nieprawidłowy format certyfikatu (Base64)"));
    std::string key_der = TRY(open_stored_der(*stored.key, "Nie udało się odszyfrować klucza prywatnego",
                                              "Nieprawidłowy format klucza prywatnego (Base64)"));
    // The string is not const because the wipe has to overwrite it. The certificate above is
    // public data and gets no wipe.
    crypto::WipeOnExit wipe_key(key_der);
    const auto key = TRY(crypto::parse_signing_private_key(key_der));

    log::info(auth_target, "KSeF auth: using certificate for {} (company {})", auth_context_text(context), company_id);
    // The identifier serves only to word a failed login, so when it cannot be read the login still
    // goes ahead.
    auto subject = certificate_subject_identifier(certificate_der);
    if (!subject)
        log::warn(auth_target,
                  "KSeF auth: nie udało się odczytać identyfikatora podmiotu (PESEL/NIP) z certyfikatu firmy {}",
                  company_id);
    auto tokens = authenticate_with_certificate(client, context, certificate_der, key);
    if (!tokens)
        return fail(auth_error(
            log_auth_failure(context, client.environment(), CertificateCredential{std::move(subject)}, tokens.error()),
            tokens.error()));
    return std::move(*tokens);
}

// One statement on a connection of its own, so none is held across a KSeF request.
template <class Fn>
auto with_connection(const db::Pool& pool, Fn&& fn) -> decltype(fn(std::declval<db::Connection&>())) {
    // A failed acquire comes back in the same result type as a failure of `fn`, so the caller
    // checks one value for both. The connection is released on return, so the result of `fn` must
    // not refer to it.
    auto connection = TRY(pool->acquire());
    return fn(*connection);
}

// KSeF's refusal of an encrypted token: as invalid (450), or of an unknown
// or retired key (21470).
bool refused_for_the_key(const KsefError& error) {
    // The two refusals arrive in different shapes: 450 as the numeric code of a failed
    // authentication, 21470 as the text code of an API error. An AuthFailed with another code
    // gives false at once.
    if (const auto* refused = error.as<KsefError::AuthFailed>()) return refused->code == 450;
    const auto* api = error.as<KsefError::Api>();
    return api && api->code == "21470";
}

Result<AuthTokens> authenticate_with_stored_token(std::int64_t company_id, const db::Pool& pool,
                                                  const companies::StoredCredentials& company,
                                                  const AuthContext& context, const KsefClient& client) {
    // Trimming makes a token of nothing but blanks count as no token. The trimmed copy is also
    // what gets decrypted below.
    const std::string stored(util::trim(company.token ? std::string_view(*company.token) : std::string_view()));
    if (stored.empty()) {
        // Both answers end in failure; the look-up only chooses which advice the user reads.
        auto offline = with_connection(pool, [&](db::Connection& connection) {
            return has_active_certificate(connection, company_id, "offline");
        });
        if (!offline) return fail(logged_with_context("Nie udało się sprawdzić certyfikatów offline", offline.error()));
        if (*offline) {
            log::warn(auth_target, "KSeF auth: company {} has only an offline certificate and no token", company_id);
            return fail(std::string(offline_only_text));
        }
        log::warn(auth_target, "KSeF auth: company {} has neither token nor any active certificate", company_id);
        return fail(std::string(no_credentials_text));
    }
    auto decrypted = crypto::decrypt_stored_secret(stored);
    // The error kind lets callers tell a stored token that cannot be opened from a refusal by KSeF
    // without reading the text.
    if (!decrypted)
        return fail(ErrorKind::CredentialsUnusable,
                    fmt::format("Nie udało się odszyfrować tokenu KSeF: {}", decrypted.error().text()));
    const Secret token(std::move(*decrypted));

    // A token found in plain form is encrypted in place when it is used. If that fails, the login
    // still goes on with the token in hand, and the next login finds the row unprotected and tries
    // again.
    if (!crypto::is_protected_stored_secret(stored)) {
        auto written = with_connection(pool, [&](db::Connection& connection) -> Result<std::int64_t> {
            const auto protected_token = TRY(crypto::encrypt_stored_secret(token.reveal()));
            return companies::set_protected_token(connection, company_id, protected_token);
        });
        if (!written)
            log::error(auth_target,
                       "Failed to re-encrypt KSeF token for company {}: {}. Token remains stored in plaintext.",
                       company_id, written.error().text());
    }

    log::info(auth_target, "KSeF auth: using token for {} (company {})", auth_context_text(context), company_id);
    auto key = mf_public_key(client, "KsefTokenEncryption");
    if (!key) return fail(logged_with_context("Nie udało się pobrać klucza publicznego MF", key.error().to_error()));
    auto tokens = authenticate_with_token(client, context, token, *key);
    // A token KSeF cannot decrypt reads as a refused one: KSeF may have
    // changed its key since it was fetched. Its certificates are fetched
    // again, and under a key they name now the token goes once more.
    if (!tokens && refused_for_the_key(tokens.error())) {
        // There is no loop: the token goes out a second time at most, and that answer stands. When
        // the fetch fails or names the same key, `tokens` still holds the first refusal, which
        // becomes the error below. Sending again under an unchanged key would only repeat the
        // refused request.
        auto listed = refetch_public_key(client, "KsefTokenEncryption");
        if (!listed)
            log::warn(auth_target, "KSeF auth: KSeF's certificates could not be fetched again: {}",
                      listed.error().display());
        else if (*listed != *key) {
            log::info(auth_target, "KSeF auth: KSeF lists another token key now — the token goes once more");
            tokens = authenticate_with_token(client, context, token, *listed);
        }
    }
    if (!tokens)
        return fail(auth_error(log_auth_failure(context, client.environment(), TokenCredential{}, tokens.error()),
                               tokens.error()));
    return std::move(*tokens);
}

} // namespace

AuthParts auth_parts(app_state::AppState& state) {
    return AuthParts{state.environment, state.environment_epoch, state.db_pool, state.ksef_session};
}

// Reuses the session's client while it belongs to the requested environment; otherwise builds one
// and puts it in the slot. A client that gets replaced lives on through its shared_ptr for as long
// as a request still holds it.
Result<std::shared_ptr<KsefClient>> ksef_client_for_environment(app_state::KsefSession& session,
                                                                db::KsefEnvironment environment) {
    auto current = session.client.copy();
    if (current && current->environment() == environment) return current;
    auto built = new_ksef_client(environment, settings::ksef_api_base_url(environment),
                                 KsefClientOptions{.poll_interval = settings::ksef_poll_interval()});
    if (!built) return fail(logged_with_context("Nie udało się utworzyć klienta HTTP", built.error().to_error()));
    session.client.write([&](auto& slot) { slot = *built; });
    return std::move(*built);
}

// Logs the failure and returns the user's text, so both say the same. KSeF's own wording is added
// for AuthFailed, and only in the log.
std::string log_auth_failure(const AuthContext& context, db::KsefEnvironment environment,
                             const AuthCredential& credential, const KsefError& error) {
    std::string text = describe_auth_failure(error, credential, context, environment);
    if (error.is<KsefError::AuthFailed>())
        log::error(auth_target, "{} [KSeF: {}]", text, error.display());
    else
        log::error(auth_target, "{}", text);
    return text;
}

// Runs the whole login but leaves the session cache alone: the caller stores the tokens, because
// it knows the generation the work began under. Each database step takes a connection of its own,
// so none is held while KSeF answers.
Result<AuthTokens> authenticate_company(std::int64_t company_id, const db::Pool& pool, const KsefClient& client) {
    auto company = with_connection(
        pool, [&](db::Connection& connection) { return companies::read_company_credentials(connection, company_id); });
    if (!company) return fail(logged_with_context("Nie udało się odczytać danych firmy", company.error()));
    // Two levels of failure: the outer result says the query failed, the empty inner one that the
    // company has no row.
    if (!*company) {
        log::error(auth_target, "KSeF auth: brak wiersza company_config dla company_id={}", company_id);
        return fail("Aktywna firma nie istnieje");
    }
    auto context = check_auth_context_nip((*company)->nip, (*company)->idwew);
    if (!context) {
        log::error(auth_target, "KSeF auth: invalid stored auth context for company {}: {}", company_id,
                   context.error().text());
        return fail(std::move(context.error()));
    }

    auto certificate = with_connection(pool, [&](db::Connection& connection) {
        return select_active_authentication_certificate(connection, company_id);
    });
    if (!certificate) return fail(logged_with_context("Nie udało się odczytać certyfikatu", certificate.error()));
    // The certificate takes precedence over the token. An active row whose certificate or key is
    // null or empty counts as no certificate, so the login goes on with the token instead of
    // failing.
    bool use_certificate = false;
    if (*certificate) {
        const auto& stored = **certificate;
        use_certificate = stored.certificate && !stored.certificate->empty() && stored.key && !stored.key->empty();
        if (!use_certificate)
            log::warn(auth_target,
                      "Certificate record for company {} has enrollment_status='active' but missing/empty encrypted "
                      "data — certificate auth will be skipped",
                      company_id);
    }

    auto tokens = use_certificate ? authenticate_with_stored_certificate(company_id, **certificate, *context, client)
                                  : authenticate_with_stored_token(company_id, pool, **company, *context, client);
    if (!tokens) return fail(std::move(tokens.error()));

    // Reached only after KSeF accepted the credentials. A failed delete is just logged, since the
    // tokens are good regardless, and the next successful login tries the delete again.
    if (auto cleared = clear_credential_error(pool, company_id); !cleared)
        log::error(auth_target, "KSeF auth: nie udało się zdjąć blokady danych logowania firmy {}: {}", company_id,
                   cleared.error().text());
    record_login_succeeded(pool, company_id);
    return std::move(*tokens);
}

namespace {

// Authenticates under the environment of `generation`; nothing is cached
// when the environment was switched before or during the work.
Result<std::string> authenticate_and_store_at(const AuthParts& parts, std::int64_t company_id,
                                              util::EpochToken generation) {
    // Both values are copied before the generation is checked. With the check first, a switch
    // could slip in between it and the copies, and credentials from one environment's database
    // could go to the other's KSeF.
    const db::KsefEnvironment environment = parts.environment.copy();
    // The guard is a temporary that ends with this statement, so the pool is not kept guarded
    // during the network requests that follow.
    const db::Pool pool = *app_state::PoolReadGuard(parts.pool);
    // The switch moves the generation before it swaps the pool, so an
    // unchanged value means the environment and the pool belong together.
    TRY(parts.epoch.check(generation, environment_switched_text));
    const auto client = TRY(ksef_client_for_environment(parts.session, environment));
    auto tokens = TRY(authenticate_company(company_id, pool, *client));
    CachedSession session{tokens.access_token.reveal(), tokens.refresh_token.reveal()};
    // The generation is compared once more because a switch may have happened while KSeF was
    // answering. The tokens then belong to the previous environment, so the caller gets an error
    // and not a token it might send to the new one.
    if (store_session(parts.session, company_id, std::move(session), BeganUnder{parts.epoch, generation}) ==
        Stored::EnvironmentSwitched) {
        log::info(auth_target,
                  "KSeF: środowisko zmienione w trakcie uwierzytelniania firmy {} — sesja nie zostaje zapamiętana",
                  company_id);
        return fail(ErrorKind::EnvironmentSwitched, environment_switched_text);
    }
    return tokens.access_token.reveal();
}

Result<std::string> ensure_session_at(const AuthParts& parts, std::int64_t company_id, util::EpochToken generation) {
    // No expiry is looked at in this function. A token KSeF no longer takes shows up as a 401 on a
    // later request, which is what refresh_or_reauthenticate is for.
    if (auto cached = cached_session(parts.session, company_id)) return std::move(*cached);
    log::info(auth_target, "KSeF: brak sesji firmy {} — uwierzytelnianie", company_id);
    return authenticate_and_store_at(parts, company_id, generation);
}

// Tries the refresh token, then a full login. A failed refresh falls through to the login, except
// for a rate limit or an environment switch, which return at once. With no refresh token cached,
// the login comes straight away.
Result<std::string> refresh_or_reauthenticate_at(const AuthParts& parts, std::int64_t company_id,
                                                 util::EpochToken generation) {
    log::warn(auth_target, "KSeF: 401 dla firmy {} — sesja wygasła, odnawianie", company_id);
    if (auto refresh_token = cached_refresh_token(parts.session, company_id)) {
        auto client = ksef_client_for_environment(parts.session, parts.environment.copy());
        if (!client) {
            log::warn(auth_target, "KSeF: could not create client for token refresh ({}), falling back to full re-auth",
                      client.error().text());
        } else {
            log::info("app_lib::ksef::auth", "KSeF auth: refreshing access token");
            auto refreshed = ksef_post_empty<TokenRefreshResponse>(**client, "/auth/token/refresh", *refresh_token);
            if (refreshed) {
                log::info(auth_target, "KSeF: token refresh succeeded");
                std::string access_token = refreshed->access_token.token.reveal();
                // Only the access token is replaced, so the cached refresh token can serve the
                // next 401 too.
                if (update_cached_access_token(parts.session, company_id, access_token,
                                               BeganUnder{parts.epoch, generation}) == Stored::EnvironmentSwitched)
                    return fail(ErrorKind::EnvironmentSwitched, environment_switched_text);
                return access_token;
            }
            // A full login would send still more requests into the same limit. The error is passed
            // on with its kind, from which renew_session_or_fail can record the back-off.
            if (refreshed.error().is<KsefError::RateLimited>()) {
                log::warn(auth_target, "KSeF: token refresh rate limited ({}) — not falling back",
                          refreshed.error().display());
                return fail(refreshed.error().to_error());
            }
            log::warn(auth_target, "KSeF: token refresh failed ({}), falling back to full re-auth",
                      refreshed.error().display());
        }
    }
    log::info(auth_target, "KSeF: performing full re-authentication of company {}", company_id);
    // Must come before the clearing: after a switch the cache may already hold a session of the
    // new environment, which this older work has no right to drop.
    TRY(parts.epoch.check(generation, environment_switched_text));
    // Without this, ensure_session_at would find the token that was just refused and hand it out
    // again.
    clear_cached_session(parts.session, company_id);
    auto token = TRY(ensure_session_at(parts, company_id, generation));
    log::info(auth_target, "KSeF: full re-authentication after 401 succeeded");
    return token;
}

} // namespace

// Takes the generation at the moment of the call, so only later switches are noticed. Work that
// began earlier has to bring its own generation, as renew_session_or_fail does.
Result<std::string> ensure_session(const AuthParts& parts, std::int64_t company_id) {
    return ensure_session_at(parts, company_id, parts.epoch.current());
}

// Does not look in the cache: it logs in even when a session is there, then stores the new one.
Result<std::string> authenticate_and_store_session(const AuthParts& parts, std::int64_t company_id) {
    return authenticate_and_store_at(parts, company_id, parts.epoch.current());
}

// The active company is read once, at the start; if the user changes it during the login, the
// token still belongs to the first one.
Result<std::string> ensure_session_for_command(const AuthParts& parts) {
    const auto company_id = TRY(app_state::require_active_company_id(parts.session));
    return ensure_session(parts, company_id);
}

Result<std::string> reauthenticate_after_401(const AuthParts& parts) {
    const auto company_id = TRY(app_state::require_active_company_id(parts.session));
    return refresh_or_reauthenticate(parts, company_id);
}

Result<std::string> refresh_or_reauthenticate(const AuthParts& parts, std::int64_t company_id) {
    return refresh_or_reauthenticate_at(parts, company_id, parts.epoch.current());
}

// Sorts a renewal into Renewed, EnvironmentSwitched, RateLimited or Failed. The order of the tests
// matters: a failure is reported as an expired login only after an unreachable KSeF and a rate
// limit have been ruled out.
RenewalOutcome renew_session_or_fail(std::string_view label, core_events::EventSink& sink, std::int64_t company_id,
                                     util::EpochToken generation, const AuthParts& parts,
                                     app_state::KsefAvailability& availability) {
    // `generation` comes from the caller's own work, so a 401 earned before a switch cannot start
    // a login in the new environment.
    if (!parts.epoch.check(generation)) {
        log::info(auth_target, "{}: environment switched — not renewing the session", label);
        return EnvironmentSwitched{};
    }
    auto renewed = refresh_or_reauthenticate_at(parts, company_id, generation);
    if (renewed) return Renewed{std::move(*renewed)};
    const std::string& error = renewed.error().text();
    // No answer from KSeF says nothing about the credentials, so this returns Failed without
    // emitting the expired-login event.
    if (is_transient(renewed.error())) {
        log::warn(auth_target, "{}: re-authentication failed, KSeF unreachable: {}", label, error);
        return Failed{renewed.error().context("Nie udało się odnowić sesji KSeF")};
    }
    // The recorder inspects the error itself. A discarded limit means the environment changed
    // meanwhile; a result that is neither discarded nor recorded falls through to the report
    // below.
    auto limited = record_rate_limit_from(RateLimitParts{parts.environment, parts.epoch, parts.pool, availability},
                                          company_id, renewed.error(), generation);
    if (std::holds_alternative<RateLimitDiscarded>(limited)) return EnvironmentSwitched{};
    if (auto* recorded = std::get_if<RateLimitRecorded>(&limited)) {
        log::warn(auth_target, "{}: re-authentication rate limited — backing off for {}s", label,
                  recorded->retry_after_secs);
        return RateLimited{recorded->message, recorded->retry_after_secs};
    }
    // A switch during the login also lands here as an error; the generation check inside turns it
    // into EnvironmentSwitched, with no event.
    return report_auth_expired(renewed.error().context("Ponowne uwierzytelnienie KSeF nie powiodło się"),
                               parts.environment, parts.epoch, sink, label, "re-authentication failed: " + error,
                               generation);
}

// Emits KsefAuthExpired and returns the error as Failed, but only while the generation still
// holds. Otherwise the user would be told that the new environment's login had expired because of
// a failure in the old one.
RenewalOutcome report_auth_expired(Error error, const app_state::EnvironmentField& environment,
                                   const util::EnvironmentEpoch& epoch, core_events::EventSink& sink,
                                   std::string_view label, std::string_view reason, util::EpochToken generation) {
    if (!epoch.check(generation)) {
        log::info(auth_target,
                  "{}: {} — but after an environment switch, so aborting without ksef:auth-expired (the failure "
                  "concerns the previous environment's session)",
                  label, reason);
        return EnvironmentSwitched{};
    }
    log::error(auth_target, "{}: {}", label, reason);
    const core_events::KsefAuthExpiredPayload payload{environment.copy(),
                                                      core_events::KsefAuthExpiredReason::TokenExpired};
    sink.emit(core_events::CoreEvent::KsefAuthExpired,
              core_events::payload_to_event_value(payload, [](const auto& p) { return records::to_value(p); }));
    return Failed{std::move(error)};
}

} // namespace app_lib::ksef::orchestration
