/*
 * Brings one company's invoices for one subject type up to date. A run works out its time range
 * from the stored last_sync_at marker, splits it into windows and exports each window in chunks
 * until nothing is left to cover. Counts and failures of the windows gather in one
 * SubjectSyncOutcome, while the markers in the database decide where the next run starts. A window
 * has to end without a loss or an abort before its marker is stored, and the next window starts
 * after that. An error that ends the run is turned into an outcome instead of being returned.
 */
#include "ksef/sync/forward.hpp"

#include <chrono>

#include <fmt/format.h>

#include "companies/store_ksef.hpp"
#include "ksef/orchestration/rate_limit.hpp"
#include "ksef/sync/months.hpp"
#include "ksef/sync/store.hpp"
#include "ksef/sync/store_markers.hpp"
#include "net/http.hpp"
#include "records/record.hpp"
#include "util/error_context.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace app_lib::ksef::sync {

namespace {

using namespace std::chrono_literals;

// Applied at both ends of the range. A run at 12:00:00 ends its range at 11:55:00 and stores that
// as the marker; the next run then starts at 11:50:00, so two runs share five minutes.
constexpr std::chrono::seconds forward_overlap{300};
// three_months_range_start has its own fixed three months, and no_previous_marker names the figure
// in its text, so a change here has to be made there too.
constexpr int forward_window_months = 3;
// Counts chunks of one window, not of the whole run: the counter restarts with each window.
constexpr std::uint32_t forward_chunk_limit = 50;
constexpr std::string_view failed_run_log_target = "app_lib::ksef::orchestration::subject_sync";
constexpr const char* no_previous_marker = "brak — pełne okno 3 miesięcy";

// A failed read and an absent marker both print as NULL; forward_sync logs the failed read in a
// line of its own.
std::string marker_or_null(const Result<std::optional<std::string>>& value) {
    return value && *value ? **value : std::string("NULL");
}

// The failure entries are added together with their count, because forward_sync compares the two
// at the end of the run.
void add_chunk_counts(SubjectSyncOutcome& into, const ExportChunkOutcome& chunk) {
    into.new_invoices += chunk.new_invoices;
    into.updated_invoices += chunk.updated_invoices;
    into.skipped_duplicates += chunk.skipped_duplicates;
    into.failed_invoices += chunk.failed_invoices;
    into.failures.insert(into.failures.end(), chunk.failures.begin(), chunk.failures.end());
}

// One window's chunk loop; counts and failures go into `run`.
struct ForwardWindowLoop {
    // Kept apart from the run's total, since it decides whether this window's marker may move.
    std::uint32_t failed_invoices = 0;
    // Set by the chunk limit or a stall: the window's end was not reached, though what was fetched
    // stays counted.
    bool aborted = false;
    std::optional<std::string> permanent_storage_hwm; // of the window's last package
    std::string covered_to;                           // the end the window's last package covers
};
// An abort is a normal result with `aborted` set, so the caller can still report the counts. An
// error from a chunk is returned instead, and forward_sync then answers with a new outcome that
// lacks the counts gathered in `run`.
Result<ForwardWindowLoop> run_forward_window(const SyncRunContext& context, std::int64_t company_id,
                                             SubjectType subject_type, const std::optional<std::string>& unit_nip,
                                             const std::string& from, const std::string& to, SubjectSyncOutcome& run,
                                             std::size_t& run_level_failures) {
    ForwardWindowLoop loop;
    std::string chunk_start = from;
    for (std::uint32_t chunk = 1;; ++chunk) {
        // Tested before the export: chunk 50 still runs, and the 51st pass records the failure
        // without ordering anything.
        if (chunk > forward_chunk_limit) {
            log::warn(forward_log_target, "Sync loop limit ({}) reached for {}, stopping", forward_chunk_limit,
                      records::enum_text(subject_type));
            run.failures.push_back(
                run_failure(fmt::format("Osiągnięto limit pętli synchronizacji ({}). Pozostałe faktury zostaną "
                                        "pobrane przy następnej synchronizacji.",
                                        forward_chunk_limit)));
            // Entries without a document behind them are counted separately, or they would upset
            // the comparison with failed_invoices at the end.
            ++run_level_failures;
            loop.aborted = true;
            return loop;
        }
        auto outcome =
            TRY(run_export_chunk(chunk_input(context, company_id, subject_type, unit_nip, chunk_start, to, true)));
        add_chunk_counts(run, outcome);
        loop.failed_invoices += outcome.failed_invoices;
        // A chunk that reports no high-water mark leaves the one from an earlier chunk in place.
        if (outcome.permanent_storage_hwm) loop.permanent_storage_hwm = outcome.permanent_storage_hwm;
        loop.covered_to = outcome.covered_to;
        if (!outcome.more_to_cover) return loop;
        // The next chunk would ask for the same range again, and go on doing so up to the chunk
        // limit. The two timestamps are compared as text.
        if (outcome.next_from == chunk_start) {
            log::error(forward_log_target, "Forward sync {}: current_from did not advance (stuck at {}), aborting",
                       records::enum_text(subject_type), chunk_start);
            run.failures.push_back(run_failure(
                fmt::format("Synchronizacja utknęła — data nie postępowała ({}). Spróbuj ponownie.", chunk_start)));
            ++run_level_failures;
            loop.aborted = true;
            return loop;
        }
        chunk_start = outcome.next_from;
    }
}

} // namespace

