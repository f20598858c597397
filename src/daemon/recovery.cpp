#include "daemon/recovery.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app_state.hpp"
#include "coordination/companies.hpp"
#include "coordination/lease.hpp"
#include "coordination/waits.hpp"
#include "crypto/primitives.hpp"
#include "db/in_chunks.hpp"
#include "ksef/credential_error.hpp"
#include "ksef/orchestration/auth.hpp"
#include "ksef/orchestration/rate_limit.hpp"
#include "ksef/orchestration/send.hpp"
#include "ksef/send.hpp"
#include "records/record.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace app_lib::daemon {

namespace {

using Ids = std::vector<std::int64_t>;

constexpr const char* listing_sql = "SELECT id, company_id, direction FROM invoices WHERE ksef_status = 'sending' AND "
                                    "document_kind = 'invoice' ORDER BY company_id, id";
constexpr const char* revert_sql =
    "UPDATE invoices SET ksef_status = CASE WHEN direction = 'received' THEN 'local' ELSE 'draft' END, "
    "ksef_send_error = ?, updated_at = datetime('now') WHERE ksef_status = 'sending' AND id IN ({})";
constexpr const char* status_sql = "SELECT ksef_status FROM invoices WHERE id = ?";
constexpr const char* reason_sql =
    "UPDATE invoices SET ksef_send_error = ? WHERE ksef_status = 'draft' AND ksef_send_error = ? AND id IN ({})";
constexpr const char* lookup_sql =
    "SELECT i.id, i.invoice_number, i.ksef_status, i.company_id, c.company_name FROM "
    "invoices i JOIN company_config c ON c.id = i.company_id WHERE {} ({}) ORDER BY i.id";
// What a cut-off send left of a document: when it was marked `sending`, and the document KSeF was given.
constexpr const char* sent_document_sql =
    "SELECT id, updated_at, xml_content FROM invoices WHERE ksef_status = 'sending' AND id IN ({})";
// A document that could not be looked up in KSeF goes back as it was.
constexpr const char* back_to_sending_sql =
    "UPDATE invoices SET ksef_status = 'sending', ksef_send_error = NULL, updated_at = ? WHERE id = ? AND "
    "ksef_status = 'draft' AND ksef_send_error = ?";

constexpr std::string_view lease_lost_reason = "lease utracony albo niepotwierdzony";

std::string id_list(std::span<const std::int64_t> ids) { return fmt::format("[{}]", fmt::join(ids, ", ")); }

std::string resent_list(const std::vector<std::pair<std::int64_t, ResendOutcome>>& resent) {
    std::vector<std::string> entries;
    for (const auto& [id, outcome] : resent)
        entries.push_back(fmt::format("{}: {}", id, describe_resend_outcome(outcome)));
    return fmt::format("[{}]", fmt::join(entries, ", "));
}

Ids tail_ids(const std::vector<std::int64_t>& ids, std::size_t from) { return Ids(ids.begin() + from, ids.end()); }

void append(Ids& to, const Ids& ids) { to.insert(to.end(), ids.begin(), ids.end()); }

// The documents' rows, `condition` naming what the ids stand for.
Result<std::vector<RecoveredDocument>> load_recovered_documents(const db::Pool& pool, std::string_view condition,
                                                                std::span<const std::int64_t> ids) {
    std::vector<RecoveredDocument> documents;
    if (ids.empty()) return documents;
    auto connection = TRY(pool->acquire());
    const std::string sql = fmt::format(fmt::runtime(lookup_sql), condition, "{}");
    TRY(db::query_in_chunks(*connection, sql, Ids(ids.begin(), ids.end()), [&](const db::Row& row) -> Result<void> {
        documents.push_back(RecoveredDocument{TRY(row.get_at<std::int64_t>(0)), TRY(row.get_at<std::string>(1)),
                                              TRY(row.get_at<std::string>(2)), TRY(row.get_at<std::int64_t>(3)),
                                              TRY(row.get_at<std::string>(4))});
        return {};
    }));
    return documents;
}

// What the revert is about to overwrite on an issued document.
struct SentDocument {
    std::string updated_at; // as stored: "YYYY-MM-DD HH:MM:SS", UTC
    std::optional<std::string> xml;
};

Result<std::map<std::int64_t, SentDocument>> read_sent_documents(const db::Pool& pool, const Ids& ids) {
    std::map<std::int64_t, SentDocument> documents;
    if (ids.empty()) return documents;
    auto connection = TRY(pool->acquire());
    TRY(db::query_in_chunks(*connection, sent_document_sql, ids, [&](const db::Row& row) -> Result<void> {
        documents[TRY(row.get_at<std::int64_t>(0))] =
            SentDocument{TRY(row.get_at<std::string>(1)), TRY(row.get_at<std::optional<std::string>>(2))};
        return {};
    }));
    return documents;
}

// Runs an UPDATE whose one "{}" stands for the ids' placeholders, the leading values bound first.
template <class... Leading>
Result<void> update_in_chunks(const db::Pool& pool, const char* sql, const Ids& ids, const Leading&... leading) {
    auto connection = TRY(pool->acquire());
    return db::query_in_chunks(
        *connection, sql, ids, [](const db::Row&) -> Result<void> { return {}; }, leading...);
}

// None when the document has no row.
Result<std::optional<std::string>> read_status(const db::Pool& pool, std::int64_t invoice_id) {
    auto connection = TRY(pool->acquire());
    return connection->query_optional(
        status_sql, [](const db::Row& row) { return row.get_at<std::string>(0); }, invoice_id);
}

struct Pass {
    Pass(app_state::AppState& state, core_events::EventSink& sink, const RecoveryTimings& timings)
        : state(state), sink(sink), timings(timings) {}

