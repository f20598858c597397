// The payload records of the core events, and the few value rules that the
// service, synchronisation and backup records share.
//
// Each payload is a plain record on the record engine; `event_value` turns
// one into the JSON value that an EventSink takes (keys then sorted, as every
// event consumer expects). Payloads are written only, except CredentialError,
// the narrow form in which a waiting synchronisation reads a received
// "ksef:credential-error". Keys "left out when absent" are three-state
// fields; keys "or null" are optional fields and always written.
//
// The engine holds every time stamp as text; the records whose instants must
// be RFC 3339 are checked after reading by the helpers below, so a reader
// still returns a whole record or the first failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core_events/core_events.hpp"
#include "db/enums.hpp"
#include "records/record.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace app_lib::core_events {

// ---- time stamps

// An RFC 3339 instant with any offset, rewritten in place as UTC with "Z".
Result<void> canonical_utc_timestamp(std::string& text);
// The instant in the service records' form: UTC, "Z", no fraction for whole
// seconds, else 3, 6 or 9 digits.
std::string utc_timestamp(util::SysTime instant);

// ---- enumerations of the payloads

// The company's role on an invoice in KSeF: seller, buyer, third party.
enum class SubjectType : std::uint8_t { Subject1, Subject2, Subject3 };
enum class KsefAuthExpiredReason : std::uint8_t { TokenExpired };
// The steps of one export run before its documents are stored.
enum class SyncStep : std::uint8_t { OrderingExport, WaitingForPackage, DownloadingPackage };

const records::EnumDesc& describe_enum(const SubjectType*);
// How user texts name a subject type: "faktur wystawionych" (the run's
// phrase) and "wystawione" (the short name of a run that failed as a whole).
std::string_view subject_type_phrase(SubjectType subject_type);
std::string_view subject_type_short_name(SubjectType subject_type);
const records::EnumDesc& describe_enum(const KsefAuthExpiredReason*);
const records::EnumDesc& describe_enum(const SyncStep*);

// ---- payload records

struct InvoiceStatusChangedPayload {
    std::int64_t invoice_id = 0;
    db::KsefStatus old_status = db::KsefStatus::Draft;
    db::KsefStatus new_status = db::KsefStatus::Draft;
    std::optional<std::string> ksef_number;
    std::optional<std::string> ksef_reference_number;
    std::optional<std::string> ksef_send_error;
};

struct InvoiceNbpRateMissingPayload {
    std::int64_t invoice_id = 0;
    std::optional<std::string> invoice_number;
    std::string currency_code;
    std::string issue_date; // as stored
    std::string error;
    friend bool operator==(const InvoiceNbpRateMissingPayload&, const InvoiceNbpRateMissingPayload&) = default;
};

struct ReceivedFromSyncPayload {
    std::int64_t invoice_id = 0;
    std::string ksef_reference_number;
    std::string sync_timestamp; // utc_timestamp
    std::string xml_content;
};

struct IssuedSyncedPayload {
    std::int64_t invoice_id = 0;
    std::int64_t company_id = 0;
    std::string invoice_number;
    std::string ksef_reference_number;
};

struct KsefAuthExpiredPayload {
    db::KsefEnvironment environment = db::KsefEnvironment::Production;
    KsefAuthExpiredReason reason = KsefAuthExpiredReason::TokenExpired;
};

// "ksef:sync-progress": tagged by `kind`, which comes first.
struct SyncInvoiceProgress {
    std::int64_t processed = 0;
    std::int64_t total = 0;
    SubjectType subject_type = SubjectType::Subject1;
};
struct SyncWindowStart {
    std::int64_t window_index = 0;
    SubjectType subject_type = SubjectType::Subject1;
};
// The background work fetching the UPOs its company's invoices still lack:
// what it is doing while the user's run waits for it to give way.
struct UpoCatchUpProgress {
    std::int64_t company_id = 0;
    std::int64_t processed = 0;
    std::int64_t total = 0;
};
// Where an export run is; `waited_secs` since the export was ordered.
struct SyncStepProgress {
    SyncStep step = SyncStep::OrderingExport;
    SubjectType subject_type = SubjectType::Subject1;
    std::int64_t waited_secs = 0;
};
struct SyncProgressPayload {
    std::variant<SyncInvoiceProgress, SyncWindowStart, UpoCatchUpProgress, SyncStepProgress> progress;
};

