#include "ksef/send.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "companies/credential_error.hpp"
#include "companies/store.hpp"
#include "coordination/lease.hpp"
#include "coordination/waits.hpp"
#include "core_events/followers.hpp"
#include "core_events/payloads.hpp"
#include "crypto/primitives.hpp"
#include "db/enum_columns.hpp"
#include "db/sqlite.hpp"
#include "fa3/verification_link.hpp"
#include "invoices/duplicates.hpp"
#include "invoices/finalize.hpp"
#include "invoices/numbering.hpp"
#include "invoices/store_ksef.hpp"
#include "invoices/store_status.hpp"
#include "ksef/orchestration/auth.hpp"
#include "ksef/orchestration/outage.hpp"
#include "ksef/orchestration/rate_limit.hpp"
#include "ksef/send_preflight.hpp"
#include "ksef/sessions.hpp"
#include "ksef/store_sending.hpp"
#include "ksef/sync_failures.hpp"
#include "ksef/upo.hpp"
#include "ksef/upo_lookup.hpp"
#include "ksef/upo_messages.hpp"
#include "net/http.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/util.hpp"

namespace app_lib::ksef::send {

namespace {

using db::KsefStatus;
using ksef::orchestration::SessionAccepted;
using ksef::orchestration::SessionFailed;
using ksef::orchestration::SessionRejected;
using ksef::orchestration::SessionTimedOut;

constexpr std::string_view status_upo_log_target = "app_lib::ksef::orchestration::status_upo";
constexpr const char* not_found_text = "Faktura nie istnieje lub nie należy do aktywnej firmy";
constexpr const char* status_update_context = "Nie udało się zaktualizować statusu faktury";
constexpr std::string_view status_refusal_text =
    "Tylko faktury w statusie szkic lub do wysłania mogą być wysłane do KSeF";

void emit_status_changed(core_events::EventSink& sink, std::int64_t invoice_id, KsefStatus old_status,
                         KsefStatus new_status, std::optional<std::string> ksef_number = std::nullopt,
                         std::optional<std::string> reference_number = std::nullopt,
                         std::optional<std::string> send_error = std::nullopt) {
    sink.emit(core_events::CoreEvent::InvoiceStatusChanged,
              core_events::event_value(
                  core_events::InvoiceStatusChangedPayload{invoice_id, old_status, new_status, std::move(ksef_number),
                                                           std::move(reference_number), std::move(send_error)}));
}

Error logged(const Error& error, std::string_view context) { return util::logged_error(error.context(context)); }

// A failure on the way to KSeF (the token, the Ministry's key, the look-up of
// a held document) counts for the outage as a failed send does.
template <class T> Result<T> observed(app_state::AppState& state, core_events::EventSink& sink, Result<T> result) {
    if (!result) ksef::orchestration::observe_send_failure(result.error(), state.ksef_availability, sink);
    return result;
}

constexpr std::string_view key_failure_context = "Nie udało się pobrać klucza publicznego MF";
constexpr std::string_view refused_again_text =
    "Autoryzacja KSeF nie powiodła się po ponownym uwierzytelnieniu. Token może być unieważniony — wygeneruj nowy "
    "token w Aplikacji Podatnika KSeF i wpisz go na stronie KSeF.";

// Why an invoice that nothing went out of waits, in the user's words, and
// the hold of its company's queue that keeps the words true: KSeF slowing us
// down (a 429, whose block is recorded here and whose end the words name) or
// out of reach (no answer, or a 5xx) until it answers again. A queued
// invoice goes by itself where background work takes its queue up: this
// process's, or, for an outage, a running service the console hands the
// queue to (a service refuses a queue's order while KSeF's block lasts, so a
// console's queue under a 429 stays the user's to send). Where none does, the
// user sends it again, as a draft is. None for any
// other failure; the failure as it came belongs in the log.
struct Waiting {
    std::string note;
    app_state::QueueHold hold;
};

std::optional<Waiting> waiting_for_ksef(app_state::AppState& state, util::EpochToken generation,
                                        std::int64_t company_id, const Error& failure, KsefStatus back) {
    const bool queued = back == KsefStatus::ReadyToSend;
    if (is_rate_limited(failure)) {
        const auto recorded = ksef::orchestration::record_rate_limit_from(ksef::orchestration::rate_limit_parts(state),
                                                                          company_id, failure, generation);
        const auto* block = std::get_if<ksef::orchestration::RateLimitRecorded>(&recorded);
        if (!block) return std::nullopt;
        const util::SysTime end =
            util::now() + std::chrono::seconds(static_cast<std::int64_t>(block->retry_after_secs));
        const std::string at = util::local_clock_time(end);
        return Waiting{
            fmt::format(
                "KSeF ograniczył liczbę zapytań. {}",
                !queued ? fmt::format("Wyślij fakturę ponownie po {}.", at)
                : app_state::queues_worked_here(state)
                    ? fmt::format("Faktura czeka w kolejce i wyśle się sama, gdy KSeF znów pozwoli, około {}.", at)
                    : fmt::format("Faktura czeka w kolejce; wyślij ją ponownie po {}.", at)),
            app_state::hold_until(end)};
    }
    if (!is_transient(failure)) return std::nullopt;
    const std::string_view then = !queued ? "Wyślij fakturę ponownie, gdy KSeF znów odpowie."
                                  : app_state::queues_taken_up(state)
                                      ? "Faktura czeka w kolejce i wyśle się sama, gdy KSeF znów odpowie."
                                      : "Faktura czeka w kolejce; wyślij ją ponownie, gdy KSeF znów odpowie.";
    return Waiting{
        fmt::format("{} {}",
                    failure.kind == ErrorKind::Network ? "Brak połączenia z KSeF." : "KSeF jest chwilowo niedostępny.",
                    then),
        app_state::hold_until_ksef_answers(state.ksef_availability)};
}

// What is left of a block on the company's NIP (a 429 met in this process
// or another one), in whole seconds; none when KSeF may be asked.
std::optional<std::chrono::seconds> rate_limit_block_left(app_state::AppState& state, std::int64_t company_id) {
    const auto left =
        ksef::orchestration::rate_limit_block_seconds(ksef::orchestration::rate_limit_parts(state), company_id);
    if (!left) return std::nullopt;
    return std::chrono::seconds(static_cast<std::int64_t>(*left));
}

// The block holds every KSeF call of the company until it ends: a send asks
// KSeF nothing meanwhile, and the invoice stays as it is. The failure has the
// kind and wait of KSeF's 429, which the callers word it by.
Result<void> check_no_rate_limit_block(app_state::AppState& state, std::int64_t company_id, std::int64_t invoice_id) {
    const auto left = rate_limit_block_left(state, company_id);
    if (!left) return {};
    log::info(log_target, "KSeF send invoice {}: blokada 429 NIP-u firmy {} jeszcze {} s — bez zapytań do KSeF",
              invoice_id, company_id, left->count());
    return fail(ksef::KsefError(ksef::KsefError::RateLimited{static_cast<std::uint64_t>(left->count())}).to_error());
}

// A 429 met on the way to KSeF (a login, a renewal of the access) is the
// NIP's block, recorded through the one recorder where it was met.
template <class T>
Result<T> keeping_block(app_state::AppState& state, std::int64_t company_id, util::EpochToken generation,
                        Result<T> result) {
    if (!result)
        (void)ksef::orchestration::record_rate_limit_from(ksef::orchestration::rate_limit_parts(state), company_id,
                                                          result.error(), generation);
    return result;
}

// What a send asks before every status poll.
std::function<std::optional<std::chrono::seconds>()> rate_limit_block_lookup(app_state::AppState& state,
                                                                             std::int64_t company_id) {
    return [&state, company_id] { return rate_limit_block_left(state, company_id); };
}

// When a queued invoice KSeF did not take goes again: after
// queue_retry_after, at the full minute the row names.
util::SysTime next_try_at() { return std::chrono::ceil<std::chrono::minutes>(util::now() + queue_retry_after); }

// When an invoice left in the queue until `at` goes again, as the row tells
// it: the background work of this process takes the queue up then; where
// none works it (the console: the time is held in its memory only), the user
// sends it again.
std::string next_try_clause(const app_state::AppState& state, util::SysTime at) {
    const std::string clock = util::local_clock_time(at);
    if (app_state::queues_worked_here(state)) return fmt::format("kolejna próba wysyłki około {}", clock);
    return fmt::format("wyślij ją ponownie po {}", clock);
}

// The company's queue waits for the reason an invoice of it was left in it.
void hold_company_queue(app_state::AppState& state, db::KsefEnvironment environment, std::int64_t company_id,
                        const app_state::QueueHold& hold) {
    app_state::hold_queue(state.ksef_availability, environment, company_id, hold);
}

// Why an invoice KSeF holds waits for its status after KSeF's 429, and
// when it is asked again: the background work of this process asks by itself
// once the block ends (its queue is held until then), else the user sends it
// again, which asks for the status without a second upload.
std::string blocked_status_note(const app_state::AppState& state, util::SysTime end) {
    const std::string at = util::local_clock_time(end);
    return fmt::format("KSeF ograniczył liczbę zapytań, zanim podał status faktury, którą już otrzymał. {}",
                       app_state::queues_worked_here(state)
                           ? fmt::format("Program sprawdzi jej status sam około {}.", at)
                           : fmt::format("Sprawdź jej status, wysyłając ją ponownie po {}.", at));
}

// The step of a send that failed before KSeF got to judge the invoice.
enum class MeansStep { Login, Renewal, Key, SessionOpen };

// Why such a failure left the invoice waiting, in the user's words: the step,
// then KSeF's refusal of the credentials in the authentication's own words
// (they say what to do), or what KSeF answered by its code or status, or a
// local failure as the step tells it; the failure as it came is in the log.
struct MeansStepWords {
    MeansStep step;
    std::string_view what;  // what failed
    std::string_view local; // the cause when it was no answer of KSeF
};
constexpr std::string_view see_the_log = "Szczegóły błędu są w dzienniku programu.";
constexpr std::array<MeansStepWords, 4> means_step_words{{
    {MeansStep::Login, "nie udało się zalogować do KSeF", see_the_log},
    {MeansStep::Renewal, "nie udało się odnowić dostępu do KSeF", see_the_log},
    {MeansStep::Key, "nie udało się pobrać klucza publicznego KSeF",
     "KSeF nie podał ważnego klucza publicznego do szyfrowania faktur."},
    {MeansStep::SessionOpen, "KSeF nie otworzył sesji wysyłki, nie oceniając samego dokumentu",
     "Nie udało się zaszyfrować klucza sesji."},
}};

std::string means_failure_note(MeansStep step, const Error& failure) {
    const auto& words = *std::ranges::find(means_step_words, step, &MeansStepWords::step);
    const std::string_view what = words.what;
    const std::string_view local = words.local;
    std::string detail;
    if (ksef::classify_credential_error(failure))
        detail = failure.text();
    else if (failure.ksef_code)
        detail = fmt::format("KSeF odpowiedział kodem {}.", *failure.ksef_code);
    else if (failure.http_status)
        detail = fmt::format("KSeF odpowiedział statusem HTTP {}.", *failure.http_status);
    else if (failure.kind == ErrorKind::Unknown && (step == MeansStep::Login || step == MeansStep::Renewal))
        detail = failure.text(); // the authentication's own words: no credentials, a context it refuses
    else
        detail = local;
    return fmt::format("Faktura nie trafiła do KSeF i czeka w kolejce: {}. {}", what, detail);
}

// KSeF's refusal of the company's credentials is the company's credential
// problem, shown beside it; an active company's window hears that its access
// could not be renewed.
void note_credential_problem(app_state::AppState& state, core_events::EventSink& sink, util::EpochToken generation,
                             std::int64_t company_id, const Error& failure,
                             const std::optional<std::string>& fingerprint, MeansStep step) {
    if (!state.environment_epoch.check(generation)) return;
    const db::Pool pool = app_state::read_db_pool(state).get();
    if (!ksef::record_credential_error(pool, company_id, failure, fingerprint, sink)) return;
    if (step == MeansStep::Renewal && app_state::read_active_company_id(state) == company_id)
        sink.emit(core_events::CoreEvent::KsefAuthExpired,
                  core_events::event_value(core_events::KsefAuthExpiredPayload{
                      app_state::read_environment(state), core_events::KsefAuthExpiredReason::TokenExpired}));
}

// What the preparation read of the invoice and its company.
struct Prepared {
    KsefStatus old_status = KsefStatus::Draft;
    std::string invoice_number;
    std::string issue_date;
    std::string nip;
    std::string xml;
};

struct InvoiceFields {
    Result<KsefStatus> status = fail("");
    Result<db::Direction> direction = fail("");
    Result<db::DocumentKind> kind = fail("");
    Result<db::InvoiceType> type = fail("");
    std::string invoice_number;
    std::string issue_date;
    std::string currency_code;
    std::optional<double> exchange_rate;
    std::optional<std::string> xml_content;
};

// A send takes a draft or a queued invoice (the queue's send a queued one
// only) and checks it; settling takes a pending one (or one the recovery
// found in `sending`), whose document KSeF already holds as it is stored.
enum class Purpose { Send, SendQueued, Settle };

Purpose purpose_of(Taken taken) { return taken == Taken::FromQueue ? Purpose::SendQueued : Purpose::Send; }

// The invoice left the queue after the pass listed it: the pass goes on without it.
Error left_the_queue(std::string_view invoice_number, std::int64_t invoice_id) {
    return Error(ErrorKind::ChangedMeanwhile, ksef::left_queue_text(invoice_number, invoice_id));
}

Result<Prepared> prepare(app_state::AppState& state, util::EpochToken generation, std::int64_t company_id,
                         std::int64_t invoice_id, Purpose purpose) {
    auto pool = app_state::read_db_pool(state);
    TRY(check_send_environment(state.environment_epoch, generation, invoice_id, std::nullopt));
    constexpr std::string_view load_context = "Nie udało się załadować faktury";
    auto connection = pool->acquire();
    if (!connection) return fail(logged(connection.error(), load_context));
    std::optional<InvoiceFields> fields;
    auto queried = invoices::store::select_send_fields(
        **connection, invoice_id, company_id, [&](const db::Row& row) -> Result<bool> {
            InvoiceFields f;
            f.status = db::get_enum_column<KsefStatus>(row, "ksef_status");
            f.direction = db::get_enum_column<db::Direction>(row, "direction");
            f.kind = db::get_enum_column<db::DocumentKind>(row, "document_kind");
            f.type = db::get_enum_column<db::InvoiceType>(row, "invoice_type");
            f.invoice_number = TRY(row.get<std::string>("invoice_number"));
            f.issue_date = TRY(row.get<std::string>("issue_date"));
            f.currency_code = TRY(row.get<std::string>("currency_code"));
            f.exchange_rate = TRY(row.get<std::optional<double>>("exchange_rate"));
            f.xml_content = TRY(row.get<std::optional<std::string>>("xml_content"));
            fields = std::move(f);
            return true;
        });
    if (!queried) return fail(logged(queried.error(), load_context));
    if (!fields) {
        log::warn(log_target, "send_invoice_core: invoice {} not found for company_id={}", invoice_id, company_id);
        return fail(ErrorKind::NotFound, not_found_text);
    }
    for (const Error* bad :
         {fields->status ? nullptr : &fields->status.error(), fields->direction ? nullptr : &fields->direction.error(),
          fields->kind ? nullptr : &fields->kind.error()})
        if (bad) {
            log::error(log_target, "Invoice {}: {}", invoice_id, bad->text());
            return fail(*bad);
        }
    if (*fields->kind == db::DocumentKind::Proforma) {
        log::warn(log_target, "send_invoice_core: odrzucono próbę wysłania pro-formy id={}", invoice_id);
        return fail("Pro-forma nie jest dokumentem księgowym i nie może zostać wysłana do KSeF. Użyj akcji "
                    "\"Otrzymano wpłatę\", aby przekształcić ją w fakturę VAT lub zaliczkową.");
    }
    const bool settling = purpose == Purpose::Settle;
    if (purpose == Purpose::SendQueued && *fields->status != KsefStatus::ReadyToSend)
        return fail(left_the_queue(fields->invoice_number, invoice_id));
    if (*fields->status != KsefStatus::Draft && *fields->status != KsefStatus::ReadyToSend &&
        !(settling && (*fields->status == KsefStatus::Pending || *fields->status == KsefStatus::Sending)))
        return fail(ErrorKind::Invalid, std::string(status_refusal_text));
    if (*fields->direction == db::Direction::Received) return fail(only_issued_sent_text);
    if (settling && (!fields->xml_content || fields->xml_content->empty()))
        return fail(fmt::format("Faktura {} nie ma zapisanego dokumentu XML, który trafił do KSeF", invoice_id));
    if (!fields->type) {
        log::error(log_target, "Invoice {}: {}", invoice_id, fields->type.error().text());
        return fail(fields->type.error());
    }
    if (!settling) {
        if (auto refusal = TRY(invoices::count_correction_links(**connection, invoice_id, fields->invoice_number,
                                                                *fields->type, *fields->direction)))
            return fail(*refusal);
        TRY(invoices::ensure_invoice_number_free(**connection, fields->invoice_number, fields->issue_date, company_id,
                                                 invoice_id));
        if (auto refusal = invoices::missing_rate_refusal(fields->currency_code, fields->exchange_rate))
            return fail(std::move(*refusal));
    }

    Prepared prepared{*fields->status, fields->invoice_number, fields->issue_date, {}, {}};
    std::optional<std::optional<std::string>> nip;
    auto nip_read = companies::read_company_nip_with(**connection, company_id, [&](const db::Row& row) -> Result<bool> {
        nip = TRY(row.get_first<std::optional<std::string>>());
        return true;
    });
    if (!nip_read) return fail(logged(nip_read.error(), "Nie udało się odczytać NIP firmy"));
    if (!nip) return fail(fmt::format("Firma (id {}) nie istnieje", company_id));
    prepared.nip = nip->value_or("");

    if (fields->xml_content && !fields->xml_content->empty()) {
        prepared.xml = std::move(*fields->xml_content);
    } else {
        auto built = ksef::build_and_store_invoice_xml(pool.get(), company_id, invoice_id);
        // Told by its text alone, as the page has always shown it.
        if (!built) return fail(built.error().error.text());
        prepared.xml = std::move(*built);
    }
    return prepared;
}

// The statement of one recorded outcome, under a read hold and the long guard.
Result<void> record(app_state::AppState& state, util::EpochToken generation, std::int64_t invoice_id,
                    const std::string& outcome_text, const std::function<Result<void>(const db::Pool&)>& write) {
    auto pool = app_state::read_db_pool(state);
    TRY(check_send_environment(state.environment_epoch, generation, invoice_id, outcome_text, long_abort_text));
    return write(pool.get());
}

struct SendContext {
    app_state::AppState& state;
    core_events::EventSink& sink;
    util::EpochToken generation;
    std::int64_t company_id;
    std::int64_t invoice_id;
    db::KsefEnvironment environment;
    const Prepared& prepared;
    KsefStatus from_status = KsefStatus::Sending; // what the recorded outcome's event says it left
    // The company's credentials as they were when the send began, for a refusal of them.
    std::optional<std::string> fingerprint{};
};

// The session of a pending invoice is only needed while it stays pending; a
// failure leaves a row that the next settlement overwrites. On the
// connection that has just written the invoice's new status.
void forget_pending_send(db::Connection& connection, std::int64_t invoice_id) {
    auto forgotten = delete_pending_send(connection, invoice_id);
    if (!forgotten)
        log::warn(log_target, "Invoice {}: nie udało się usunąć zapisu sesji oczekującej wysyłki: {}", invoice_id,
                  forgotten.error().text());
}

// KSeF's final word on the invoice (accepted, rejected, refused) ends its
// cancellations in a row; a later send counts from nothing.
void forget_cancellations(db::Connection& connection, std::int64_t invoice_id) {
    auto forgotten = delete_cancelled_sends(connection, invoice_id);
    if (!forgotten)
        log::warn(log_target, "Invoice {}: nie udało się usunąć licznika anulowanych wysyłek: {}", invoice_id,
                  forgotten.error().text());
}

struct UpoDetails {
    std::string verification_code, upo_timestamp, upo_xml;
    std::optional<std::string> qr_code_url;
};
struct AcceptedUpo {
    std::optional<UpoDetails> upo;
    std::optional<std::string> warning; // why there is none, as every door of a UPO says it
};

// The UPO of the invoice KSeF has just accepted, from the session it went
// in. While the NIP's block lasts KSeF is not asked: the UPO stays missing
// and is fetched later, as any other missing one, by the queue's catch-up.
// A 429 met here is the NIP's block.
AcceptedUpo fetch_accepted_upo(const SendContext& c, const ksef::KsefClient& client,
                               ksef::orchestration::AccessHolder& access, const SessionAccepted& accepted) {
    const auto without = [&](std::string warning) {
        log::warn(log_target, "UPO fetch failed for invoice {} (ksef={}), proceeding without UPO data: {}",
                  c.invoice_id, accepted.ksef_number, warning);
        return AcceptedUpo{std::nullopt, std::move(warning)};
    };
    if (const auto left = rate_limit_block_left(c.state, c.company_id))
        return without(fmt::format("Nie udało się pobrać UPO: {}",
                                   ksef::orchestration::rate_limit_message(static_cast<std::uint64_t>(left->count()))));
    const auto probe = [&](const std::string& token) {
        return ksef::probe_session_upo(client, token, accepted.ksef_number, accepted.session_reference_number);
    };
    const std::string token = access.current();
    auto fetched = probe(token);
    if (const auto* http = fetched ? nullptr : fetched.error().as<ksef::KsefError::Http>();
        http && http->status == 401) {
        // The token expired since the status came: the UPO goes with a renewed one.
        if (auto renewed = access.renewed_after_401(token))
            fetched = probe(*renewed);
        else
            log::warn(log_target, "UPO of invoice {}: renewing access after 401 failed: {}", c.invoice_id,
                      renewed.error().text());
    }
    if (!fetched) {
        const Error failure = fetched.error().to_error();
        (void)util::logged_error(failure.context("UPO fetch error"));
        auto limited = ksef::orchestration::record_rate_limit_from(ksef::orchestration::rate_limit_parts(c.state),
                                                                   c.company_id, failure, c.generation);
        const auto* recorded = std::get_if<ksef::orchestration::RateLimitRecorded>(&limited);
        return without(recorded ? fmt::format("Nie udało się pobrać UPO: {}", recorded->message)
                                : invoices::upo_lookup_error_message(fetched.error()));
    }
    if (auto missing = invoices::upo_missing_message(*fetched)) return without(std::move(*missing));
    auto& found = std::get<ksef::UpoFound>(*fetched);
    auto parsed = invoice_xml::parse_upo_xml(found.upo_xml);
    if (!parsed) return without(fmt::format("Nie udało się pobrać UPO: {}", parsed.error().text()));
    return AcceptedUpo{UpoDetails{parsed->document_hash, parsed->submitted_at, std::move(found.upo_xml), std::nullopt},
                       std::nullopt};
}

Result<SendInvoiceResult> accept(const SendContext& c, const ksef::KsefClient& client,
                                 ksef::orchestration::AccessHolder& access, const SessionAccepted& accepted,
                                 const std::string& outcome_text) {
    c.sink.emit(core_events::CoreEvent::KsefSendProgress,
                core_events::event_value(
                    ksef::KsefSendProgressPayload{c.invoice_id, ksef::KsefSendStep::FetchingUpo, std::nullopt}));
    auto [upo, upo_warning] = fetch_accepted_upo(c, client, access, accepted);
    if (upo) {
        auto link =
            ksef::ksef_verification_link(c.environment, c.prepared.nip, c.prepared.issue_date, upo->verification_code);
        if (link) {
            upo->qr_code_url = std::move(*link);
        } else {
            log::warn(status_upo_log_target, "Failed to build QR URL for ksef_number={}, nip={}, issue_date={}: {}",
                      accepted.ksef_number, c.prepared.nip, c.prepared.issue_date, link.error().text());
            upo_warning = fmt::format("Nie udało się wygenerować linku QR: {}", link.error().text());
        }
    }
    std::optional<std::string> verification_code, qr_code_url, upo_timestamp, upo_xml;
    if (upo) {
        verification_code = upo->verification_code;
        qr_code_url = upo->qr_code_url;
        upo_timestamp = upo->upo_timestamp;
        upo_xml = upo->upo_xml;
    } else if (auto local = ksef::ksef_verification_link_for_invoice(c.environment, accepted.ksef_number,
                                                                     c.prepared.issue_date, c.prepared.xml)) {
        verification_code = crypto::sha256_base64(c.prepared.xml);
        qr_code_url = std::move(*local);
    } else {
        log::warn(log_target,
                  "Local verification skipped for {}: KSeF number carries no NIP or issue_date '{}' is not YYYY-MM-DD",
                  accepted.ksef_number, c.prepared.issue_date);
    }

    auto pool = app_state::read_db_pool(c.state);
    TRY(check_send_environment(c.state.environment_epoch, c.generation, c.invoice_id, outcome_text, long_abort_text));
    {
        auto connection = pool->acquire();
        Result<std::int64_t> written =
            connection ? invoices::store::mark_accepted(**connection, c.invoice_id, c.company_id,
                                                        {accepted.reference_number, accepted.ksef_number, qr_code_url,
                                                         verification_code, upo_timestamp, upo_xml})
                       : Result<std::int64_t>(fail(connection.error()));
        if (!written) return fail(logged(written.error(), status_update_context));
        ksef::record_send_succeeded(**connection, c.company_id);
        forget_pending_send(**connection, c.invoice_id);
        forget_cancellations(**connection, c.invoice_id);
    }
    invoices::claim_invoice_number(pool.get(), c.prepared.invoice_number, "KSeF Accepted", c.company_id, c.invoice_id);
    ksef::remember_invoice_session(pool.get(), c.company_id, accepted.ksef_number, accepted.session_reference_number);
    if (upo)
        ksef::cache_invoice_upo(pool.get(),
                                {accepted.ksef_number, c.company_id, accepted.reference_number, upo->verification_code,
                                 upo->upo_timestamp, upo->qr_code_url, upo->upo_xml},
                                log_target);
    emit_status_changed(c.sink, c.invoice_id, c.from_status, KsefStatus::Accepted, accepted.ksef_number,
                        accepted.reference_number);
    log::info(log_target, "Invoice {} accepted by KSeF: {}", c.invoice_id, accepted.ksef_number);
    core_events::announce_invoice_accepted({pool.get(), c.state.data_dir, c.company_id, c.invoice_id});
    return SendInvoiceResult{"accepted", accepted.reference_number, accepted.ksef_number, std::nullopt,
                             std::move(upo_warning)};
}

// The event, the record and the result of a stored rejection.
SendInvoiceResult rejected_by_ksef(const SendContext& c, const std::string& reference, const std::string& reason) {
    emit_status_changed(c.sink, c.invoice_id, c.from_status, KsefStatus::Rejected, std::nullopt, reference, reason);
    log::warn(log_target, "Invoice {} rejected by KSeF: {}", c.invoice_id, reason);
    return SendInvoiceResult{"rejected", reference, std::nullopt, reason, std::nullopt};
}

Result<SendInvoiceResult> record_rejected(const SendContext& c, const std::string& reference, const std::string& reason,
                                          const std::string& outcome_text) {
    TRY(record(c.state, c.generation, c.invoice_id, outcome_text, [&](const db::Pool& pool) -> Result<void> {
        auto connection = TRY(pool->acquire().context(status_update_context));
        auto written = invoices::store::mark_rejected(*connection, c.invoice_id, c.company_id, reference, reason);
        if (!written) return fail(logged(written.error(), status_update_context));
        forget_pending_send(*connection, c.invoice_id);
        forget_cancellations(*connection, c.invoice_id);
        return {};
    }));
    return rejected_by_ksef(c, reference, reason);
}

// KSeF may hold the invoice, or still decides: `pending`, never `rejected`.
Result<SendInvoiceResult> record_pending(const SendContext& c, const std::optional<std::string>& reference,
                                         const std::optional<std::string>& error, const std::string& outcome_text,
                                         const std::optional<std::string>& session_reference = std::nullopt) {
    TRY(record(c.state, c.generation, c.invoice_id, outcome_text, [&](const db::Pool& pool) -> Result<void> {
        auto connection = TRY(pool->acquire().context(status_update_context));
        auto written = invoices::store::mark_pending(*connection, c.invoice_id, c.company_id, reference, error);
        if (!written) {
            if (!error) return fail(logged(written.error(), status_update_context));
            return fail(logged(written.error(),
                               fmt::format("Wysyłka zakończyła się błędem ({}), a następnie nie udało się "
                                           "zaktualizować statusu faktury. Odśwież listę faktur ręcznie lub ponów "
                                           "wysyłkę.",
                                           *error)));
        }
        if (reference && session_reference && !session_reference->empty()) {
            auto kept = remember_pending_send(*connection, c.invoice_id, c.company_id, *session_reference, *reference);
            if (!kept)
                log::warn(log_target, "Invoice {}: nie udało się zapisać sesji oczekującej wysyłki {}: {}",
                          c.invoice_id, *session_reference, kept.error().text());
        }
        invoices::claim_invoice_number(pool, c.prepared.invoice_number, "KSeF Pending", c.company_id, c.invoice_id);
        return {};
    }));
    if (c.from_status != KsefStatus::Pending)
        emit_status_changed(c.sink, c.invoice_id, c.from_status, KsefStatus::Pending, std::nullopt, reference, error);
    if (error)
        log::warn(log_target, "Invoice {} pending in KSeF after a failure, ref={}: {}", c.invoice_id,
                  reference.value_or("-"), *error);
    else
        log::info(log_target, "Invoice {} pending in KSeF (polling timed out), ref={}", c.invoice_id,
                  reference.value_or("-"));
    return SendInvoiceResult{"pending", reference, std::nullopt, error, std::nullopt};
}

// KSeF's definite refusal of the upload itself.
Result<SendInvoiceResult> record_refused(const SendContext& c, const ksef::KsefError& error,
                                         const std::string& outcome_text) {
    const std::string text = error.display();
    TRY(record(c.state, c.generation, c.invoice_id, outcome_text, [&](const db::Pool& pool) -> Result<void> {
        auto context = fmt::format("Wysyłka zakończyła się błędem ({}), a następnie nie udało się zaktualizować "
                                   "statusu faktury. Odśwież listę faktur ręcznie lub ponów wysyłkę.",
                                   text);
        auto connection = TRY(pool->acquire().context(context));
        auto written = invoices::store::mark_rejected(*connection, c.invoice_id, c.company_id, std::nullopt, text);
        if (!written) return fail(logged(written.error(), context));
        forget_pending_send(*connection, c.invoice_id);
        forget_cancellations(*connection, c.invoice_id);
        return {};
    }));
    emit_status_changed(c.sink, c.invoice_id, c.from_status, KsefStatus::Rejected, std::nullopt, std::nullopt, text);
    return SendInvoiceResult{"rejected", std::nullopt, std::nullopt, text, std::nullopt};
}

// Why an invoice goes back to the queue: KSeF cancelled its send (500, 550),
// which counts against cancelled_sends_limit, or the look-up found no copy of
// its document in KSeF.
enum class Requeued { CancelledByKsef, NoCopyHeld, SessionUnknown };

// KSeF dropped the invoice and asks for it again: back in the queue with the
// reason; KSeF's cancellation that reaches the limit in a row stands instead
// as its refusal. The count and the status change in one transaction.
Result<SendInvoiceResult> record_retry(const SendContext& c, const std::string& reference, const std::string& reason,
                                       const std::string& outcome_text, Requeued why) {
    // KSeF that forgot the session may hold the invoice or not: the send that
    // follows adopts its copy (the same document) or sends it, once.
    const std::string text =
        why == Requeued::SessionUnknown
            ? std::string("KSeF nie zna już sesji, w której wysłano fakturę (mógł zostać ponownie uruchomiony). "
                          "Faktura czeka w kolejce na ponowną wysyłkę: jeśli KSeF ją ma, program przyjmie jej numer "
                          "KSeF, a jeśli nie, wyśle ją jeszcze raz.")
            : fmt::format("KSeF nie przyjął faktury i prosi o ponowną wysyłkę: {}", reason);
    std::int64_t in_a_row = 0;
    std::optional<std::string> refusal;
    TRY(record(c.state, c.generation, c.invoice_id, outcome_text, [&](const db::Pool& pool) -> Result<void> {
        auto connection = TRY(pool->acquire().context(status_update_context));
        auto written = [&]() -> Result<void> {
            auto transaction = TRY(db::Transaction::begin(*connection));
            if (why == Requeued::CancelledByKsef) in_a_row = TRY(count_cancelled_send(*connection, c.invoice_id));
            if (in_a_row >= cancelled_sends_limit) {
                refusal = fmt::format("KSeF nie przyjął faktury {} razy z rzędu: {}", in_a_row, reason);
                TRY(invoices::store::mark_rejected(*connection, c.invoice_id, c.company_id, reference, *refusal));
                TRY(delete_cancelled_sends(*connection, c.invoice_id));
            } else {
                TRY(invoices::store::requeue(*connection, c.invoice_id, c.company_id, text));
            }
            return transaction.commit();
        }();
        if (!written) return fail(logged(written.error(), status_update_context));
        forget_pending_send(*connection, c.invoice_id);
        return {};
    }));
    if (refusal) return rejected_by_ksef(c, reference, *refusal);
    hold_company_queue(c.state, c.environment, c.company_id, app_state::hold_until(util::now() + queue_retry_after));
    emit_status_changed(c.sink, c.invoice_id, c.from_status, KsefStatus::ReadyToSend, std::nullopt, std::nullopt, text);
    log::warn(log_target, "Invoice {} back in the queue (KSeF asked to send it again, ref={}): {}", c.invoice_id,
              reference, reason);
    SendInvoiceResult result{"ready_to_send", std::nullopt, std::nullopt, text, std::nullopt};
    result.upload_held_status_lost = why == Requeued::SessionUnknown;
    return result;
}

// Nothing reached KSeF: the invoice goes back to where the send took it
// from (the queue, or a draft the user sends again), with KSeF's answer, or
// with the outage or the 429 in the user's words; a queued one holds its
// company's queue until the reason ends. A 429 is also the failure of the
// send, with its kind and wait, as when it comes before the session: the
// caller (the queue's block, the window's words) decides by them.
Result<SendInvoiceResult> record_not_uploaded(const SendContext& c, const Error& failure,
                                              const std::string& outcome_text) {
    const KsefStatus back = c.prepared.old_status == KsefStatus::Draft ? KsefStatus::Draft : KsefStatus::ReadyToSend;
    const auto waiting = waiting_for_ksef(c.state, c.generation, c.company_id, failure, back);
    const std::string text = waiting ? waiting->note : fmt::format("Faktura nie trafiła do KSeF: {}", failure.text());
    TRY(record(c.state, c.generation, c.invoice_id, outcome_text, [&](const db::Pool& pool) -> Result<void> {
        auto connection = TRY(pool->acquire().context(status_update_context));
        auto written = invoices::store::return_unsent(*connection, c.invoice_id, c.company_id, back, text);
        if (!written) return fail(logged(written.error(), status_update_context));
        forget_pending_send(*connection, c.invoice_id);
        return {};
    }));
    if (waiting && back == KsefStatus::ReadyToSend)
        hold_company_queue(c.state, c.environment, c.company_id, waiting->hold);
    emit_status_changed(c.sink, c.invoice_id, c.from_status, back, std::nullopt, std::nullopt, text);
    log::warn(log_target, "Invoice {} did not reach KSeF, back to {}: {}", c.invoice_id, db::to_text(back),
              failure.text());
    if (is_rate_limited(failure)) return fail(failure);
    return SendInvoiceResult{std::string(db::to_text(back)), std::nullopt, std::nullopt, text, std::nullopt};
}

// An invoice KSeF never judged back in the queue with the reason, its
// company's queue held until `again` when given.
Result<void> wait_in_queue(const SendContext& c, const std::string& text, const std::string& outcome_text,
                           std::optional<util::SysTime> again) {
    TRY(record(c.state, c.generation, c.invoice_id, outcome_text, [&](const db::Pool& pool) -> Result<void> {
        auto connection = TRY(pool->acquire().context(status_update_context));
        auto written =
            invoices::store::return_unsent(*connection, c.invoice_id, c.company_id, KsefStatus::ReadyToSend, text);
        if (!written) return fail(logged(written.error(), status_update_context));
        forget_pending_send(*connection, c.invoice_id);
        return {};
    }));
    if (again) hold_company_queue(c.state, c.environment, c.company_id, app_state::hold_until(*again));
    emit_status_changed(c.sink, c.invoice_id, c.from_status, KsefStatus::ReadyToSend, std::nullopt, std::nullopt, text);
    return {};
}

// The send took the invoice, and nothing went to KSeF: the login or the
// Ministry's key failed, or the environment was switched meanwhile. It goes
// back to where the send took it from, in the database it was taken in. Its
// row says why in the user's words: KSeF out of reach or slowing us down (a
// 429), whose end a queued invoice's company queue waits for, or, for a
// queued one, the step that failed with its cause; a draft the user sent
// hears any other failure from the send itself. After a switch it goes back
// as it was, without a word or an event, for the window shows another
// database now. The failure goes back to the caller.
Result<SendInvoiceResult> give_back(const SendContext& c, const db::Pool& taken_in, MeansStep step, const Error& cause,
                                    Error failure) {
    const KsefStatus back = c.prepared.old_status;
    const bool switched =
        cause.kind == ErrorKind::EnvironmentSwitched || !c.state.environment_epoch.check(c.generation);
    // Before the write: recording a 429 takes the pool itself.
    const auto waiting = switched ? std::nullopt : waiting_for_ksef(c.state, c.generation, c.company_id, cause, back);
    std::optional<std::string> note;
    if (waiting)
        note = waiting->note;
    else if (!switched && back == KsefStatus::ReadyToSend)
        note = means_failure_note(step, cause);
    auto written = [&]() -> Result<std::int64_t> {
        auto connection = TRY(taken_in->acquire());
        return invoices::store::return_unsent(*connection, c.invoice_id, c.company_id, back, note);
    }();
    if (!written) {
        log::error(log_target, "Invoice {}: nie udało się cofnąć statusu po wysyłce, która nie ruszyła ({}): {}",
                   c.invoice_id, cause.text(), written.error().text());
        return fail(std::move(failure));
    }
    log::warn(log_target, "Invoice {} back to {} before anything went to KSeF: {}", c.invoice_id, db::to_text(back),
              cause.text());
    if (switched) return fail(std::move(failure));
    if (waiting && back == KsefStatus::ReadyToSend)
        hold_company_queue(c.state, c.environment, c.company_id, waiting->hold);
    emit_status_changed(c.sink, c.invoice_id, KsefStatus::Sending, back, std::nullopt, std::nullopt, note);
    note_credential_problem(c.state, c.sink, c.generation, c.company_id, cause, c.fingerprint, step);
    return fail(std::move(failure));
}

// The access or the session failed after the send began, before anything
// went: no verdict on the invoice, which waits in the queue (a draft the
// user sent as well) with the cause in the user's words. KSeF out of reach
// or a 429 go as record_not_uploaded has them; KSeF's refusal of the
// credentials is the company's credential problem, and the failure goes back
// to the caller. A session KSeF refused to open is tried again at the time
// the row names, which its company's queue is held until.
Result<SendInvoiceResult> record_means_failed(const SendContext& c, MeansStep step, const Error& failure,
                                              const std::string& outcome_text,
                                              const std::optional<std::string>& fingerprint) {
    if (is_rate_limited(failure) || is_transient(failure)) return record_not_uploaded(c, failure, outcome_text);
    std::string text = means_failure_note(step, failure);
    std::optional<util::SysTime> again;
    if (step == MeansStep::SessionOpen) {
        again = next_try_at();
        std::string clause = next_try_clause(c.state, *again);
        clause.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(clause.front())));
        text += fmt::format(" {}.", clause);
    }
    TRY(wait_in_queue(c, text, outcome_text, again));
    log::warn(log_target, "Invoice {} waits in the queue, KSeF never judged it: {}", c.invoice_id, failure.text());
    note_credential_problem(c.state, c.sink, c.generation, c.company_id, failure, fingerprint, step);
    if (step == MeansStep::SessionOpen)
        return SendInvoiceResult{"ready_to_send", std::nullopt, std::nullopt, text, std::nullopt};
    return fail(failure);
}

