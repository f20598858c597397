// The KSeF tables of sending: the session of each invoice still pending in
// KSeF (`ksef_pending_sends`), how many times in a row KSeF cancelled each
// invoice's send (`ksef_cancelled_sends`), each company's send-queue blocker
// (`ksef_send_queue_blockers`, at most one per company) and each company's
// rate-limit block as every process on the database sees it
// (`ksef_rate_limits`, instants stored as "YYYY-MM-DDTHH:MM:SS.mmmZ", so that
// they compare as text). Each statement stands alone on the caller's
// connection and answers the database's own error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core_events/payloads.hpp"
#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace app_lib::ksef {

// ---- pending sends

// The session and reference KSeF gave the invoice, replacing an earlier one.
Result<std::int64_t> remember_pending_send(db::Connection& connection, std::int64_t invoice_id, std::int64_t company_id,
                                           std::string_view session_reference_number,
                                           std::string_view invoice_reference_number);
Result<std::int64_t> delete_pending_send(db::Connection& connection, std::int64_t invoice_id);

// ---- cancelled sends

// One more cancellation of the invoice's send; the cancellations in a row, this one included.
Result<std::int64_t> count_cancelled_send(db::Connection& connection, std::int64_t invoice_id);
Result<std::int64_t> delete_cancelled_sends(db::Connection& connection, std::int64_t invoice_id);

// ---- send-queue blockers

// The company's blocker; none without one.
Result<std::optional<core_events::SendQueueBlocker>> select_send_queue_blocker(db::Connection& connection,
                                                                               std::int64_t company_id);
// Sets the company's blocker, stamped now; the row as stored.
Result<std::optional<core_events::SendQueueBlocker>>
upsert_send_queue_blocker(db::Connection& connection, std::int64_t company_id, std::string_view reason);
// The rows removed.
Result<std::int64_t> delete_send_queue_blocker(db::Connection& connection, std::int64_t company_id);

// ---- rate limits

// Removes the blocks that ended by `now`.
Result<std::int64_t> prune_rate_limits(db::Connection& connection, std::string_view now);
// Blocks the company until `until`; a stored block that ends later stays, unless its text is malformed.
Result<std::int64_t> upsert_rate_limit(db::Connection& connection, std::int64_t company_id, std::string_view until);
// The blocks of those companies that end after `now`: company id and its stored instant.
Result<std::vector<std::pair<std::int64_t, std::string>>>
select_rate_limits(db::Connection& connection, const std::vector<std::int64_t>& company_ids, std::string_view now);

} // namespace app_lib::ksef
