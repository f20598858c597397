// The KSeF commands of the active company: its certificates (upload, status,
// deletion), its stored KSeF token, authenticating and logging out, and the
// company's sync lease that a send from the window waits for.
//
// Secrets that pass through here in the clear (the key password, the key's
// bytes, a token being saved) are wiped when released, on every path, and
// never logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state_fwd.hpp"
#include "commands/dispatcher.hpp"
#include "coordination/lease.hpp"
#include "core_events/core_events.hpp"
#include "core_events/ksef_records.hpp"
#include "daemon/manual.hpp"
#include "daemon/records.hpp"
#include "db/connection_pool.hpp"
#include "db/enums.hpp"
#include "ksef/orchestration/subject_sync.hpp"
#include "util/environment_epoch.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace app_lib::commands {

struct CertificateMetadata {
    std::string serial_number; // content bytes as upper-case hex pairs joined by ":"
    std::string subject;       // RFC 4514 text
    std::string issuer;
    std::string valid_from; // "%Y-%m-%dT%H:%M:%SZ", UTC
    std::string valid_to;
    friend bool operator==(const CertificateMetadata&, const CertificateMetadata&) = default;
};

Result<CertificateMetadata> extract_certificate_metadata(std::string_view certificate_der);

// Whole days from `now` to a stored UTC `valid_to`, truncated toward zero;
// none (with a WARN) when the text does not read.
std::optional<std::int64_t> days_until_certificate_expiry(std::string_view valid_to, util::SysTime now);

std::vector<CommandRow> ksef_command_rows();

// ---- synchronisation with KSeF in this process

inline constexpr const char* sync_label = "KSeF sync";
inline constexpr const char* backward_sync_label = "KSeF backward sync";
inline constexpr const char* sync_environment_switched_text = "Synchronizacja przerwana — zmieniono środowisko";
inline constexpr const char* sync_company_switched_text = "Synchronizacja przerwana — zmieniono firmę";

// How long a run waits for this process's own background work to give the company's lease back.
inline constexpr std::chrono::seconds own_work_give_way{10};
// The company's sync lease taken at once (after at most own_work_give_way
// when this process's background work holds it), or "Trwa synchronizacja w
// tle (owner (PID n))".
Result<coordination::SyncLease> claim_sync_lease(app_state::AppState& state, std::string_view label,
                                                 std::int64_t company_id);
// What a run needs before it touches KSeF data; a 429 met on the way is
// stored as a block, no answer or a 5xx counts for the outage (through `sink`).
Result<ksef::orchestration::SyncContext> prepare_sync_context(const ksef::orchestration::AuthParts& parts,
                                                              app_state::KsefAvailability& availability,
                                                              std::int64_t company_id, util::EpochToken generation,
                                                              core_events::EventSink& sink);
// The user's text of a run that did not complete.
std::string sync_abort_message(const ksef::orchestration::CompanySyncOutcome& outcome);

// One synchronisation of the active company in this process: the command
// path of `ksef_sync_invoices` (forward) and `ksef_sync_older_invoices`
// (backward), and the console's `sync --local`. The lease never outlives it.
Result<ksef::SyncResult> sync_active_company(const app_state::SharedAppState& state,
                                             const core_events::EventSinkPtr& sink,
                                             ksef::orchestration::SyncDirection direction);
// The console's local run: the forward synchronisation above.
Result<ksef::SyncResult> subject_sync_console(const core_events::EventSinkPtr& sink,
                                              const app_state::SharedAppState& state);

// ---- manual work handed to the running background service

// The service a manual operation may go to; none: the work runs in this process.
using ServiceProbe = std::function<std::optional<daemon::DaemonClient>(const app_state::AppState&)>;
// The desktop's supervised service, when it runs, answers and serves the active environment.
std::optional<daemon::DaemonClient> probe_supervised_service(const app_state::AppState& state);

// `ksef_sync_invoices`: the service synchronises the active company and this
// process waits (at most `wait`) for its result; only when the service does
// not take the order does the forward synchronisation run here.
Result<ksef::SyncResult> sync_invoices_handing_off(const app_state::SharedAppState& state,
                                                   const core_events::EventSinkPtr& sink, const ServiceProbe& probe,
                                                   std::chrono::seconds wait = daemon::manual_sync_wait);

// ---- the service's status and the rewind reply as the front-end reads them:
// every key written, an absent value as null

void write_subject_sync(std::string& out, const daemon::SubjectSync& subject);
void write_company_status(std::string& out, const daemon::CompanyStatus& company);
void write_lease_status(std::string& out, const daemon::LeaseStatus& lease);
void write_daemon_status(std::string& out, const daemon::DaemonStatus& status);
// {"targetDate": the stored target}
std::string write_rewind_reply(std::string_view target);

// Stores the company's KSeF token (trimmed, encrypted) for `environment`:
// "Token nie może być pusty." for a blank token, the missing-configuration
// text when the company has no row. The token itself is never logged.
Result<void> store_ksef_token(const db::Pool& pool, std::int64_t company_id, db::KsefEnvironment environment,
                              std::string_view token);

} // namespace app_lib::commands