// Every session KSeF opened refused the upload for a reason of its own
// (session_refusal_codes): it never judged the document. The invoice waits in
// the queue, a draft the user sent as well, and its company's queue goes
// again at the time the row names.
Result<SendInvoiceResult> record_session_refused(const SendContext& c, const ksef::KsefError& error,
                                                 const std::string& outcome_text) {
    const auto* api = error.as<ksef::KsefError::Api>();
    const util::SysTime again = next_try_at();
    const std::string reason = api ? fmt::format("{} (kod {})", api->message, api->code) : error.display();
    const std::string text = fmt::format("KSeF odmówił przyjęcia faktury w sesji, nie oceniając samego dokumentu: {}. "
                                         "Faktura czeka w kolejce; {}.",
                                         reason, next_try_clause(c.state, again));
    TRY(wait_in_queue(c, text, outcome_text, again));
    log::warn(log_target, "Invoice {} back in the queue: KSeF sessions refused the upload: {}", c.invoice_id,
              error.display());
    return SendInvoiceResult{"ready_to_send", std::nullopt, std::nullopt, text, std::nullopt};
}

// Stores what the session send gave, as every send records it.
Result<SendInvoiceResult> record_outcome(const SendContext& c, const ksef::KsefClient& client,
                                         ksef::orchestration::AccessHolder& access, const SendOutcome& outcome) {
    const std::string outcome_text = describe_send_outcome(outcome);
    TRY(check_send_environment(c.state.environment_epoch, c.generation, c.invoice_id, outcome_text, long_abort_text));
    const auto* failed = std::get_if<SessionFailed>(&outcome);
    ksef::orchestration::observe_send_outcome(failed ? &failed->error : nullptr, c.state.ksef_availability, c.sink);
    if (const auto* accepted = std::get_if<SessionAccepted>(&outcome))
        return accept(c, client, access, *accepted, outcome_text);
    if (const auto* rejected = std::get_if<SessionRejected>(&outcome))
        return record_rejected(c, rejected->reference_number, rejected->description, outcome_text);
    if (const auto* timed_out = std::get_if<SessionTimedOut>(&outcome))
        return record_pending(c, timed_out->reference_number, std::nullopt, outcome_text,
                              timed_out->session_reference_number);
    if (const auto* retry = std::get_if<ksef::orchestration::SessionRetry>(&outcome))
        return record_retry(c, retry->reference_number, retry->description, outcome_text, Requeued::CancelledByKsef);
    log::error(log_target, "Invoice {} send failed: {}", c.invoice_id, failed->error.display());
    if (failed->session_refused) return record_session_refused(c, failed->error, outcome_text);
    if (failed->open_refused)
        return record_means_failed(c, MeansStep::SessionOpen, failed->error.to_error(), outcome_text, c.fingerprint);
    if (failed->refused) return record_refused(c, failed->error, outcome_text);
    if (failed->not_uploaded) return record_not_uploaded(c, failed->error.to_error(), outcome_text);
    if (failed->handed_over && ksef::orchestration::is_session_unknown(failed->error))
        return record_retry(c, failed->reference_number.value_or(""), failed->error.display(), outcome_text,
                            Requeued::SessionUnknown);
    // KSeF holds the upload and its 429 (recorded as the NIP's block where it
    // was met) or a block in force ended the polling: the status is asked
    // once the block ends, which the company's queue is held until.
    if (const auto* limited = failed->error.as<ksef::KsefError::RateLimited>()) {
        const util::SysTime end = util::now() + std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                    limited->retry_after_secs, app_state::max_retry_after_secs)));
        auto pending = TRY(record_pending(c, failed->reference_number, blocked_status_note(c.state, end), outcome_text,
                                          failed->session_reference_number));
        hold_company_queue(c.state, c.environment, c.company_id, app_state::hold_until(end));
        pending.retry_after_secs = limited->retry_after_secs;
        return pending;
    }
    return record_pending(c, failed->reference_number, failed->error.display(), outcome_text,
                          failed->session_reference_number);
}