Result<std::optional<std::string>> require_idwew_for_subject3(const db::Pool& pool, std::int64_t company_id,
                                                              SubjectType subject_type) {
    if (subject_type != SubjectType::Subject3) return std::nullopt;
    // The outer optional is empty when the company has no row, the inner one when the row has no
    // IDWew; each gets its own message below. The lambda also limits the pooled connection to this
    // one read.
    auto row = [&]() -> Result<std::optional<std::optional<std::string>>> {
        auto connection = TRY(pool->acquire());
        return companies::read_auth_context_idwew(*connection, company_id);
    }();
    if (!row) return fail(util::log_error_with_context(row.error(), "Błąd odczytu kontekstu IDWew firmy"));
    if (!*row) return fail(fmt::format("Brak profilu firmy o id={}", company_id));
    const auto& value = **row;
    // A value of blanks alone counts as not set.
    if (!value || util::trim(*value).empty())
        return fail("Profil nie ma ustawionego kontekstu IDWew — eksport Subject3 wymaga IDWew.");
    // Ten digits followed by a hyphen are required, and the ten digits are returned; any other
    // form ends the run with an error.
    return TRY(nip_from_idwew(*value));
}

ExportChunkInput chunk_input(const SyncRunContext& context, std::int64_t company_id, SubjectType subject_type,
                             const std::optional<std::string>& unit_nip, std::string from, std::string to,
                             bool update_markers) {
    ExportChunkInput in;
    in.client = context.client;
    in.access_token = context.access_token;
    in.sink = context.sink;
    in.company_id = company_id;
    // With a unit NIP the subject type does not settle the direction, so the rule carries the NIP.
    // Without one, Subject1 means issued and any other type received.
    if (unit_nip)
        in.direction_rule = CompanyNipDirection{*unit_nip};
    else
        in.direction_rule =
            FixedDirection{subject_type == SubjectType::Subject1 ? db::Direction::Issued : db::Direction::Received};
    in.pool = context.pool;
    in.state = context.state;
    in.subject_type = subject_type;
    in.from = std::move(from);
    in.to = std::move(to);
    // The export is not cut at the high-water mark; forward_sync compares the mark with the
    // window's end itself when it places last_sync_at.
    in.restrict_to_hwm_date = false;
    in.update_markers = update_markers;
    in.session = context.session;
    in.generation = context.generation;
    return in;
}

