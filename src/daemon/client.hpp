// The client side of the background service's local HTTP interface, shared
// by the desktop, console and tray programs.
//
// A service is found through "daemon.json" in the data directory and used
// only while the process it names is alive and it has published both its
// token and its port. Every request goes to 127.0.0.1 with the bearer token,
// never through a proxy, over one process-wide connection share; every
// answer passes read_daemon_response before its body is used, so a failure
// always comes back as an Error of one of three kinds: DaemonNotRunning
// (nothing listens), Network (the connection broke or the answer did not
// read; the transport's text) or Http with the answer's status: 401 (the
// token refused), 429 (KSeF's limit, its wait in `retry_after`), 503 (the
// service shutting down), 409 (a conflict) or any other, the last two with
// the service's own text. The client never retries by itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/records.hpp"
#include "net/http.hpp"
#include "util/result.hpp"
#include "util/secret.hpp"

namespace app_lib::daemon {

// The failures of a call. The fixed ones carry their text ("demon nie
// działa", "demon odrzucił token z daemon.json", "KSeF ograniczył liczbę
// żądań; ponów za {n} s", "demon się zamyka"); a conflict and another status
// the service's text, a connection failure the transport's.
Error daemon_not_running();
Error daemon_token_refused();
Error daemon_rate_limited(std::uint64_t retry_after_secs);
Error daemon_shutting_down();
Error daemon_conflict(std::string message);
Error daemon_status_error(int status, std::string message);
Error daemon_connection_error(std::string message);

// Read from the error's kind and status.
inline bool is_daemon_not_running(const Error& error) noexcept { return error.kind == ErrorKind::DaemonNotRunning; }
inline bool is_daemon_token_refused(const Error& error) noexcept { return error.http_status == 401; }
inline bool is_daemon_shutting_down(const Error& error) noexcept { return error.http_status == 503; }
inline bool is_daemon_conflict(const Error& error) noexcept { return error.http_status == 409; }
// The wait a rate-limited answer asked for, in seconds; 0 without one.
std::uint64_t daemon_retry_after_secs(const Error& error) noexcept;
// The text shown for a failure: "błąd połączenia z demonem: {text}" for a
// connection, "demon odpowiedział {status}: {text}" for a status without a
// case of its own, the error's text otherwise.
std::string daemon_error_display(const Error& error);

// A handle to one running service; cheap to copy, copies share the pool.
struct DaemonClient {
    std::string base_url; // "http://127.0.0.1:<port>"
    Secret token;
    std::shared_ptr<net::ConnectionShare> pool;
    std::uint16_t port = 0;
    // The database the service published (DaemonInfo::database); orders
    // name it, so that a service on another database refuses them.
    std::optional<std::string> database{};
};
// The order's body naming the client's database, when it knows one.
nlohmann::json order_body(const DaemonClient& client, nlohmann::json body);

// A request built for a service, not yet sent.
struct DaemonRequest {
    net::Request request;
    std::chrono::milliseconds timeout{0}; // zero: no request time-out
    std::shared_ptr<net::ConnectionShare> pool;
    std::stop_token stop{}; // a stop request ends the wait for the answer
};

inline constexpr std::chrono::milliseconds daemon_connect_timeout{2'000};
inline constexpr std::chrono::milliseconds daemon_status_timeout{10'000};
// The two time limits of a send handed to the service (POST "/send-now"
// naming an invoice): it ends there within `service` wherever it stands
// (ksef::send::send_invoice_within); the window waits that long and the
// margin for what follows the stop (the outcome recorded, the answer sent),
// so it never gives up on a service that still sends.
struct SendLimits {
    std::chrono::milliseconds service{240'000};
    std::chrono::milliseconds answer_margin{60'000};
    constexpr std::chrono::milliseconds window_wait() const { return service + answer_margin; }
};
inline constexpr SendLimits daemon_send_limits{};
inline constexpr std::chrono::milliseconds daemon_data_changed_timeout{500};
// The wait for the answer head of GET "/events"; the stream itself has no limit.
inline constexpr std::chrono::milliseconds daemon_events_answer_timeout{10'000};

// Whether the process runs; a zombie and pid 0 count as ended.
bool process_alive(std::uint32_t pid) noexcept;

// The largest "daemon.json" that is read; the service writes a few hundred bytes.
inline constexpr std::size_t daemon_info_max_bytes = 64 * 1024;

// "daemon.json" in the folder, the one reader of every program: none when
// missing, unreadable or not a DaemonInfo; refused (kind Damaged) when it is
// no regular file (a FIFO, a device, a link to one) or larger than
// daemon_info_max_bytes, so that no client waits or reads without end.
Result<std::optional<DaemonInfo>> load_daemon_info(const std::filesystem::path& folder);
// As load_daemon_info, a refused file counting as none.
std::optional<DaemonInfo> read_daemon_info(const std::filesystem::path& folder);
// The descriptor only while the process it names is alive; a refused file
// (load_daemon_info) names no service and is logged.
Result<std::optional<DaemonInfo>> load_live_daemon_info(const std::filesystem::path& data_dir);
std::optional<DaemonInfo> find_daemon(const std::filesystem::path& data_dir);

// The process-wide connection share, created on first use; a failed creation
// is returned (as Connection) and retried by the next call.
Result<std::shared_ptr<net::ConnectionShare>> daemon_http_client();

// None when the descriptor lacks the token or the port; the pool's creation
// error otherwise wins.
std::optional<Result<DaemonClient>> daemon_client_from_info(const DaemonInfo& info,
                                                            const Result<std::shared_ptr<net::ConnectionShare>>& pool);

DaemonRequest daemon_get(const DaemonClient& client, std::string_view path);
DaemonRequest daemon_post(const DaemonClient& client, std::string_view path, const nlohmann::json& body,
                          std::chrono::milliseconds timeout);
// Sends; a transport failure becomes NotRunning (refused) or Connection.
Result<net::Response> send_daemon_request(const DaemonRequest& request);
// A 2xx answer unchanged; every other status becomes its error kind.
Result<net::Response> read_daemon_response(net::Response response);
// send_daemon_request, then read_daemon_response.
Result<net::Response> call_daemon(const DaemonRequest& request);

// The status with which the service answers a send that failed there
// ("/send-now" naming an invoice).
inline constexpr int daemon_send_failed_status = 422;
// A failure that the service relays as it came: {"error": text} with the
// error's kind ("kind", its text) and each slot it holds ("http_status",
// "sqlite_code", "ksef_code", "retry_after_secs", "field"), so that the
// caller words it as it would a failure of its own.
nlohmann::ordered_json relayed_error_body(const Error& error);
// The failure that a daemon_send_failed_status answer relays: its text with
// the kind and slots it names (kind Unknown when it names none, as an older
// service answers); none for any other answer or a body without "error".
std::optional<Error> read_relayed_error(const net::Response& response);

// GET "/status", 10 s.
Result<DaemonStatus> fetch_daemon_status(const DaemonClient& client);

struct DaemonStatusRead {
    DaemonClient client;
    DaemonStatus status;
};
// Nothing when no service runs, it has not published its port yet, or
// "daemon.json" is refused (load_daemon_info).
Result<std::optional<DaemonStatusRead>> read_daemon_status(const std::filesystem::path& data_dir);

// POST "/shutdown" with {}, 10 s; the answer's body is not read.
Result<void> request_daemon_shutdown(const DaemonClient& client);
// POST "/recovery-notice" with {}, 10 s: the notice the service held, if any.
Result<std::optional<SendingRecoveredPayload>> post_recovery_notice(const DaemonClient& client);

// The short form of an error body: white space collapsed, at most `limit`
// characters and then "…".
std::string summarize_response_body(std::string_view text, std::size_t limit = 200);

// ---- the event stream

struct SseEvent {
    std::string event;
    nlohmann::json data;
    friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

class SseDecoder {
  public:
    // The events that these bytes complete, in order; an unfinished line waits.
    std::vector<SseEvent> feed(std::string_view bytes);

  private:
    std::string pending_;
    std::vector<std::string> data_lines_;
    std::optional<std::string> event_name_;
};

// An open GET "/events". The answer's head must come within
// daemon_events_answer_timeout; the body has no limit. Closing (or
// destroying) it from any thread ends the transfer.
class DaemonEventStream {
  public:
    struct Transfer;
    explicit DaemonEventStream(std::shared_ptr<Transfer> transfer);
    ~DaemonEventStream();
    DaemonEventStream(const DaemonEventStream&) = delete;
    DaemonEventStream& operator=(const DaemonEventStream&) = delete;

    // The next chunk of the body; none at the end of the stream. With a
    // `silence` limit, a stream that brings nothing for that long fails as a
    // service that does not answer in time (the service's keep-alives count).
    Result<std::optional<std::string>> read_chunk(std::optional<std::chrono::milliseconds> silence = std::nullopt);
    void close() noexcept;

    SseDecoder decoder;
    std::deque<SseEvent> queue;

  private:
    std::shared_ptr<Transfer> transfer_;
};

Result<std::unique_ptr<DaemonEventStream>> open_daemon_event_stream(const DaemonClient& client);
// The next event; none at the end of the stream. `silence` bounds each wait
// for the stream's next bytes (DaemonEventStream::read_chunk).
Result<std::optional<SseEvent>> next_daemon_event(DaemonEventStream& stream,
                                                  std::optional<std::chrono::milliseconds> silence = std::nullopt);

} // namespace app_lib::daemon
