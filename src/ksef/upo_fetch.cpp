/*
 * Brings one accepted invoice from its database row to a stored receipt. Both entry points run the
 * same path: upo_invoice_to_fetch refuses what needs no request, a session token is obtained, the
 * look-up runs, once more with a renewed token after a 401, and take_found hands the receipt to
 * store_upo. The epoch token `generation` travels along the whole path and is compared again
 * before the writes, so results of an environment left behind are dropped. Failures become Polish
 * texts in lookup_failure (the look-up) and fetch_upo_auth_error (authentication), which also
 * record rate limits.
 */
#include "ksef/upo_fetch.hpp"

#include <fmt/format.h>

#include "core_events/payloads.hpp"
#include "db/enum_columns.hpp"
#include "fa3/verification_link.hpp"
#include "invoices/store.hpp"
#include "ksef/orchestration/auth.hpp"
#include "ksef/orchestration/rate_limit.hpp"
#include "ksef/orchestration/send.hpp"
#include "ksef/upo.hpp"
#include "ksef/upo_lookup.hpp"
#include "ksef/upo_messages.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace app_lib::ksef::upo_fetch {

namespace {

namespace orchestration = ksef::orchestration;

// Joins the common prefix and a reason: "brak sesji" becomes "Nie udało się pobrać UPO: brak
// sesji".
std::string with_context(std::string_view text) { return fmt::format("{}: {}", upo_context, text); }

// The enum columns stay Results, so an unreadable one is reported only when its own check is
// reached: a pro-forma with a bad direction is still refused as a pro-forma. Once load_invoice has
// returned it, ksef_number is set and not empty, which the plain dereferences elsewhere rely on;
// issue_date and reference_number may be missing.
struct UpoInvoice {
    Result<db::Direction> direction = fail("");
    Result<db::DocumentKind> kind = fail("");
    Result<db::KsefStatus> status = fail("");
    std::optional<std::string> ksef_number, issue_date, upo_timestamp, reference_number;
};

// The invoice's checks of step A.3; its KSeF number and issue date.
Result<UpoInvoice> load_invoice(const std::shared_ptr<db::GuardedPool>& guarded, std::int64_t company_id,
                                std::int64_t invoice_id) {
    const app_state::PoolReadGuard pool(guarded);
    constexpr std::string_view load_context = "Nie udało się załadować faktury";
    // Stays empty when the query succeeds without a row, which keeps a missing invoice apart from
    // a failed read.
    std::optional<UpoInvoice> found;
    auto read = [&]() -> Result<void> {
        auto connection = TRY(pool->acquire());
        TRY(invoices::store::visit_upo_state(
            *connection, invoice_id, company_id, [&](const db::Row& row) -> Result<void> {
                UpoInvoice r;
                r.direction = db::get_enum_column<db::Direction>(row, "direction");
                r.kind = db::get_enum_column<db::DocumentKind>(row, "document_kind");
                r.status = db::get_enum_column<db::KsefStatus>(row, "ksef_status");
                r.ksef_number = TRY(row.get<std::optional<std::string>>("ksef_number"));
                r.issue_date = TRY(row.get<std::optional<std::string>>("issue_date"));
                r.upo_timestamp = TRY(row.get<std::optional<std::string>>("upo_timestamp"));
                r.reference_number = TRY(row.get<std::optional<std::string>>("ksef_reference_number"));
                found = std::move(r);
                return {};
            }));
        return {};
    }();
    if (!read) return fail(util::logged_error(read.error().context(load_context)));
    if (!found) {
        log::warn(log_target, "ksef_fetch_missing_upo: invoice {} not found for company {}", invoice_id, company_id);
        return fail(ErrorKind::NotFound, "Faktura nie istnieje lub nie należy do aktywnej firmy");
    }
    // The order decides which reason the user sees: kind, direction, status and number, then an
    // existing receipt. A received pro-forma is told about being a pro-forma.
    if (!found->kind) return fail(found->kind.error());
    if (*found->kind == db::DocumentKind::Proforma) return fail("Pro-forma nie trafia do KSeF, więc nie ma UPO");
    if (!found->direction) return fail(found->direction.error());
    if (*found->direction == db::Direction::Received)
        return fail("UPO faktury otrzymanej dostaje tylko jej wystawca. Fakturę sprawdzisz linkiem \"Weryfikacja "
                    "faktury w KSeF\".");
    if (!found->status) return fail(found->status.error());
    // A null and an empty KSeF number count the same here; past this test `*ksef_number` can be
    // dereferenced.
    if ((*found->status != db::KsefStatus::Accepted && *found->status != db::KsefStatus::Synced) ||
        found->ksef_number.value_or("").empty())
        return fail("Faktura nie ma numeru KSeF, więc nie ma jeszcze UPO");
    if (found->upo_timestamp) return fail("Faktura ma już UPO");
    return std::move(*found);
}

// A failed look-up (other than the first 401) as the user's text, with the
// kind and slots of KSeF's error.
Error lookup_failure(const orchestration::RateLimitParts& limits, std::int64_t company_id, std::int64_t invoice_id,
                     const std::string& ksef_number, const ksef::KsefError& error, util::EpochToken generation) {
    Error failure = error.to_error();
    const std::string text = failure.text();
    // Comes before the recording: a 429 from the environment left behind says nothing about the
    // new one.
    if (auto unchanged = limits.epoch.check(generation, upo_switch_text); !unchanged) {
        log::info(log_target, "UPO fetch for invoice {} failed after an environment switch: {}", invoice_id, text);
        return std::move(unchanged.error());
    }
    log::warn(log_target, "UPO fetch for invoice {} ({}) failed: {}", invoice_id, ksef_number, text);
    // Three outcomes: a recorded block gives its message with the prefix, a discarded one gives
    // the switch text as a new Error without KSeF's kind, and anything else gets the text chosen
    // by upo_lookup_error_message.
    const auto limited = orchestration::record_rate_limit_from(limits, company_id, failure, generation);
    if (const auto* recorded = std::get_if<orchestration::RateLimitRecorded>(&limited))
        failure.set_text(with_context(recorded->message));
    else if (std::holds_alternative<orchestration::RateLimitDiscarded>(limited))
        return Error(std::string(upo_switch_text));
    else
        failure.set_text(invoices::upo_lookup_error_message(error));
    return failure;
}

// What a look-up found, stored, or the user's text of why not.
Result<FetchUpoResult> take_found(const util::EnvironmentEpoch& epoch, const std::shared_ptr<db::GuardedPool>& pool,
                                  std::int64_t company_id, std::int64_t invoice_id, const UpoInvoice& invoice,
                                  db::KsefEnvironment environment, const ksef::UpoLookupOutcome& found,
                                  util::EpochToken generation);

// Writes the invoice row first and the cache second, and only after the receipt has parsed, so an
// unreadable document reaches neither. Expects invoice.ksef_number to be set, as load_invoice
// leaves it.
Result<FetchUpoResult> store_upo(const std::shared_ptr<db::GuardedPool>& guarded, std::int64_t company_id,
                                 std::int64_t invoice_id, const UpoInvoice& invoice, db::KsefEnvironment environment,
                                 const std::string& upo_xml) {
    const std::string& ksef_number = *invoice.ksef_number;
    auto parsed = invoice_xml::parse_upo_xml(upo_xml);
    if (!parsed) {
        log::error(log_target, "UPO for {} does not parse: {}", ksef_number, parsed.error().text());
        return fail(
            with_context(fmt::format("KSeF zwrócił UPO, którego nie da się odczytać ({})", parsed.error().text())));
    }
    std::optional<std::string> link, warning;
    // The link needs the seller's NIP, cut from the KSeF number, and the hash from the receipt. A
    // failure here does not stop the store: the row gets no link and the result carries the reason
    // as a warning.
    auto built = [&]() -> Result<std::string> {
        const auto nip = ksef::seller_nip_from_ksef_number(ksef_number);
        if (!nip) return fail("numer KSeF nie zawiera NIP-u wystawcy");
        return ksef::ksef_verification_link(environment, *nip, invoice.issue_date.value_or(""), parsed->document_hash);
    }();
    if (built) {
        link = std::move(*built);
    } else {
        log::warn(log_target, "QR link for {} not built from the UPO: {}", ksef_number, built.error().text());
        warning = fmt::format("Nie udało się wygenerować linku weryfikacji: {}", built.error().text());
    }
    const app_state::PoolReadGuard pool(guarded);
    auto updated = [&]() -> Result<std::int64_t> {
        auto connection = TRY(pool->acquire());
        return invoices::store::store_fetched_upo(*connection, invoice_id, company_id, ksef_number,
                                                  {upo_xml, parsed->submitted_at, parsed->document_hash, link});
    }();
    if (!updated) return fail(util::logged_error(updated.error().context("Nie udało się zapisać UPO")));
    // Zero rows is a failure, not a success with nothing to do, and returning here also keeps the
    // receipt out of the cache.
    if (*updated == 0) {
        log::warn(log_target, "UPO for {} fetched but invoice {} changed meanwhile — not stored", ksef_number,
                  invoice_id);
        return fail(with_context("faktura zmieniła się w trakcie pobierania"));
    }
    // The row already holds the receipt, so a failed cache write is only logged by
    // cache_invoice_upo and the fetch still succeeds.
    ksef::cache_invoice_upo(
        pool.get(),
        {ksef_number, company_id, invoice.reference_number, parsed->document_hash, parsed->submitted_at, link, upo_xml},
        log_target);
    return FetchUpoResult{parsed->submitted_at, std::move(warning)};
}

// The invoice whose UPO is to be fetched, unless the company's rate-limit
// block holds or its KSeF number names no day to search the sessions from.
Result<UpoInvoice> upo_invoice_to_fetch(const orchestration::RateLimitParts& limits, std::int64_t company_id,
                                        std::int64_t invoice_id) {
    // Asked before the invoice is read and before authentication, so a blocked company is turned
    // away early. The refusal keeps its kind; only its text gains the prefix.
    if (auto free = orchestration::refuse_during_block(limits, company_id); !free) {
        Error refusal = std::move(free.error());
        refusal.set_text(with_context(refusal.text()));
        return fail(std::move(refusal));
    }
    const UpoInvoice invoice = TRY(load_invoice(limits.pool, company_id, invoice_id));
    const std::string& ksef_number = *invoice.ksef_number;
    // find_upo_for_invoice would report a number without a date, when its session is not mapped,
    // as not found after 0 sessions; refusing here tells the user the real reason before
    // authentication is tried.
    if (!ksef::upo_search_window(ksef_number))
        return fail(with_context(fmt::format("numer KSeF {} nie zawiera daty przyjęcia, więc nie da się wskazać dni, "
                                             "w których szukać sesji.",
                                             ksef_number)));
    return invoice;
}

} // namespace

