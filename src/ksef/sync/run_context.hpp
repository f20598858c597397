// What one synchronisation of a company hands to each subject type's run,
// forward or backward: the database, the company's KSeF access, the event
// sink and the state whose registry holds the company's sync lease.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app_state_fwd.hpp"
#include "core_events/core_events.hpp"
#include "core_events/ksef_records.hpp"
#include "crypto/primitives.hpp"
#include "db/connection_pool.hpp"
#include "ksef/client.hpp"
#include "ksef/sync/export_chunk.hpp"
#include "util/environment_epoch.hpp"

namespace app_lib::ksef::sync {

struct SyncRunContext {
    app_state::SharedAppState state;
    db::Pool pool;
    std::shared_ptr<const KsefClient> client;
    std::string access_token;
    core_events::EventSinkPtr sink;
    SessionAccess session; // empty members: the state's own
    // The environment epoch token the synchronisation began under (ExportChunkInput::generation).
    std::optional<util::EpochToken> generation{};
};

// A failure of the run itself (kind retry), with only its message set.
inline SyncFailure run_failure(std::string message) {
    SyncFailure failure;
    failure.message = std::move(message);
    return failure;
}

} // namespace app_lib::ksef::sync
