/*
 * Answers the front-end's questions on whether sellers' bank accounts are on the VAT white list.
 * Commands that query the service first bring a per-company journal up to date and then judge each
 * account from the journal's subject and account rows, so stored and fresh results are classified
 * alike. The check of a single account spends a daily quota here, query by query; work on many
 * invoices goes through recheck_whitelist. The active company is resolved before invoices are
 * read.
 */
#include "commands/whitelist.hpp"

#include <set>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "commands/payment_file.hpp"
#include "identifiers/nip.hpp"
#include "invoices/bank_accounts.hpp"
#include "invoices/mapping.hpp"
#include "invoices/store.hpp"
#include "invoices/whitelist_accounts.hpp"
#include "util/money.hpp"
#include "util/time.hpp"
#include "whitelist/mod.hpp"
#include "whitelist/quota.hpp"
#include "whitelist/recheck.hpp"
#include "whitelist/store.hpp"

namespace app_lib::commands::whitelist_commands {

namespace {

using namespace app_lib::whitelist;
using app_lib::invoices::invoice_accounts_for_whitelist;
using app_lib::invoices::invoice_whitelist_view;
using nlohmann::ordered_json;

constexpr const char* unavailable_text = "Sprawdzanie na białej liście VAT działa tylko w środowisku produkcyjnym.";

// Keeps the message and drops the kind, so a kind set by an inner call does not reach the
// front-end as this command's own code.
Error unknown(const Error& error) { return Error(error.text()); }

std::string today() { return util::format_date(util::today_local()); }

Result<void> require_available(const app_state::AppState& state) {
    if (whitelist_availability(app_state::read_environment(state)) == WhitelistAvailability::Unavailable)
        return fail(ErrorKind::WhitelistUnavailable, unavailable_text);
    return {};
}

// The account counters count distinct pairs of NIP and account, while skipped_invoices counts
// invoices, so the numbers need not add up to the invoices asked for.
struct WhitelistCheckSummary {
    std::uint32_t listed = 0;
    std::uint32_t not_listed = 0;
    std::uint32_t failed = 0;
    std::uint32_t not_applicable = 0;
    std::uint32_t skipped_invoices = 0;
    bool rate_limited = false;
};

ordered_json summary_value(const WhitelistCheckSummary& s) {
    return {{"listed", s.listed},
            {"not_listed", s.not_listed},
            {"failed", s.failed},
            {"not_applicable", s.not_applicable},
            {"skipped_invoices", s.skipped_invoices},
            {"rate_limited", s.rate_limited}};
}

Result<ordered_json> check_invoices_whitelist(const CommandContext& context, std::vector<std::int64_t> ids) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    TRY(require_available(*context.state));
    auto client = build_whitelist_client();
    if (!client) return fail(unknown(client.error()));
    auto guard = app_state::read_db_pool(*context.state);
    const std::string day = today();
    auto entries = invoice_accounts_for_whitelist(*guard, company_id, ids);
    if (!entries) return fail(unknown(entries.error()));
    WhitelistCheckSummary summary;
    // Repeated ids must not look like skipped invoices: ids 5, 5, 7 with one entry found give 2 -
    // 1 = 1 skipped. The comparison keeps the unsigned subtraction from wrapping.
    const std::set<std::int64_t> distinct(ids.begin(), ids.end());
    if (distinct.size() > entries->size())
        summary.skipped_invoices = static_cast<std::uint32_t>(distinct.size() - entries->size());
    if (entries->empty()) return summary_value(summary);
    auto refreshed = recheck_whitelist(*guard, *client, context.state->data_dir, *entries, day, company_id);
    if (!refreshed) return fail(unknown(refreshed.error()));
    summary.rate_limited = refreshed->rate_limited;
    // Two invoices of one seller with the same account count once, while the same account under
    // another NIP counts again.
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& entry : *entries)
        for (const auto& nrb : entry.accounts) {
            if (!seen.insert({entry.nip, nrb}).second) continue;
            const auto& journal = refreshed->journal;
            switch (
                account_whitelist_check(journal.subjects_of(entry.nip), journal.accounts_of(entry.nip), nrb).state) {
            case WhitelistCheckState::Listed: ++summary.listed; break;
            case WhitelistCheckState::NotListed: ++summary.not_listed; break;
            case WhitelistCheckState::NotApplicable: ++summary.not_applicable; break;
            // An account that still has no check after the refresh is counted as failed, so it
            // does not vanish from the summary.
            case WhitelistCheckState::Failed:
            case WhitelistCheckState::Unchecked: ++summary.failed; break;
            }
        }
    return summary_value(summary);
}

