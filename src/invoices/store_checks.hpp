// The reads behind the duplicate and number checks: another document of the
// same number (by direction, buyer and kind), a clash of an issued number in
// its year, and the numbers a company repeats. Each match row has the
// columns id, invoice_number, issue_date, direction, contractor_name,
// ksef_status; readers take the caller's row mapper.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/enums.hpp"
#include "db/sqlite.hpp"
#include "invoices/duplicates.hpp"
#include "util/result.hpp"

namespace app_lib::invoices::store {

// How a duplicate is looked for: an issued document of the kind; a received
// one of the seller's NIP (either column); a received one of the seller's name.
enum class DuplicateKey { Issued, ReceivedByNip, ReceivedByName };
const std::string& duplicate_sql(DuplicateKey key);

// The first of the company's documents of the number (`exclude_id` passed
// over) with the kind, for an issued one.
template <class Reader>
auto select_issued_duplicate(db::Connection& connection, std::string_view number, std::int64_t company_id,
                             db::DocumentKind kind, std::optional<std::int64_t> exclude_id, Reader&& reader) {
    return connection.query_optional(duplicate_sql(DuplicateKey::Issued), std::forward<Reader>(reader), number,
                                     company_id, db::to_text(kind), exclude_id, exclude_id);
}
// The same for a received one whose seller has the NIP.
template <class Reader>
auto select_received_duplicate_by_nip(db::Connection& connection, std::string_view number, std::string_view nip,
                                      std::int64_t company_id, std::optional<std::int64_t> exclude_id,
                                      Reader&& reader) {
    return connection.query_optional(duplicate_sql(DuplicateKey::ReceivedByNip), std::forward<Reader>(reader), number,
                                     nip, nip, company_id, exclude_id, exclude_id);
}
// The same for a received one whose seller has the name.
template <class Reader>
auto select_received_duplicate_by_name(db::Connection& connection, std::string_view number, std::string_view name,
                                       std::int64_t company_id, std::optional<std::int64_t> exclude_id,
                                       Reader&& reader) {
    return connection.query_optional(duplicate_sql(DuplicateKey::ReceivedByName), std::forward<Reader>(reader), number,
                                     name, company_id, exclude_id, exclude_id);
}

const std::string& number_clash_sql(SendQueueOnly statuses);
// The company's issued invoice (lowest id) of the number in the year `issue_year`.
template <class Reader>
auto select_number_clash(db::Connection& connection, std::int64_t company_id, std::string_view number,
                         std::string_view issue_year, std::optional<std::int64_t> exclude_id, SendQueueOnly statuses,
                         Reader&& reader) {
    return connection.query_optional(number_clash_sql(statuses), std::forward<Reader>(reader), company_id, number,
                                     issue_year, exclude_id, exclude_id);
}

// The company's issued invoice (lowest id) that holds the number, in any
// year and of any status: an automatic number is never one of these.
const std::string& number_holder_sql();
template <class Reader>
auto select_number_holder(db::Connection& connection, std::int64_t company_id, std::string_view number,
                          Reader&& reader) {
    return connection.query_optional(number_holder_sql(), std::forward<Reader>(reader), company_id, number);
}

// The numbers of the company's issued invoices (any status, any date) that
// begin with `prefix`; an empty prefix gives them all.
Result<std::vector<std::optional<std::string>>>
issued_numbers_with_prefix(db::Connection& connection, std::int64_t company_id, std::string_view prefix);

// The (number, year) pairs that more than one of the company's issued
// invoices share; only of `only_numbers` when given (none for an empty list).
Result<std::vector<std::pair<std::string, std::string>>>
repeated_issued_numbers(db::Connection& connection, std::int64_t company_id,
                        const std::vector<std::string>* only_numbers);

// The match rows of the other issued invoices that share the number and year
// of the company's invoice, by issue date and id.
Result<db::Statement> open_number_clashes(db::Connection& connection, std::int64_t invoice_id, std::int64_t company_id);

} // namespace app_lib::invoices::store
