// One KSeF invoice export for one company, subject type and date window:
// order it, wait until KSeF has packed it, download and decrypt its parts,
// unpack the invoice documents and store each of them.
//
// Invariants: every pause goes through the client's pause; the company's
// sync lease is confirmed before each phase (ordering, using the result,
// storing, renewing the session) and the run stops when another process has
// taken it; the 32 key bytes are wiped when the run ends; a member of the
// package is read only up to the FA(3) reader's document limit, only under a
// plain file name, and its name is only a label, never a path. A document is
// stored only under a KSeF number of the API's form whose NIP is the one the
// document gives its issuer (the seller, or a party it names when it is
// self-billed), whose day is not before the document's, and, where the
// package has metadata, which the metadata lists for that document (its
// hash, number and seller) and which it does not give another number; any
// other is refused as a failure that the next run fetches again. Documents
// are stored in batches, a transaction each with a savepoint per document,
// so a document that fails fails alone and a run that fails later leaves the
// committed batches stored.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app_state.hpp"
#include "core_events/core_events.hpp"
#include "core_events/ksef_records.hpp"
#include "core_events/payloads.hpp"
#include "crypto/primitives.hpp"
#include "db/connection_pool.hpp"
#include "db/enums.hpp"
#include "ksef/client.hpp"
#include "util/environment_epoch.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace app_lib::ksef::sync {

inline constexpr std::string_view export_log_target = "app_lib::ksef::sync::export_chunk";

// What a synchronisation ended by the stop of its work (the thread's
// net::StopScope) says: that the background work stops, or that it gives way
// to the user's own work.
std::string sync_stopped_text(net::StopCause cause);

using core_events::SubjectType;

// Every document gets this direction.
struct FixedDirection {
    db::Direction direction = db::Direction::Received;
};
// Issued when the seller's NIP has the digits of this one, else received.
struct CompanyNipDirection {
    std::string nip;
};
using DirectionRule = std::variant<FixedDirection, CompanyNipDirection>;

// The Ministry's key that encrypts the symmetric keys of exports: the one the
// client's cache holds now, fetched when it holds none or its certificate has
// ended. Every export order reads it there, so the key a log-in fetched (KSeF
// changed its keys) is the key of every order after it. A failure is logged
// at ERROR with its context ("Nie udało się pobrać klucza publicznego MF: …").
Result<crypto::RsaPublicKey> sync_encryption_key(const KsefClient& client);

// How the run reaches the company's KSeF session: the token cached for the
// company in the active environment, and a renewal after a 401.
struct SessionAccess {
    std::function<std::optional<std::string>(std::int64_t company_id)> cached_token;
    std::function<Result<std::string>(std::int64_t company_id)> renew;
};
// The state's session cache and `refresh_or_reauthenticate`.
SessionAccess state_session_access(const app_state::SharedAppState& state);

struct ExportChunkInput {
    std::shared_ptr<const KsefClient> client;
    std::string access_token;
    core_events::EventSinkPtr sink;
    std::int64_t company_id = 0;
    DirectionRule direction_rule;
    db::Pool pool;
    app_state::SharedAppState state;
    SubjectType subject_type = SubjectType::Subject1;
    std::string from;
    std::optional<std::string> to;
    bool restrict_to_hwm_date = false;
    bool update_markers = false;
    SessionAccess session; // empty members: the state's own (state_session_access)
    // The environment epoch token the synchronisation began under: its
    // documents are stored only while it holds (StoreFence). None: unfenced.
    std::optional<util::EpochToken> generation{};
};

struct ExportChunkOutcome {
    std::vector<SyncFailure> failures;
    std::string next_from;
    // KSeF's permanent-storage high-water mark of the package, when it gave one.
    std::optional<std::string> permanent_storage_hwm;
    std::uint32_t new_invoices = 0;
    std::uint32_t updated_invoices = 0;
    std::uint32_t skipped_duplicates = 0;
    std::uint32_t failed_invoices = 0;
    bool more_to_cover = false;
    // The end of the window the package covers: for an export taken up
    // again, the end it was ordered with, which may lie before the one asked.
    std::string covered_to;
};

Result<ExportChunkOutcome> run_export_chunk(const ExportChunkInput& input);

// The start of the export that a run of the company and subject type left
// when it gave way, while the next run still takes it up: a first
// synchronisation, whose start moves with the clock, starts there again.
std::optional<std::string> kept_export_start(const app_state::SharedAppState& state, const KsefClient& client,
                                             std::int64_t company_id, SubjectType subject_type);

// Confirms the company's lease before a phase ("ordering an export", ...).
Result<void> check_sync_lease(const app_state::EnvironmentField& environment, app_state::HeldLeases& held_leases,
                              std::string_view phase, std::int64_t company_id);

// ---- pieces of the run, open for their own tests

struct ExportWindow {
    std::string from;
    std::string to;
    bool covers_full_range = false;
};
// `to` as given, or three calendar months after `from`, capped at `now`.
Result<ExportWindow> export_window(std::string_view from, const std::optional<std::string>& to, util::SysTime now);

struct UnpackedPackage {
    std::vector<std::pair<std::string, std::string>> documents;  // member name, XML text
    std::vector<std::pair<std::string, std::string>> unreadable; // name, reason
    // Invoice members whose name is no plain file name (a path, absolute or
    // climbing out): not read.
    std::vector<std::string> unplain_names;
    // "_metadata.json", when the package has it and it reads.
    std::optional<std::string> metadata;
};
// The invoice documents of a ZIP archive held in memory.
Result<UnpackedPackage> unpack_export_zip(std::string_view archive);

} // namespace app_lib::ksef::sync
