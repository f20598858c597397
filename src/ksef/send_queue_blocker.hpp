// The send-queue blocker of a company: one row per company saying since when
// and why its queue cannot go on, because the company's own data (its row,
// or the seller's address) keeps every queued invoice from being built.
//
// Invariants: the row is written only by the holder of the company's sync
// lease (the queue pass); an update never fails the pass; the event goes out
// only when the blocker appears, changes its reason or is cleared; nothing is
// written after an environment switch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app_state.hpp"
#include "core_events/core_events.hpp"
#include "core_events/payloads.hpp"
#include "db/connection_pool.hpp"
#include "util/environment_epoch.hpp"
#include "util/result.hpp"

namespace app_lib::ksef {

inline constexpr std::string_view send_queue_blocker_log_target = "app_lib::ksef::send_queue_blocker";

struct BlockerVerdict {
    enum class Kind { Blocked, Clear, Unknown };
    Kind kind = Kind::Unknown;
    std::string reason; // Blocked only

    static BlockerVerdict blocked(std::string reason) { return {Kind::Blocked, std::move(reason)}; }
    static BlockerVerdict clear() { return {Kind::Clear, {}}; }
    static BlockerVerdict unknown() { return {}; }
};

// After a pass that found invoices: its first company-data reason, if any, and whether it was cut short.
BlockerVerdict decide_blocker_verdict(const db::Pool& pool, std::int64_t company_id,
                                      const std::optional<std::string>& company_blocker_reason, bool aborted);

void set_send_queue_blocker(const util::EnvironmentEpoch& epoch, const std::shared_ptr<db::GuardedPool>& pool,
                            core_events::EventSink& sink, std::int64_t company_id,
                            util::EpochToken environment_generation, const BlockerVerdict& verdict);

Result<std::optional<core_events::SendQueueBlocker>> get_send_queue_blocker_row(const db::Pool& pool,
                                                                                std::int64_t company_id);

} // namespace app_lib::ksef
