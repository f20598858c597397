// Duplicate invoices and number clashes.
//
// The database has no uniqueness constraint on invoice numbers; every rule
// about repeated numbers lives in these queries. The hard rule: among a
// company's issued invoices (document kind invoice), one number occurs once
// per issue year. A duplicate is looser: the same issued number in any year,
// or for received invoices the same number from the same contractor (by NIP,
// else by name). Everything here only reads. The checks that guard a write
// take the connection of the caller's write transaction, so the answer still
// holds when the write happens.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "db/connection_pool.hpp"
#include "db/enums.hpp"
#include "db/models/invoice_payload.hpp"
#include "records/record.hpp"
#include "util/result.hpp"

namespace app_lib::invoices {

inline constexpr std::string_view duplicates_log_target = "app_lib::commands::invoices::duplicates";

struct DuplicateMatch {
    std::int64_t id = 0;
    std::string invoice_number;
    std::string issue_date;
    db::Direction direction = db::Direction::Issued;
    std::optional<std::string> contractor_name;
    db::KsefStatus ksef_status = db::KsefStatus::Draft;
    friend bool operator==(const DuplicateMatch&, const DuplicateMatch&) = default;
};

struct DuplicateCheckResult {
    std::optional<DuplicateMatch> duplicate;
    std::optional<std::string> suggested_next;
    friend bool operator==(const DuplicateCheckResult&, const DuplicateCheckResult&) = default;
};

const records::RecordDesc& describe(const DuplicateMatch*);
const records::RecordDesc& describe(const DuplicateCheckResult*);

Result<std::optional<DuplicateMatch>>
find_duplicate_invoice(db::Connection& connection, std::string_view invoice_number, db::Direction direction,
                       std::optional<std::string_view> contractor_nip, std::optional<std::string_view> contractor_name,
                       std::int64_t company_id, db::DocumentKind document_kind, std::optional<std::int64_t> exclude_id);

// The NIP that the duplicate check of a payload uses.
Result<std::optional<std::string>> resolve_contractor_nip(db::Connection& connection,
                                                          const db::models::CreateInvoicePayload& payload,
                                                          std::int64_t company_id);

enum class SendQueueOnly { No, Yes };

Result<std::optional<DuplicateMatch>>
find_invoice_number_clash(db::Connection& connection, std::int64_t company_id, std::string_view invoice_number,
                          std::string_view issue_year, std::optional<std::int64_t> exclude_id, SendQueueOnly statuses);

// The issued invoice that already holds the number, whatever its issue date
// and status: what an automatic number must never repeat.
Result<std::optional<DuplicateMatch>> find_number_holder(db::Connection& connection, std::int64_t company_id,
                                                         std::string_view invoice_number);

// Passes, or refuses with a text (unreadable issue date, number held by an
// invoice in the send queue or in KSeF); a database failure is its text too.
Result<void> ensure_invoice_number_free(db::Connection& connection, std::string_view invoice_number,
                                        std::string_view issue_date, std::int64_t company_id, std::int64_t invoice_id);

// (invoice number, issue year) pairs that occur more than once.
using DuplicateNumberSet = std::set<std::pair<std::string, std::string>, std::less<>>;
// With `only_numbers`, the pairs of those numbers alone (a page of the list needs no more).
Result<DuplicateNumberSet> find_duplicate_invoice_numbers(const db::Pool& pool, std::int64_t company_id,
                                                          const std::vector<std::string>* only_numbers = nullptr);

// The form's check before saving, with the next free number when an issued duplicate exists.
Result<DuplicateCheckResult> check_invoice_duplicate(const db::Pool& pool, std::int64_t company_id,
                                                     std::string_view invoice_number, db::Direction direction,
                                                     std::optional<std::string> contractor_nip,
                                                     std::optional<std::string> contractor_name,
                                                     std::optional<std::int64_t> exclude_id,
                                                     std::optional<db::InvoiceType> invoice_type);

// The issued invoices sharing the number and issue year of the invoice.
Result<std::vector<DuplicateMatch>> get_invoice_number_clashes(const db::Pool& pool, std::int64_t company_id,
                                                               std::int64_t invoice_id);

} // namespace app_lib::invoices
