/*
 * Brings the journal up to date for the given invoices: it asks the service only what today's rows
 * leave open, and records each outcome, failures included. Subject searches run first and their
 * rows join the journal in memory, because needs_account_check decides from them whether an
 * account needs its own query. Once a limit is met, the work it covers is recorded as failed
 * without a request. A database error ends the run, but what was committed before it stays.
 */
#include "whitelist/recheck.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "whitelist/quota.hpp"

namespace app_lib::whitelist {

namespace {

bool answers_for(const SearchEntry& entry, std::string_view nip) { return entry.identifier == nip; }

} // namespace

const SubjectCheckRow* latest_subject_answer(std::span<const SubjectCheckRow> rows) {
    const SubjectCheckRow* latest = nullptr;
    // The timestamps compare correctly as text because their format has a fixed width. On equal
    // times the later row in the span wins. The returned pointer refers into the rows and is valid
    // only as long as they are.
    for (const auto& row : rows)
        if (!row.error_kind && (!latest || row.checked_at >= latest->checked_at)) latest = &row;
    return latest;
}

// A failed row does not count as an answer, so a NIP whose search failed today is asked again on
// the next run, as is one without rows.
bool needs_subject_search(const WhitelistJournal& journal, std::string_view nip, std::string_view today) {
    const auto rows = journal.subjects_of(nip);
    return std::none_of(rows.begin(), rows.end(),
                        [&](const SubjectCheckRow& row) { return !row.error_kind && row.check_date == today; });
}

bool needs_account_check(const WhitelistJournal& journal, std::string_view nip, std::string_view nrb,
                         std::string_view today) {
    const SubjectCheckRow* subject = latest_subject_answer(journal.subjects_of(nip));
    // An account is queried only when the subject's own entry cannot settle it: an active subject
    // with virtual accounts whose list lacks this number. An absent status compares unequal to the
    // text and so means no query. The row may be from an earlier day if today's search failed.
    if (!subject || !subject->found || subject->status_vat != "Czynny" || !subject->has_virtual_accounts) return false;
    const auto& listed = subject->account_numbers;
    if (std::find(listed.begin(), listed.end(), nrb) != listed.end()) return false;
    const auto accounts = journal.accounts_of(nip);
    return std::none_of(accounts.begin(), accounts.end(), [&](const AccountCheckRow& row) {
        // Tests that an assignment is present, not that it is true: a "NIE" of today also settles
        // the pair.
        return row.nrb == nrb && !row.error_kind && row.account_assigned && row.check_date == today;
    });
}

Result<RecheckResult> recheck_whitelist(const db::Pool& pool, WhitelistClient& client,
                                        const std::filesystem::path& data_dir,
                                        const std::vector<InvoiceAccounts>& entries, std::string_view today,
                                        std::int64_t company_id) {
    // The sets drop repeats: two invoices with the same seller and account cost one NIP in a
    // search and at most one account check.
    std::set<std::string> nip_set;
    std::set<std::pair<std::string, std::string>> pairs;
    for (const auto& entry : entries) {
        nip_set.insert(entry.nip);
        for (const auto& nrb : entry.accounts) pairs.insert({entry.nip, nrb});
    }
    const std::vector<std::string> nips(nip_set.begin(), nip_set.end());
    RecheckResult result{TRY(load_whitelist_journal(pool, company_id, nips)), false};
    // A reference into the result, so rows added below reach the caller.
    auto& journal = result.journal;
    // The service's limit stops both kinds of request, while a spent local budget stops only its
    // own kind: checks may go on after searches are refused.
    bool mf_limited = false, search_refused = false, check_refused = false;

    std::vector<std::string> to_search;
    for (const auto& nip : nips)
        if (needs_subject_search(journal, nip, today)) to_search.push_back(nip);

    // 65 NIPs make batches of 30, 30 and 5; the min below keeps the last end inside the vector.
    for (std::size_t start = 0; start < to_search.size(); start += max_search_nips) {
        const std::vector<std::string> batch(
            to_search.begin() + static_cast<std::ptrdiff_t>(start),
            to_search.begin() + static_cast<std::ptrdiff_t>(std::min(start + max_search_nips, to_search.size())));
        const auto stamps = whitelist_check_stamps();
        std::vector<SubjectCheckRow> rows;
        auto fail_all = [&](const Error& error) {
            for (const auto& nip : batch) rows.push_back(failed_subject_check(nip, error, source_manual, stamps));
        };
        if (mf_limited || search_refused) {
            fail_all(whitelist_daily_limit_text());
        } else if (!try_consume_whitelist_quota(data_dir, today, QuotaKind::Search, StartedBy::User)) {
            search_refused = true;
            fail_all(whitelist_daily_limit_text());
        } else if (auto answer = search_subjects(client, batch, today); !answer) {
            if (answer.error().kind == ErrorKind::RateLimited) mf_limited = true;
            fail_all(answer.error());
        } else {
            for (const auto& nip : batch) {
                // Entries are matched by identifier and not by position. A NIP without an entry
                // still gets a failed row, so a batch yields one row for each of its NIPs.
                auto entry = std::find_if(answer->entries.begin(), answer->entries.end(),
                                          [&](const SearchEntry& e) { return answers_for(e, nip); });
                if (entry == answer->entries.end()) {
                    rows.push_back(
                        failed_subject_check(nip, Error(ErrorKind::Http, "Odpowiedź MF nie zawiera zapytanego NIP-u"),
                                             source_manual, stamps));
                } else if (const auto* subject = std::get_if<SubjectData>(&entry->outcome)) {
                    rows.push_back(new_subject_check(nip, *subject, answer->request_id, answer->request_date_time,
                                                     source_manual, stamps));
                } else {
                    const auto& error = std::get<Error>(entry->outcome);
                    // A limit can also be reported for a single entry of a 200 answer. The loop
                    // goes on, so the other NIPs keep their results.
                    if (error.kind == ErrorKind::RateLimited) mf_limited = true;
                    rows.push_back(failed_subject_check(nip, error, source_manual, stamps));
                }
            }
        }
        // Done before the database work, so an error there cannot lose the service's limit.
        if (mf_limited) mark_whitelist_quota_exhausted(data_dir, today);

        // Acquired only after the request, so no pooled connection is held during the network
        // wait. Each batch has its own transaction, which keeps finished batches if a later one
        // fails.
        auto connection = TRY(pool->acquire());
        auto transaction = db::Transaction::begin(*connection);
        if (!transaction)
            return fail(fmt::format("Błąd transakcji dziennika białej listy: {}", transaction.error().text()));
        for (const auto& row : rows) TRY(record_whitelist_subject_check(transaction->connection(), company_id, row));
        if (auto committed = transaction->commit(); !committed)
            return fail(fmt::format("Błąd zapisu dziennika białej listy: {}", committed.error().text()));
        // Only after the commit do the rows enter the journal in memory, so it does not show rows
        // that were not stored.
        for (auto& row : rows) journal.subjects[row.nip].push_back(std::move(row));
    }

    for (const auto& [nip, nrb] : pairs) {
        if (!needs_account_check(journal, nip, nrb, today)) continue;
        const auto stamps = whitelist_check_stamps();
        AccountCheckRow row;
        if (mf_limited || check_refused) {
            row = failed_account_check(nip, nrb, whitelist_daily_limit_text(), source_manual, stamps);
        } else if (!try_consume_whitelist_quota(data_dir, today, QuotaKind::Check, StartedBy::User)) {
            check_refused = true;
            row = failed_account_check(nip, nrb, whitelist_daily_limit_text(), source_manual, stamps);
        } else if (auto answer = check_account_assignment(client, nip, nrb, today); answer) {
            row = new_account_check(nip, nrb, *answer, source_manual, stamps);
        } else {
            row = failed_account_check(nip, nrb, answer.error(), source_manual, stamps);
            if (answer.error().kind == ErrorKind::RateLimited) {
                mf_limited = true;
                mark_whitelist_quota_exhausted(data_dir, today);
            }
        }
        auto connection = TRY(pool->acquire());
        // Stored one by one, as each check is a request of its own and its outcome should survive
        // a later failure.
        TRY(record_whitelist_account_check(*connection, company_id, row));
        journal.accounts[nip].push_back(std::move(row));
    }
    // True for the service's limit and for the local budget alike; other failures show only in
    // their rows.
    result.rate_limited = mf_limited || search_refused || check_refused;
    return result;
}

} // namespace app_lib::whitelist