// Returns text only, so a caller that needs the error's kind keeps its own copy of the failure, as
// fetch_company_upo does. The epoch is compared first: after a switch nothing is charged to a
// company.
std::string fetch_upo_auth_error(const orchestration::RateLimitParts& limits, const app_state::KsefSession& session,
                                 const Error& failure, std::int64_t company_id, util::EpochToken generation) {
    const std::string& error_text = failure.text();
    if (!limits.epoch.check(generation)) {
        log::info(log_target, "ksef_fetch_missing_upo: authentication failed after an environment switch");
        return std::string(upo_switch_text);
    }
    // A failure that carries a wait is charged to the company attribute_sync_context_failure
    // names, which gets company_id as its argument; other failures keep company_id.
    const std::int64_t charged = orchestration::rate_limit_wait(failure)
                                     ? orchestration::attribute_sync_context_failure(session, company_id)
                                     : company_id;
    const auto limited = orchestration::record_rate_limit_from(limits, charged, failure, generation);
    if (const auto* recorded = std::get_if<orchestration::RateLimitRecorded>(&limited))
        return with_context(recorded->message);
    if (std::holds_alternative<orchestration::RateLimitDiscarded>(limited)) return std::string(upo_switch_text);
    return with_context(error_text);
}

Result<FetchUpoResult> fetch_missing_upo_core(app_state::AppState& state, core_events::EventSink& sink,
                                              std::int64_t invoice_id) {
    const orchestration::AuthParts parts = orchestration::auth_parts(state);
    const orchestration::RateLimitParts limits{parts.environment, parts.epoch, parts.pool, state.ksef_availability};
    const auto company_id = TRY(app_state::require_active_company_id(parts.session));
    // Has to be a named object: it marks the user's work until the function returns, while an
    // unnamed one would end with its own statement.
    const app_state::UserWorkWaiting users_work(state, company_id);
    // Taken before the invoice and the environment are read, so a switch at any later step makes
    // the checks against it fail.
    const util::EpochToken generation = parts.epoch.current();
    const UpoInvoice invoice = TRY(upo_invoice_to_fetch(limits, company_id, invoice_id));
    const std::string& ksef_number = *invoice.ksef_number;

    // One copy serves the client, the event and the verification link, so they agree even if the
    // setting changes meanwhile.
    const auto environment = parts.environment.copy();
    auto token = orchestration::ensure_session_for_command(parts);
    if (!token) return fail(fetch_upo_auth_error(limits, parts.session, token.error(), company_id, generation));
    const auto client = TRY(orchestration::ksef_client_for_environment(parts.session, environment));
    auto lookup = [&](const std::string& access_token) {
        // The guard is a temporary that ends with this statement; the handle taken from it serves
        // the look-up, so its requests do not hold the guard.
        auto pool = app_state::PoolReadGuard(parts.pool).get();
        return ksef::find_upo_for_invoice(*client, access_token, pool, company_id, ksef_number);
    };
    auto found = lookup(*token);
    if (!found) {
        const auto* http = found.error().as<ksef::KsefError::Http>();
        // One retry, and for a 401 only. A 403, or a second 401 from the renewed token, falls
        // through to lookup_failure.
        if (http && http->status == 401) {
            auto renewed = orchestration::reauthenticate_after_401(parts);
            if (!renewed) {
                const std::string& text = renewed.error().text();
                // The event says that the login is gone. A rate limit or an environment switch
                // does not prove that, so both skip it; the error text is returned either way.
                if (!orchestration::rate_limit_wait(renewed.error()) && parts.epoch.check(generation)) {
                    log::error(log_target, "ksef_fetch_missing_upo: re-authentication after 401 failed: {}", text);
                    sink.emit(core_events::CoreEvent::KsefAuthExpired,
                              core_events::event_value(core_events::KsefAuthExpiredPayload{
                                  environment, core_events::KsefAuthExpiredReason::TokenExpired}));
                }
                return fail(fetch_upo_auth_error(limits, parts.session, renewed.error(), company_id, generation));
            }
            // The client still belongs to the environment copied above, while the renewed token
            // may belong to the new one; stopping here keeps the two from being combined.
            if (auto unchanged = parts.epoch.check(generation, upo_switch_text); !unchanged) {
                log::info(log_target, "ksef_fetch_missing_upo: environment switched during re-authentication");
                return fail(std::move(unchanged.error()));
            }
            found = lookup(*renewed);
        }
    }
    if (!found) return fail(lookup_failure(limits, company_id, invoice_id, ksef_number, found.error(), generation));
    return take_found(parts.epoch, parts.pool, company_id, invoice_id, invoice, environment, *found, generation);
}