// One document taken from `ready_to_send` back to `draft`.
struct ReturnedToDraft {
    std::int64_t invoice_id = 0;
    std::string invoice_number;
    std::string reason; // also stored as the invoice's send error
    friend bool operator==(const ReturnedToDraft&, const ReturnedToDraft&) = default;
};

// The company keys are written together or not at all: not for documents of
// several companies (the environment switch).
struct QueueReturnedToDraftPayload {
    std::vector<ReturnedToDraft> documents;
    records::ThreeState<std::int64_t> company_id;
    records::ThreeState<std::string> company_name;
};

// A company's stop on its send queue.
struct SendQueueBlocker {
    std::string recorded_at;
    std::string reason;
    friend bool operator==(const SendQueueBlocker&, const SendQueueBlocker&) = default;
};

// Null `blocker`: the blocker was cleared.
struct QueueBlockerChangedPayload {
    std::int64_t company_id = 0;
    std::optional<SendQueueBlocker> blocker;
};

// The outcome of generating one recurring invoice. `nbp_rate_missing` and
// `warnings` are left out when absent; keep `warnings` absent rather than
// empty.
struct RecurringGenerationResult {
    std::int64_t recurring_id = 0;
    std::string recurring_name;
    std::optional<std::int64_t> invoice_id;
    std::optional<std::string> invoice_number;
    std::optional<std::string> error;
    records::ThreeState<InvoiceNbpRateMissingPayload> nbp_rate_missing;
    records::ThreeState<std::vector<std::string>> warnings;
};

struct RecurringRunReport {
    std::int64_t company_id = 0;
    std::vector<RecurringGenerationResult> generated;
    std::vector<RecurringGenerationResult> failed;
};

struct RecurringRunError {
    std::int64_t company_id = 0;
    std::string message;
    std::string details;
};

// The counts of one white-list pass.
struct PassReport {
    std::int64_t checked = 0;
    std::int64_t not_listed_new = 0;
    std::int64_t errors = 0;
};

struct RateLimitedPayload {
    std::int64_t retry_after_secs = 0;
};

// "backup:export-progress" and "backup:import-progress".
struct ProgressPayload {
    std::string step;
    std::int64_t current = 0;
    std::int64_t total = 0;
};

struct DataChanged {
    db::KsefEnvironment environment = db::KsefEnvironment::Production;
};

// Read only: the message of a received "ksef:credential-error".
struct CredentialError {
    std::string message;
};

const records::RecordDesc& describe(const InvoiceStatusChangedPayload*);
const records::RecordDesc& describe(const InvoiceNbpRateMissingPayload*);
const records::RecordDesc& describe(const ReceivedFromSyncPayload*);
const records::RecordDesc& describe(const IssuedSyncedPayload*);
const records::RecordDesc& describe(const KsefAuthExpiredPayload*);
const records::RecordDesc& describe(const SyncInvoiceProgress*);
const records::RecordDesc& describe(const SyncStepProgress*);
const records::RecordDesc& describe(const SyncWindowStart*);
const records::RecordDesc& describe(const UpoCatchUpProgress*);
const records::RecordDesc& describe(const ReturnedToDraft*);
const records::RecordDesc& describe(const QueueReturnedToDraftPayload*);
const records::RecordDesc& describe(const SendQueueBlocker*);
const records::RecordDesc& describe(const QueueBlockerChangedPayload*);
const records::RecordDesc& describe(const RecurringGenerationResult*);
const records::RecordDesc& describe(const RecurringRunReport*);
const records::RecordDesc& describe(const RecurringRunError*);
const records::RecordDesc& describe(const PassReport*);
const records::RecordDesc& describe(const RateLimitedPayload*);
const records::RecordDesc& describe(const ProgressPayload*);
const records::RecordDesc& describe(const DataChanged*);
const records::RecordDesc& describe(const CredentialError*);

