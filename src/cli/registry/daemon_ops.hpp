// The tools that hand work to the background service (`send_now`,
// `sync_now`) or describe it (`get_daemon_status`), and the one JSON form of
// a send's outcome that every sending tool answers with.
//
// A tool hands work only to a service of the same data directory that serves
// the session's environment; every way the service cannot be used ends as one
// worded failure, coded "DAEMON_NOT_RUNNING" where no usable service runs.
// The tools write nothing themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "cli/daemon.hpp"
#include "cli/registry/params.hpp"
#include "cli/registry/registry.hpp"
#include "core_events/ksef_records.hpp"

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

// ---- the outcome of a send

struct SendInProgress {
    std::string message;
};
struct SendFailed {
    enum class Kind : std::uint8_t { DaemonNotRunning, Error };
    Kind kind = Kind::Error;
    std::string message;
};
using SendOutcome = std::variant<app_lib::ksef::SendInvoiceResult, SendInProgress, SendFailed>;

// {"status": "done" | "rejected", the five result keys} for a completed send,
// {"status": "in_progress", "message"}, or {"status": "failed", ["code",] "message"}.
nlohmann::ordered_json send_outcome_json(const SendOutcome& outcome);

// ---- reaching the service

inline constexpr std::chrono::seconds send_wait_limit{120};
inline constexpr std::chrono::seconds sync_wait_limit{120};

// Whether the code "DAEMON_NOT_RUNNING" applies, and the text for the session.
std::pair<bool, std::string> daemon_not_running_text(const DaemonProblem& problem,
                                                     app_lib::db::KsefEnvironment session);
// The failure of a tool for a problem: kind DaemonNotRunning with its coded
// text, or the text alone.
app_lib::Error daemon_failure(const DaemonProblem& problem, app_lib::db::KsefEnvironment session);

// The service of the data directory serving the session's environment, or
// the tool's worded failure.
Result<app_lib::daemon::DaemonClient> connect_session_daemon(const std::filesystem::path& data_dir,
                                                             app_lib::db::KsefEnvironment session);

// The console's send order (`delegate_send`: POST "/send-now" {"invoice_id"},
// its texts) awaited at most `limit`; a request still running then is
// dropped by its caller and the send left to the service.
std::variant<app_lib::ksef::SendInvoiceResult, SendInProgress, DaemonProblem>
request_send_now(const app_lib::daemon::DaemonClient& client, std::int64_t invoice_id, std::chrono::seconds limit);

// The send step of one invoice (the `send_now` tool's, and `finalize_invoice`'s
// with `send_now`): the session's service asked to send it, waited for at most
// `limit`. Every way it can end is an outcome, never an error.
SendOutcome send_invoice_now(const std::filesystem::path& data_dir, std::int64_t invoice_id,
                             app_lib::db::KsefEnvironment session, std::chrono::seconds limit = send_wait_limit);

// ---- the bodies

// The long MCP descriptions of the three tools.
extern const std::string_view send_now_long;
extern const std::string_view sync_now_long;
extern const std::string_view get_daemon_status_long;

ToolResult send_now(ToolContext& context, const SendNowParams& params);
ToolResult sync_now(ToolContext& context, const SyncNowParams& params);
ToolResult get_daemon_status(ToolContext& context, const NoParams& params);

} // namespace tolvka_cli::cli::registry::daemon_ops
