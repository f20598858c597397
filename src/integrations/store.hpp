// The `integration_outbox` table: what the integrations still owe, one row
// per received invoice and target (the webhook, the event log).
//
// A row is written in the transaction that stores its invoice, so an invoice
// is never stored without its dispatches, nor a dispatch queued for an
// invoice that was not stored. A process takes a due row by claiming it until
// a moment (`claimed_until`): no other process takes it before then, and a
// process that died with it leaves it to the next one after that moment.
// Times that are compared (`due_at`, `claimed_until`) are fixed-width UTC
// texts ("2026-05-17T10:00:00.000Z"), so comparing the texts compares them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/enums.hpp"
#include "db/sqlite.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace app_lib::integrations::store {

// The text form of `due_at` and `claimed_until`.
std::string outbox_time(util::SysTime at);

// One claimed row with what its dispatch sends.
struct ClaimedDispatch {
    std::int64_t id = 0;
    std::int64_t invoice_id = 0;
    db::DispatchTarget target = db::DispatchTarget::Webhook;
    std::string announced_at;               // the payload's sync_timestamp
    std::int64_t attempts = 0;              // failed attempts so far
    std::optional<std::string> ksef_number; // none: the invoice is gone
    std::optional<std::string> xml_content;
};

// On the caller's transaction: one row per target, due at once.
Result<void> queue_dispatches(db::Connection& connection, std::int64_t invoice_id,
                              std::span<const db::DispatchTarget> targets, std::string_view announced_at,
                              util::SysTime now);

// The first row (by id) that is due at `now` and claimed by nobody, of a
// target not in `skipped`; claimed until `until`. None when there is none.
Result<std::optional<ClaimedDispatch>> claim_due_dispatch(db::Connection& connection, util::SysTime now,
                                                          util::SysTime until,
                                                          std::span<const db::DispatchTarget> skipped);

// The row is done with: dispatched, given up, or nothing to send any more.
Result<void> delete_dispatch(db::Connection& connection, std::int64_t id);
// A failed attempt: counted, the error kept, due again at `due`, claimed by nobody.
Result<void> reschedule_dispatch(db::Connection& connection, std::int64_t id, std::int64_t attempts, util::SysTime due,
                                 std::string_view error);

// When the next row of a target not in `skipped` can be taken: the later of
// its due time and its claim; none when the table has no such row.
Result<std::optional<util::SysTime>> next_dispatch_at(db::Connection& connection,
                                                      std::span<const db::DispatchTarget> skipped);

} // namespace app_lib::integrations::store
