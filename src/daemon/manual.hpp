// Manual operations handed to the running background service: a company's
// synchronisation (the order, then the wait for its ending event) and the
// send of one invoice (the order and the service's result).
//
// Invariants: every failure is a ManualOutcome, nothing is raised; only
// RunLocally lets the caller repeat the work in its own process, and it is
// given only when the service surely did not take the order (not running,
// shutting down, a conflict, a rejected token). A send whose answer was lost
// or cannot be read may have gone to KSeF: it is a failure that says so,
// never a reason to send again. The event stream of a synchronisation is
// opened before the order, so an ending event that follows the order at once
// is not missed; the wait for it is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "background/ready_queue.hpp"
#include "core_events/ksef_records.hpp"
#include "daemon/client.hpp"

namespace app_lib::daemon {

inline constexpr std::string_view manual_log_target = "app_lib::daemon::manual";

// The step at which the service did not take the order; fills "demon {}: {}".
inline constexpr std::string_view phrase_event_stream = "nie otworzył strumienia zdarzeń";
inline constexpr std::string_view phrase_sync_order = "nie przyjął zlecenia synchronizacji";
inline constexpr std::string_view phrase_send_order = "nie przyjął zlecenia wysyłki";

inline constexpr std::string_view sync_in_background_text = "Trwa synchronizacja w tle";
inline constexpr std::chrono::seconds manual_sync_wait{900};
inline constexpr std::chrono::seconds manual_sync_order_timeout{10};

// The operation failed or its result cannot be known; shown as the command's
// error. A failure that the service relays keeps its kind and slots, so the
// caller words it as the same failure in its own process; every other one is
// a text of kind Unknown.
struct ManualFailed {
    Error error;
    ManualFailed(std::string text) : error(std::move(text)) {}
    ManualFailed(Error failure) : error(std::move(failure)) {}
    friend bool operator==(const ManualFailed&, const ManualFailed&) = default;
};
// A synchronisation the service goes on with after the wait gave up.
struct ManualStillRunning {
    std::string message;
    friend bool operator==(const ManualStillRunning&, const ManualStillRunning&) = default;
};
// The service did not take the order; the caller does the work itself.
struct ManualRunLocally {
    Error error;
    std::string phrase;
    // "demon {phrase}: {error's text}".
    std::string display() const;
    friend bool operator==(const ManualRunLocally&, const ManualRunLocally&) = default;
};

template <class T> using ManualOutcome = std::variant<T, ManualFailed, ManualStillRunning, ManualRunLocally>;

// A client error at the step named by `phrase`: RunLocally (not running,
// shutting down, conflict; a rejected token after an ERROR record) or Failed.
std::variant<ManualRunLocally, ManualFailed> manual_daemon_error_text(const Error& error, std::string_view phrase);

// One event of the stream judged for the wait of `company_id`: none when it
// does not end this company's synchronisation, else Done or Failed.
std::optional<ManualOutcome<ksef::SyncResult>> sync_outcome_from_event(const SseEvent& event, std::int64_t company_id);

// Opens the event stream, orders the synchronisation (POST "/sync-now", 10 s)
// and waits at most `wait` for its ending event.
ManualOutcome<ksef::SyncResult> delegate_sync(const DaemonClient& client, std::int64_t company_id,
                                              std::chrono::seconds wait = manual_sync_wait);

// POST "/send-now" for one invoice and the service's result (or the failure
// of the send as the service relays it, read_relayed_error), waited for the
// window's wait of `limits`: longer than the service's own limit for the
// send, so the wait never ends while the service still sends. A stop request
// gives up the wait for the answer (the service goes on with the send); the
// outcome is then the lost-answer failure. With `settled`, what the service
// settled of an earlier run's send first (the answer's "settled") lands there.
ManualOutcome<ksef::SendInvoiceResult> delegate_send(const DaemonClient& client, std::int64_t invoice_id,
                                                     std::stop_token stop = {},
                                                     const SendLimits& limits = daemon_send_limits,
                                                     std::vector<ksef::orchestration::SettledInvoice>* settled = {});

// What a reply of "/send-now" says the service settled of earlier runs'
// sends before it sent (its "settled"); none when it says nothing, and a
// list it cannot read is logged and taken as none.
std::vector<ksef::orchestration::SettledInvoice> read_settled(const nlohmann::json& reply);

} // namespace app_lib::daemon