// Reads the journalled state and builds no client. Outside production the reply is the
// availability with an empty account list, not an error.
Result<ordered_json> get_invoice_whitelist(const CommandContext& context, std::int64_t invoice_id) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    const auto availability = whitelist_availability(app_state::read_environment(*context.state));
    auto guard = app_state::read_db_pool(*context.state);
    ordered_json answer{{"availability", records::enum_text(availability)}, {"accounts", ordered_json::array()}};
    if (availability == WhitelistAvailability::Unavailable) return answer;
    const auto view = TRY(invoice_whitelist_view(*guard, company_id, {invoice_id}));
    if (auto found = view.find(invoice_id); found != view.end())
        for (const auto& status : found->second) answer["accounts"].push_back(account_whitelist_status_value(status));
    return answer;
}

Result<std::string> get_whitelist_availability(const CommandContext& context) {
    return std::string(records::enum_text(whitelist_availability(app_state::read_environment(*context.state))));
}

// The day's quota first, then the query; a refusal is the daily-limit failure.
template <class T, class Query>
Result<T> within_quota(const std::filesystem::path& data_dir, std::string_view day, QuotaKind kind, Query&& query) {
    // The unit is taken before the query runs and is not given back here, so a query that fails
    // still counts.
    if (!try_consume_whitelist_quota(data_dir, day, kind, StartedBy::User)) return fail(whitelist_daily_limit_text());
    auto answer = query();
    // The service can refuse although the local count still had room; marking the day as exhausted
    // brings the count in line with it.
    if (!answer && answer.error().kind == ErrorKind::RateLimited) mark_whitelist_quota_exhausted(data_dir, day);
    return answer;
}

// Runs two queries in sequence: the subject search by NIP, then the assignment of the account to
// that NIP. Each outcome, good or bad, is journalled before the status is computed. A failed query
// comes back inside the reply, as error_kind and error beside the account's status.
Result<ordered_json> check_invoice_account_whitelist(const CommandContext& context, std::int64_t invoice_id,
                                                     std::string nrb) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    TRY(require_available(*context.state));
    auto client = build_whitelist_client();
    if (!client) return fail(unknown(client.error()));
    auto guard = app_state::read_db_pool(*context.state);
    const auto& pool = *guard;
    const auto& data_dir = context.state->data_dir;
    auto entries = invoice_accounts_for_whitelist(pool, company_id, {invoice_id});
    if (!entries) return fail(unknown(entries.error()));
    if (entries->empty()) return fail("Faktura nie ma rachunku do sprawdzenia na białej liście VAT");
    const auto& accounts = entries->front().accounts;
    // Compares the exact text, so the account must be written as the invoice's entry lists it. A
    // mismatch ends the command before any quota is spent.
    if (std::find(accounts.begin(), accounts.end(), nrb) == accounts.end())
        return fail("Ten rachunek nie występuje na fakturze");
    const std::string nip = entries->front().nip;
    const std::string day = today();

    std::optional<Error> failure;
    // Taken before the search, so the row carries the same stamps whether the search succeeds or
    // fails.
    auto stamps = whitelist_check_stamps();
    auto searched = within_quota<SearchAnswer>(data_dir, day, QuotaKind::Search,
                                               [&] { return search_subjects(*client, {nip}, day); });
    SubjectCheckRow subject;
    if (!searched) {
        failure = searched.error();
    } else {
        // An answer without the asked NIP is treated as a failed query, so missing data is not
        // mistaken for a subject that is not listed.
        auto entry = std::find_if(searched->entries.begin(), searched->entries.end(),
                                  [&](const SearchEntry& e) { return e.identifier == nip; });
        if (entry == searched->entries.end())
            failure = Error(ErrorKind::Http, "Odpowiedź MF nie zawiera zapytanego NIP-u");
        else if (const auto* error = std::get_if<Error>(&entry->outcome)) {
            failure = *error;
            // A refusal may sit in the entry of an otherwise successful answer; within_quota sees
            // only the outer result, so the day is marked here as well.
            if (error->kind == ErrorKind::RateLimited) mark_whitelist_quota_exhausted(data_dir, day);
        } else
            subject = new_subject_check(nip, std::get<SubjectData>(entry->outcome), searched->request_id,
                                        searched->request_date_time, source_manual, stamps);
    }
    if (failure) subject = failed_subject_check(nip, *failure, source_manual, stamps);
    {
        // The block gives the connection back before the next query, so none is held while the
        // service is awaited.
        auto connection = TRY(pool->acquire());
        TRY(record_whitelist_subject_check(*connection, company_id, subject));
    }
    // After a failed search the account query is left out and spends no quota; the status below
    // then rests on the failed subject row and on account rows stored earlier.
    if (!failure) {
        stamps = whitelist_check_stamps();
        auto checked = within_quota<CheckAnswer>(data_dir, day, QuotaKind::Check,
                                                 [&] { return check_account_assignment(*client, nip, nrb, day); });
        AccountCheckRow row;
        if (checked) {
            row = new_account_check(nip, nrb, *checked, source_manual, stamps);
        } else {
            failure = checked.error();
            row = failed_account_check(nip, nrb, *failure, source_manual, stamps);
        }
        auto connection = TRY(pool->acquire());
        TRY(record_whitelist_account_check(*connection, company_id, row));
    }
    // Must follow the writes, so that the status takes in the rows just stored.
    const auto journal = TRY(load_whitelist_journal(pool, company_id, {nip}));
    const AccountWhitelistStatus status{
        nrb, account_whitelist_check(journal.subjects_of(nip), journal.accounts_of(nip), nrb)};
    ordered_json answer{
        {"account", account_whitelist_status_value(status)}, {"error_kind", nullptr}, {"error", nullptr}};
    if (failure) {
        answer["error_kind"] = journal_error_kind(*failure);
        answer["error"] = failure->text();
    }
    return answer;
}