// What a session send calls on a 429: the company's block recorded through
// the one recorder; the block in force.
std::function<std::optional<ksef::orchestration::RateLimitRecorded>(std::uint64_t)>
rate_limit_recorder(app_state::AppState& state, std::int64_t company_id, util::EpochToken generation) {
    return [&state, company_id,
            generation](std::uint64_t seconds) -> std::optional<ksef::orchestration::RateLimitRecorded> {
        auto recorded = ksef::orchestration::record_rate_limit_from(
            ksef::orchestration::rate_limit_parts(state), company_id,
            ksef::KsefError(ksef::KsefError::RateLimited{seconds}).to_error(), generation);
        if (auto* r = std::get_if<ksef::orchestration::RateLimitRecorded>(&recorded)) return std::move(*r);
        return std::nullopt;
    };
}

bool failed_with_401_before_hand_over(const SendOutcome& outcome) {
    const auto* failed = std::get_if<SessionFailed>(&outcome);
    if (!failed || failed->handed_over) return false;
    const auto* http = failed->error.as<ksef::KsefError::Http>();
    return http && http->status == 401;
}

// The access a send uses: the given functions, the state's for empty members.
SendAccess resolved_access(app_state::AppState& state, const SendAccess& given) {
    SendAccess access = given;
    if (!access.ensure_session)
        access.ensure_session = [&state](std::int64_t company_id) {
            return ksef::orchestration::ensure_session(ksef::orchestration::auth_parts(state), company_id);
        };
    if (!access.refresh_or_reauthenticate)
        access.refresh_or_reauthenticate = [&state](std::int64_t company_id) {
            return ksef::orchestration::refresh_or_reauthenticate(ksef::orchestration::auth_parts(state), company_id);
        };
    if (!access.client_for_environment)
        access.client_for_environment = [&state](db::KsefEnvironment environment) {
            return ksef::orchestration::ksef_client_for_environment(state.ksef_session, environment);
        };
    return access;
}

} // namespace