    app_state::AppState& state;
    core_events::EventSink& sink;
    const RecoveryTimings& timings;
    std::uint64_t generation = 0;
    db::Pool pool;
    std::set<std::int64_t> background_companies;
    SendingRecoverySummary outcome;

    bool switched() const { return state.environment_generation.load() != generation; }

    void stuck(std::int64_t company_id) {
        if (std::ranges::find(outcome.stuck_companies, company_id) == outcome.stuck_companies.end())
            outcome.stuck_companies.push_back(company_id);
    }

    // The reason the company's documents stay drafts, or none to re-send them.
    std::optional<std::string> company_decision(std::int64_t company_id) {
        if (!background_companies.contains(company_id)) return std::string(outside_background_reason);
        if (switched()) return std::string(environment_switched_reason);
        if (ksef::orchestration::nip_rate_limit_remaining(state, company_id)) return std::string(rate_limit_reason);
        const auto fingerprint = ksef::current_credential_fingerprint(pool, company_id);
        auto session = ksef::orchestration::ensure_session(state, company_id);
        if (session || session.error().message.empty()) return std::nullopt;
        const std::string text = session.error().message;
        const auto limited = ksef::orchestration::record_rate_limit_from_error(state, company_id, text, generation);
        if (std::holds_alternative<ksef::orchestration::RateLimitDiscarded>(limited))
            return std::string(environment_switched_reason);
        if (std::holds_alternative<ksef::orchestration::RateLimitRecorded>(limited))
            return std::string(rate_limit_reason);
        if (!switched()) ksef::record_credential_error(pool, company_id, text, fingerprint, sink);
        return text;
    }

    // Sends again, or records what KSeF already holds; the send routine's result.
    std::optional<Result<ksef::SendInvoiceResult>> send_or_record(std::int64_t company_id, std::int64_t invoice_id,
                                                                  const SentDocument* before) {
        using ksef::send::AdoptDuplicate;
        using namespace ksef::orchestration;
        if (!before || !before->xml || before->xml->empty())
            return ksef::send::send_invoice_core(state, sink, {}, generation, company_id, invoice_id,
                                                 AdoptDuplicate::Yes);
        auto held = [&]() -> Result<std::optional<ksef::send::HeldUpload>> {
            const std::string token = TRY(ensure_session(state, company_id));
            const auto client = TRY(ksef_client_for_environment(state, app_state::read_environment(state)));
            auto found = ksef::send::find_held_upload(
                *client, token, ksef::send::stored_utc_time(before->updated_at) - ksef::send::held_upload_lookback,
                crypto::sha256_base64(*before->xml));
            if (!found) return fail(found.error().display());
            return std::move(*found);
        }();
        if (!held) {
            record_rate_limit_from_error(state, company_id, held.error().message, generation);
            log::warn(recovery_log_target,
                      "Odzyskiwanie 'sending': nie udało się sprawdzić w KSeF, czy dokument {} firmy {} tam dotarł "
                      "({}); dokument wraca do 'sending' do następnego przebiegu",
                      invoice_id, company_id, held.error().message);
            auto back = [&]() -> Result<std::int64_t> {
                auto connection = TRY(pool->acquire());
                return connection->execute(back_to_sending_sql, before->updated_at, invoice_id, interrupted_send_text);
            }();
            if (!back)
                log::error(recovery_log_target, "Odzyskiwanie 'sending': nie udało się przywrócić dokumentu {}: {}",
                           invoice_id, back.error().message);
            stuck(company_id);
            return std::nullopt;
        }
        if (*held) {
            const auto& [session, status] = **held;
            const auto verdict = interpret_send_status(status, status.reference_number, session, false);
            if (std::holds_alternative<VerdictAccepted>(verdict) ||
                std::holds_alternative<VerdictProcessing>(verdict)) {
                log::info(recovery_log_target,
                          "Odzyskiwanie 'sending': dokument {} firmy {} jest już w KSeF (sesja {}, {}); zapis bez "
                          "ponownej wysyłki",
                          invoice_id, company_id, session, status.reference_number);
                return ksef::send::settle_held_invoice(state, sink, {}, generation, company_id, invoice_id, **held);
            }
            log::info(recovery_log_target,
                      "Odzyskiwanie 'sending': dokument {} firmy {} jest w sesji {} KSeF ze statusem {}; ponowna "
                      "wysyłka",
                      invoice_id, company_id, session, status.status.code);
        }
        return ksef::send::send_invoice_core(state, sink, {}, generation, company_id, invoice_id, AdoptDuplicate::Yes);
    }

