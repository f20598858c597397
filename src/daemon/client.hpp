// The client side of the background service's local HTTP interface, shared
// by the desktop, console and tray programs.
//
// A service is found through "daemon.json" in the data directory and used
// only while the process it names is alive and it has published both its
// token and its port. Every request goes to 127.0.0.1 with the bearer token,
// never through a proxy, over one process-wide connection share; every
// answer passes read_daemon_response before its body is used, so a failure
// always comes back as one of the seven kinds of DaemonClientError. The
// client never retries by itself.
#pragma once

#include <atomic>
#include <chrono>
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
#include "util/secret.hpp"

namespace app_lib::daemon {

class DaemonClientError {
  public:
    enum class Kind : std::uint8_t {
        NotRunning,
        Unauthorized,
        RateLimited,
        ShuttingDown,
        Conflict,
        Status,
        Connection
    };

    static DaemonClientError not_running() { return DaemonClientError(Kind::NotRunning); }
    static DaemonClientError unauthorized() { return DaemonClientError(Kind::Unauthorized); }
    static DaemonClientError rate_limited(std::uint64_t retry_after_secs);
    static DaemonClientError shutting_down() { return DaemonClientError(Kind::ShuttingDown); }
    static DaemonClientError conflict(std::string message);
    static DaemonClientError status(std::uint16_t status, std::string message);
    static DaemonClientError connection(std::string message);

    Kind kind() const noexcept { return kind_; }
    std::uint64_t retry_after_secs() const noexcept { return retry_after_secs_; }
    std::uint16_t http_status() const noexcept { return status_; }
    const std::string& message() const noexcept { return message_; }
    // The fixed Polish text of the kind.
    std::string display() const;

    friend bool operator==(const DaemonClientError&, const DaemonClientError&) = default;

  private:
    explicit DaemonClientError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::uint64_t retry_after_secs_ = 0;
    std::uint16_t status_ = 0;
    std::string message_;
};

template <class T> using DaemonResult = std::expected<T, DaemonClientError>;

// A handle to one running service; cheap to copy, copies share the pool.
struct DaemonClient {
    std::string base_url; // "http://127.0.0.1:<port>"
    Secret token;
    std::shared_ptr<net::ConnectionShare> pool;
    std::uint16_t port = 0;
};

// A request built for a service, not yet sent.
struct DaemonRequest {
    net::Request request;
    std::chrono::milliseconds timeout{0}; // zero: no request time-out
    std::shared_ptr<net::ConnectionShare> pool;
    std::stop_token stop{}; // a stop request ends the wait for the answer
};

inline constexpr std::chrono::milliseconds daemon_connect_timeout{2'000};
inline constexpr std::chrono::milliseconds daemon_status_timeout{10'000};
inline constexpr std::chrono::milliseconds daemon_send_timeout{300'000};
inline constexpr std::chrono::milliseconds daemon_data_changed_timeout{500};
// The wait for the answer head of GET "/events"; the stream itself has no limit.
inline constexpr std::chrono::milliseconds daemon_events_answer_timeout{10'000};

// Whether the process runs; a zombie and pid 0 count as ended.
bool process_alive(std::uint32_t pid) noexcept;

// "daemon.json" in the folder; none when missing, unreadable or malformed.
std::optional<DaemonInfo> read_daemon_info(const std::filesystem::path& folder);
// The descriptor only while the process it names is alive.
std::optional<DaemonInfo> find_daemon(const std::filesystem::path& data_dir);

// The process-wide connection share, created on first use; a failed creation
// is returned (as Connection) and retried by the next call.
DaemonResult<std::shared_ptr<net::ConnectionShare>> daemon_http_client();

// None when the descriptor lacks the token or the port; the pool's creation
// error otherwise wins.
std::optional<DaemonResult<DaemonClient>>
daemon_client_from_info(const DaemonInfo& info, const DaemonResult<std::shared_ptr<net::ConnectionShare>>& pool);

DaemonRequest daemon_get(const DaemonClient& client, std::string_view path);
DaemonRequest daemon_post(const DaemonClient& client, std::string_view path, const nlohmann::json& body,
                          std::chrono::milliseconds timeout);
// Sends; a transport failure becomes NotRunning (refused) or Connection.
DaemonResult<net::Response> send_daemon_request(const DaemonRequest& request);
// A 2xx answer unchanged; every other status becomes its error kind.
DaemonResult<net::Response> read_daemon_response(net::Response response);
// send_daemon_request, then read_daemon_response.
DaemonResult<net::Response> call_daemon(const DaemonRequest& request);

// GET "/status", 10 s.
DaemonResult<DaemonStatus> fetch_daemon_status(const DaemonClient& client);

struct DaemonStatusRead {
    DaemonClient client;
    DaemonStatus status;
};
// Nothing when no service runs or it has not published its port yet.
DaemonResult<std::optional<DaemonStatusRead>> read_daemon_status(const std::filesystem::path& data_dir);

// POST "/shutdown" with {}, 10 s; the answer's body is not read.
DaemonResult<void> request_daemon_shutdown(const DaemonClient& client);
// POST "/recovery-notice" with {}, 10 s: the notice the service held, if any.
DaemonResult<std::optional<SendingRecoveredPayload>> post_recovery_notice(const DaemonClient& client);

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

    // The next chunk of the body; none at the end of the stream.
    DaemonResult<std::optional<std::string>> read_chunk();
    void close() noexcept;

    SseDecoder decoder;
    std::deque<SseEvent> queue;

  private:
    std::shared_ptr<Transfer> transfer_;
};

DaemonResult<std::unique_ptr<DaemonEventStream>> open_daemon_event_stream(const DaemonClient& client);
// The next event; none at the end of the stream.
DaemonResult<std::optional<SseEvent>> next_daemon_event(DaemonEventStream& stream);

} // namespace app_lib::daemon