// ---- recovery of interrupted sends (the notice of `ksef:sending-recovered`)

struct RecoveredDocument {
    std::int64_t invoice_id = 0;
    std::string invoice_number;
    std::string ksef_status; // a KsefStatus text, or "unknown"
    std::int64_t company_id = 0;
    std::string company_name;
    friend bool operator==(const RecoveredDocument&, const RecoveredDocument&) = default;
};

struct SendingRecoveredPayload {
    std::vector<RecoveredDocument> resent;
    std::vector<RecoveredDocument> reverted;
    std::vector<RecoveredDocument> stuck;
    bool listing_failed = false;
    friend bool operator==(const SendingRecoveredPayload&, const SendingRecoveredPayload&) = default;
};

const records::RecordDesc& describe(const RecoveredDocument*);
const records::RecordDesc& describe(const SendingRecoveredPayload*);
// The fallback entry when the documents' numbers and companies cannot be read.
RecoveredDocument unknown_recovered_document(std::int64_t invoice_id);

// ---- tagged records

// {tag_key: tag, ...the record's own keys in declaration order}; a variant
// without fields is an empty struct and gives the tag alone.
template <class T>
nlohmann::ordered_json tagged_value(std::string_view tag_key, std::string_view tag, const T& record) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out[std::string(tag_key)] = tag;
    if constexpr (!std::is_empty_v<T>) {
        nlohmann::ordered_json fields = records::to_value(record);
        for (auto& [key, value] : fields.items()) out[key] = std::move(value);
    }
    return out;
}

// The same as compact text, each value as the engine writes it.
template <class T> std::string tagged_compact(std::string_view tag_key, std::string_view tag, const T& record) {
    std::string fields = "{}";
    if constexpr (!std::is_empty_v<T>) fields = records::to_compact(record);
    std::string out = "{";
    records::append_json_string(out, tag_key);
    out += ':';
    records::append_json_string(out, tag);
    if (fields.size() > 2)
        out.append(",").append(fields, 1);
    else
        out += '}';
    return out;
}

nlohmann::ordered_json to_value(const SyncProgressPayload& payload);
std::string to_compact(const SyncProgressPayload& payload);

// ---- events

// The payload as the sink takes it; null (after an ERROR line) if it cannot
// be turned into JSON.
template <class Payload> nlohmann::json event_value(const Payload& payload) {
    return payload_to_event_value(payload, [](const Payload& p) {
        using records::to_value;
        return to_value(p);
    });
}

// A received payload that is no object, or lacks a string `message`, fails.
Result<CredentialError> read_credential_error(const nlohmann::json& payload);

struct NamedCompany {
    std::int64_t id = 0;
    std::string name;
};
// Emits nothing for an empty list.
void emit_queue_returned_to_draft(EventSink& sink, std::vector<ReturnedToDraft> documents,
                                  const std::optional<NamedCompany>& company);

// What storing or clearing a company's blocker changed.
struct BlockerChange {
    enum class Kind : std::uint8_t { Unchanged, Cleared, Set };
    Kind kind = Kind::Unchanged;
    SendQueueBlocker blocker; // Set only

    static BlockerChange unchanged() { return {}; }
    static BlockerChange cleared() { return {Kind::Cleared, {}}; }
    static BlockerChange set(SendQueueBlocker blocker) { return {Kind::Set, std::move(blocker)}; }
};
// Unchanged emits nothing; cleared emits `blocker` null.
void emit_queue_blocker_changed(EventSink& sink, std::int64_t company_id, const BlockerChange& change);

} // namespace app_lib::core_events