std::string describe_send_outcome(const SendOutcome& outcome) {
    return std::visit(
        [](const auto& o) -> std::string {
            using O = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<O, SessionAccepted>)
                return fmt::format("przyjęta, numer KSeF {}, numer referencyjny {}, sesja {}", o.ksef_number,
                                   o.reference_number, o.session_reference_number);
            else if constexpr (std::is_same_v<O, SessionRejected>)
                return fmt::format("odrzucona, numer referencyjny {}, powód: {}", o.reference_number, o.description);
            else if constexpr (std::is_same_v<O, SessionTimedOut>)
                return fmt::format("w przetwarzaniu, numer referencyjny {}", o.reference_number);
            else if constexpr (std::is_same_v<O, ksef::orchestration::SessionRetry>)
                return fmt::format("do ponownej wysyłki, numer referencyjny {}, powód: {}", o.reference_number,
                                   o.description);
            else
                return fmt::format("błąd: {}", o.error.display());
        },
        outcome);
}

Result<void> check_send_environment(const util::EnvironmentEpoch& epoch, util::EpochToken token,
                                    std::int64_t invoice_id, std::optional<std::string_view> outcome_text,
                                    std::string_view abort_text) {
    auto checked = epoch.check(token, abort_text);
    if (checked) return checked;
    if (outcome_text)
        log::warn(log_target,
                  "KSeF send: zmiana środowiska w trakcie wysyłki faktury {} — wynik wysyłki bez zapisu i zdarzeń w "
                  "bazie nowego środowiska: {}",
                  invoice_id, *outcome_text);
    else
        log::warn(log_target,
                  "KSeF send: zmiana środowiska w trakcie wysyłki faktury {} — bez zapisu i zdarzeń w bazie nowego "
                  "środowiska",
                  invoice_id);
    return checked;
}

