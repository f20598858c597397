// The one HTTP client of the program: every outside service (NBP, KSeF, the
// VAT white list, the company look-up, update checks, the local service) is
// reached through it.
//
// Invariants: every request has a connect time-out and a total time-out; a
// response body larger than the client's limit is refused, never cut short
// and passed on; addresses on the loopback interface never go through a proxy
// taken from the environment; libcurl's global state is set up once, before
// `main` runs, and torn down after it. A client is used by one thread at a
// time; its connections are reused by its requests and closed with it, or,
// when it is opened on a `ConnectionShare`, by every client of that share on
// any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace app_lib::net {

enum class Method { Get, Post, Put, Delete };

struct Header {
    std::string name;
    std::string value;
    friend bool operator==(const Header&, const Header&) = default;
};

struct Request {
    Method method = Method::Get;
    std::string url;
    std::vector<Header> headers;
    std::string body; // sent for Post and Put
    // On a connection of its own: libcurl sends a request again by itself
    // when a reused connection ends without an answer, which must never
    // happen to a request that may already have taken effect.
    bool fresh_connection = false;
};

struct Response {
    long status = 0;
    std::vector<Header> headers; // of the last response when redirects were followed
    std::string body;
    // The first header of that name, compared without regard to letter case.
    std::optional<std::string_view> header(std::string_view name) const;
};

enum class Redirects { Follow, Refuse };

// What kind of transport fault ended the last failed request: the peer could
// not be reached (name or connection), the time-out ran out, the answer's
// body broke off or was refused, the peer closed the connection without an
// answer, a stop of the work ended it, or anything else (a malformed address).
enum class TransportFault { None, Connect, Timeout, Body, NoAnswer, Stopped, Other };

// Connections, DNS answers and TLS sessions shared by the clients opened on
// it, on any thread; it outlives them through their shared ownership.
class ConnectionShare {
  public:
    static Result<std::shared_ptr<ConnectionShare>> open();
    ~ConnectionShare();
    ConnectionShare(const ConnectionShare&) = delete;
    ConnectionShare& operator=(const ConnectionShare&) = delete;

    struct State;

  private:
    explicit ConnectionShare(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
    friend class HttpClient;
};

struct ClientOptions {
    std::chrono::milliseconds connect_timeout{5'000};
    std::chrono::milliseconds request_timeout{10'000};
    std::size_t max_response_bytes = 16 * 1024 * 1024;
    Redirects redirects = Redirects::Follow;  // at most 10 in a row
    std::shared_ptr<ConnectionShare> share{}; // none: the client keeps its own connections
    // A stop request ends a request in flight at once, as a transport fault
    // ("Other"). A client without one takes the stop of the thread's
    // `StopScope`, if any; else it runs to its time-out.
    std::stop_token stop{};
    // The answer is complete with its final head: the body is neither waited
    // for nor kept, and a redirect is not followed.
    bool head_only = false;
};

// While it lives, requests sent on this thread by clients without a stop of
// their own end when `stop` is requested: the work of a thread that its owner
// may ask to stop reaches the network through code that knows nothing of it.
//
// Why the work is asked to stop: the work itself ends (the program or its
// loop stops), or background work gives way to the user's own work, which
// goes first. A scope given no cause of its own keeps the enclosing one's.
enum class StopCause : std::uint8_t { Stopping, GivingWay };

class StopScope {
  public:
    explicit StopScope(std::stop_token stop, const std::atomic<StopCause>* cause = nullptr);
    ~StopScope();
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

  private:
    std::stop_token previous_;
    const std::atomic<StopCause>* previous_cause_;
};

// The stop of the innermost StopScope of this thread; a token that can never
// stop (stop_possible() false) outside any.
std::stop_token current_stop();
// The cause of that stop (Stopping outside any scope that names one).
StopCause current_stop_cause();
// Why work stopped by it ended, in the user's words: "praca jest
// zatrzymywana", or "praca w tle ustępuje pracy użytkownika".
std::string_view stop_reason_text(StopCause cause);

class HttpClient {
  public:
    static Result<HttpClient> open(ClientOptions options = {});
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();

    // Any status is an answer; a failure is a transport fault, told in our
    // own words by its kind and the peer's host and port ("brak połączenia z
    // serwerem 127.0.0.1:8700", kind Network), or the size refusal "odpowiedź
    // serwera … jest większa niż {n} bajtów" (kind Http). libcurl's own
    // description goes to the log (target app_lib::net), with the address
    // without its query.
    Result<Response> send(const Request& request);
    Result<Response> get(std::string_view url);
    // The fault of the last request that failed; None after a request that got an answer.
    TransportFault last_fault() const { return last_fault_; }

  private:
    struct Handle;
    HttpClient(std::unique_ptr<Handle> handle, ClientOptions options);
    std::unique_ptr<Handle> handle_;
    ClientOptions options_;
    TransportFault last_fault_ = TransportFault::None;
};

// The body as UTF-8 text, decoded by the charset that the Content-Type header
// names (UTF-8 when it names none); bytes that do not decode become U+FFFD.
// Fails only for a charset that the system cannot convert from.
Result<std::string> body_text(const Response& response);

// "https://host/a?…" for messages and log records: the address up to its
// first "?", whose query may carry a signature.
std::string redact_url_query(std::string_view url);

// "404 Not Found"; a code without a standard phrase reads "599 <unknown status code>".
std::string status_text(long status);
// "Not Found"; none for a code without a standard phrase.
std::optional<std::string_view> reason_phrase(long status);

} // namespace app_lib::net