namespace {

Result<FetchUpoResult> take_found(const util::EnvironmentEpoch& epoch, const std::shared_ptr<db::GuardedPool>& pool,
                                  std::int64_t company_id, std::int64_t invoice_id, const UpoInvoice& invoice,
                                  db::KsefEnvironment environment, const ksef::UpoLookupOutcome& outcome,
                                  util::EpochToken generation) {
    const std::string& ksef_number = *invoice.ksef_number;
    if (const auto* waiting = std::get_if<ksef::UpoNotYetAvailable>(&outcome))
        log::info(log_target, "UPO for invoice {} ({}) not available yet in session {}", invoice_id, ksef_number,
                  waiting->session_reference_number);
    // Has to give a text for every outcome except UpoFound, because std::get below throws
    // std::bad_variant_access on another alternative.
    if (auto missing = invoices::upo_missing_message(outcome)) return fail(std::move(*missing));
    const auto& upo = std::get<ksef::UpoFound>(outcome);
    log::info(log_target, "UPO for invoice {} ({}) fetched from session {}", invoice_id, ksef_number,
              upo.session_reference_number);
    // The last comparison before the writes; the look-up may have taken many requests, and a
    // receipt from the previous environment must not reach the database.
    TRY(epoch.check(generation, upo_switch_text));
    return store_upo(pool, company_id, invoice_id, invoice, environment, upo.upo_xml);
}

} // namespace