Result<SendInvoiceResult> send_invoice_core(app_state::AppState& state, core_events::EventSink& sink,
                                            const SendAccess& given_access, util::EpochToken generation,
                                            std::int64_t company_id, std::int64_t invoice_id, AdoptDuplicate adopt,
                                            Taken taken) {
    const SendAccess access = resolved_access(state, given_access);
    TRY(check_send_environment(state.environment_epoch, generation, invoice_id, std::nullopt));
    const auto environment = app_state::read_environment(state);
    // Taken before KSeF is asked anything, so a refusal is recorded against these credentials.
    const auto fingerprint = ksef::current_credential_fingerprint(app_state::read_db_pool(state).get(), company_id);
    const Prepared prepared = TRY(prepare(state, generation, company_id, invoice_id, purpose_of(taken)));
    TRY(check_no_rate_limit_block(state, company_id, invoice_id));
    const auto client = TRY(access.client_for_environment(environment));

    // Taken before KSeF is asked anything for it (the login is the first
    // question), only as read, and by the queue only while still queued: what
    // a user withdrew, edited or another send took meanwhile stays as it is
    // now, and no login, failure, outage or reason is of it.
    db::Pool taken_in;
    {
        auto pool = app_state::read_db_pool(state);
        TRY(check_send_environment(state.environment_epoch, generation, invoice_id, std::nullopt));
        auto connection = pool->acquire();
        const KsefStatus from = taken == Taken::FromQueue ? KsefStatus::ReadyToSend : prepared.old_status;
        Result<std::int64_t> marked =
            connection ? invoices::store::take_for_sending(**connection, invoice_id, company_id, from, prepared.xml)
                       : Result<std::int64_t>(fail(connection.error()));
        if (!marked) return fail(logged(marked.error(), status_update_context));
        if (*marked == 0) {
            log::warn(log_target, "Invoice {} changed after the send read it; not sent", invoice_id);
            if (taken == Taken::FromQueue) return fail(left_the_queue(prepared.invoice_number, invoice_id));
            return fail(ErrorKind::ChangedMeanwhile, invoices::status_changed_meanwhile_text);
        }
        taken_in = pool.get();
        emit_status_changed(sink, invoice_id, prepared.old_status, KsefStatus::Sending);
    }
    const SendContext c{state,       sink,     generation,          company_id, invoice_id,
                        environment, prepared, KsefStatus::Sending, fingerprint};

    // Authenticating with a token fetches the Ministry's key first.
    auto session = observed(state, sink, access.ensure_session(company_id));
    if (!session) return give_back(c, taken_in, MeansStep::Login, session.error(), session.error());
    ksef::orchestration::AccessHolder holder(std::move(*session), [&]() {
        return keeping_block(state, company_id, generation, access.refresh_or_reauthenticate(company_id));
    });
    auto key = ksef::mf_public_key(*client, "SymmetricKeyEncryption");
    if (!key) {
        const Error failure = key.error().to_error();
        (void)observed(state, sink, Result<void>(fail(failure)));
        return give_back(c, taken_in, MeansStep::Key, failure, logged(failure, key_failure_context));
    }
    if (auto unchanged = check_send_environment(state.environment_epoch, generation, invoice_id, std::nullopt);
        !unchanged)
        return give_back(c, taken_in, MeansStep::Login, unchanged.error(), unchanged.error());

    const auto record_limit = rate_limit_recorder(state, company_id, generation);
    auto send_once = [&]() {
        return ksef::orchestration::send_invoice_in_session(
            {*client, holder, prepared.xml, *key, sink, invoice_id, adopt == AdoptDuplicate::Yes, record_limit,
             &state.ksef_availability, rate_limit_block_lookup(state, company_id)});
    };
    SendOutcome outcome = send_once();
    if (failed_with_401_before_hand_over(outcome)) {
        log::warn(log_target, "KSeF send invoice {}: got 401, attempting re-auth and retry", invoice_id);
        TRY(check_send_environment(state.environment_epoch, generation, invoice_id, std::nullopt, long_abort_text));
        auto renewed = holder.renewed_after_401(holder.current());
        if (!renewed) {
            log::error(log_target, "KSeF send invoice {}: re-authentication after 401 failed: {}", invoice_id,
                       renewed.error().text());
            TRY(check_send_environment(state.environment_epoch, generation, invoice_id, std::nullopt, long_abort_text));
            return record_means_failed(c, MeansStep::Renewal, renewed.error(), "błąd: odnowienie dostępu", fingerprint);
        }
        outcome = send_once();
        if (const auto* failed = std::get_if<SessionFailed>(&outcome))
            log::error(log_target, "KSeF send invoice {}: retry after 401 re-auth also failed: {}", invoice_id,
                       failed->error.display());
        // KSeF refuses even the fresh session: the credentials may have been revoked.
        if (failed_with_401_before_hand_over(outcome))
            return record_means_failed(c, MeansStep::Renewal,
                                       ksef::refused_after_reauthentication(std::string(refused_again_text)),
                                       describe_send_outcome(outcome), fingerprint);
    }
    return record_outcome(c, *client, holder, outcome);
}

