/*
 * Finds the accounts on recent unpaid invoices, asks the white-list service about those the
 * journal cannot answer, and counts what changed. Control enters through run_whitelist_pass_task
 * or schedule_whitelist_pass; both lead to run_whitelist_pass, which lets one run through at a
 * time and gives execute_whitelist_pass a callback telling whether company and environment are
 * still the same. The pass searches NIPs in batches first, then queries single accounts. The
 * in-memory journal links the stages: answers go to the database, then into it, and the second
 * stage and the closing before-and-after comparison read them from there.
 */
#include "background/whitelist_pass.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "app_state.hpp"
#include "coordination/waits.hpp"
#include "identifiers/nip.hpp"
#include "identifiers/nrb.hpp"
#include "invoices/store_whitelist.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "whitelist/account_status.hpp"
#include "whitelist/mod.hpp"
#include "whitelist/quota.hpp"
#include "whitelist/recheck.hpp"

namespace app_lib::whitelist {

namespace {

// Counted back from the pass's day to get the lower date bound of the selection: a non-leap or
// leap year alike, a pass on 30 May gets 1 March.
constexpr int selection_days = 90;

using Pair = std::pair<std::string, std::string>;

// Yields one candidate per invoice, not per account, so the same NIP and account can come back
// several times with different creation dates. The callers below remove duplicates where they
// matter.
Result<std::vector<PassCandidate>> select_candidates(const db::Pool& pool, std::int64_t company_id,
                                                     std::string_view day) {
    const auto today = util::parse_date(day);
    if (!today) return fail(fmt::format("Nieprawidłowa data przebiegu białej listy: {}", day));
    const std::string bound = util::format_date(std::chrono::sys_days(*today) - std::chrono::days(selection_days));

    auto selection_failed = [](const Error& error) {
        return fail(fmt::format("Błąd wyboru faktur do sprawdzenia na białej liście: {}", error.text()));
    };
    auto connection = pool->acquire();
    if (!connection) return selection_failed(connection.error());
    auto statement = invoices::store::open_unpaid_received_accounts(**connection, company_id, bound);
    if (!statement) return selection_failed(statement.error());

    std::vector<PassCandidate> candidates;
    while (true) {
        auto more = statement->step();
        if (!more) return selection_failed(more.error());
        // A step has three results: an error, false after the last row, and true with a row to
        // read.
        if (!*more) break;
        const auto& row = statement->row();
        const auto nip_text = TRY(row.get<std::optional<std::string>>("contractor_nip"));
        // A row without a usable NIP or account is passed over, so one badly filled invoice does
        // not end the pass; a column that cannot be read does.
        if (!nip_text || nip_text->empty()) continue;
        const auto nip = identifiers::normalize_nip(*nip_text);
        if (!nip || !identifiers::is_valid_nip(*nip)) continue;
        const auto nrb = identifiers::pick_valid_nrb(TRY(row.get<std::optional<std::string>>("account_number")),
                                                     TRY(row.get<std::optional<std::string>>("iban")));
        if (!nrb) continue;
        // An unknown creation date becomes an empty string, which sorts before every date. In the
        // comparisons below it therefore sets no lower bound.
        candidates.push_back({TRY(row.get<std::int64_t>("id")), *nip, *nrb,
                              TRY(row.get<std::optional<std::string>>("created_date")).value_or("")});
    }
    return candidates;
}

// Whether the NIP's journal answers the candidate without a new search: a
// row from the invoice's creation day on that is an answer or a permanent
// failure, or a temporary failure of the pass's own day (a short outage
// must not stop tomorrow's pass from asking again).
bool search_answered(const WhitelistJournal& journal, const PassCandidate& candidate, std::string_view day) {
    const auto rows = journal.subjects_of(candidate.nip);
    return std::any_of(rows.begin(), rows.end(), [&](const SubjectCheckRow& row) {
        // Dates are compared as text, which works because year, month and day come in that order
        // with fixed widths. For an invoice created on the 10th, a row of the 9th is ignored and
        // one of the 10th counts.
        if (row.check_date < candidate.created_date) return false;
        if (!row.error_kind) return true;
        if (*row.error_kind == error_kind_permanent) return true;
        if (*row.error_kind == error_kind_temporary) return row.check_date == day;
        // Any other error kind leaves the question open, so the NIP is searched again.
        return false;
    });
}

// Called on the journal before the queries and again after them. Using the same rule both times is
// what makes the two states comparable.
WhitelistCheckState state_of(const WhitelistJournal& journal, const PassCandidate& candidate) {
    return account_whitelist_check(journal.subjects_of(candidate.nip), journal.accounts_of(candidate.nip),
                                   candidate.nrb)
        .state;
}

// Stores the rows of one search in a single transaction: the first row that cannot be recorded
// returns before the commit, so a batch is not committed in part.
Result<void> write_batch(const db::Pool& pool, std::int64_t company_id, const std::vector<SubjectCheckRow>& rows) {
    auto connection = pool->acquire();
    if (!connection) return fail(fmt::format("Błąd transakcji dziennika białej listy: {}", connection.error().text()));
    auto transaction = db::Transaction::begin(**connection);
    if (!transaction)
        return fail(fmt::format("Błąd transakcji dziennika białej listy: {}", transaction.error().text()));
    for (const auto& row : rows) TRY(record_whitelist_subject_check(transaction->connection(), company_id, row));
    if (auto committed = transaction->commit(); !committed)
        return fail(fmt::format("Błąd zapisu dziennika białej listy: {}", committed.error().text()));
    return {};
}

void log_mf_limit(std::string_view why) { log::warn(pass_log_target, "Biała lista: limit MF wyczerpany ({})", why); }

} // namespace

nlohmann::json pass_report_to_value(const PassReport& report) {
    return {{"checked", report.checked}, {"not_listed_new", report.not_listed_new}, {"errors", report.errors}};
}

bool pass_needs_account_check(const WhitelistJournal& journal, const PassCandidate& candidate) {
    const SubjectCheckRow* subject = latest_subject_answer(journal.subjects_of(candidate.nip));
    // The null test must come first, since the rest reads through the pointer. Failing any one of
    // these conditions means that a query for the single account is not made.
    if (!subject || !subject->found || subject->status_vat != "Czynny" || !subject->has_virtual_accounts) return false;
    const auto& listed = subject->account_numbers;
    if (std::find(listed.begin(), listed.end(), candidate.nrb) != listed.end()) return false;
    // With an invoice created on the 10th and an answer of the 12th the reference is the 12th: an
    // account row of the 11th is too old, one of the 12th counts. An empty creation date loses to
    // the answer's day.
    const std::string& reference = std::max(candidate.created_date, subject->check_date);
    const auto accounts = journal.accounts_of(candidate.nip);
    return std::none_of(accounts.begin(), accounts.end(), [&](const AccountCheckRow& row) {
        // A row without an error has no kind, which also compares unequal, so successful answers
        // count. So do failures other than the rate limit; a rate-limited row leaves the account
        // open for another query.
        return row.nrb == candidate.nrb && row.check_date >= reference && row.error_kind != error_kind_rate_limited;
    });
}

Result<PassOutcome> execute_whitelist_pass(const std::filesystem::path& data_dir,
                                           const std::function<bool()>& still_current, std::int64_t company_id,
                                           const db::Pool& pool, WhitelistClient& client, std::string_view day) {
    PassOutcome outcome;
    // Keeps the two flags but leaves the report at zeros, so the counts of a run cut short do not
    // reach the caller as a result.
    auto aborted = [&] {
        PassOutcome ended;
        ended.limit_reached = outcome.limit_reached;
        ended.queried = outcome.queried;
        ended.aborted = true;
        return ended;
    };

    const auto candidates = TRY(select_candidates(pool, company_id, day));
    if (candidates.empty()) return outcome;

    std::vector<std::string> nips;
    for (const auto& candidate : candidates) nips.push_back(candidate.nip);
    // std::unique drops equal neighbours only, hence the sort before it: A, B, A becomes A, A, B
    // and then A, B.
    std::sort(nips.begin(), nips.end());
    nips.erase(std::unique(nips.begin(), nips.end()), nips.end());
    WhitelistJournal journal = TRY(load_whitelist_journal(pool, company_id, nips));

    // The states as they were before any query, at the same indexes as the candidates. This has to
    // be taken before the journal receives new rows, or the comparison at the end would find no
    // change.
    std::vector<WhitelistCheckState> before;
    before.reserve(candidates.size());
    for (const auto& candidate : candidates) before.push_back(state_of(journal, candidate));

    // One unanswered invoice is enough to search its NIP, even if an older invoice of the same
    // contractor is already answered. The set keeps each NIP once.
    std::set<std::string> search_set;
    for (const auto& candidate : candidates)
        if (!search_answered(journal, candidate, day)) search_set.insert(candidate.nip);
    const std::vector<std::string> to_search(search_set.begin(), search_set.end());

    // Holds pairs of NIP and account, so an account that appears on three invoices, or in both
    // stages, counts as one checked.
    std::set<Pair> checked;
    // A search answers for the whole NIP, so every selected account of that NIP becomes checked
    // with it.
    auto mark_checked_nip = [&](const std::string& nip) {
        for (const auto& candidate : candidates)
            if (candidate.nip == nip) checked.insert({candidate.nip, candidate.nrb});
    };

    // Sends at most max_search_nips per request; if that were 30, then 65 NIPs would go out as 30,
    // 30 and 5.
    for (std::size_t start = 0; start < to_search.size(); start += max_search_nips) {
        // Asked before the quota is touched, so a run that is no longer current does not spend a
        // request from the budget.
        if (!still_current()) return aborted();
        // The budget is charged before the request goes out, so a request that then fails has been
        // charged too. A refusal ends the searches and skips the account stage, but the report is
        // still built from what was stored.
        if (!try_consume_whitelist_quota(data_dir, day, QuotaKind::Search, StartedBy::Automatic)) {
            log::info(pass_log_target, "Biała lista: dzienny budżet zapytań search wyczerpany");
            outcome.limit_reached = true;
            break;
        }
        // Set as soon as a request is about to be made, whatever its result; run_whitelist_pass
        // emits its closing events on this flag.
        outcome.queried = true;
        const auto end = std::min(start + max_search_nips, to_search.size());
        const std::vector<std::string> batch(to_search.begin() + static_cast<std::ptrdiff_t>(start),
                                             to_search.begin() + static_cast<std::ptrdiff_t>(end));
        const auto stamps = whitelist_check_stamps();
        auto answer = search_subjects(client, batch, day);
        std::vector<SubjectCheckRow> rows;
        bool entry_limited = false;
        // A refusal of the whole request leaves no rows behind. The NIPs of the batch stay
        // unanswered in the journal, and marking the day's quota exhausted records the limit
        // beyond this run.
        if (!answer && answer.error().kind == ErrorKind::RateLimited) {
            log_mf_limit(answer.error().text());
            mark_whitelist_quota_exhausted(data_dir, day);
            outcome.limit_reached = true;
            break;
        }
        if (!answer) {
            log::warn(pass_log_target, "Biała lista: zapytanie search nie powiodło się: {}", answer.error().text());
            // Any other failure concerns the whole batch, so each of its NIPs gets a row with the
            // same error, and the loop goes on with the next batch.
            for (const auto& nip : batch)
                rows.push_back(failed_subject_check(nip, answer.error(), source_auto, stamps));
        } else {
            for (const auto& nip : batch) {
                // Entries are matched by identifier, not by position, so the order of the reply
                // does not matter. A NIP that the reply leaves out is journalled as a failure of
                // its own.
                const auto entry = std::find_if(answer->entries.begin(), answer->entries.end(),
                                                [&](const SearchEntry& e) { return e.identifier == nip; });
                if (entry == answer->entries.end()) {
                    log::warn(pass_log_target, "Biała lista: odpowiedź MF nie zawiera NIP-u {}", nip);
                    rows.push_back(failed_subject_check(
                        nip, Error(ErrorKind::Http, "Odpowiedź MF nie zawiera zapytanego NIP-u"), source_auto, stamps));
                } else if (const auto* subject = std::get_if<SubjectData>(&entry->outcome)) {
                    rows.push_back(new_subject_check(nip, *subject, answer->request_id, answer->request_date_time,
                                                     source_auto, stamps));
                } else if (const auto& error = std::get<Error>(entry->outcome); error.kind == ErrorKind::RateLimited) {
                    // No row for this NIP, so it stays open for a later search. The other entries
                    // of the batch are still stored before the loop stops.
                    entry_limited = true;
                } else {
                    rows.push_back(failed_subject_check(nip, error, source_auto, stamps));
                }
            }
        }
        // Set before the check below, because aborted() copies the flag.
        if (entry_limited) outcome.limit_reached = true;
        // The company or environment may have changed while the request was under way; its answers
        // are then dropped unwritten.
        if (!still_current()) return aborted();
        // The database comes first: if the write fails the pass ends, and the journal in memory
        // has not taken rows that were not stored.
        TRY(write_batch(pool, company_id, rows));
        for (auto& row : rows) {
            // Must run before the row is moved into the journal, as it reads the row's NIP and
            // error.
            if (!row.error_kind) mark_checked_nip(row.nip);
            journal.subjects[row.nip].push_back(std::move(row));
        }
        if (entry_limited) {
            log::warn(pass_log_target, "Biała lista: limit MF wyczerpany (wpis paczki)");
            mark_whitelist_quota_exhausted(data_dir, day);
            break;
        }
    }

    // Runs on the journal with the new search answers in it, which decide what accounts need a
    // query. A limit met while searching skips the stage.
    if (!outcome.limit_reached) {
        std::set<Pair> seen;
        std::vector<const PassCandidate*> to_check;
        // The need is tested before the pair is marked as seen. If an invoice of the 1st is
        // covered by a query of the 3rd but one of the 10th is not, the first leaves the pair
        // unmarked and the second still gets it queried.
        for (const auto& candidate : candidates)
            if (pass_needs_account_check(journal, candidate) && seen.insert({candidate.nip, candidate.nrb}).second)
                to_check.push_back(&candidate);
        for (const auto* candidate : to_check) {
            if (!still_current()) return aborted();
            if (!try_consume_whitelist_quota(data_dir, day, QuotaKind::Check, StartedBy::Automatic)) {
                log::info(pass_log_target, "Biała lista: dzienny budżet zapytań check wyczerpany");
                outcome.limit_reached = true;
                break;
            }
            outcome.queried = true;
            const auto stamps = whitelist_check_stamps();
            auto answer = check_account_assignment(client, candidate->nip, candidate->nrb, day);
            if (!answer && answer.error().kind == ErrorKind::RateLimited) {
                log_mf_limit(answer.error().text());
                mark_whitelist_quota_exhausted(data_dir, day);
                outcome.limit_reached = true;
                break;
            }
            AccountCheckRow row =
                answer ? new_account_check(candidate->nip, candidate->nrb, *answer, source_auto, stamps)
                       : failed_account_check(candidate->nip, candidate->nrb, answer.error(), source_auto, stamps);
            // Checked again after the request, so neither an answer nor a failure is written for a
            // company that is no longer active.
            if (!still_current()) return aborted();
            auto connection = TRY(pool->acquire());
            TRY(record_whitelist_account_check(*connection, company_id, row));
            // A failed query does not count as checked; it can show in the error count instead.
            if (answer) checked.insert({candidate->nip, candidate->nrb});
            journal.accounts[candidate->nip].push_back(std::move(row));
        }
    }

    // Invoices are counted here, but pairs below. If one account on two invoices falls off the
    // list, that is 2 newly not listed; if its query fails instead, that is 1 error.
    std::set<std::int64_t> newly_not_listed;
    std::set<Pair> newly_failed;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto after = state_of(journal, candidates[i]);
        // Counts the transition, not the state, so an account already known as not listed is not
        // reported again by each pass.
        if (after == WhitelistCheckState::NotListed && before[i] != WhitelistCheckState::NotListed)
            newly_not_listed.insert(candidates[i].invoice_id);
        if (after == WhitelistCheckState::Failed && before[i] != WhitelistCheckState::Failed)
            newly_failed.insert({candidates[i].nip, candidates[i].nrb});
    }
    outcome.report = {static_cast<std::uint32_t>(checked.size()), static_cast<std::uint32_t>(newly_not_listed.size()),
                      static_cast<std::uint32_t>(newly_failed.size())};
    return outcome;
}