Result<FetchUpoResult> fetch_company_upo(const orchestration::AuthParts& parts,
                                         app_state::KsefAvailability& availability, std::int64_t company_id,
                                         std::int64_t invoice_id, util::EpochToken generation) {
    const orchestration::RateLimitParts limits{parts.environment, parts.epoch, parts.pool, availability};
    // The caller's token may be older than this call, for instance when one token covers a run
    // over several invoices, so it is compared before anything is read.
    TRY(parts.epoch.check(generation, upo_switch_text));
    const UpoInvoice invoice = TRY(upo_invoice_to_fetch(limits, company_id, invoice_id));
    const std::string& ksef_number = *invoice.ksef_number;
    const auto environment = parts.environment.copy();
    auto token = orchestration::ensure_session(parts, company_id);
    if (!token) {
        Error failure = token.error();
        failure.set_text(fetch_upo_auth_error(limits, parts.session, token.error(), company_id, generation));
        return fail(std::move(failure));
    }
    // Holds the token together with the way to renew it. The callback captures parts and
    // company_id by reference, which works as long as the holder stays local to this call.
    orchestration::AccessHolder access(std::move(*token),
                                       [&] { return orchestration::refresh_or_reauthenticate(parts, company_id); });
    const auto client = TRY(orchestration::ksef_client_for_environment(parts.session, environment));
    auto lookup = [&](const std::string& access_token) {
        auto pool = app_state::PoolReadGuard(parts.pool).get();
        return ksef::find_upo_for_invoice(*client, access_token, pool, company_id, ksef_number);
    };
    // Kept aside because renewed_after_401 is told which token was refused.
    const std::string first = access.current();
    auto found = lookup(first);
    // error() may be read only on a failed result, hence the null pointer for a successful
    // look-up, which then skips the status test.
    if (const auto* http = found ? nullptr : found.error().as<ksef::KsefError::Http>(); http && http->status == 401) {
        auto renewed = access.renewed_after_401(first);
        if (!renewed) {
            Error failure = renewed.error();
            failure.set_text(fetch_upo_auth_error(limits, parts.session, renewed.error(), company_id, generation));
            return fail(std::move(failure));
        }
        found = lookup(*renewed);
    }
    if (!found) return fail(lookup_failure(limits, company_id, invoice_id, ksef_number, found.error(), generation));
    return take_found(parts.epoch, parts.pool, company_id, invoice_id, invoice, environment, *found, generation);
}

// The pointer parameter only selects the overload by type and is never read. The description is
// static: built on the first call, it outlives the returned reference. A fetch that built its link
// has no warning, so that field is optional.
const records::RecordDesc& describe(const FetchUpoResult*) {
    using R = FetchUpoResult;
    static const records::RecordDesc desc("FetchUpoResult",
                                          {
                                              records::field<&R::upo_timestamp>("upo_timestamp"),
                                              records::field<&R::warning>("warning", records::optional),
                                          });
    return desc;
}

} // namespace app_lib::ksef::upo_fetch