    void resend(std::int64_t company_id, const Ids& candidates, coordination::SyncLease& lease,
                const std::map<std::int64_t, SentDocument>& before) {
        for (std::size_t k = 0; k < candidates.size(); ++k) {
            const std::int64_t invoice_id = candidates[k];
            if (k > 0) std::this_thread::sleep_for(timings.resend_pause);
            std::optional<std::string_view> stop;
            if (switched())
                stop = environment_switched_reason;
            else if (!coordination::confirm_sync_lease(lease))
                stop = lease_lost_reason;
            if (stop) {
                const Ids rest = tail_ids(candidates, k);
                log::error(recovery_log_target,
                           "Odzyskiwanie 'sending': firma {} — {}; dokumenty {} zostają w szkicu z komunikatem o "
                           "przerwaniu",
                           company_id, *stop, id_list(rest));
                append(outcome.reverted, rest);
                return;
            }
            if (ksef::orchestration::nip_rate_limit_remaining(state, company_id)) {
                const Ids rest = tail_ids(candidates, k);
                log::warn(recovery_log_target,
                          "Odzyskiwanie 'sending': firma {} — blokada 429 NIP-u; dokumenty {} "
                          "zostają w szkicu",
                          company_id, id_list(rest));
                store_resend_reason(pool, rest, rate_limit_reason);
                append(outcome.reverted, rest);
                return;
            }
            log::info(recovery_log_target, "Odzyskiwanie 'sending': ponowna wysyłka dokumentu {} firmy {}", invoice_id,
                      company_id);
            const auto found = before.find(invoice_id);
            auto result = send_or_record(company_id, invoice_id, found == before.end() ? nullptr : &found->second);
            if (!result) continue;
            if (*result) {
                if ((*result)->error) {
                    const auto limited = ksef::orchestration::record_rate_limit_from_error(
                        state, company_id, *(*result)->error, generation);
                    if (const auto* recorded = std::get_if<ksef::orchestration::RateLimitRecorded>(&limited))
                        log::warn(recovery_log_target,
                                  "Odzyskiwanie 'sending': 429 przy dokumencie {} firmy {} — "
                                  "blokada {} s",
                                  invoice_id, company_id, recorded->retry_after_secs);
                }
                outcome.resent.emplace_back(invoice_id, ResendSent{(*result)->ksef_status});
                continue;
            }
            const std::string error = result->error().message;
            const auto limited =
                ksef::orchestration::record_rate_limit_from_error(state, company_id, error, generation);
            std::string reason = error;
            if (std::holds_alternative<ksef::orchestration::RateLimitDiscarded>(limited))
                reason = environment_switched_reason;
            else if (std::holds_alternative<ksef::orchestration::RateLimitRecorded>(limited))
                reason = rate_limit_reason;
            const Ids one{invoice_id};
            auto status = read_status(pool, invoice_id);
            if (!status) {
                log::warn(recovery_log_target,
                          "Odzyskiwanie 'sending': ponowna wysyłka dokumentu {} nie powiodła się ({}), a stanu "
                          "dokumentu nie udało się odczytać ({}); stan nieznany",
                          invoice_id, error, status.error().message);
                store_resend_reason(pool, one, reason);
                outcome.resent.emplace_back(invoice_id, ResendStateUnknown{error});
            } else if (*status == "sending") {
                log::warn(recovery_log_target,
                          "Odzyskiwanie 'sending': ponowna wysyłka dokumentu {} przerwała się po oznaczeniu 'sending' "
                          "({}); dokument zostaje w 'sending' do następnego przebiegu",
                          invoice_id, error);
                outcome.resent.emplace_back(invoice_id, ResendLeftSending{error});
            } else {
                log::warn(recovery_log_target,
                          "Odzyskiwanie 'sending': ponowna wysyłka dokumentu {} nie powiodła się ({}), dokument "
                          "zostaje w szkicu z przyczyną: {}",
                          invoice_id, error, reason);
                store_resend_reason(pool, one, reason);
                outcome.resent.emplace_back(invoice_id, ResendNotStarted{error});
            }
        }
    }

