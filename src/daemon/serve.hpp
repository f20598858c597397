// The background service's runner: `tolvka-cli serve [--follow-parent PID]`.
//
// `run_serve` takes the data directory's lock, starts the service log,
// opens the followed parent, checks the environment's database and runs the
// service until a stop reason comes (POST "/shutdown", SIGINT/SIGTERM/SIGHUP,
// or the end of the followed parent in the `with_app` background mode), and
// then stops it within two seconds, busy or not. It
// returns the exit code and the text the console prints: 0 with no text, 1
// with the failure, 5 when another service already holds the data directory.
// The caller has found the data directory and checked that it exists.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "daemon/client.hpp"
#include "daemon/http.hpp"
#include "db/enums.hpp"

namespace app_lib::daemon {

inline constexpr int serve_exit_success = 0;
inline constexpr int serve_exit_failed = 1;
inline constexpr int serve_exit_already_running = 5;

struct ServeOptions {
    std::filesystem::path data_dir;
    std::optional<db::KsefEnvironment> environment; // --env; else the desktop program's last choice
    std::optional<std::uint32_t> follow_parent;     // --follow-parent
};

struct ServeOutcome {
    int exit_code = serve_exit_success;
    std::string message; // empty on success
};

// Blocks until the service has stopped.
ServeOutcome run_serve(const ServeOptions& options);

// The service's send of one invoice for POST "/send-now": the send core
// under the company's lease, ended within the service's limit of `limits`
// (so the window, which waits longer, hears its result), its result as JSON.
SendInvoiceFn service_send_invoice(const SendLimits& limits = daemon_send_limits);

// Whether a part of the stopped service (a background pass, a request, the
// tray supervision) outlasted its wait of the stop and still runs. The
// process then ends without waiting for it, so that the service is gone
// within two seconds of its stop: `std::_Exit` after the outcome is out.
bool service_left_work_running();

} // namespace app_lib::daemon
