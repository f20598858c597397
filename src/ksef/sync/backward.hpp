// Backward synchronisation of one company and subject type: from the
// company's `oldest_synced_date` back towards the day KSeF became obligatory,
// in windows of three calendar months, at most 20 windows per run.
//
// Invariants: `oldest_synced_date` moves back to a window's start only while
// every window and gap before it in the run was fetched completely, so the
// marker never passes a stretch that was not fetched; no window goes below
// ksef_start_date; backward windows never touch the permanent-storage markers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ksef/sync/run_context.hpp"
#include "ksef/sync_failures.hpp"
#include "util/result.hpp"

namespace app_lib::ksef::sync {

inline constexpr std::string_view backward_log_target = "app_lib::ksef::sync::backward";

// The first day on which KSeF is obligatory; as a moment, its midnight UTC.
inline constexpr std::chrono::year_month_day ksef_start_date{std::chrono::year{2026}, std::chrono::February,
                                                             std::chrono::day{1}};

// Never fails towards the caller: a failure is an outcome with its error set.
SubjectSyncOutcome backward_sync(const SyncRunContext& context, std::int64_t company_id, SubjectType subject_type);

struct WindowFetched {
    std::uint32_t new_invoices = 0;
    std::uint32_t updated_invoices = 0;
    std::uint32_t skipped_duplicates = 0;
    std::uint32_t failed_invoices = 0;
    std::vector<SyncFailure> failures;
};
// One date range through as many export chunks as KSeF's truncation asks for, at most 20.
Result<WindowFetched> run_backward_window(const SyncRunContext& context, std::int64_t company_id,
                                          SubjectType subject_type, const std::optional<std::string>& unit_nip,
                                          const std::string& start, const std::string& end);

} // namespace app_lib::ksef::sync
