// The failures of a synchronisation with KSeF: the five classes an error
// falls into and their user messages, the builders of `SyncFailure` for each
// kind of problem, the merge of the per-subject-type outcomes of one run into
// its `SyncResult`, the stored list of the last run's failures per company,
// and the choice of subject types a company synchronises.
//
// Classification reads the error's kind and slots, never its text: the
// rate-limit wait and the transient failures of the KSeF client, the export
// wait that ran out, SQLite's lock conflicts (a pool that timed out waiting
// for a connection among them) and a damaged package. The builders and the
// merge are pure; the stored list is replaced whole after every run that
// gave a result, also by an empty one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app_state_fwd.hpp"
#include "coordination/lease.hpp"
#include "core_events/ksef_records.hpp"
#include "db/connection_pool.hpp"
#include "ksef/client.hpp"
#include "util/environment_epoch.hpp"

namespace app_lib::ksef {

struct StoredSyncAttempts;

using core_events::subject_type_phrase;
using core_events::subject_type_short_name;

enum class SyncFailureClass : std::uint8_t {
    DatabaseBusy,
    KsefUnavailable,
    RateLimited,
    DamagedPackage,
    // KSeF answered code 21175: it no longer knows the export it was asked about.
    ExportGone,
    Unexpected,
};

SyncFailureClass classify_sync_error(const Error& error);
std::string_view sync_failure_class_message(SyncFailureClass failure_class);

// The outcome of one subject type's run, forward or backward.
struct SubjectSyncOutcome {
    std::optional<std::uint64_t> rate_limit_wait; // seconds, when the run failed on a 429
    std::vector<SyncFailure> failures;
    std::optional<Error> error; // the run failed as a whole
    std::uint32_t new_invoices = 0;
    std::uint32_t updated_invoices = 0;
    std::uint32_t skipped_duplicates = 0;
    std::uint32_t failed_invoices = 0;
    bool floor_reached = false;
    bool transient = false;         // the error is a network fault or a 5xx
    std::optional<int> http_status; // of KSeF's answer that failed the run, when one came
    friend bool operator==(const SubjectSyncOutcome&, const SubjectSyncOutcome&) = default;
};

// "2026-05-01T00:00:00Z" and "2026-05-01" read "01.05.2026"; other texts come back unchanged.
std::string display_date(std::string_view text);

// Which side of a document the company is on, when no own NIP decides it.
enum class DocumentSide : std::uint8_t { Issued, Received };
// The company's own NIP (a unit's export), or the side of the document.
using OwnIdentity = std::variant<std::string, DocumentSide>;

SyncFailure sync_failure_for_file(std::string_view member_name, std::string_view reader_error,
                                  const InvoiceXmlParties& parties, const OwnIdentity& own);
SyncFailure sync_failure_from_store_error(std::string_view member_name, std::string_view invoice_number,
                                          const std::optional<std::string>& counterparty_name, const Error& error);
SyncFailure sync_failure_archive_text(std::string_view member_name, std::string_view error_text);
// Why a member of an export package was not taken as a document.
enum class MemberRefusal : std::uint8_t {
    NotPlainName,            // a path (absolute, climbing out, in a folder), not one file name
    NotKsefNumber,           // its name is not a KSeF number and ".xml"
    DisagreesWithMetadata,   // the package's metadata gives the document another KSeF number
    AnotherSellersNumber,    // the number carries a NIP the document does not give its issuer
    NumberBeforeIssue,       // the number's day comes before the document was issued
    NotInMetadata,           // the package's metadata does not list the number
    MetadataListsAnotherOne, // the metadata lists another document under the number
};
// `listed`: the number that the metadata gives (DisagreesWithMetadata), the
// NIP that the number carries (AnotherSellersNumber).
SyncFailure sync_failure_member_refused(std::string_view member_name, MemberRefusal refusal,
                                        std::string_view listed = {});
SyncFailure sync_failure_routing_text(std::string_view ksef_number, std::string_view invoice_number,
                                      const std::optional<std::string>& counterparty_name);
SyncFailure sync_failure_unknown_direction_text(std::string_view ksef_number, std::string_view direction,
                                                const std::optional<std::string>& invoice_number);
SyncFailure sync_failure_window_not_fetched(std::string_view window_start, std::string_view window_end,
                                            const Error& error);
SyncFailure sync_failure_marker_not_saved(std::string_view window_start, std::string_view window_end,
                                          const Error& error);
SyncFailure sync_failure_with_class(std::string_view text, SyncFailureClass failure_class, std::string_view error_text);

// "file (invoice): message", "file: message" or the message alone.
std::string sync_failure_line(const SyncFailure& failure);

using SubjectOutcomes = std::vector<std::pair<SubjectType, SubjectSyncOutcome>>;

// The run's result from its subject types' outcomes, failed runs included.
SyncResult combine_subject_outcomes(const SubjectOutcomes& outcomes);
// As combine_subject_outcomes, or, when every subject type failed, the first
// failure with its kind and slots, its text the joined errors ("wystawione:
// …; otrzymane: …") unless all of them say the same. `label` names the run
// in the log.
Result<SyncResult> merge_subject_results(std::string_view label, const SubjectOutcomes& outcomes);

// Replaces the company's stored list; failures are logged, never returned.
void save_last_sync_failures(const db::Pool& pool, std::int64_t company_id, const std::vector<SyncFailure>& failures);
// The company's stored list, or none when it never finished a run.
Result<std::optional<LastSyncFailures>> load_last_sync_failures(const db::Pool& pool, std::int64_t company_id);

// ---- the outcome of a company's synchronisation, as shown beside its name

// The reason a failed synchronisation is shown with: its class's message,
// or the failure's own text when it is of no known class.
std::string sync_failure_reason(const Error& error);
// The reason a synchronisation that was asked for and could not start is
// shown with: "Synchronizacja nie ruszyła — " and the storage's own cause (a
// database another program holds, a folder that takes no writes, a disk
// without room), else the reason of a failed one.
std::string sync_not_started_reason(const Error& error);
// "nie pobrano faktur otrzymanych — " and the reason, for the first subject
// type whose run failed; else "nie zapisano 2 z faktur otrzymanych — " and
// the first document's failure, for the first that lost documents; none
// when every one ran to its end and stored all it fetched.
std::optional<std::string> subject_failure_reason(const SubjectOutcomes& outcomes);
// A failed run's reason, and the SQLite code of the storage failure it
// tells, when it tells one: a line too short for the folder or the file the
// reason names tells the cause in short by its code.
struct SyncRunFailure {
    std::string reason;
    std::optional<int> sqlite_code;
};
// `sync_failure_reason` of the error, with the code of a storage failure.
SyncRunFailure sync_run_failure(const Error& error);
// `subject_failure_reason`, with the code of the storage failure that ended
// the subject type's run it names.
std::optional<SyncRunFailure> subject_run_failure(const SubjectOutcomes& outcomes);
// How a company's synchronisation run ended, for its record: it never
// reached KSeF (put off for a reason that is no failure, or cut short by a
// switch or another process), or it did, with a failure or none, or it was
// asked for and could not start, which is a failure too. A failure whose
// cause is the storage's keeps the storage's code, whether the run could not
// start or stopped on its way.
struct SyncRunEnd {
    bool reached_ksef = false;
    std::optional<std::string> failure;
    // The SQLite code of the storage failure that `failure` tells, when it tells one.
    std::optional<int> failure_sqlite_code;
    // The run ended with the reason, which tells no storage failure, or with none.
    void ended(std::optional<std::string> reason) {
        reached_ksef = true;
        failure = std::move(reason);
        failure_sqlite_code.reset();
    }
    // The run ended with the failure, or with none.
    void ended_with(std::optional<SyncRunFailure> run_failure);
    // The run failed for `error`.
    void failed(const Error& error) { ended_with(sync_run_failure(error)); }
    // The run lost its lease: one the database did not confirm is the storage
    // failing the run, told by `coordination::lease_lost_sync_text` and the
    // storage's code; one that another process took is no failure of the run.
    void lease_lost(const coordination::LeaseLost& lost);
    // The run was asked for and could not start for `error`: its reason is
    // `sync_not_started_reason`, with the code of a storage failure.
    void not_started(const Error& error);
};
// Records that the company's synchronisation ended now: it succeeded (no
// failure), or it failed with the reason. Logged, never returned.
void record_sync_attempt(const db::Pool& pool, std::int64_t company_id, const std::optional<std::string>& failure);
// The same for a run that reached KSeF, in the database in place while the
// environment is still the one of `generation`.
void record_sync_attempt(app_state::AppState& state, util::EpochToken generation, std::int64_t company_id,
                         const SyncRunEnd& end);
// Records that a synchronisation of the company was asked for and could not
// start for `error`, as record_sync_attempt does; answers its reason
// (`sync_not_started_reason`), which the caller tells.
std::string record_sync_not_started(app_state::AppState& state, util::EpochToken generation, std::int64_t company_id,
                                    const Error& error);
// The company's outcomes as the process knows them: those the database holds
// (`stored` by company id, whose entry of the company is taken), and over
// them a failure the database could not take, which is newer.
StoredSyncAttempts company_sync_outcomes(app_state::AppState& state, std::map<std::int64_t, StoredSyncAttempts>& stored,
                                         std::int64_t company_id);

// Records that KSeF took a login of the company now, or accepted one of its
// invoices: a failure before either is no longer the company's latest
// outcome. Logged, never returned.
void record_login_succeeded(const db::Pool& pool, std::int64_t company_id);
void record_send_succeeded(db::Connection& connection, std::int64_t company_id);

// The latest of the company's successes with KSeF: its last synchronisation
// that succeeded, its last login KSeF took and its last invoice KSeF
// accepted (RFC 3339 moments; an unreadable one counts as none).
std::optional<std::string> latest_success(const std::optional<std::string>& synchronised_at,
                                          const std::optional<std::string>& logged_in_at,
                                          const std::optional<std::string>& sent_at);
std::optional<std::string> latest_success(const StoredSyncAttempts& outcomes);

// Whether a company's last failure (a failed synchronisation, a failed
// renewal of its access) still stands: it is the company's latest outcome,
// no success (`latest_success`) having come after it (RFC 3339 moments; a
// success in the same second lifts it). What the tray and the window tell
// of a failure.
bool sync_failure_stands(const std::optional<std::string>& last_successful_at,
                         const std::optional<std::string>& last_failed_at);

// [Subject3] for a company with an IDWew context, else [Subject1, Subject2].
Result<std::vector<SubjectType>> load_auth_context_idwew(const db::Pool& pool, std::int64_t company_id);

} // namespace app_lib::ksef
