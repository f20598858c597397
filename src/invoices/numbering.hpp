// Invoice numbering: patterns, numbering periods and the two pools of a
// company (regular and correction).
//
// A pattern is literal text with date tokens ({YYYY}, {YY}, {MM}, {DD}) and
// one sequence token ({NNN}, {NN}, {N}). Proposing a number only reads; a
// claim after a status change raises the pool's counter with one UPDATE and
// never lowers it. Every step uses today's local date, never an invoice's
// issue date. A claim never fails towards its caller: by the time it runs the
// status change has happened, so problems are only logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection_pool.hpp"
#include "db/enums.hpp"
#include "invoice_rules/number_patterns.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace app_lib::invoices {

// ---- pools

enum class NumberingPool { Regular, Correction };
std::string_view pool_log_name(NumberingPool pool);

struct SequenceResolution {
    std::string pattern;
    std::string period_key;
    std::int64_t next_sequence = 1; // at least 1
    util::Date today;
    NumberingPool pool = NumberingPool::Regular;
};

Result<SequenceResolution> resolve_next_sequence(db::Connection& connection, std::int64_t company_id,
                                                 db::InvoiceType invoice_type);

// The highest sequence among the company's issued numbers (any status, any
// issue date) that the pattern writes in the period of `date`: the period is
// read from the number's own text, since a number keeps the month it was
// made in whatever date its invoice carries.
Result<std::optional<std::int64_t>> max_used_sequence(db::Connection& connection, std::int64_t company_id,
                                                      std::string_view pattern, util::Date date);

// A free issued number for a new document: the pool's counter raised past
// the period's numbers, then past every number another issued invoice or
// draft holds, whatever its date. Unique only when the connection holds the
// write transaction that stores the document; on its own it is the number
// a save would give at this moment.
Result<std::string> allocate_auto_invoice_number(db::Connection& connection, std::int64_t company_id,
                                                 db::InvoiceType invoice_type);
// The same, read on a connection of the pool: what the window proposes.
Result<std::string> propose_invoice_number(const db::Pool& pool, std::int64_t company_id, db::InvoiceType invoice_type);

// The refusal of a number whose claim would raise its pool's counter past
// the numbering's bound; nothing when it is within it or is no number of the
// pool (such a number is not claimed).
Result<void> ensure_claim_within_bound(db::Connection& connection, std::int64_t company_id,
                                       db::InvoiceType invoice_type, std::string_view invoice_number);

// Records that the invoice's number is taken; `caller` names the step in the log.
void claim_invoice_number(db::Connection& connection, std::string_view invoice_number, std::string_view caller,
                          std::int64_t company_id, std::int64_t invoice_id);
void claim_invoice_number(const db::Pool& pool, std::string_view invoice_number, std::string_view caller,
                          std::int64_t company_id, std::int64_t invoice_id);

// The refusal for a number that another invoice already holds.
std::string number_taken_message(std::string_view invoice_number, std::int64_t id, std::string_view issue_date,
                                 db::KsefStatus status);

} // namespace app_lib::invoices
