// The front-end's commands over profiles that share one NIP: the routing
// rules, the preference that switches routing by name on, the queue of parked
// documents and their assignment to a profile, and the duplicate back-fill.
// These commands answer their failure texts without logging them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "core_events/ksef_records.hpp"
#include "ksef/profile_routing.hpp"

namespace app_lib::commands::profile_routing {

struct AssignPendingResult {
    std::uint32_t stored = 0;
    std::uint32_t failed = 0;
    std::vector<ksef::SyncFailure> failures;
    friend bool operator==(const AssignPendingResult&, const AssignPendingResult&) = default;
};
const records::RecordDesc& describe(const AssignPendingResult*);

Result<std::vector<ksef::profile_routing::ProfileNameRoute>> list_profile_routes(const CommandContext& context);
Result<std::vector<ksef::profile_routing::PendingAssignmentGroup>>
list_pending_assignment_groups(const CommandContext& context);
Result<void> delete_profile_route(const CommandContext& context, std::int64_t id);
Result<void> reassign_profile_route(const CommandContext& context, std::int64_t id, std::int64_t company_id);
Result<bool> get_split_profiles_enabled(const CommandContext& context);
Result<void> set_split_profiles_enabled(const CommandContext& context, bool enabled);
Result<AssignPendingResult> assign_pending_name(const CommandContext& context, std::string nip, std::string party_name,
                                                std::int64_t company_id);
Result<ksef::profile_routing::DuplicateBackfillReport> preview_backfill_duplicates(const CommandContext& context);
Result<ksef::profile_routing::DuplicateBackfillResult> run_backfill_duplicates(const CommandContext& context);

std::vector<CommandRow> profile_routing_command_rows();

} // namespace app_lib::commands::profile_routing
