// Back-fills of stored invoice columns from the invoice's own FA(3) XML, run
// once per database inside the open, and their bookkeeping.
//
// A step is finished when its name stands in `_migrations`; it gets that row
// only after a run without write errors. An invoice whose XML does not parse
// is remembered in `xml_backfill_parse_failures` with the version code of the
// program that failed on it, and is retried exactly once by each newer
// version; a parse failure never keeps a step unfinished. Nothing here fails
// the open: every database error is logged at WARN and turned into the safe
// outcome (skip the step, or leave it unfinished so that it runs again).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection_pool.hpp"
#include "fa3/fa_invoice.hpp"
#include "invoices/store_backfill.hpp"
#include "util/result.hpp"
#include "version.hpp"

namespace app_lib::startup {

// "major.minor.patch" → major × 1 000 000 + minor × 1 000 + patch; 19001 for "0.19.1".
constexpr std::int64_t version_code(std::string_view version) {
    std::int64_t parts[3] = {0, 0, 0};
    std::size_t part = 0;
    for (char c : version) {
        if (c == '.') {
            if (++part == 3) break;
        } else if (c >= '0' && c <= '9') {
            parts[part] = parts[part] * 10 + (c - '0');
        } else {
            break; // a suffix such as "-dev" ends the number
        }
    }
    return parts[0] * 1'000'000 + parts[1] * 1'000 + parts[2];
}

// The version code of the running program; it only grows between releases.
inline constexpr std::int64_t APP_VERSION_CODE = version_code(app_lib::version);

enum class BackfillPass { Full, Retry };
std::string_view backfill_pass_text(BackfillPass mode); // "Full", "Retry"

// One invoice picked by a step's selection.
using BackfillRow = invoices::store::StoredXml;

// Why an invoice's XML gave no parsed document.
enum class ParseFailure { Recorded, NotRecorded };
using BackfillRead = std::expected<ksef::xml_parser::ParsedFaInvoice, ParseFailure>;

// Bookkeeping. A missing version code (a development build) treats every
// recorded failure as older, so it retries them all at each start.

// The mode a step runs in, or none when it is to be skipped.
std::optional<BackfillPass> backfill_step_done(const db::Pool& pool, std::string_view step, std::string_view label,
                                               std::optional<std::int64_t> version);
// All rows of the step's selection; in Retry mode only those recorded as
// failures of an older version. Logs nothing.
Result<std::vector<BackfillRow>> xml_backfill_needs_retry(const db::Pool& pool, BackfillPass mode,
                                                          std::string_view step,
                                                          invoices::store::BackfillSelection selection,
                                                          std::optional<std::int64_t> version);
// Parses the XML, or logs the failure and records it under the version code.
BackfillRead record_xml_backfill_failure(const db::Pool& pool, std::string_view step, std::string_view label,
                                         BackfillPass mode, std::int64_t invoice_id,
                                         std::optional<std::int64_t> version, std::string_view xml);
// The one log line that sums up a retry pass; nothing for a first full pass.
void log_backfill_retry_outcome(std::string_view label, bool was_retry, std::size_t fetched_count,
                                std::span<const std::int64_t> failed_ids);
// Without write errors: marks the step finished and forgets the old failures
// except those that failed again in this run.
void run_flagged_backfill(const db::Pool& pool, std::string_view step, std::string_view label,
                          std::optional<std::int64_t> version, std::size_t write_errors,
                          std::span<const std::int64_t> failed_ids);

// The steps, in the order the open runs them. The open passes APP_VERSION_CODE.

// Payment date and description, payment method, system info, client number,
// additional descriptions and order reference; filled columns are kept.
void backfill_xml_fields(const db::Pool& pool, std::optional<std::int64_t> version);
// Lines stored with zero amounts on an invoice whose totals are not zero.
void backfill_gross_line_items(const db::Pool& pool, std::optional<std::int64_t> version);
// Invoices stored as 'other' while the list of payment methods was shorter.
void backfill_payment_method_from_xml(const db::Pool& pool, std::optional<std::int64_t> version);
// Settlement items and the amount due of invoices that have none stored.
void backfill_payment_adjustments(const db::Pool& pool, std::optional<std::int64_t> version);

} // namespace app_lib::startup