    void company(std::int64_t company_id, const std::vector<SendingRow>& rows) {
        auto acquired = coordination::acquire_sync_lease(pool, company_id,
                                                         coordination::LeaseOwner{state.process_kind, state.process_id},
                                                         coordination::LeaseRuntime{&state.background});
        if (!acquired) {
            log::error(recovery_log_target, "Odzyskiwanie 'sending': firma {} pominięta: {}", company_id,
                       acquired.error().message);
            stuck(company_id);
            return;
        }
        if (const auto* held = std::get_if<coordination::LeaseHeld>(&*acquired)) {
            log::info(recovery_log_target, "Odzyskiwanie 'sending': firma {} pominięta — lease trzyma {}", company_id,
                      held->holder.display());
            stuck(company_id);
            return;
        }
        coordination::SyncLease lease = std::move(std::get<coordination::LeaseAcquired>(*acquired).lease);
        handle_company(company_id, rows, lease);
        coordination::release_sync_lease(std::move(lease));
    }

    void handle_company(std::int64_t company_id, const std::vector<SendingRow>& rows, coordination::SyncLease& lease) {
        Ids all, issued, received;
        for (const auto& row : rows) {
            all.push_back(row.invoice_id);
            (row.issued ? issued : received).push_back(row.invoice_id);
        }
        auto before = read_sent_documents(pool, issued);
        Result<void> reverted = before ? update_in_chunks(pool, revert_sql, all, interrupted_send_text)
                                       : Result<void>(fail(before.error()));
        if (!reverted) {
            log::error(recovery_log_target, "Nie udało się cofnąć utkniętych faktur firmy {}: {}", company_id,
                       reverted.error().message);
            stuck(company_id);
            return;
        }
        append(outcome.reverted, received);
        if (issued.empty()) return;
        if (auto reason = company_decision(company_id)) {
            log::warn(recovery_log_target, "Odzyskiwanie 'sending': firma {} — dokumenty {} zostają w szkicu: {}",
                      company_id, id_list(issued), *reason);
            store_resend_reason(pool, issued, *reason);
            append(outcome.reverted, issued);
            return;
        }
        resend(company_id, issued, lease, *before);
    }