// The stop is tested first, so a failure that arrives while the work is being stopped is logged as
// an interruption, even if it also carries a rate-limit wait. The order affects the log alone: the
// error and the fields read from it are set in every case.
SubjectSyncOutcome failed_subject_outcome(const Error& failure, SubjectType subject_type, bool backward) {
    SubjectSyncOutcome outcome;
    outcome.rate_limit_wait = orchestration::rate_limit_wait(failure);
    outcome.transient = is_transient(failure);
    outcome.http_status = failure.http_status;
    const std::string& error = failure.text();
    const auto label = subject_type_phrase(subject_type);
    // The work's own stop ended the run (it gives way, or the work stops): no failure.
    if (net::current_stop().stop_requested())
        log::info(failed_run_log_target, "Synchronizacja {} przerwana: {}", label,
                  net::stop_reason_text(net::current_stop_cause()));
    else if (outcome.rate_limit_wait && backward)
        log::warn(failed_run_log_target, "Backward sync {} paused by the KSeF rate limit: {}", label, error);
    else if (outcome.rate_limit_wait)
        log::warn(failed_run_log_target, "Synchronizacja {} wstrzymana przez limit KSeF: {}", label, error);
    else if (backward)
        log::error(failed_run_log_target, "Backward sync {} failed: {}", label, error);
    else
        log::error(failed_run_log_target, "Synchronizacja {} nie powiodła się: {}", label, error);
    outcome.error = failure;
    return outcome;
}

