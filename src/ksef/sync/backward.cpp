/*
 * Fetches older invoices by walking back from the stored oldest-synced date in three-month windows
 * towards the KSeF start date. backward_sync picks the windows, and run_backward_window covers one
 * range with as many export chunks as it needs. Counts and failures add up in a single outcome, so
 * one bad window does not hide the others. The stored date moves back only while everything before
 * it in the run has succeeded, which lets the next run start again at the first hole.
 */
#include "ksef/sync/backward.hpp"

#include <fmt/format.h>

#include "core_events/payloads.hpp"
#include "ksef/orchestration/rate_limit.hpp"
#include "ksef/sync/forward.hpp"
#include "ksef/sync/months.hpp"
#include "ksef/sync/store_markers.hpp"
#include "records/record.hpp"
#include "util/error_context.hpp"
#include "util/log.hpp"

namespace app_lib::ksef::sync {

namespace {

constexpr int backward_window_months = 3;
// At most 20 windows of 3 months, so one call goes back about five years.
constexpr int backward_window_limit = 20;
constexpr int backward_inner_limit = 20;

std::string utc_day_text(util::SysTime at) {
    return util::format_date(std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(at)});
}

// A WARN for a rate limit, which the run expects, else an ERROR.
void log_window_failure(const Error& failure, const std::string& text) {
    if (orchestration::rate_limit_wait(failure))
        log::warn(backward_log_target, "{}", text);
    else
        log::error(backward_log_target, "{}", text);
}

// Adds the counts and moves the failure entries out, so the window's failure list must not be used
// afterwards.
void add_backward_window(SubjectSyncOutcome& into, WindowFetched&& window) {
    into.new_invoices += window.new_invoices;
    into.updated_invoices += window.updated_invoices;
    into.skipped_duplicates += window.skipped_duplicates;
    into.failed_invoices += window.failed_invoices;
    for (auto& failure : window.failures) into.failures.push_back(std::move(failure));
}

} // namespace

// Covers start to end in chunks: when an export is cut short, the next one starts at its
// `next_from` and keeps the same end. An error from a chunk fails the whole range, and the counts
// of its earlier chunks are not returned.
Result<WindowFetched> run_backward_window(const SyncRunContext& context, std::int64_t company_id,
                                          SubjectType subject_type, const std::optional<std::string>& unit_nip,
                                          const std::string& start, const std::string& end) {
    WindowFetched fetched;
    std::string chunk_start = start;
    for (int k = 1;; ++k) {
        auto chunk =
            TRY(run_export_chunk(chunk_input(context, company_id, subject_type, unit_nip, chunk_start, end, false)));
        fetched.new_invoices += chunk.new_invoices;
        fetched.updated_invoices += chunk.updated_invoices;
        fetched.skipped_duplicates += chunk.skipped_duplicates;
        fetched.failed_invoices += chunk.failed_invoices;
        for (auto& failure : chunk.failures) fetched.failures.push_back(std::move(failure));
        if (!chunk.more_to_cover) return fetched;
        // A chunk that is cut short but ends where it began would be requested again with the same
        // range, so the window fails at once instead of using up its iterations.
        if (chunk.next_from == chunk_start) {
            auto text = fmt::format("Backward sync {}: from_date did not advance (stuck at {}), aborting window",
                                    records::enum_text(subject_type), chunk_start);
            log::error(backward_log_target, "{}", text);
            return fail(std::move(text));
        }
        log::info(backward_log_target, "KSeF backward sync {}: truncated, advancing from_date to {}, inner loop {}/{}",
                  records::enum_text(subject_type), chunk.next_from, k, backward_inner_limit);
        chunk_start = chunk.next_from;
        // Reached when the 20th chunk still leaves a rest. The range is returned as a success with
        // a failure entry, so the caller keeps its counts and moves the marker past it.
        if (k == backward_inner_limit) {
            log::warn(backward_log_target, "Inner truncation loop limit ({}) reached for backward sync {} window {}–{}",
                      backward_inner_limit, records::enum_text(subject_type), start, end);
            fetched.failures.push_back(run_failure(
                fmt::format("Zakres {}–{}: osiągnięto limit iteracji ({}). Część faktur z tego zakresu może "
                            "nie zostać pobrana — zakres nie zostanie ponowiony automatycznie.",
                            display_date(start), display_date(end), backward_inner_limit)));
            return fetched;
        }
    }
}