    SendingRecoverySummary run(const std::optional<Ids>& only_companies) {
        generation = state.environment_generation.load();
        pool = app_state::read_db_pool(state).get();
        auto rows = list_sending_rows(pool);
        Result<std::vector<coordination::BackgroundCompany>> companies =
            rows ? coordination::list_background_companies(pool)
                 : Result<std::vector<coordination::BackgroundCompany>>(fail(rows.error()));
        if (!companies) {
            log::error(recovery_log_target, "Odzyskiwanie wysyłek przerwane: {}", companies.error().message);
            outcome.listing_failed = true;
            outcome.stuck_companies = only_companies.value_or(Ids{});
            return std::move(outcome);
        }
        for (const auto& company : *companies) background_companies.insert(company.id);
        std::map<std::int64_t, std::vector<SendingRow>> by_company;
        for (auto& row : *rows) {
            if (only_companies && std::ranges::find(*only_companies, row.company_id) == only_companies->end()) continue;
            by_company[row.company_id].push_back(row);
        }
        for (const auto& [company_id, company_rows] : by_company) company(company_id, company_rows);
        return std::move(outcome);
    }
};

// The cycle's notice, or none when there is nothing to tell.
std::optional<SendingRecoveredPayload> make_notice(const db::Pool& pool, const SendingRecoverySummary& cycle) {
    Ids resent, reverted = cycle.reverted, left;
    bool state_unread = false;
    for (const auto& [id, outcome] : cycle.resent) {
        if (std::holds_alternative<ResendSent>(outcome))
            resent.push_back(id);
        else if (std::holds_alternative<ResendNotStarted>(outcome))
            reverted.push_back(id);
        else if (std::holds_alternative<ResendLeftSending>(outcome))
            left.push_back(id);
        else
            state_unread = true;
    }
    std::ranges::sort(reverted);
    const Ids stuck_companies = cycle.interrupted ? Ids{} : cycle.stuck_companies;
    SendingRecoveredPayload notice;
    notice.listing_failed = state_unread || (cycle.listing_failed && !cycle.interrupted);
    auto looked_up = [&]() -> Result<void> {
        notice.resent = TRY(load_recovered_documents_by_ids(pool, resent));
        notice.reverted = TRY(load_recovered_documents_by_ids(pool, reverted));
        notice.stuck = TRY(load_sending_documents_of(pool, stuck_companies));
        auto left_documents = TRY(load_recovered_documents_by_ids(pool, left));
        notice.stuck.insert(notice.stuck.end(), left_documents.begin(), left_documents.end());
        return {};
    }();
    if (!looked_up) {
        log::warn(recovery_log_target,
                  "Powiadomienie o odzyskiwaniu 'sending' bez numerów dokumentów: odczyt nie "
                  "powiódł się: {}",
                  looked_up.error().message);
        notice.resent = placeholder_recovered_documents(resent);
        notice.reverted = placeholder_recovered_documents(reverted);
        notice.stuck = placeholder_recovered_documents(left);
        notice.listing_failed = notice.listing_failed || !stuck_companies.empty();
    }
    if (notice.resent.empty() && notice.reverted.empty() && notice.stuck.empty() && !notice.listing_failed)
        return std::nullopt;
    return notice;
}

void warn_notice_skipped(const SendingRecoverySummary& cycle) {
    log::warn(recovery_log_target,
              "Powiadomienie o odzyskiwaniu 'sending' pominięte: w trakcie przebiegu zmieniono środowisko (wysłane "
              "ponownie {}, cofnięte {})",
              resent_list(cycle.resent), id_list(cycle.reverted));
}

} // namespace

std::string describe_resend_outcome(const ResendOutcome& outcome) {
    return std::visit(
        [](const auto& o) -> std::string {
            using O = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<O, ResendSent>) return fmt::format("Sent({})", o.ksef_status);
            if constexpr (std::is_same_v<O, ResendNotStarted>) return fmt::format("NotStarted({})", o.error);
            if constexpr (std::is_same_v<O, ResendLeftSending>) return fmt::format("LeftSending({})", o.error);
            if constexpr (std::is_same_v<O, ResendStateUnknown>) return fmt::format("StateUnknown({})", o.error);
        },
        outcome);
}

void merge_recovery_summary(SendingRecoverySummary& running, SendingRecoverySummary newer) {
    running.resent.insert(running.resent.end(), std::make_move_iterator(newer.resent.begin()),
                          std::make_move_iterator(newer.resent.end()));
    append(running.reverted, newer.reverted);
    running.stuck_companies = std::move(newer.stuck_companies);
    running.listing_failed = newer.listing_failed;
}

void log_recovery_summary(const SendingRecoverySummary& summary) {
    const bool troubled = summary.listing_failed || !summary.stuck_companies.empty();
    if (!summary.resent.empty() || !summary.reverted.empty() || troubled)
        log::info(recovery_log_target, "Odzyskiwanie dokumentów w stanie 'sending': wysłane ponownie {}, cofnięte {}",
                  resent_list(summary.resent), id_list(summary.reverted));
    if (summary.interrupted) {
        log::info(recovery_log_target,
                  "Odzyskiwanie dokumentów w stanie 'sending' przerwane zamknięciem procesu (firmy {}, odczyt listy "
                  "nieudany: {}): dokumenty zostają w 'sending' do następnego przebiegu odzyskiwania",
                  id_list(summary.stuck_companies), summary.listing_failed);
    } else if (troubled) {
        log::warn(recovery_log_target,
                  "Odzyskiwanie dokumentów w stanie 'sending' nie skończyło się w {} s (firmy {}, odczyt listy "
                  "nieudany: {}): lease zajęty albo błąd bazy, zob. wcześniejsze wpisy — dokumenty zostają w "
                  "'sending' do następnego przebiegu odzyskiwania",
                  150, id_list(summary.stuck_companies), summary.listing_failed);
    }
}