// Windows that finished before an error keep the markers they stored, so the next run resumes from
// the last of them.
SubjectSyncOutcome forward_sync(const SyncRunContext& context, std::int64_t company_id, SubjectType subject_type) {
    const auto subject = records::enum_text(subject_type);
    const auto& pool = context.pool;
    // Whole seconds keep the time points equal to their text form, which drops fractions. With a
    // fraction left in, a window covered to its very end would compare as covered short below.
    const util::SysTime now = std::chrono::floor<std::chrono::seconds>(util::now());
    const util::SysTime to_time = now - forward_overlap;
    const std::string to = sync_timestamp(to_time);
    // Three months back, as one export that KSeF's limit on a range takes.
    const auto default_start = three_months_range_start(now, to_time);

    // 1-2. The previous end and the run's start.
    std::optional<std::string> previous;
    // A failed read leaves `previous` empty, so the run goes on as a first synchronisation.
    if (auto read = read_last_sync_at(pool, company_id, subject_type))
        previous = *read;
    else
        log::error(forward_log_target,
                   "KSeF sync {}: nie udało się odczytać last_sync_at: {}. Cofam do pełnego okna {} miesięcy.", subject,
                   read.error().text(), forward_window_months);
    // This start stands unless a branch below replaces it, as for a marker that cannot be parsed
    // or lies ahead of the range's end.
    auto from_time = default_start;
    if (!previous) {
        // A first synchronisation that gave way starts where it started, so
        // that it takes up the export it ordered then instead of a second one.
        const auto kept = kept_export_start(context.state, *context.client, company_id, subject_type);
        // A kept start that is missing or does not parse leaves the default one.
        if (const auto start = kept ? util::parse_rfc3339(*kept) : std::nullopt) from_time = *start;
        log::info(forward_log_target, "KSeF sync {}: first sync, last {} months (from={}, to={})", subject,
                  forward_window_months, sync_timestamp(from_time), to);
    } else if (const auto marker = util::parse_rfc3339(*previous); !marker) {
        log::error(forward_log_target,
                   "KSeF sync {}: nieprawidłowy format last_sync_at '{}': {}. Cofam do pełnego okna {} miesięcy.",
                   subject, *previous, "oczekiwano znacznika czasu RFC 3339", forward_window_months);
    } else if (*marker > to_time) {
        // A clock set back: the marker lies ahead of the window's end.
        log::error(forward_log_target,
                   "KSeF sync {}: nieprawidłowy format last_sync_at '{}': {}. Cofam do pełnego okna {} miesięcy.",
                   subject, *previous, fmt::format("data późniejsza niż koniec okna ({})", to), forward_window_months);
    } else {
        // A marker of 10:00:00.7 is cut to 10:00:00 and gives a start of 09:55:00.
        from_time = std::chrono::floor<std::chrono::seconds>(*marker) - forward_overlap;
        if (from_time < default_start)
            log::warn(forward_log_target,
                      "KSeF sync {}: last sync ({}) older than {} months — catching up in windows of at most {} "
                      "months (from={}, to={})",
                      subject, *previous, forward_window_months, forward_window_months, sync_timestamp(from_time), to);
        else
            log::info(forward_log_target, "KSeF sync {}: incremental (last_sync={}), from={}, to={}", subject,
                      *previous, sync_timestamp(from_time), to);
    }
    const std::string from = sync_timestamp(from_time);

    // 3. Diagnostics before.
    auto oldest_before = read_oldest_synced_date(pool, company_id, subject_type);
    // These reads serve the log, so a failure here does not stop the run.
    if (!oldest_before)
        log::warn(forward_log_target,
                  "KSeF sync {} (company {}): failed to read oldest_synced_date for diagnostics: {}", subject,
                  company_id, oldest_before.error().text());
    log::info(forward_log_target, "KSeF sync {} (company {}): state_before={{ oldest={}, last_sync={} }}", subject,
              company_id, marker_or_null(oldest_before), previous.value_or("NULL"));

    // 4-9. The windows, oldest first.
    SubjectSyncOutcome run;
    std::size_t run_level_failures = 0;
    bool aborted = false;
    // As a lambda, the body has one exit for errors, handled after the call, and one for a run
    // that ends early or completes, which goes on to the closing diagnostics. It changes `run`,
    // `previous` and `aborted` in place.
    auto body = [&]() -> Result<void> {
        // Read once for all windows and before the first export, so a Subject3 run without a
        // usable IDWew orders nothing.
        const auto unit_nip = TRY(require_idwew_for_subject3(pool, company_id, subject_type));
        auto window_start = from_time;
        for (bool first = true;; first = false) {
            // With a start on 10 January and an end on 20 May, both at noon, the windows are 10
            // January to 10 April and 10 April to 20 May.
            const auto window_end = std::min(add_calendar_months(window_start, forward_window_months), to_time);
            const std::string start_text = sync_timestamp(window_start);
            const std::string end_text = sync_timestamp(window_end);
            if (!first || window_end < to_time)
                log::info(forward_log_target, "KSeF sync {}: window from={}, to={}", subject, start_text, end_text);
            const auto loop = TRY(run_forward_window(context, company_id, subject_type, unit_nip, start_text, end_text,
                                                     run, run_level_failures));
            aborted = loop.aborted;
            // The first window holds the oldest stretch, so the run's start needs storing just
            // once. This comes before the checks for losses and aborts and so happens in those
            // cases too; if storing fails, the run ends before last_sync_at moves.
            if (first) {
                if (aborted)
                    log::warn(forward_log_target,
                              "Forward sync {}: updating oldest_synced_date to {} after aborted sync (partial data "
                              "possible)",
                              subject, from);
                TRY(store_oldest_synced_date(pool, company_id, subject_type, from));
            }
            // Moving the marker would put the failed invoices outside the next run's range. The
            // later windows are left alone for the same reason: their markers would pass over this
            // one.
            if (loop.failed_invoices > 0) {
                log::warn(forward_log_target,
                          "KSeF sync {} (company {}): {} faktur nie zapisało się do bazy — last_sync_at pozostaje na "
                          "poprzedniej wartości ({}). Następna synchronizacja ponowi próbę pobrania tych faktur. "
                          "Jeśli błąd powtarza się, użyj \"Odzyskiwanie synchronizacji\" w ustawieniach KSeF.",
                          subject, company_id, loop.failed_invoices, previous.value_or(no_previous_marker));
                return {};
            }
            // Nothing is stored for an aborted window, so the next run covers it again from the
            // old marker.
            if (aborted) return {};
            // KSeF's data is complete only below its high-water mark, which may
            // lag behind the window's end: the next run starts no later than it.
            // An export taken up again covers up to the end it was ordered
            // with: the next run starts there, as after a lagging high-water
            // mark, rather than this one ordering another export for the rest.
            const auto covered = util::parse_rfc3339(loop.covered_to);
            // An end that does not parse counts as the window's own end.
            const bool covered_short = covered && *covered < window_end;
            const auto covered_end = covered_short ? *covered : window_end;
            std::string mark = sync_timestamp(covered_end);
            const auto hwm =
                loop.permanent_storage_hwm ? util::parse_rfc3339(*loop.permanent_storage_hwm) : std::nullopt;
            // The earlier of the two limits wins. For a window to 11:55:00 covered up to 11:30:00
            // with a high-water mark of 11:20:05.6, the marker becomes 11:20:05; a high-water mark
            // of 11:40:00 would leave it at 11:30:00.
            const bool lagging = hwm && *hwm < covered_end;
            if (lagging) {
                // Rounded down, so the marker does not pass the high-water mark.
                mark = sync_timestamp(std::chrono::floor<std::chrono::seconds>(*hwm));
                log::info(forward_log_target,
                          "KSeF sync {}: permanentStorageHwmDate {} przed końcem okna {} — następna synchronizacja "
                          "zacznie od niego",
                          subject, *loop.permanent_storage_hwm, end_text);
            }
            // A marker that cannot be stored does not end the run: the invoices are already in,
            // and a later window may still store its own. `previous` changes on success alone, so
            // later messages name the value really in place.
            if (auto stored = store_last_sync_at(pool, company_id, subject_type, mark); !stored)
                log::error(forward_log_target,
                           "KSeF sync {} (company {}): faktury pobrane pomyślnie, ale nie udało się zaktualizować "
                           "last_sync_at ({}) — następna synchronizacja powróci do poprzedniego punktu startowego "
                           "({}): {}",
                           subject, company_id, mark, previous.value_or(no_previous_marker), stored.error().text());
            else
                previous = mark;
            // After a lagging or short window the loop must not go on, since the next window's
            // marker would leap over the uncovered rest.
            if (lagging || covered_short || window_end >= to_time) return {};
            // The next window starts exactly where this one ended; an invoice that both deliver is
            // recognised by its recorded KSeF number.
            window_start = window_end;
        }
    };
    if (auto done = body(); !done) return failed_subject_outcome(done.error(), subject_type, false);

    // 10. Diagnostics after.
    auto oldest_after = read_oldest_synced_date(pool, company_id, subject_type);
    if (!oldest_after)
        log::warn(forward_log_target,
                  "KSeF sync {} (company {}): failed to read oldest_synced_date for diagnostics: {}", subject,
                  company_id, oldest_after.error().text());
    // Read back from the database instead of taken from `previous`, so the log shows what was
    // really stored.
    auto last_after = read_last_sync_at(pool, company_id, subject_type);
    if (!last_after)
        log::warn(forward_log_target, "KSeF sync {} (company {}): failed to read last_sync_at for diagnostics: {}",
                  subject, company_id, last_after.error().text());
    log::info(forward_log_target,
              "KSeF sync {} (company {}): state_after={{ oldest={}, last_sync={}, new={}, updated={}, skipped={}, "
              "failed={}, aborted={} }}",
              subject, company_id, marker_or_null(oldest_after), marker_or_null(last_after), run.new_invoices,
              run.updated_invoices, run.skipped_duplicates, run.failed_invoices, aborted);
    // The loop-limit and stall entries are no document failures.
    const auto document_failures = run.failures.size() - run_level_failures;
    // Two failed documents and one chunk-limit entry make three failures; less the one run-level
    // entry, that matches a count of two. A mismatch is logged, and the outcome is returned
    // unchanged.
    if (run.failed_invoices != document_failures)
        log::error(forward_log_target, "BUG: failed_invoices count ({}) does not match failed_details length ({})",
                   run.failed_invoices, document_failures);
    return run;
}

} // namespace app_lib::ksef::sync