std::string_view status_words(KsefStatus status) {
    switch (status) {
    case KsefStatus::Accepted: return "przyjęta przez KSeF";
    case KsefStatus::Pending: return "czeka na decyzję KSeF";
    case KsefStatus::Sending: return "w trakcie wysyłki";
    case KsefStatus::Rejected: return "odrzucona przez KSeF";
    case KsefStatus::Synced: return "zsynchronizowana z KSeF";
    case KsefStatus::ReadyToSend: return "czeka w kolejce do wysyłki";
    case KsefStatus::Draft: return "szkic";
    default: return db::to_text(status);
    }
}

SendVerdict send_verdict(const SendInvoiceResult& result) {
    if (result.ksef_status == db::to_text(KsefStatus::Accepted)) return SendVerdict::Sent;
    if (result.ksef_status == db::to_text(KsefStatus::Pending) || result.upload_held_status_lost)
        return SendVerdict::AwaitingKsefNumber;
    return SendVerdict::NotSent;
}

namespace {

// What the holder of the lease made of the invoice while this send waited.
std::optional<std::string> sent_meanwhile(app_state::AppState& state, std::int64_t company_id, std::int64_t invoice_id,
                                          const std::string& holder) {
    auto pool = app_state::read_db_pool(state);
    auto row = [&]() -> Result<std::optional<invoices::store::KsefNumberAndStatus>> {
        auto connection = TRY(pool->acquire());
        return invoices::store::read_ksef_number_and_status(*connection, invoice_id, company_id);
    }();
    if (!row || !*row || !(*row)->number || !(*row)->status) return std::nullopt;
    const KsefStatus status = *(*row)->status;
    if (status == KsefStatus::Draft || status == KsefStatus::ReadyToSend) return std::nullopt;
    std::string text = fmt::format("Faktura została już wysłana (wysłał ją {} w trakcie oczekiwania): {}", holder,
                                   status_words(status));
    const auto& number = *(*row)->number;
    if (number && !number->empty()) text += fmt::format(", numer KSeF {}", *number);
    return text;
}

// The invoice's number while it stands in `sending`; none otherwise, or when it cannot be read.
std::optional<std::string> number_while_sending(app_state::AppState& state, std::int64_t company_id,
                                                std::int64_t invoice_id) {
    auto pool = app_state::read_db_pool(state);
    auto row = [&]() -> Result<std::optional<std::string>> {
        auto connection = TRY(pool->acquire());
        return invoices::number_while_being_sent(*connection, invoice_id, company_id);
    }();
    return row ? *row : std::nullopt;
}

// Whether an earlier run left the invoice where only KSeF's word settles it:
// `sending` (a send cut off) or `pending` (KSeF has its upload, no verdict stored).
bool left_for_ksefs_word(app_state::AppState& state, std::int64_t company_id, std::int64_t invoice_id) {
    auto pool = app_state::read_db_pool(state);
    auto row = [&]() -> Result<std::optional<invoices::store::KsefNumberAndStatus>> {
        auto connection = TRY(pool->acquire());
        return invoices::store::read_ksef_number_and_status(*connection, invoice_id, company_id);
    }();
    if (!row || !*row || !(*row)->status) return false;
    const KsefStatus status = *(*row)->status;
    return status == KsefStatus::Sending || status == KsefStatus::Pending;
}

} // namespace

