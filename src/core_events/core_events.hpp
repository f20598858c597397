// Core events: the 30 kinds of back-end event and the sink they go through.
//
// Emitting code builds a payload, turns it into a JSON value and hands both
// to an EventSink; it never learns where the event goes (the desktop window,
// the background service's event stream, or the log). The kind names are the
// same on every channel. `emit` never fails towards the caller.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace app_lib::core_events {

enum class CoreEvent : std::uint8_t {
    InvoiceStatusChanged,
    InvoiceUpdated,
    InvoiceReceivedFromSync,
    InvoiceIssuedSynced,
    InvoiceNbpRateMissing,
    KsefAuthExpired,
    KsefSendProgress,
    KsefSyncProgress,
    KsefRateLimited,
    KsefOutageDetected,
    KsefOutageResolved,
    KsefBackgroundSyncStarted,
    KsefBackgroundSyncDone,
    KsefBackgroundSyncError,
    KsefCredentialError,
    KsefQueueProcessed,
    KsefQueueProcessingFailed,
    KsefQueueOverdue,
    KsefQueueReturnedToDraft,
    KsefQueueBlockerChanged,
    KsefSendingRecovered,
    RecurringInvoicesGenerated,
    RecurringProcessingError,
    WhitelistChecksDone,
    WhitelistCheckFailed,
    WhitelistRateLimited,
    BackupExportProgress,
    BackupImportProgress,
    DaemonHostState,
    DataChanged,
};

inline constexpr std::size_t core_event_count = 30;

// Every kind in declaration order.
const std::array<CoreEvent, core_event_count>& all_core_events();
std::string_view core_event_name(CoreEvent kind);
// Exact, case-sensitive match of a name; none for any other text.
std::optional<CoreEvent> core_event_from_name(std::string_view name);
// Whether the console log writes the kind at WARN (otherwise DEBUG).
bool is_warning_event(CoreEvent kind);

// key=value pieces of a payload's identifying fields, joined by one blank.
std::string event_log_fields(const nlohmann::json& payload);

class EventSink {
  public:
    virtual ~EventSink() = default;
    // Takes the payload over; never fails towards the caller.
    virtual void emit(CoreEvent kind, nlohmann::json payload) noexcept = 0;
};

using EventSinkPtr = std::shared_ptr<EventSink>;

// Turns a payload record into the event value: object keys end up in
// ascending order. A payload that cannot be converted is logged at ERROR and
// becomes null. `to_json` is the record's value writer.
template <class Payload, class ToJson>
nlohmann::json payload_to_event_value(const Payload& payload, ToJson&& to_json) noexcept;

void log_serialisation_failure(std::string_view error) noexcept;

// The console program's sink: each event becomes one log line.
void log_core_event(CoreEvent kind, const nlohmann::json& payload) noexcept;

class LogSink final : public EventSink {
  public:
    void emit(CoreEvent kind, nlohmann::json payload) noexcept override { log_core_event(kind, payload); }
};

// A sink that keeps every event (tests).
class RecordingSink final : public EventSink {
  public:
    void emit(CoreEvent kind, nlohmann::json payload) noexcept override;
    std::vector<std::pair<CoreEvent, nlohmann::json>> events() const;
    std::vector<nlohmann::json> payloads_of(CoreEvent kind) const;
    void clear();

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<CoreEvent, nlohmann::json>> events_;
};

template <class Payload, class ToJson>
nlohmann::json payload_to_event_value(const Payload& payload, ToJson&& to_json) noexcept {
    try {
        return nlohmann::json(to_json(payload));
    } catch (const std::exception& e) {
        log_serialisation_failure(e.what());
        return nullptr;
    }
}

} // namespace app_lib::core_events