void run_whitelist_pass(app_state::AppState& state, core_events::EventSink& sink) {
    using core_events::CoreEvent;
    // Read before the environment and the company, so a change at any later point of the setup
    // already makes still_current false.
    const auto epoch = state.environment_epoch.current();
    if (whitelist_availability(app_state::read_environment(state)) == WhitelistAvailability::Unavailable) return;
    bool expected = false;
    // The caller that turns the flag from false to true goes on; one that comes meanwhile leaves
    // at once and is not queued.
    if (!state.whitelist_pass_running.compare_exchange_strong(expected, true)) {
        log::info(pass_log_target, "Biała lista: przebieg już trwa, pomijam");
        return;
    }
    // Clears the flag on every way out, including the early returns below. It is created after the
    // flag has been won; earlier, a call that lost would clear the flag of the run in progress.
    struct ClearFlag {
        std::atomic<bool>& flag;
        ~ClearFlag() { flag.store(false); }
    } clear{state.whitelist_pass_running};

    const auto company_id = app_state::read_active_company_id(state);
    if (!company_id) return;
    auto client = build_whitelist_client();
    if (!client) {
        log::error(pass_log_target, "Biała lista: {}", client.error().text());
        sink.emit(CoreEvent::WhitelistCheckFailed, {{"error", client.error().text()}});
        return;
    }
    const db::Pool pool = *app_state::read_db_pool(state);
    // Compares with the company the run began with. If no active company can be copied, that
    // counts as a change and stops the run.
    auto still_current = [&state, epoch, company = *company_id] {
        if (!state.environment_epoch.check(epoch)) return false;
        const auto active = state.ksef_session.active_company_id.try_copy();
        return active && *active == company;
    };
    // Taken once, so a pass that runs over midnight keeps one day for its selection, quota and
    // queries.
    const std::string day = util::format_date(util::today_local());
    auto outcome = execute_whitelist_pass(state.data_dir, still_current, *company_id, pool, *client, day);
    if (!outcome) {
        log::error(pass_log_target, "Biała lista: przebieg nie powiódł się: {}", outcome.error().text());
        sink.emit(CoreEvent::WhitelistCheckFailed, {{"error", outcome.error().text()}});
        return;
    }
    // No event is sent, though batches stored before the change remain in the journal.
    if (outcome->aborted) {
        log::info(pass_log_target, "Biała lista: przebieg przerwany zmianą firmy lub środowiska");
        return;
    }
    const auto& report = outcome->report;
    log::info(pass_log_target, "Biała lista: przebieg zakończony — sprawdzono {}, nowe spoza listy {}, błędy {}",
              report.checked, report.not_listed_new, report.errors);
    // If the budget was used up before the first request, limit_reached is set but nothing was
    // queried, and the run ends with log lines alone.
    if (outcome->queried) {
        sink.emit(CoreEvent::WhitelistChecksDone, pass_report_to_value(report));
        if (outcome->limit_reached) sink.emit(CoreEvent::WhitelistRateLimited, nlohmann::json::object());
    }
}