Result<SendInvoiceResult> send_invoice_with_lease(app_state::AppState& state, core_events::EventSink& sink,
                                                  const SendAccess& access, std::int64_t company_id,
                                                  std::int64_t invoice_id, const LeaseWait& wait,
                                                  const InterruptedSendRecovery& recover) {
    const app_state::UserWorkWaiting users_work(state, company_id);
    const util::EpochToken generation = state.environment_epoch.current();
    std::optional<std::string> holder;
    LeaseWait noting = wait;
    noting.on_held = [&](const std::string& text) {
        holder = text;
        if (wait.on_held) wait.on_held(text);
    };
    auto lease = acquire_send_lease(send_lease_limit, state, sink, generation, company_id, invoice_id, noting);
    if (!lease) {
        // The holder is still at it: the invoice is its to send.
        if (holder && lease.error().kind != ErrorKind::EnvironmentSwitched)
            if (auto number = number_while_sending(state, company_id, invoice_id))
                return fail(invoices::being_sent_text(*number, *holder));
        return fail(std::move(lease.error()));
    }
    const ksef::orchestration::UserWaitsForSend waits;
    auto result = recover && left_for_ksefs_word(state, company_id, invoice_id)
                      ? recover(*lease, generation)
                      : send_invoice_core(state, sink, access, generation, company_id, invoice_id, AdoptDuplicate::No,
                                          Taken::ByTheUser);
    coordination::release_sync_lease(std::move(*lease));
    // An invoice refused for its status (kind Invalid) may have been sent by
    // the holder meanwhile; `sent_meanwhile` reads whether it was.
    if (!result && holder && result.error().kind == ErrorKind::Invalid)
        if (auto meanwhile = sent_meanwhile(state, company_id, invoice_id, *holder)) return fail(std::move(*meanwhile));
    return result;
}

Result<SendInvoiceResult> send_invoice_within(std::chrono::milliseconds limit, app_state::AppState& state,
                                              core_events::EventSink& sink, const SendAccess& access,
                                              std::int64_t company_id, std::int64_t invoice_id,
                                              const InterruptedSendRecovery& recover) {
    std::stop_source ended;
    const std::stop_callback follow_caller(net::current_stop(), [&ended] { ended.request_stop(); });
    std::atomic<bool> ran_out = false;
    std::jthread deadline([&](std::stop_token finished) {
        if (coordination::wait_tick_or_shutdown(limit, finished)) return;
        ran_out = true;
        ended.request_stop();
    });
    auto result = [&] {
        const net::StopScope stop(ended.get_token());
        return send_invoice_with_lease(state, sink, access, company_id, invoice_id, {}, recover);
    }();
    deadline.request_stop();
    deadline.join();
    if (!ran_out) return result;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    log::warn(log_target, "KSeF send invoice {}: stopped after its limit of {} s", invoice_id, seconds);
    if (!result) return fail(result.error().context(fmt::format("KSeF nie odpowiedział w ciągu {} s", seconds)));
    return result;
}

Result<SendInvoiceResult> retry_send_invoice_core(app_state::AppState& state, core_events::EventSink& sink,
                                                  const SendAccess& access, std::int64_t company_id,
                                                  std::int64_t invoice_id, const LeaseWait& wait) {
    const app_state::UserWorkWaiting users_work(state, company_id);
    TRY(check_no_rate_limit_block(state, company_id, invoice_id));
    const util::EpochToken generation = state.environment_epoch.current();
    TRY(keeping_block(state, company_id, generation, resolved_access(state, access).ensure_session(company_id)));
    auto lease = TRY(acquire_send_lease(send_lease_limit, state, sink, generation, company_id, invoice_id, wait));
    auto reset = [&]() -> Result<void> {
        auto pool = app_state::read_db_pool(state);
        TRY(check_send_environment(state.environment_epoch, generation, invoice_id, std::nullopt));
        constexpr std::string_view load_context = "Nie udało się załadować faktury";
        auto connection = pool->acquire();
        if (!connection) return fail(logged(connection.error(), load_context));
        auto queried = invoices::store::find_ksef_status(**connection, invoice_id, company_id);
        if (!queried) return fail(logged(queried.error(), load_context));
        auto& status = *queried;
        if (!status) {
            log::warn(log_target, "ksef_retry_send_invoice: invoice {} not found for company_id={}", invoice_id,
                      company_id);
            return fail(ErrorKind::NotFound, not_found_text);
        }
        if (!*status) {
            log::error(log_target, "Invoice {}: {}", invoice_id, status->error().text());
            return fail(status->error());
        }
        const KsefStatus old_status = **status;
        if (old_status != KsefStatus::Rejected && old_status != KsefStatus::Pending &&
            old_status != KsefStatus::Sending)
            return fail("Ponowne wysłanie możliwe tylko dla odrzuconych, oczekujących lub zawieszonych faktur");
        // KSeF may hold the document of a pending or suspended send: that same
        // document goes again, so a duplicate answer can be compared and adopted.
        const bool keep_document = old_status != KsefStatus::Rejected;
        auto written = invoices::store::reset_to_draft(**connection, invoice_id, company_id, keep_document);
        if (!written) return fail(logged(written.error(), "Nie udało się zresetować statusu faktury"));
        emit_status_changed(sink, invoice_id, old_status, KsefStatus::Draft);
        return {};
    };
    Result<SendInvoiceResult> result = fail("");
    if (auto done = reset(); !done)
        result = fail(done.error());
    else {
        const ksef::orchestration::UserWaitsForSend waits;
        result = send_invoice_core(state, sink, access, generation, company_id, invoice_id, AdoptDuplicate::Yes,
                                   Taken::ByTheUser);
    }
    coordination::release_sync_lease(std::move(lease));
    return result;
}

namespace {

KsefResult<std::optional<HeldUpload>> find_held_upload_with(const ksef::KsefClient& client, const std::string& token,
                                                            util::SysTime since, std::string_view hash) {
    const std::string path = fmt::format("/sessions?sessionType=Online&pageSize=100&dateCreatedFrom={}",
                                         util::rfc3339(since, util::SecondsFormat::Secs, util::UtcSuffix::Z));
    std::optional<std::string> continuation;
    do {
        auto page = TRY(ksef::ksef_get_json_with_continuation<ksef::SessionsQueryResponse>(
            client, path, token, continuation ? ksef::Token(*continuation) : ksef::Token(std::nullopt)));
        for (const auto& session : page.sessions) {
            auto listed =
                ksef::orchestration::find_session_invoice_by_hash(client, token, session.reference_number, hash);
            // A session KSeF lists but no longer knows holds nothing that can be followed.
            if (!listed && ksef::orchestration::is_session_unknown(listed.error())) continue;
            auto found = TRY(std::move(listed));
            // An upload KSeF cancelled is no copy it holds; a later one may be.
            if (found && !ksef::orchestration::cancelled_by_ksef(found->status))
                return std::optional(HeldUpload{session.reference_number, std::move(*found)});
        }
        continuation = std::move(page.continuation_token);
    } while (continuation && !continuation->empty());
    return std::optional<HeldUpload>();
}

} // namespace

