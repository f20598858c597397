// The event log: one JSON line per newly stored received invoice, appended
// to a file the user names (JSON Lines, LF only, never truncated here).
//
// Each line is one write to a file opened in append mode, so concurrent
// dispatches never interleave inside a line. Missing folders are never made.
#pragma once

#include <filesystem>
#include <string>

#include "core_events/payloads.hpp"
#include "util/result.hpp"

namespace app_lib::integrations::event_log {

// Compact JSON, keys in record order; never contains a raw line break.
std::string write_received_from_sync_payload(const core_events::ReceivedFromSyncPayload& payload);

// Whether a line reads as a ReceivedFromSyncPayload (all four keys, of their types).
bool is_payload_line(std::string_view line);

Result<void> append_event_log_line(const std::filesystem::path& path,
                                   const core_events::ReceivedFromSyncPayload& payload);

} // namespace app_lib::integrations::event_log
