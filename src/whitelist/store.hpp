// The white-list journal: every answer of the VAT white-list service and
// every failed attempt, per company, in two append-only tables
// (`whitelist_subject_checks`, `whitelist_account_checks`). Rows are never
// changed here; each query is its own piece of evidence, its `request_id`
// the proof. The states shown to the user are always derived from these
// rows, never stored.
//
// A result row has `request_id` and `request_date_time` and no error; a
// failure row has `error_kind` and `error` and nothing of a result.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/connection_pool.hpp"
#include "db/sqlite.hpp"
#include "util/result.hpp"
#include "whitelist/client.hpp"
#include "whitelist/journal_records.hpp"

namespace app_lib::whitelist {

inline constexpr std::string_view store_log_target = "app_lib::whitelist::store";

// What the system knows about a set of NIPs, per NIP, oldest first (then
// rows appended in memory). A NIP without rows has no key.
struct WhitelistJournal {
    std::map<std::string, std::vector<SubjectCheckRow>, std::less<>> subjects;
    std::map<std::string, std::vector<AccountCheckRow>, std::less<>> accounts;

    std::span<const SubjectCheckRow> subjects_of(std::string_view nip) const;
    std::span<const AccountCheckRow> accounts_of(std::string_view nip) const;
};

// The local date "%Y-%m-%d" and the UTC instant "%Y-%m-%dT%H:%M:%S.mmmZ" of a query.
struct CheckStamps {
    std::string check_date;
    std::string checked_at;
};
CheckStamps whitelist_check_stamps();

// The journal's `error_kind` of a failed query, from the error's kind:
// "rate_limited" (RateLimited), "permanent" (Invalid: the query is refused as
// it stands, asking again the same day gives the same answer) and
// "temporary" for every other failure.
std::string_view journal_error_kind(const Error& error) noexcept;

SubjectCheckRow new_subject_check(std::string_view nip, const SubjectData& subject, std::string_view request_id,
                                  std::string_view request_date_time, std::string_view source,
                                  const CheckStamps& stamps);
SubjectCheckRow failed_subject_check(std::string_view nip, const Error& error, std::string_view source,
                                     const CheckStamps& stamps);
AccountCheckRow new_account_check(std::string_view nip, std::string_view nrb, const CheckAnswer& answer,
                                  std::string_view source, const CheckStamps& stamps);
AccountCheckRow failed_account_check(std::string_view nip, std::string_view nrb, const Error& error,
                                     std::string_view source, const CheckStamps& stamps);

// A broken `account_numbers` text reads as a failed query (ERROR logged).
Result<SubjectCheckRow> read_subject_check_row(const db::Row& row);
Result<AccountCheckRow> read_account_check_row(const db::Row& row);

// The company's rows for the NIPs, 500 NIPs a statement.
Result<WhitelistJournal> load_whitelist_journal(const db::Pool& pool, std::int64_t company_id,
                                                const std::vector<std::string>& nips);
Result<void> record_whitelist_subject_check(db::Connection& connection, std::int64_t company_id,
                                            const SubjectCheckRow& row);
Result<void> record_whitelist_account_check(db::Connection& connection, std::int64_t company_id,
                                            const AccountCheckRow& row);

// Why a row read from a backup cannot be imported, or none.
std::optional<std::string> whitelist_problem_text(const SubjectCheckRow& row);
std::optional<std::string> whitelist_problem_text(const AccountCheckRow& row);

// ---- the journal of a backup

// The company's rows, oldest first.
Result<std::vector<SubjectCheckRow>> select_company_subject_checks(db::Connection& connection, std::int64_t company_id);
Result<std::vector<AccountCheckRow>> select_company_account_checks(db::Connection& connection, std::int64_t company_id);
// Whether the company holds the row already: same NIP (and account), time and request.
Result<bool> holds_subject_check(db::Connection& connection, std::int64_t company_id, const SubjectCheckRow& row);
Result<bool> holds_account_check(db::Connection& connection, std::int64_t company_id, const AccountCheckRow& row);

} // namespace app_lib::whitelist