// Reports trouble inside the outcome instead of returning an error. `run.error` is set in the loop
// for a rate limit alone; other window failures are just listed.
SubjectSyncOutcome backward_sync(const SyncRunContext& context, std::int64_t company_id, SubjectType subject_type) {
    const auto subject = records::enum_text(subject_type);
    const auto& pool = context.pool;
    const util::SysTime floor_moment = std::chrono::sys_days{ksef_start_date};
    const std::string floor_day = util::format_date(ksef_start_date);

    // Gathers what the run needs before any export. A missing or unreadable marker ends the run
    // here, because without it there is no point to walk back from.
    auto start = [&]() -> Result<std::pair<util::SysTime, std::optional<std::string>>> {
        const auto oldest = TRY(read_oldest_synced_date(pool, company_id, subject_type));
        if (!oldest) return fail("Brak daty najstarszej synchronizacji. Wykonaj najpierw zwykłą synchronizację.");
        const auto cursor = util::parse_rfc3339(*oldest);
        if (!cursor)
            return fail(
                util::log_error_with_context(Error("oczekiwano znacznika czasu RFC 3339"),
                                             fmt::format("Nieprawidłowy format oldest_synced_date '{}'", *oldest)));
        // Fetched once for all windows, so a failure to get it stops the run before the first
        // request.
        auto unit_nip = TRY(require_idwew_for_subject3(pool, company_id, subject_type));
        return std::pair{*cursor, std::move(unit_nip)};
    }();
    if (!start) return failed_subject_outcome(start.error(), subject_type, true);
    auto [cursor, unit_nip] = std::move(*start);

    SubjectSyncOutcome run;
    // Once false it stays false for the run. If window 1 succeeds, 2 fails and 3 succeeds, the
    // marker stays at the start of window 1 and the next run fetches 2 and 3 again.
    bool sequential_success = true;
    bool window_limit_hit = false;
    for (int n = 1; n <= backward_window_limit; ++n) {
        // This test and the next one can hold just for the stored marker, in the first round:
        // later cursors are window starts, which are clamped to the floor, and a window starting
        // at the floor ends the loop.
        if (cursor == floor_moment) {
            run.floor_reached = true;
            break;
        }
        if (cursor < floor_moment) {
            log::warn(backward_log_target,
                      "KSeF backward sync {}: oldest_synced_date ({}) jest poniżej daty startu KSeF ({}) — możliwa "
                      "niespójność bazy",
                      subject, utc_day_text(cursor), floor_day);
            run.failures.push_back(
                run_failure(fmt::format("Najstarsza zsynchronizowana data ({}) jest wcześniejsza niż data startu KSeF "
                                        "({}). Możliwa niespójność w bazie danych.",
                                        utc_day_text(cursor), floor_day)));
            break;
        }
        const auto window_start = std::max(add_calendar_months(cursor, -backward_window_months), floor_moment);
        const bool floor_window = window_start == floor_moment;
        // Counted forward from the start, not taken from the cursor. At the floor the window can
        // thus reach past the cursor and cover days already synchronised.
        const auto window_end = add_calendar_months(window_start, backward_window_months);
        const auto start_text = sync_timestamp(window_start);
        const auto end_text = sync_timestamp(window_end);
        log::info(backward_log_target, "KSeF backward sync {}: window {}/{}: from={}, to={}", subject, n,
                  backward_window_limit, start_text, end_text);
        // Sent before the fetch, so a listener sees the number of the window being worked on.
        context.sink->emit(
            core_events::CoreEvent::KsefSyncProgress,
            core_events::event_value(core_events::SyncProgressPayload{core_events::SyncWindowStart{n, subject_type}}));

        // The stretch that month-end clamping would leave out.
        if (window_end < cursor) {
            const auto cursor_text = sync_timestamp(cursor);
            log::info(backward_log_target, "KSeF backward sync {}: window {} gap [{}–{}] (month-end clamping)", subject,
                      n, end_text, cursor_text);
            auto gap = run_backward_window(context, company_id, subject_type, unit_nip, end_text, cursor_text);
            if (gap) {
                add_backward_window(run, std::move(*gap));
            } else {
                const auto& error = gap.error().text();
                log_window_failure(gap.error(),
                                   fmt::format("KSeF backward sync {}: window {} gap failed: {}", subject, n, error));
                // The main window is still tried after an ordinary gap failure, but the marker may
                // no longer move past the hole.
                sequential_success = false;
                run.failures.push_back(sync_failure_window_not_fetched(end_text, cursor_text, gap.error()));
                // Further requests would meet the same limit, so the run stops and hands the wait
                // to the caller.
                if (auto wait = orchestration::rate_limit_wait(gap.error())) {
                    run.error = gap.error();
                    run.rate_limit_wait = wait;
                    break;
                }
            }
        }

        auto window = run_backward_window(context, company_id, subject_type, unit_nip, start_text, end_text);
        if (!window) {
            const auto& error = window.error().text();
            log_window_failure(window.error(),
                               fmt::format("KSeF backward sync {}: window {} failed: {}", subject, n, error));
            sequential_success = false;
            run.failures.push_back(sync_failure_window_not_fetched(start_text, end_text, window.error()));
            if (auto wait = orchestration::rate_limit_wait(window.error())) {
                run.error = window.error();
                run.rate_limit_wait = wait;
                break;
            }
            // Steps over the failed window so that older ones still get their turn. A failed floor
            // window ends the run without `floor_reached`.
            cursor = window_start;
            if (floor_window) break;
            // Repeated here because `continue` skips the same test at the end of the loop.
            if (n == backward_window_limit) window_limit_hit = true;
            continue;
        }
        // Looks at the main window alone; invoices found in the gap do not count. It is worked out
        // before the window is moved away below.
        const bool empty = window->new_invoices == 0 && window->updated_invoices == 0 &&
                           window->skipped_duplicates == 0 && window->failed_invoices == 0;
        add_backward_window(run, std::move(*window));

        // Saved after both the gap and the main window, so the stored date does not claim a range
        // that was not fetched. If saving fails, fetching goes on but later windows leave the
        // marker alone.
        if (sequential_success) {
            if (auto stored = store_oldest_synced_date(pool, company_id, subject_type, start_text); !stored) {
                log::error(backward_log_target,
                           "KSeF backward sync {} (company {}): window {} — nie udało się zaktualizować "
                           "oldest_synced_date ({}): {}. Następne kliknięcie ponowi synchronizację od poprzedniego "
                           "punktu.",
                           subject, company_id, n, start_text, stored.error().text());
                run.failures.push_back(sync_failure_marker_not_saved(start_text, end_text, stored.error()));
                sequential_success = false;
            }
        }

        // Three months without an invoice are taken as the end of the history, so older windows
        // are not tried. `floor_reached` still needs the window to start at the floor and the run
        // to be free of holes.
        if (empty) {
            if (sequential_success) {
                log::info(backward_log_target, "KSeF backward sync {}: window {} empty — reached end of KSeF history",
                          subject, n);
                if (floor_window) run.floor_reached = true;
            } else {
                log::info(backward_log_target,
                          "KSeF backward sync {}: window {} main window empty — cannot confirm end of history (prior "
                          "window failure or checkpoint write error)",
                          subject, n);
            }
            break;
        }
        cursor = window_start;
        // With an earlier hole the flag stays false even though the oldest window was fetched, so
        // the range can be tried again.
        if (floor_window) {
            if (sequential_success)
                run.floor_reached = true;
            else
                log::warn(backward_log_target,
                          "KSeF backward sync {}: floor window succeeded but sequential_success=false (gap or "
                          "checkpoint failure) — ksef_floor_reached left false, allowing retry from {}",
                          subject, floor_day);
            break;
        }
        // Set when the last permitted window is done and the floor is still ahead; the user is
        // then told to start another run.
        if (n == backward_window_limit) window_limit_hit = true;
    }

    if (run.floor_reached)
        log::info(backward_log_target, "KSeF backward sync {}: osiągnięto datę startu KSeF ({})", subject, floor_day);
    if (window_limit_hit) {
        log::warn(backward_log_target, "KSeF backward sync {}: osiągnięto limit okien ({})", subject,
                  backward_window_limit);
        run.failures.push_back(
            run_failure(fmt::format("Osiągnięto limit okien synchronizacji ({} × 3 miesiące). Kliknij ponownie, aby "
                                    "pobrać starsze faktury.",
                                    backward_window_limit)));
    }
    return run;
}

} // namespace app_lib::ksef::sync
