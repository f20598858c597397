// Forward synchronisation of one company and subject type: every invoice
// that reached KSeF's permanent storage between the end of the last
// loss-free run (less a 300-second overlap) and 300 seconds before now.
//
// Invariants: the range is covered in consecutive windows of at most three
// calendar months (KSeF refuses longer ones), oldest first; `last_sync_at`
// moves to a window's end only when that window lost nothing, and the run
// stops at the first window that lost something, so no stretch is ever
// skipped; a first run (no marker) and an unusable marker take the last
// three months. `oldest_synced_date` only ever moves back, to the run's start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/connection_pool.hpp"
#include "ksef/sync/run_context.hpp"
#include "ksef/sync_failures.hpp"
#include "util/result.hpp"

namespace app_lib::ksef::sync {

inline constexpr std::string_view forward_log_target = "app_lib::ksef::sync::forward";

// Never fails towards the caller: a failure is an outcome with its error set.
SubjectSyncOutcome forward_sync(const SyncRunContext& context, std::int64_t company_id, SubjectType subject_type);

// The unit's ten-digit NIP for a Subject3 run; none for the other subject types.
Result<std::optional<std::string>> require_idwew_for_subject3(const db::Pool& pool, std::int64_t company_id,
                                                              SubjectType subject_type);

// The export chunk's input for one chunk of a run.
ExportChunkInput chunk_input(const SyncRunContext& context, std::int64_t company_id, SubjectType subject_type,
                             const std::optional<std::string>& unit_nip, std::string from, std::string to,
                             bool update_markers);

// The outcome of a run that failed as a whole: the 429 wait, the transient
// flag and the status read from the failure's fields, the failure logged
// under `label`.
SubjectSyncOutcome failed_subject_outcome(const Error& failure, SubjectType subject_type, bool backward);

} // namespace app_lib::ksef::sync