// What the payment pre-flight needs of one invoice. seller_nip is empty when the invoice gives no
// valid NIP; such a candidate is not queried but is still flagged.
struct PreflightCandidate {
    std::int64_t invoice_id = 0;
    std::string invoice_number;
    std::string seller_name;
    std::string nrb;
    std::optional<std::string> seller_nip;
    double amount = 0;
    bool mpp_possible = false;
};

template <class T> Result<T> invoice_column(const db::Row& row, std::string_view column, std::int64_t id) {
    auto value = row.get<T>(column);
    if (!value) return fail(value.error().context(fmt::format("Błąd odczytu {} faktury {}", column, id)));
    return value;
}

// The invoice as a payment candidate, or none when it does not qualify.
Result<std::optional<PreflightCandidate>> preflight_candidate(const db::Pool& pool, std::int64_t company_id,
                                                              std::int64_t id) {
    // Stays empty on the early returns below, which mean that the invoice does not qualify; a
    // failed read returns an error instead.
    std::optional<PreflightCandidate> candidate;
    auto connection = TRY(pool->acquire());
    auto statement = invoices::store::open_unpaid_received_pln(*connection, id, company_id);
    auto failed = [&](const Error& error) { return fail(error.context(fmt::format("Błąd odczytu faktury {}", id))); };
    if (!statement) return failed(statement.error());
    auto stepped = statement->step();
    if (!stepped) return failed(stepped.error());
    if (!*stepped) return candidate;
    const db::Row row = statement->row();
    // Only a null amount due falls back to the gross total. With amount_due 0 and gross_total 123
    // the amount is 0, and the invoice drops out at the check for a positive amount.
    const bool has_amount_due = !row.is_null(TRY(row.index_of("amount_due")));
    const std::string_view amount_column = has_amount_due ? "amount_due" : "gross_total";
    const double amount = TRY(invoice_column<double>(row, amount_column, id));
    if (util::to_grosze(amount) <= 0) return candidate;
    const auto snapshot = invoices::map_contractor_snapshot(row);
    if (!snapshot) return candidate;
    const auto accounts = TRY(invoices::select_invoice_bank_accounts(*connection, id));
    std::optional<db::models::BankAccountSnapshot> recipient;
    // The first account whose kind is not "other" is the one examined; later ones are not tried,
    // even when its number turns out to be invalid.
    for (const auto& account : accounts)
        if (account.kind != "other") {
            recipient = account;
            break;
        }
    const auto nrb = payment_file::bank_account_nrb(recipient);
    if (nrb.status != payment_file::NrbStatus::Valid) return candidate;
    // The seller's NIP has two sources: this column is normalised for the white-list lookup, while
    // the one in the contractor snapshot decides mpp_possible.
    const auto contractor_nip = TRY(invoice_column<std::optional<std::string>>(row, "contractor_nip", id));
    const double vat_total = TRY(invoice_column<double>(row, "vat_total", id));
    const auto number = TRY(invoice_column<std::string>(row, "invoice_number", id));
    const auto typed_nip = payment_file::contractor_nip_of(*snapshot);
    // Needs at least one grosz of VAT and a valid NIP in the snapshot: a vat_total of 23.00 gives
    // 2300 and passes the first test, while 0 fails whatever the NIP.
    const bool mpp = util::to_grosze(vat_total) > 0 && typed_nip && identifiers::normalize_valid_nip(typed_nip);
    candidate = PreflightCandidate{
        id, number, snapshot->name, nrb.nrb, identifiers::normalize_valid_nip(contractor_nip), amount, mpp};
    return candidate;
}