void run_delayed_whitelist_pass(app_state::AppState& state, core_events::EventSink& sink, std::uint64_t request,
                                std::chrono::milliseconds wait, const std::stop_token& shutdown) {
    if (coordination::wait_tick_or_shutdown(wait, shutdown)) return;
    // Checked after the wait, when a newer request may have raised the generation; this one then
    // gives way to it.
    if (state.whitelist_pass_generation.load() != request) return;
    run_whitelist_pass(state, sink);
}

void schedule_whitelist_pass(const app_state::SharedAppState& state, const core_events::EventSinkPtr& sink,
                             std::chrono::milliseconds wait) {
    // fetch_add returns the old value, so adding 1 gives this request its own number. With the
    // counter at 4, two close requests get 5 and 6; the first wakes, finds 6 and leaves.
    const auto request = state->whitelist_pass_generation.fetch_add(1) + 1;
    // The task keeps only a weak reference: the state's owner ends the
    // background threads before letting the state go.
    std::weak_ptr<app_state::AppState> weak = state;
    state->background.start([weak, sink, request, wait](std::stop_token shutdown) {
        // The wait comes before the lock, so a sleeping request does not keep the state alive.
        if (coordination::wait_tick_or_shutdown(wait, shutdown)) return;
        const auto alive = weak.lock();
        if (!alive) return;
        // The wait is already over, so zero is passed; what remains is the generation check and
        // the run.
        run_delayed_whitelist_pass(*alive, *sink, request, std::chrono::milliseconds::zero(), shutdown);
    });
}

// Takes no generation number, so it neither replaces a scheduled request nor is replaced by one.
// If the two meet, the running flag lets one through.
void run_whitelist_pass_task(app_state::AppState& state, core_events::EventSink& sink, const std::stop_token& shutdown,
                             std::chrono::milliseconds wait) {
    if (coordination::wait_tick_or_shutdown(wait, shutdown)) return;
    run_whitelist_pass(state, sink);
}

} // namespace app_lib::whitelist