KsefResult<std::optional<HeldUpload>> find_held_upload(const ksef::KsefClient& client,
                                                       ksef::orchestration::AccessHolder& access, util::SysTime since,
                                                       std::string_view hash) {
    const std::string token = access.current();
    auto found = find_held_upload_with(client, token, since, hash);
    const auto* http = found ? nullptr : found.error().as<ksef::KsefError::Http>();
    if (!http || http->status != 401) return found;
    auto renewed = access.renewed_after_401(token);
    // KSeF's 429 at the renewal is the answer, which the caller keeps as the NIP's block.
    if (!renewed) {
        if (const auto wait = ksef::orchestration::rate_limit_wait(renewed.error()))
            return ksef::ksef_fail(ksef::KsefError::RateLimited{*wait});
        return found;
    }
    return find_held_upload_with(client, *renewed, since, hash);
}

namespace {

// Where KSeF keeps a pending invoice: the session its send noted, else the
// session that lists its document; none when no session since the send lists it.
Result<std::optional<std::pair<std::string, std::string>>>
pending_session(const db::Pool& pool, const ksef::KsefClient& client, ksef::orchestration::AccessHolder& access,
                std::int64_t invoice_id, const std::string& xml) {
    using Found = std::optional<std::pair<std::string, std::string>>;
    Found noted;
    std::string updated_at;
    {
        // Given back before KSeF is asked.
        auto connection = TRY(pool->acquire());
        TRY(invoices::store::visit_noted_send(*connection, invoice_id, [&](const db::Row& row) -> Result<void> {
            auto session = TRY(row.get_at<std::optional<std::string>>(0));
            auto reference = TRY(row.get_at<std::optional<std::string>>(1));
            if (session && reference) noted = std::pair(std::move(*session), std::move(*reference));
            updated_at = TRY(row.get_at<std::string>(2));
            return {};
        }));
    }
    if (noted) return noted;
    auto found = find_held_upload(client, access, stored_utc_time(updated_at) - held_upload_lookback,
                                  crypto::sha256_base64(xml));
    if (!found) return fail(found.error().to_error());
    if (!*found) return Found();
    return Found(std::pair((*found)->session_reference, (*found)->status.reference_number));
}

} // namespace

util::SysTime stored_utc_time(std::string_view stored) {
    std::string text(stored);
    if (text.size() > 10 && text[10] == ' ') text[10] = 'T';
    if (!text.empty() && text.back() != 'Z') text += 'Z';
    return util::parse_rfc3339(text).value_or(util::now());
}

Result<SendInvoiceResult> settle_held_invoice(app_state::AppState& state, core_events::EventSink& sink,
                                              const SendAccess& given_access, util::EpochToken generation,
                                              std::int64_t company_id, std::int64_t invoice_id,
                                              const std::optional<HeldUpload>& known) {
    const SendAccess access = resolved_access(state, given_access);
    TRY(check_send_environment(state.environment_epoch, generation, invoice_id, std::nullopt));
    TRY(check_no_rate_limit_block(state, company_id, invoice_id));
    const auto environment = app_state::read_environment(state);
    ksef::orchestration::AccessHolder holder(
        TRY(observed(state, sink, keeping_block(state, company_id, generation, access.ensure_session(company_id)))),
        [&]() { return keeping_block(state, company_id, generation, access.refresh_or_reauthenticate(company_id)); });
    const Prepared prepared = TRY(prepare(state, generation, company_id, invoice_id, Purpose::Settle));
    const auto client = TRY(access.client_for_environment(environment));
    SendContext c{state, sink, generation, company_id, invoice_id, environment, prepared, prepared.old_status};

    std::optional<std::pair<std::string, std::string>> where;
    if (known) {
        where = std::pair(known->session_reference, known->status.reference_number);
    } else {
        const db::Pool pool = app_state::read_db_pool(state).get();
        where = TRY(observed(state, sink, pending_session(pool, *client, holder, invoice_id, prepared.xml)));
    }
    if (!where) {
        log::warn(log_target,
                  "Invoice {}: KSeF nie ma jej dokumentu w żadnej sesji od czasu wysyłki — do ponownej "
                  "wysyłki",
                  invoice_id);
        const ksef::orchestration::SessionRetry missing{"",
                                                        "faktury nie ma w sesjach KSeF otwartych od czasu jej wysyłki"};
        return record_retry(c, missing.reference_number, missing.description, describe_send_outcome(missing),
                            Requeued::NoCopyHeld);
    }
    const auto& [session_reference, reference] = *where;
    if (prepared.old_status != KsefStatus::Pending) {
        const SessionTimedOut found{reference, session_reference};
        TRY(record_pending(c, reference, std::nullopt, describe_send_outcome(found), session_reference));
        c.from_status = KsefStatus::Pending;
    }
    log::info(log_target,
              "Invoice {}: sprawdzanie statusu w KSeF (sesja {}, numer referencyjny {}) bez ponownej "
              "wysyłki",
              invoice_id, session_reference, reference);
    const auto record_limit = rate_limit_recorder(state, company_id, generation);
    const crypto::RsaPublicKey no_upload_key; // nothing is encrypted: no session is opened
    const SendOutcome outcome = ksef::orchestration::follow_invoice_status(
        {*client, holder, prepared.xml, no_upload_key, sink, invoice_id, true, record_limit, &state.ksef_availability,
         rate_limit_block_lookup(state, company_id)},
        session_reference, reference);
    return record_outcome(c, *client, holder, outcome);
}

// ---- the send lease of the command path

namespace {

constexpr std::string_view send_lease_target = "app_lib::commands::ksef";
constexpr std::chrono::milliseconds lease_retry_pause{2000};
constexpr std::chrono::milliseconds own_lease_retry_pause{100};
constexpr int own_work_limit_factor = 4;

void warn_switched(std::int64_t company_id) {
    log::warn(send_lease_target,
              "KSeF send: zmiana środowiska w trakcie czekania na lease firmy {} — wysyłka przerwana", company_id);
}

} // namespace

Result<coordination::SyncLease> acquire_send_lease(std::chrono::milliseconds limit, app_state::AppState& state,
                                                   core_events::EventSink& sink, util::EpochToken environment_mark,
                                                   std::int64_t company_id, std::int64_t invoice_id,
                                                   const LeaseWait& wait) {
    const auto now = [&] { return wait.now ? wait.now() : std::chrono::steady_clock::now(); };
    const auto deadline = now() + limit;
    // This process's own background work gives way to the user's send at its
    // next step, which the send waits for beyond the limit, up to this.
    const auto own_work_deadline = now() + own_work_limit_factor * limit;
    bool progress_sent = false;
    bool held_here = false;
    std::string last_reason;
    const app_state::UserWorkWaiting giving_way(state, company_id);
    for (;;) {
        if (auto unchanged = state.environment_epoch.check(environment_mark, send_environment_switched_text);
            !unchanged) {
            warn_switched(company_id);
            return fail(std::move(unchanged.error()));
        }
        auto attempt = coordination::acquire_sync_lease(state, company_id);
        if (!attempt) {
            log::warn(send_lease_target, "KSeF send: nie udało się pobrać lease firmy {}: {}", company_id,
                      attempt.error().text());
            last_reason = attempt.error().text();
        } else if (auto* acquired = std::get_if<coordination::LeaseAcquired>(&*attempt)) {
            auto unchanged = state.environment_epoch.check(environment_mark, send_environment_switched_text);
            if (unchanged) return std::move(acquired->lease);
            coordination::release_sync_lease(std::move(acquired->lease));
            warn_switched(company_id);
            return fail(std::move(unchanged.error()));
        } else {
            const auto& holder = std::get<coordination::LeaseHeld>(*attempt).holder;
            held_here = holder.pid == state.process_id;
            const std::string holder_text = fmt::format("{} (PID {})", holder.owner, holder.pid);
            if (!progress_sent && wait.on_held) wait.on_held(holder_text);
            if (!progress_sent) {
                sink.emit(
                    core_events::CoreEvent::KsefSendProgress,
                    core_events::payload_to_event_value(
                        ksef::KsefSendProgressPayload{invoice_id, ksef::KsefSendStep::WaitingForLease, std::nullopt},
                        [](const auto& p) { return records::to_value(p); }));
                progress_sent = true;
            }
            last_reason =
                fmt::format("{} ({}). Spróbuj wysłać fakturę za chwilę.", "Trwa synchronizacja w tle", holder_text);
        }
        if (now() >= (held_here ? own_work_deadline : deadline)) {
            log::info(send_lease_target, "KSeF send: lease firmy {} niedostępny dłużej niż {} s — wysyłka odmówiona",
                      company_id, std::chrono::duration_cast<std::chrono::seconds>(limit).count());
            return fail(std::move(last_reason));
        }
        // The lease of this process comes free the moment its work gives way.
        const auto pause = held_here ? own_lease_retry_pause : lease_retry_pause;
        if (wait.pause)
            wait.pause(pause);
        else if (coordination::pause_unless_stopped(pause))
            return fail(std::move(last_reason));
    }
}

} // namespace app_lib::ksef::send
