// The records of one KSeF send and one synchronisation run: the send's
// progress and result, credential failures, the run's result and failures,
// and the background loop's start, done and error payloads.
//
// The synchronisation result travels flattened inside the "done" payload,
// which the desktop program and the console program read back while they wait
// for a synchronisation handed to the background service; its counts are
// unsigned 32-bit on the wire and checked after reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_events/payloads.hpp"
#include "records/record.hpp"
#include "util/result.hpp"

namespace app_lib::ksef {

// In the order one send reports them.
enum class KsefSendStep : std::uint8_t {
    WaitingForLease,
    OpeningSession,
    SendingXml,
    ClosingSession,
    PollingStatus,
    FetchingUpo
};
enum class CredentialErrorKind : std::uint8_t { TokenRejected, CertificateRejected, NoPermission, Blocked };
enum class SyncFailureKind : std::uint8_t { NeedsAppUpdate, Retry };

const records::EnumDesc& describe_enum(const KsefSendStep*);
const records::EnumDesc& describe_enum(const CredentialErrorKind*);
const records::EnumDesc& describe_enum(const SyncFailureKind*);

struct KsefSendProgressPayload {
    std::int64_t invoice_id = 0;
    KsefSendStep step = KsefSendStep::OpeningSession;
    std::optional<std::int64_t> attempt; // the status poll, 1 to 30; PollingStatus only
};

// `ksef_status` is free text here: "accepted", "pending" or "rejected".
struct SendInvoiceResult {
    std::string ksef_status;
    std::optional<std::string> ksef_reference_number;
    std::optional<std::string> ksef_number;
    std::optional<std::string> error;
    std::optional<std::string> upo_warning; // accepted without UPO data
    // KSeF's 429 (or its block in force) ended the send with the invoice in
    // its hands: the wait of the NIP's block, by which the queue is held (the
    // error says it in words).
    std::optional<std::uint64_t> retry_after_secs{};
    // KSeF took the upload and then lost the session it was made in, so the
    // invoice waits in the queue for its KSeF number (adopted from KSeF's copy
    // by the next send, or sent again where KSeF has none). Known to the
    // process that sent it only: it is not written to JSON, where the error
    // text says it in words.
    bool upload_held_status_lost = false;
    friend bool operator==(const SendInvoiceResult&, const SendInvoiceResult&) = default;
};

struct CredentialErrorPayload {
    std::int64_t company_id = 0;
    std::string company_name;
    CredentialErrorKind kind = CredentialErrorKind::TokenRejected;
    std::string message;
};

struct SyncFailure {
    SyncFailureKind kind = SyncFailureKind::Retry;
    std::optional<std::string> ksef_number;
    std::optional<std::string> file_name;
    std::optional<std::string> invoice_number;
    std::optional<std::string> counterparty_name;
    std::string message;
    std::optional<std::string> details;
    friend bool operator==(const SyncFailure&, const SyncFailure&) = default;
};

// The empty result (all zero, both flags false) stands for a
// requested synchronisation that did not take place.
struct SyncResult {
    std::uint32_t new_invoices = 0;
    std::uint32_t updated_invoices = 0;
    std::uint32_t skipped_duplicates = 0;
    std::uint32_t failed_invoices = 0;
    std::vector<std::string> warnings; // one per failure, same order
    std::vector<SyncFailure> failures;
    bool ksef_floor_reached = false;
    bool authenticated = false;
    friend bool operator==(const SyncResult&, const SyncResult&) = default;
};

// The answer of `ksef_get_last_sync_failures` for a company with a stored list.
struct LastSyncFailures {
    std::string synced_at; // as stored: "YYYY-MM-DD HH:MM:SS"
    std::vector<SyncFailure> failures;
};

struct BackgroundSyncStarted {
    std::int64_t company_id = 0;
};

// One flat object: `company_id`, the result's eight keys, `requested`, `aborted`.
struct BackgroundSyncDone {
    std::int64_t company_id = 0;
    SyncResult result;
    bool requested = false;
    std::optional<std::string> aborted; // why the pass stopped early
    friend bool operator==(const BackgroundSyncDone&, const BackgroundSyncDone&) = default;
};

struct BackgroundSyncError {
    std::int64_t company_id = 0;
    std::string message;
    bool requested = false;
    friend bool operator==(const BackgroundSyncError&, const BackgroundSyncError&) = default;
};

const records::RecordDesc& describe(const KsefSendProgressPayload*);
const records::RecordDesc& describe(const SendInvoiceResult*);
const records::RecordDesc& describe(const CredentialErrorPayload*);
const records::RecordDesc& describe(const SyncFailure*);
const records::RecordDesc& describe(const SyncResult*);
const records::RecordDesc& describe(const LastSyncFailures*);
const records::RecordDesc& describe(const BackgroundSyncStarted*);
const records::RecordDesc& describe(const BackgroundSyncDone*);
const records::RecordDesc& describe(const BackgroundSyncError*);

// The stored `failures_json`: one JSON array, nothing but white space after it.
Result<std::vector<SyncFailure>> read_sync_failures(std::string_view text);
// Compact; "[]" for none.
std::string write_sync_failures(const std::vector<SyncFailure>& failures);

// The data of a received "ksef:background-sync-done": an object only.
Result<BackgroundSyncDone> read_background_sync_done(const nlohmann::json& payload);

} // namespace app_lib::ksef
