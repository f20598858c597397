// Post-migration repairs: one-off corrections of stored data that SQL
// migrations cannot make because they need today's date, each company's
// numbering pattern or a digest of the stored XML.
//
// Each step logs its own failures and never fails the open. The numbering
// seed and the recurring-schedule normalisation leave a flag behind so they
// run until they have succeeded once; the verification back-fill has no
// memory and picks up whatever still lacks a value at every open.
#pragma once

#include "db/connection_pool.hpp"
#include "db/enums.hpp"

namespace app_lib::startup {

// Seeds the numbering period of active companies that have none yet.
void init_sequence_periods(const db::Pool& pool);
// Turns schedules paying by "other" without description or "other" entry back into transfers.
void normalize_recurring_other(const db::Pool& pool);
// Fills the verification code and QR address of sent invoices that lack either.
void backfill_verification_codes(const db::Pool& pool, db::KsefEnvironment environment);

} // namespace app_lib::startup