// Collects the candidates, refreshes the journal for their accounts in one call and flags the
// accounts left without a confirmation. Invoices that do not qualify are left out of the reply
// without a notice.
Result<ordered_json> preflight_payment_whitelist(const CommandContext& context, std::vector<std::int64_t> ids) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    const auto availability = whitelist_availability(app_state::read_environment(*context.state));
    std::optional<WhitelistClient> client;
    // The client is built only when the service is available; the early return on Unavailable
    // comes before it is dereferenced.
    if (availability == WhitelistAvailability::Available) {
        auto built = build_whitelist_client();
        if (!built) return fail(unknown(built.error()));
        client.emplace(std::move(*built));
    }
    auto guard = app_state::read_db_pool(*context.state);
    const std::string day = today();
    ordered_json answer{{"availability", records::enum_text(availability)},
                        {"flagged", ordered_json::array()},
                        {"rate_limited", false}};
    if (availability == WhitelistAvailability::Unavailable) return answer;

    std::vector<PreflightCandidate> candidates;
    std::unordered_set<std::int64_t> seen;
    for (const auto id : ids) {
        if (!seen.insert(id).second) continue;
        auto candidate = preflight_candidate(*guard, company_id, id);
        // An unreadable invoice ends the whole command, so it cannot pass for one that raised no
        // objection.
        if (!candidate) return fail(unknown(candidate.error()));
        if (*candidate) candidates.push_back(std::move(**candidate));
    }
    if (candidates.empty()) return answer;

    std::vector<InvoiceAccounts> entries;
    // A candidate without a valid NIP has nothing to be looked up by; it skips the refresh and is
    // given a permanent failure below.
    for (const auto& c : candidates)
        if (c.seller_nip) entries.push_back({*c.seller_nip, {c.nrb}, c.invoice_id});
    auto refreshed = recheck_whitelist(*guard, *client, context.state->data_dir, entries, day, company_id);
    if (!refreshed) return fail(unknown(refreshed.error()));
    answer["rate_limited"] = refreshed->rate_limited;
    for (const auto& c : candidates) {
        const auto check = c.seller_nip ? account_whitelist_check(refreshed->journal.subjects_of(*c.seller_nip),
                                                                  refreshed->journal.accounts_of(*c.seller_nip), c.nrb)
                                        : permanent_whitelist_failure("Brak poprawnego NIP-u sprzedawcy — rachunku nie "
                                                                      "da się sprawdzić na białej liście VAT.");
        // Listed and NotApplicable accounts pass without a mention. Unchecked is flagged too,
        // since an account without a check has not been confirmed.
        if (check.state != WhitelistCheckState::Unchecked && check.state != WhitelistCheckState::NotListed &&
            check.state != WhitelistCheckState::Failed)
            continue;
        answer["flagged"].push_back({{"invoice_id", c.invoice_id},
                                     {"invoice_number", c.invoice_number},
                                     {"seller_name", c.seller_name},
                                     {"amount", c.amount},
                                     {"mpp_possible", c.mpp_possible},
                                     {"account", account_whitelist_status_value({c.nrb, check})}});
    }
    return answer;
}

} // namespace

// Builds the check by hand, without journal rows, for a reason that another query would not
// change. The remaining fields keep their defaults.
AccountWhitelistCheck permanent_whitelist_failure(std::string message) {
    AccountWhitelistCheck check;
    check.state = WhitelistCheckState::Failed;
    check.error_kind = std::string(error_kind_permanent);
    check.error = std::move(message);
    return check;
}

// Parameters stand in the order of the handler's arguments after the context. Commands that may
// query the service use the AppError form; the two that only read use Text.
std::vector<CommandRow> whitelist_command_rows() {
    return {
        command("check_invoices_whitelist", RunMode::Task, ErrorForm::AppError, &check_invoices_whitelist,
                param<std::vector<std::int64_t>>("invoiceIds")),
        command("get_invoice_whitelist", RunMode::Task, ErrorForm::Text, &get_invoice_whitelist,
                param<std::int64_t>("invoiceId")),
        command("get_whitelist_availability", RunMode::Task, ErrorForm::Text, &get_whitelist_availability),
        command("check_invoice_account_whitelist", RunMode::Task, ErrorForm::AppError, &check_invoice_account_whitelist,
                param<std::int64_t>("invoiceId"), param<std::string>("nrb")),
        command("preflight_payment_whitelist", RunMode::Task, ErrorForm::AppError, &preflight_payment_whitelist,
                param<std::vector<std::int64_t>>("invoiceIds")),
    };
}

} // namespace app_lib::commands::whitelist_commands
