// The console's control of the background service: `daemon status` and
// `daemon stop`, the hand-over of `sync` to a running service, and the
// wording of a service that cannot be used (`DaemonProblem`).
//
// Nothing here opens a database. Every wait is bounded: 10 s for a request
// and for the first answer of the event stream, 40 s for a service to end
// after "/shutdown" and 2 s after its process was ended, 900 s for the end
// of a synchronisation that the console waits for.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "cli/commands.hpp"
#include "cli/mod.hpp"
#include "core_events/ksef_records.hpp"
#include "daemon/client.hpp"
#include "daemon/data_changed.hpp"
#include "db/enums.hpp"

namespace tolvka_cli::cli {

// A service that cannot be used, as the console words it.
struct DaemonProblem {
    // OtherDatabase: the service that "daemon.json" names works on another
    // database file (a copied data folder); nothing was handed to it.
    enum class Kind : std::uint8_t { NotRunning, OtherEnvironment, OtherDatabase, Refused, Message };
    Kind kind = Kind::NotRunning;
    std::string text;                                                                    // Refused, Message
    app_lib::db::KsefEnvironment environment = app_lib::db::KsefEnvironment::Production; // OtherEnvironment
    friend bool operator==(const DaemonProblem&, const DaemonProblem&) = default;
};

// The one wording of a client error for the console and its tools.
DaemonProblem daemon_error_text(const app_lib::Error& error);

// The outcome of a command that needed the service.
CommandOutcome daemon_not_running_hint(const DaemonProblem& problem, app_lib::db::KsefEnvironment command_environment);

// Where the service's log lies, for the "Szczegóły w" texts.
std::string service_log_location();

// The running service of the data directory (none when nothing answers), or
// the failure text of a service that answers wrongly.
Result<std::optional<app_lib::daemon::DaemonStatusRead>> probe_for_console(const std::filesystem::path& data_dir);

// Whether the service works on this very database file of the data folder
// and environment: the identity it published is the file's own. A copied
// folder carries the other folder's descriptor, whose service is not this
// folder's.
bool serves_this_database(const app_lib::daemon::DaemonClient& client, const std::filesystem::path& data_dir,
                          app_lib::db::KsefEnvironment environment);

// The service of this environment and this database that takes new work, or why there is none.
std::variant<app_lib::daemon::DaemonClient, DaemonProblem>
connect_service_for_environment(const std::filesystem::path& data_dir, app_lib::db::KsefEnvironment environment);

CommandOutcome print_accepted_record(std::int64_t company_id);
// The result, and the "Synchronizacja niepełna" line with exit code 3 when it lists failures.
CommandOutcome print_sync_result(const app_lib::ksef::SyncResult& result);

// The end of a wait for one company's synchronisation in the service: its
// result, the note that the pass goes on after the wait gave up (the limit
// passed or the stream broke), or why the wait failed.
struct SyncStillRunning {
    std::string message;
};
using SyncWaitOutcome = std::variant<app_lib::ksef::SyncResult, SyncStillRunning, DaemonProblem>;

// Opens the event stream, orders the synchronisation of `company_id`
// (POST "/sync-now", 10 s) and waits at most `limit` for its ending event.
SyncWaitOutcome request_sync_and_wait(const app_lib::daemon::DaemonClient& client, std::int64_t company_id,
                                      std::chrono::seconds limit);

// Tells a running service of the data directory that stored data changed.
using app_lib::daemon::notify_daemon_data_changed;

CommandOutcome run_daemon_command(const std::filesystem::path& data_dir, app_lib::db::KsefEnvironment environment,
                                  const DaemonCommand& command);

// `sync` without `--local`: the order goes to the running service.
CommandOutcome run_sync_through_service(const std::filesystem::path& data_dir, app_lib::db::KsefEnvironment environment,
                                        std::int64_t company_id, bool wait);

} // namespace tolvka_cli::cli
