// The white-list check journal as records: one row per subject check and per
// account check, and the journal of one company as the backup archive holds
// it ("whitelist_checks.json").
//
// Reading checks keys, types and presence only; whether a row is a
// well-formed result or failure (known `source` and `error_kind`, exactly one
// of `account_assigned` and `error_kind`) is decided by the white-list store.
// Writing puts every key in field order, an absent value as null.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/record.hpp"

namespace app_lib::whitelist {

inline constexpr std::string_view source_manual = "manual";
inline constexpr std::string_view source_auto = "auto";
inline constexpr std::string_view error_kind_temporary = "temporary";
inline constexpr std::string_view error_kind_permanent = "permanent";
inline constexpr std::string_view error_kind_rate_limited = "rate_limited";

struct SubjectCheckRow {
    std::string nip;
    std::string check_date; // local day, %Y-%m-%d
    std::string checked_at; // UTC, %Y-%m-%dT%H:%M:%S%.3fZ
    std::string source;     // "manual" or "auto"
    bool found = false;
    std::optional<std::string> status_vat; // as the service worded it
    std::optional<std::string> removal_date;
    std::optional<std::string> restoration_date;
    bool has_virtual_accounts = false;
    std::vector<std::string> account_numbers;
    std::optional<std::string> request_id;
    std::optional<std::string> request_date_time;
    std::optional<std::string> error_kind;
    std::optional<std::string> error;
    friend bool operator==(const SubjectCheckRow&, const SubjectCheckRow&) = default;
};

struct AccountCheckRow {
    std::string nip;
    std::string nrb; // as sent to the service
    std::string check_date;
    std::string checked_at;
    std::string source;
    std::optional<bool> account_assigned; // "TAK" is true; absent for a failed check
    std::optional<std::string> request_id;
    std::optional<std::string> request_date_time;
    std::optional<std::string> error_kind;
    std::optional<std::string> error;
    friend bool operator==(const AccountCheckRow&, const AccountCheckRow&) = default;
};

struct JournalExport {
    std::vector<SubjectCheckRow> subjects; // absent: empty; null fails
    std::vector<AccountCheckRow> accounts;
    friend bool operator==(const JournalExport&, const JournalExport&) = default;
};

const records::RecordDesc& describe(const SubjectCheckRow*);
const records::RecordDesc& describe(const AccountCheckRow*);
const records::RecordDesc& describe(const JournalExport*);

// The archive member: read from its bytes, written indented by two spaces.
Result<JournalExport> read_journal_export(std::string_view bytes);
std::string write_journal_export(const JournalExport& journal);

} // namespace app_lib::whitelist
