// Fetching the missing UPO of an accepted invoice of the active company on the
// user's request: the look-up finds the session and downloads the receipt,
// which is stored in the invoice row (with its verification data) and in the
// UPO cache. Every failure is one Polish text for the user.
//
// Invariants: the invoice is written only while it still has the KSeF number
// read at the start; nothing is written after an environment switch; its
// KSeF status never changes here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state.hpp"
#include "core_events/core_events.hpp"
#include "ksef/orchestration/auth.hpp"
#include "ksef/orchestration/rate_limit.hpp"
#include "records/record.hpp"
#include "util/environment_epoch.hpp"
#include "util/result.hpp"

namespace app_lib::ksef::upo_fetch {

inline constexpr std::string_view log_target = "app_lib::commands::ksef_upo";
inline constexpr std::string_view upo_context = "Nie udało się pobrać UPO";
inline constexpr std::string_view upo_switch_text = "Pobieranie UPO przerwane — zmieniono środowisko KSeF";

struct FetchUpoResult {
    std::string upo_timestamp;          // DataPrzeslaniaDokumentu of the UPO, as stored
    std::optional<std::string> warning; // why no verification link was built
    friend bool operator==(const FetchUpoResult&, const FetchUpoResult&) = default;
};
const records::RecordDesc& describe(const FetchUpoResult*);

// The user's own work on the company while it runs: this process's
// background work on the company gives way to it (app_state::UserWorkWaiting).
Result<FetchUpoResult> fetch_missing_upo_core(app_state::AppState& state, core_events::EventSink& sink,
                                              std::int64_t invoice_id);

// The same for an accepted invoice of any company, without the window's
// events, for the passes that catch up on missing UPOs: the error keeps the
// kind and slots of KSeF's failure (no answer, a 5xx, a 429 whose block is
// recorded) beside the user's text.
Result<FetchUpoResult> fetch_company_upo(const orchestration::AuthParts& parts,
                                         app_state::KsefAvailability& availability, std::int64_t company_id,
                                         std::int64_t invoice_id, util::EpochToken generation);

// The user's text of a failed (re-)authentication: a rate limit is recorded
// against the company; `generation` is the epoch's token at the start.
std::string fetch_upo_auth_error(const orchestration::RateLimitParts& limits, const app_state::KsefSession& session,
                                 const Error& failure, std::int64_t company_id, util::EpochToken generation);

} // namespace app_lib::ksef::upo_fetch
