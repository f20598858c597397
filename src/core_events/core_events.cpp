/*
 * Maps event kinds to their wire names and log levels through one table, and writes events to the
 * log or keeps them in memory. The table is indexed by the enum's value, so its order carries
 * meaning. A warning kind is logged with a few identifying fields, another kind with its whole
 * payload at DEBUG. Both ways of taking an event swallow exceptions, because the emitter must not
 * notice a failure.
 */
#include "core_events/core_events.hpp"

#include <algorithm>

#include "util/log.hpp"

namespace app_lib::core_events {

namespace {

constexpr std::string_view core_events_target = "app_lib::core_events";

struct KindRow {
    CoreEvent kind;
    std::string_view name;
    bool warning; // logged at WARN by the console sink
};

// Rows stand in the order of the CoreEvent enumerators, since row_of uses the value as an index.
// KsefAuthExpired, for instance, has value 5 and is the sixth row. Raising core_event_count
// without adding a row leaves a zeroed row at the end, with an empty name and the kind
// InvoiceStatusChanged.
constexpr KindRow kinds[core_event_count] = {
    {CoreEvent::InvoiceStatusChanged, "invoice:status-changed", false},
    {CoreEvent::InvoiceUpdated, "invoice:updated", false},
    {CoreEvent::InvoiceReceivedFromSync, "invoice:received-from-sync", false},
    {CoreEvent::InvoiceIssuedSynced, "invoice:issued-synced", false},
    {CoreEvent::InvoiceNbpRateMissing, "invoice:nbp-rate-missing", true},
    {CoreEvent::KsefAuthExpired, "ksef:auth-expired", true},
    {CoreEvent::KsefSendProgress, "ksef:send-progress", false},
    {CoreEvent::KsefSyncProgress, "ksef:sync-progress", false},
    {CoreEvent::KsefRateLimited, "ksef:rate-limited", true},
    {CoreEvent::KsefOutageDetected, "ksef:outage-detected", true},
    {CoreEvent::KsefOutageResolved, "ksef:outage-resolved", false},
    {CoreEvent::KsefBackgroundSyncStarted, "ksef:background-sync-started", false},
    {CoreEvent::KsefBackgroundSyncDone, "ksef:background-sync-done", false},
    {CoreEvent::KsefBackgroundSyncError, "ksef:background-sync-error", true},
    {CoreEvent::KsefCredentialError, "ksef:credential-error", true},
    {CoreEvent::KsefQueueProcessed, "ksef:queue-processed", false},
    {CoreEvent::KsefQueueProcessingFailed, "ksef:queue-processing-failed", true},
    {CoreEvent::KsefQueueOverdue, "ksef:queue-overdue", true},
    {CoreEvent::KsefQueueReturnedToDraft, "ksef:queue-returned-to-draft", true},
    {CoreEvent::KsefQueueBlockerChanged, "ksef:queue-blocker-changed", true},
    {CoreEvent::KsefSendingRecovered, "ksef:sending-recovered", true},
    {CoreEvent::RecurringInvoicesGenerated, "recurring:invoices-generated", false},
    {CoreEvent::RecurringProcessingError, "recurring:processing-error", true},
    {CoreEvent::WhitelistChecksDone, "whitelist:checks-done", false},
    {CoreEvent::WhitelistCheckFailed, "whitelist:check-failed", true},
    {CoreEvent::WhitelistRateLimited, "whitelist:rate-limited", false},
    {CoreEvent::BackupExportProgress, "backup:export-progress", false},
    {CoreEvent::BackupImportProgress, "backup:import-progress", false},
    {CoreEvent::DaemonHostState, "daemon:host-state", false},
    {CoreEvent::DataChanged, "data:changed", false},
};

const KindRow& row_of(CoreEvent kind) { return kinds[static_cast<std::size_t>(kind)]; }

// The order here is the order of the pieces in the log line, whatever order the payload has. Keys
// are looked up at the payload's top level only, so fields of nested records do not show.
constexpr std::string_view summary_keys[] = {
    "invoice_id", "company_id", "invoice_number", "ksef_number", "ksef_reference_number",
    "old_status", "new_status", "step",           "environment", "retry_after_secs"};

} // namespace

const std::array<CoreEvent, core_event_count>& all_core_events() {
    // Filled from the table on the first call and shared afterwards; the initialisation of a local
    // static is thread-safe.
    static const auto all = [] {
        std::array<CoreEvent, core_event_count> a{};
        for (std::size_t i = 0; i < core_event_count; ++i) a[i] = kinds[i].kind;
        return a;
    }();
    return all;
}

std::string_view core_event_name(CoreEvent kind) { return row_of(kind).name; }

std::optional<CoreEvent> core_event_from_name(std::string_view name) {
    for (const auto& row : kinds)
        if (row.name == name) return row.kind;
    return std::nullopt;
}

bool is_warning_event(CoreEvent kind) { return row_of(kind).warning; }

std::string event_log_fields(const nlohmann::json& payload) {
    // An array, a text or the null left by a failed conversion has no keys to look up and gives an
    // empty string.
    if (!payload.is_object()) return {};
    std::string out;
    for (std::string_view key : summary_keys) {
        auto it = payload.find(key);
        if (it == payload.end() || it->is_null()) continue;
        if (!out.empty()) out.push_back(' ');
        out.append(key).push_back('=');
        // Values are written as JSON, so texts keep their quotes:
        // {"new_status":"accepted","invoice_id":7} gives invoice_id=7 new_status="accepted". The
        // replace handler puts a substitute character for invalid UTF-8, where the default handler
        // would throw.
        out.append(it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    return out;
}

void log_serialisation_failure(std::string_view error) noexcept {
    log::error(core_events_target, "Nie udało się zserializować payloadu zdarzenia: {}", error);
}

void log_core_event(CoreEvent kind, const nlohmann::json& payload) noexcept {
    // The function is noexcept, so an exception leaving it, such as a failed allocation while
    // building the text, would end the process.
    try {
        if (!is_warning_event(kind)) {
            // Checked before the call because the payload would otherwise be dumped to text even
            // when DEBUG is off.
            if (log::enabled(log::Level::Debug, core_events_target))
                log::debug(core_events_target, "zdarzenie {}: {}", core_event_name(kind),
                           payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
            return;
        }
        // With {"retry_after_secs":30} the text ends in "ksef:rate-limited: retry_after_secs=30";
        // with no known key it ends after the event name, without the colon.
        std::string fields = event_log_fields(payload);
        log::warn(core_events_target, "zdarzenie {}{}{}", core_event_name(kind), fields.empty() ? "" : ": ", fields);
    } catch (...) {
        // Logging an event never fails towards the emitter.
    }
}

void RecordingSink::emit(CoreEvent kind, nlohmann::json payload) noexcept {
    try {
        std::lock_guard lock(mutex_);
        // If this allocation fails the event is dropped and the ones already kept stay as they
        // were.
        events_.emplace_back(kind, std::move(payload));
    } catch (...) {
    }
}

std::vector<std::pair<CoreEvent, nlohmann::json>> RecordingSink::events() const {
    std::lock_guard lock(mutex_);
    // Hands out a copy made under the lock, so the caller can walk it while other threads go on
    // emitting.
    return events_;
}

std::vector<nlohmann::json> RecordingSink::payloads_of(CoreEvent kind) const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& [k, p] : events_)
        if (k == kind) out.push_back(p);
    return out;
}

void RecordingSink::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

} // namespace app_lib::core_events
