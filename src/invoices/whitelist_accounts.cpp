/*
 * Turns invoice ids into the whitelist standing of the seller accounts on them, in layers that
 * each build on the one before. Stored rows are first reduced to one valid NIP and its distinct
 * valid account numbers per invoice; these are then matched against the stored whitelist journal,
 * folded into one state per invoice, and filtered down to the invoices that need an alert. An
 * invoice without a valid NIP or account drops out at the first step, so it is absent from every
 * later result. The first error ends the whole call, with no partial answer.
 */
#include "invoices/whitelist_accounts.hpp"

#include <algorithm>

#include "identifiers/nip.hpp"
#include "identifiers/nrb.hpp"
#include "invoices/store_whitelist.hpp"
#include "whitelist/store.hpp"

namespace app_lib::invoices {

using whitelist::AccountWhitelistStatus;
using whitelist::InvoiceAccounts;
using whitelist::WhitelistCheckState;

namespace {

// Sorting comes first because `std::unique` removes only neighbouring duplicates: B, A, B becomes
// A, B, B and then A, B.
std::vector<std::string> distinct_seller_nips(const std::vector<InvoiceAccounts>& entries) {
    std::vector<std::string> nips;
    for (const auto& entry : entries) nips.push_back(entry.nip);
    std::sort(nips.begin(), nips.end());
    nips.erase(std::unique(nips.begin(), nips.end()), nips.end());
    return nips;
}

} // namespace

Result<std::vector<InvoiceAccounts>> invoice_accounts_for_whitelist(const db::Pool& pool, std::int64_t company_id,
                                                                    const std::vector<std::int64_t>& invoice_ids) {
    std::vector<InvoiceAccounts> result;
    if (invoice_ids.empty()) return result;
    // Keeps a row's own error apart from a failure of the query, so that it is returned as it
    // stands, without the database context added below.
    std::optional<Error> unreadable;
    auto read = [&](const db::Row& row) -> Result<void> {
        // The inner lambda catches the early returns of `TRY`, which would otherwise leave `read`
        // before the error could be recorded.
        auto take = [&]() -> Result<void> {
            const auto id = TRY(row.get<std::int64_t>("id"));
            const auto nip =
                identifiers::normalize_valid_nip(TRY(row.get<std::optional<std::string>>("contractor_nip")));
            if (!nip) return {};
            const auto nrb = identifiers::pick_valid_nrb(TRY(row.get<std::optional<std::string>>("account_number")),
                                                         TRY(row.get<std::optional<std::string>>("iban")));
            if (!nrb) return {};
            // Only the last entry is compared, so the rows of one invoice must arrive together.
            // Rows 7, 7, 9 give two entries; 7, 9, 7 would give three. The NIP is taken from the
            // first usable row.
            if (!result.empty() && result.back().invoice_id == id) {
                auto& accounts = result.back().accounts;
                if (std::find(accounts.begin(), accounts.end(), *nrb) == accounts.end()) accounts.push_back(*nrb);
            } else {
                result.push_back({*nip, {*nrb}, id});
            }
            return {};
        }();
        if (!take) unreadable = take.error();
        return take;
    };
    auto done = [&]() -> Result<void> {
        auto connection = TRY(pool->acquire());
        return store::visit_received_bank_accounts(*connection, company_id, invoice_ids, read);
    }();
    if (unreadable) return fail(*unreadable);
    if (!done) return fail(done.error().context("Błąd odczytu rachunków faktur (biała lista)"));
    return result;
}

Result<std::map<std::int64_t, std::vector<AccountWhitelistStatus>>>
invoice_whitelist_view(const db::Pool& pool, std::int64_t company_id, const std::vector<std::int64_t>& invoice_ids) {
    const auto entries = TRY(invoice_accounts_for_whitelist(pool, company_id, invoice_ids));
    const auto journal = TRY(whitelist::load_whitelist_journal(pool, company_id, distinct_seller_nips(entries)));
    std::map<std::int64_t, std::vector<AccountWhitelistStatus>> view;
    for (const auto& entry : entries) {
        // Appends to what the id already has, so two entries of one invoice would share one list.
        auto& statuses = view[entry.invoice_id];
        for (const auto& nrb : entry.accounts)
            statuses.push_back({nrb, whitelist::account_whitelist_check(journal.subjects_of(entry.nip),
                                                                        journal.accounts_of(entry.nip), nrb)});
    }
    return view;
}

namespace {

// How far a state is from "nothing to do": the greatest among an invoice's accounts speaks for it.
int unsettled(WhitelistCheckState state) {
    switch (state) {
    case WhitelistCheckState::Listed: return 0;
    case WhitelistCheckState::NotApplicable: return 1;
    case WhitelistCheckState::Unchecked: return 2;
    case WhitelistCheckState::Failed: return 3;
    case WhitelistCheckState::NotListed: return 4;
    }
    // Reached only by a value outside the enumerators, which then ranks as Unchecked.
    return 2;
}

} // namespace

Result<std::unordered_map<std::int64_t, WhitelistCheckState>>
invoice_whitelist_summaries(const db::Pool& pool, const std::vector<std::int64_t>& invoice_ids,
                            std::int64_t company_id) {
    std::unordered_map<std::int64_t, WhitelistCheckState> summaries;
    for (const auto& [invoice_id, statuses] : TRY(invoice_whitelist_view(pool, company_id, invoice_ids))) {
        if (statuses.empty()) continue;
        // The first account is the starting point and only a strictly higher rank replaces it:
        // Listed (0), Failed (3), Unchecked (2) gives Failed.
        auto summary = statuses.front().check.state;
        for (const auto& status : statuses)
            if (unsettled(status.check.state) > unsettled(summary)) summary = status.check.state;
        summaries.emplace(invoice_id, summary);
    }
    return summaries;
}

Result<std::unordered_set<std::int64_t>> whitelist_alert_invoice_ids(const db::Pool& pool,
                                                                     const std::vector<std::int64_t>& invoice_ids,
                                                                     std::int64_t company_id) {
    std::unordered_set<std::int64_t> flagged;
    // NotListed has the highest rank, so a single such account flags its invoice whatever the
    // others say. A failed or absent check does not flag it.
    for (const auto& [invoice_id, summary] : TRY(invoice_whitelist_summaries(pool, invoice_ids, company_id)))
        if (summary == WhitelistCheckState::NotListed) flagged.insert(invoice_id);
    return flagged;
}

} // namespace app_lib::invoices
