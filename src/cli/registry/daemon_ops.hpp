// Parameter records of the tools that ask the background service for work.
#pragma once

#include <cstdint>
#include <optional>

#include "cli/registry/params.hpp"

namespace tolvka_cli::cli::registry::daemon_ops {

// No company: the session's active company.
struct SyncNowParams {
    std::optional<std::int64_t> company_id;
    friend bool operator==(const SyncNowParams&, const SyncNowParams&) = default;
};
const records::RecordDesc& describe(const SyncNowParams*);

// No invoice: the active company's whole ready-to-send queue.
struct SendNowParams {
    std::optional<std::int64_t> invoice_id;
    friend bool operator==(const SendNowParams&, const SendNowParams&) = default;
};
const records::RecordDesc& describe(const SendNowParams*);

} // namespace tolvka_cli::cli::registry::daemon_ops
