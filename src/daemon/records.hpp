// The background service's records: its descriptor "daemon.json", its status
// report (GET "/status"), the desktop program's host state, and the notice of
// the recovery of interrupted sends with the reply that carries it.
//
// Readers return a whole record or the first failure; the process ids,
// ports and counts read by their unsigned wire kinds, and the service's
// start instants are rewritten in UTC with "Z" as they are read.
// The descriptor's bearer token is a Secret: it formats as a mask, so a
// descriptor can be logged field by field without giving the token away; only
// `reveal` (for the Authorization header) and the file writer see it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core_events/ksef_records.hpp"
#include "core_events/payloads.hpp"
#include "db/enums.hpp"
#include "records/record.hpp"
#include "util/result.hpp"
#include "util/secret.hpp"

namespace app_lib::daemon {

inline constexpr const char* daemon_info_file_name = "daemon.json";

// "daemon.json". `port` and `token` are absent until the listener is bound.
struct DaemonInfo {
    std::uint32_t pid = 0;
    std::string version;
    std::string started_at; // UTC, "Z"
    std::optional<std::uint16_t> port;
    std::optional<Secret> token;
    // The identity of the database file the service works on
    // (database_identity), so that a console of another data folder, or of
    // a copy of this one, never takes this service for its own.
    std::optional<std::string> database;
    friend bool operator==(const DaemonInfo&, const DaemonInfo&) = default;
};

// A synchronisation marker of one subject type, as stored.
struct SubjectSync {
    std::string subject_type;
    std::optional<std::string> last_sync_at;
    friend bool operator==(const SubjectSync&, const SubjectSync&) = default;
};

struct CompanyStatus {
    std::int64_t id = 0;
    std::string name;
    std::string nip;
    bool background = false;
    std::optional<std::string> last_background_sync_at; // as stored
    std::vector<SubjectSync> last_sync_at;
    std::optional<std::uint64_t> rate_limited_for_secs; // rounded up
    std::int64_t unread_received = 0;
    std::int64_t ready_to_send = 0;
    // The company's last synchronisation that succeeded, and the last that
    // failed with its reason, by any program (RFC 3339, UTC, as stored).
    std::optional<std::string> last_successful_sync_at;
    std::optional<std::string> last_failed_sync_at;
    std::optional<std::string> last_sync_failure;
    // The SQLite code of the storage failure the reason tells (a folder that
    // takes no writes, a held database), when it tells one: what a line too
    // short for the reason says in its place (`db::short_storage_cause`).
    std::optional<int> last_sync_failure_sqlite_code;
    // Issued invoices (document kind invoice) being sent now (`sending`).
    std::int64_t sending = 0;
    // KSeF's refusal of the credentials stored now, and whether the last
    // failure was a refusal of the company's credentials (the one in force,
    // or one that other credentials stored since have lifted).
    std::optional<ksef::CredentialErrorKind> credential_error;
    bool last_sync_failure_refused = false;
    // Whether the last failure still stands (`ksef::sync_failure_stands`).
    bool last_sync_failure_stands = false;
    // The company's last login that KSeF took and last invoice KSeF accepted,
    // by any program (RFC 3339, UTC, as stored): with the last successful
    // synchronisation, what ends a failure (`ksef::latest_success`).
    std::optional<std::string> last_successful_login_at;
    std::optional<std::string> last_successful_send_at;
    // Whether the service holds a KSeF session for the company at the moment
    // of the report (its session cache, which no database change tells).
    bool ksef_session = false;
    friend bool operator==(const CompanyStatus&, const CompanyStatus&) = default;
};

// A held sync lease; its acquisition token is never reported.
struct LeaseStatus {
    std::int64_t company_id = 0;
    std::string owner;
    std::int64_t pid = 0;
    std::string heartbeat_at; // fixed width, as stored
    std::string expires_at;
    friend bool operator==(const LeaseStatus&, const LeaseStatus&) = default;
};

struct DaemonStatus {
    std::string version;
    std::uint32_t pid = 0;
    std::string started_at; // UTC, "Z"
    std::optional<std::uint32_t> parent_pid;
    bool shutting_down = false;
    db::KsefEnvironment environment = db::KsefEnvironment::Production;
    std::vector<std::string> migrations;
    std::vector<CompanyStatus> companies;
    std::vector<LeaseStatus> leases;
    friend bool operator==(const DaemonStatus&, const DaemonStatus&) = default;
};

const records::RecordDesc& describe(const DaemonInfo*);
const records::RecordDesc& describe(const SubjectSync*);
const records::RecordDesc& describe(const CompanyStatus*);
const records::RecordDesc& describe(const LeaseStatus*);
const records::RecordDesc& describe(const DaemonStatus*);

// The file's text; only white space may follow the object.
Result<DaemonInfo> read_daemon_info(std::string_view text);
// Pretty, with an absent `port` or `token` left out rather than null.
std::string write_daemon_info(const DaemonInfo& info);

// A reply body of GET "/status".
Result<DaemonStatus> read_daemon_status(std::string_view text);

// ---- host state: the desktop program's view of its service

struct HostStarting {
    // While the start waits for a service of another environment or version
    // to end the work it is in the middle of: what it waits for.
    std::optional<std::string> reason;
    friend bool operator==(const HostStarting&, const HostStarting&) = default;
};
struct HostRunning {
    std::int64_t pid = 0;
    std::string version;
    std::string started_at; // UTC, "Z"
    bool hosted = false;    // the service lives only as long as its parent
    // A service without a parent, connected while mode "always" had the
    // start-at-login entry start it: it ends with the window once the mode
    // is "with_app".
    bool login_entry = false;
    friend bool operator==(const HostRunning&, const HostRunning&) = default;
};
struct HostDisconnected {
    friend bool operator==(const HostDisconnected&, const HostDisconnected&) = default;
};
struct HostStopping {
    friend bool operator==(const HostStopping&, const HostStopping&) = default;
};
struct HostStopped {
    friend bool operator==(const HostStopped&, const HostStopped&) = default;
};
struct HostUnavailable {
    std::string reason;
    friend bool operator==(const HostUnavailable&, const HostUnavailable&) = default;
};
struct HostDisabled {
    std::string reason;
    friend bool operator==(const HostDisabled&, const HostDisabled&) = default;
};

// Tagged by `state`; the alternatives in declaration order.
using HostState =
    std::variant<HostStarting, HostRunning, HostDisconnected, HostStopping, HostStopped, HostUnavailable, HostDisabled>;

const records::RecordDesc& describe(const HostStarting*);
const records::RecordDesc& describe(const HostRunning*);
const records::RecordDesc& describe(const HostUnavailable*);
const records::RecordDesc& describe(const HostDisabled*);

// How the connected service came to run, as far as the window can tell.
enum class ServiceStart : std::uint8_t { Other, LoginEntry };

// From a status report: hosted when the service follows a parent.
HostState running_host_state(const DaemonStatus& status, ServiceStart start = ServiceStart::Other);

// {"state":"running","pid":…,…}; the states without fields, and a start that
// waits for nothing, have `state` alone.
nlohmann::ordered_json to_value(const HostState& state);
std::string to_compact(const HostState& state);
// The log form: Running { pid: 4321, version: "0.19.1", started_at: …, hosted: true, login_entry: false }
std::string host_state_text(const HostState& state);

// ---- recovery of interrupted sends

using core_events::RecoveredDocument;
using core_events::SendingRecoveredPayload;

// The reply to POST "/recovery-notice": the notice the service kept, if any.
struct Body {
    std::optional<SendingRecoveredPayload> notice;
    friend bool operator==(const Body&, const Body&) = default;
};

const records::RecordDesc& describe(const Body*);

using core_events::unknown_recovered_document;

} // namespace app_lib::daemon