Result<std::vector<SendingRow>> list_sending_rows(const db::Pool& pool) {
    auto rows = [&]() -> Result<std::vector<SendingRow>> {
        auto connection = TRY(pool->acquire());
        return connection->query_all(listing_sql, [](const db::Row& row) -> Result<SendingRow> {
            return SendingRow{TRY(row.get_at<std::int64_t>(0)), TRY(row.get_at<std::int64_t>(1)),
                              TRY(row.get_at<std::string>(2)) == "issued"};
        });
    }();
    if (!rows)
        return fail(fmt::format("Nie udało się odczytać dokumentów w stanie 'sending': {}", rows.error().message));
    return rows;
}

void store_resend_reason(const db::Pool& pool, std::span<const std::int64_t> invoice_ids, std::string_view reason) {
    if (invoice_ids.empty()) return;
    const std::string text = fmt::format("{}. Ponowna wysyłka nie ruszyła: {}", interrupted_send_text, reason);
    auto stored =
        update_in_chunks(pool, reason_sql, Ids(invoice_ids.begin(), invoice_ids.end()), text, interrupted_send_text);
    if (!stored)
        log::error(recovery_log_target,
                   "Odzyskiwanie 'sending': nie udało się zapisać przyczyny przy dokumentach {}: {}",
                   id_list(invoice_ids), stored.error().message);
}

Result<std::vector<RecoveredDocument>> load_recovered_documents_by_ids(const db::Pool& pool,
                                                                       std::span<const std::int64_t> invoice_ids) {
    return load_recovered_documents(pool, "i.id IN", invoice_ids);
}

Result<std::vector<RecoveredDocument>> load_sending_documents_of(const db::Pool& pool,
                                                                 std::span<const std::int64_t> company_ids) {
    return load_recovered_documents(
        pool, "i.ksef_status = 'sending' AND i.document_kind = 'invoice' AND i.company_id IN", company_ids);
}

std::vector<RecoveredDocument> placeholder_recovered_documents(std::span<const std::int64_t> invoice_ids) {
    std::vector<RecoveredDocument> documents;
    for (const auto id : invoice_ids) documents.push_back(unknown_recovered_document(id));
    return documents;
}

SendingRecoverySummary run_sending_recovery_pass(app_state::AppState& state, core_events::EventSink& sink,
                                                 const std::optional<std::vector<std::int64_t>>& only_companies,
                                                 const RecoveryTimings& timings) {
    return Pass(state, sink, timings).run(only_companies);
}

SendingRecoverySummary run_sending_recovery_cycle(app_state::AppState& state, core_events::EventSink& sink,
                                                  const std::stop_token& shutdown, const RecoveryTimings& timings) {
    const std::uint64_t generation = state.environment_generation.load();
    const auto started = std::chrono::steady_clock::now();
    SendingRecoverySummary cycle = run_sending_recovery_pass(state, sink, std::nullopt, timings);
    while ((!cycle.stuck_companies.empty() || cycle.listing_failed) &&
           std::chrono::steady_clock::now() - started < timings.window) {
        if (coordination::wait_tick_or_shutdown(timings.pass_pause, shutdown)) {
            cycle.interrupted = true;
            break;
        }
        std::optional<Ids> only;
        if (!cycle.stuck_companies.empty()) only = cycle.stuck_companies;
        merge_recovery_summary(cycle, run_sending_recovery_pass(state, sink, only, timings));
    }
    log_recovery_summary(cycle);

    const db::Pool pool = app_state::read_db_pool(state).get();
    if (state.environment_generation.load() != generation) {
        warn_notice_skipped(cycle);
        return cycle;
    }
    auto notice = make_notice(pool, cycle);
    if (!notice) return cycle;
    if (state.environment_generation.load() != generation) {
        warn_notice_skipped(cycle);
        return cycle;
    }
    auto value = records::to_value(*notice);
    app_state::store_sending_recovery_notice(state, std::move(*notice));
    sink.emit(core_events::CoreEvent::KsefSendingRecovered, nlohmann::json(std::move(value)));
    return cycle;
}

void recover_sending_documents(const app_state::SharedAppState& state, const core_events::EventSinkPtr& sink,
                               const std::stop_token& shutdown, std::chrono::seconds period) {
    for (;;) {
        run_sending_recovery_cycle(*state, *sink, shutdown);
        if (period <= std::chrono::seconds::zero()) return;
        if (coordination::wait_tick_or_shutdown(period, shutdown)) return;
    }
}

} // namespace app_lib::daemon
