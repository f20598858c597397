/*
 * Sends HTTP requests with libcurl and sorts failed transfers into kinds of fault, with a Polish
 * text for the user and libcurl's words for the log. HttpClient::open sets what stays the same for
 * the client's life; send sets the rest per request, runs the transfer through perform and then
 * clears the pointers to its locals. Meanwhile write_body and read_header fill the Response. A
 * stop token, from the options or the thread's StopScope, wakes the wait and ends the transfer. A
 * ConnectionShare gives several clients common connections, DNS entries and TLS sessions.
 * body_text converts an answer to UTF-8.
 */
#include "net/http.hpp"

#include <curl/curl.h>
#include <iconv.h>

#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <stop_token>
#include <utility>

#include <fmt/core.h>

#include "util/log.hpp"
#include "util/text.hpp"

namespace app_lib::net {

namespace {

constexpr std::string_view net_log_target = "app_lib::net";

// libcurl's global set-up, made on the first network call rather than at
// start, so that a program that never goes to the network never loads it.
// The libcurl of Debian 12 (7.88) makes it thread-safe itself.
struct CurlGlobal {
    // Kept so that both open functions can report a failed set-up; the destructor cleans up only
    // after a success.
    CURLcode code;
    CurlGlobal() : code(curl_global_init(CURL_GLOBAL_DEFAULT)) {}
    ~CurlGlobal() {
        if (code == CURLE_OK) curl_global_cleanup();
    }
    CurlGlobal(const CurlGlobal&) = delete;
    CurlGlobal& operator=(const CurlGlobal&) = delete;
};
// A function-local static: the first caller initialises it, and others arriving meanwhile wait for
// it.
const CurlGlobal& curl_global() {
    static const CurlGlobal global;
    return global;
}

// Loopback peers (the local service, fake peers in tests) are never reached
// through a proxy named in the environment.
constexpr const char* loopback_hosts = "localhost,127.0.0.0/8,::1";
constexpr long max_redirects = 10;

struct BodySink {
    std::string* body;
    std::size_t limit;
    bool too_large = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* target) {
    auto* sink = static_cast<BodySink*>(target);
    const std::size_t length = size * count;
    // The body never exceeds the limit, so the subtraction cannot wrap. With a limit of 100 and 90
    // bytes held, a piece of 20 is refused whole, since only 10 are left.
    if (length > sink->limit - sink->body->size()) {
        sink->too_large = true;
        return 0; // makes libcurl stop the transfer
    }
    sink->body->append(data, length);
    return length;
}

// Set by StopScope for its own thread; send falls back on it when the client's options carry no
// token that can stop.
thread_local std::stop_token thread_stop;
// Not owned: the atomic must outlive the StopScope that set it.
thread_local const std::atomic<StopCause>* thread_stop_cause = nullptr;

struct HeaderSink {
    std::vector<Header>* headers;
    bool head_only = false;
    long status = 0;        // of the status line read last
    bool head_done = false; // a final head ended and the transfer was cut there
};

// libcurl calls this once per header line, line end included. Returning anything but length aborts
// the transfer, which is why skipped lines still return it.
std::size_t read_header(char* data, std::size_t size, std::size_t count, void* target) {
    auto* sink = static_cast<HeaderSink*>(target);
    const std::size_t length = size * count;
    std::string_view line(data, length);
    // A status line starts the headers of a new response (after a redirect
    // or an interim answer): only the last response's headers are kept.
    if (line.starts_with("HTTP/")) {
        sink->headers->clear();
        const auto blank = line.find(' ');
        // The three digits after the first blank build the number: "HTTP/1.1 200 OK" gives 2, 20,
        // 200.
        sink->status = 0;
        if (blank != std::string_view::npos)
            for (char c : line.substr(blank + 1, 3)) sink->status = sink->status * 10 + (c - '0');
        return length;
    }
    if (util::trim(line).empty()) {
        // The end of a head; an interim answer's is followed by another.
        if (sink->head_only && sink->status >= 200) {
            // Lets send tell this deliberate stop from a real write error. An interim head such as
            // 103 does not get here, a 200 does.
            sink->head_done = true;
            return 0; // makes libcurl stop the transfer
        }
        return length;
    }
    // Only the first colon splits, so a value with colons of its own stays whole.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    sink->headers->push_back(
        {std::string(util::trim(line.substr(0, colon))), std::string(util::trim(line.substr(colon + 1)))});
    return length;
}

struct SlistDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

long milliseconds(std::chrono::milliseconds value) { return static_cast<long>(value.count()); }

} // namespace

// libcurl hands lock_share and unlock_share a pointer to this object, so its address must not
// change while the share exists. There is one mutex per kind of shared data.
struct ConnectionShare::State {
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    // The body runs before the mutexes are destroyed, and curl_share_cleanup may still lock them.
    ~State() {
        if (share != nullptr) curl_share_cleanup(share);
    }
};

namespace {

// Sorts by how far the transfer came: no connection, no answer, or an answer cut off. send turns
// Body into NoAnswer when no status line was read.
TransportFault transport_fault(CURLcode code, bool too_large) {
    if (too_large) return TransportFault::Body;
    switch (code) {
    case CURLE_OK: return TransportFault::None;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR: return TransportFault::Connect;
    case CURLE_OPERATION_TIMEDOUT: return TransportFault::Timeout;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR: return TransportFault::NoAnswer;
    case CURLE_ABORTED_BY_CALLBACK: return TransportFault::Stopped;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_WRITE_ERROR:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_FILESIZE_EXCEEDED: return TransportFault::Body;
    default: return TransportFault::Other;
    }
}

// The host and port an address names, for a message: the query, the path
// and any user part left out.
std::string host_of(std::string_view url) {
    const auto scheme = url.find("://");
    std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
    // The path goes first, so an "@" in it is not taken for the end of the user part; the last "@"
    // left then ends that part. A port stays in the result.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    return std::string(rest);
}

std::string_view method_name(Method method) {
    switch (method) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Delete: break;
    }
    return "DELETE";
}

// A failed request in the user's words, by what kind of fault ended it.
std::string fault_text(TransportFault fault, std::string_view host) {
    switch (fault) {
    case TransportFault::Connect: return fmt::format("brak połączenia z serwerem {}", host);
    case TransportFault::Timeout: return fmt::format("serwer {} nie odpowiedział na czas", host);
    case TransportFault::Body: return fmt::format("odpowiedź serwera {} urwała się przed końcem", host);
    case TransportFault::NoAnswer: return fmt::format("serwer {} zamknął połączenie bez odpowiedzi", host);
    case TransportFault::Stopped:
        // Reads the calling thread's cause, so it has to run while the StopScope that set it is
        // still open.
        return fmt::format("zapytanie do serwera {} przerwane: {}", host, stop_reason_text(current_stop_cause()));
    case TransportFault::None:
    case TransportFault::Other: break;
    }
    return fmt::format("nie udało się wysłać zapytania do serwera {}", host);
}

} // namespace

namespace {

// The access kind is ignored: readers lock exclusively too, as std::mutex knows no shared mode.
// The mutex stays held until libcurl calls unlock_share for the same data.
void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<ConnectionShare::State*>(user)->locks[static_cast<std::size_t>(data)].lock();
}
void unlock_share(CURL*, curl_lock_data data, void* user) {
    static_cast<ConnectionShare::State*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

// May run on the thread that requests the stop; curl_multi_wakeup is made to be called from
// another thread than the one polling.
struct WakeOnStop {
    CURLM* multi;
    void operator()() const noexcept { curl_multi_wakeup(multi); }
};

// One transfer on the client's multi handle. A stop wakes its wait, so the
// transfer ends at once, as if a callback had aborted it.
CURLcode perform(CURLM* multi, CURL* curl, const std::stop_token& stop) {
    if (stop.stop_requested()) return CURLE_ABORTED_BY_CALLBACK;
    if (curl_multi_add_handle(multi, curl) != CURLM_OK) return CURLE_FAILED_INIT;
    // Stays the result when the multi interface itself fails, so such a failure is never taken for
    // a success.
    CURLcode code = CURLE_FAILED_INIT;
    {
        // Has a block of its own because its destructor waits for a wake-up still running on
        // another thread, so none touches multi afterwards. If the stop came just before, the
        // callback runs at once and the next poll returns without waiting.
        std::stop_callback wake(stop, WakeOnStop{multi});
        while (true) {
            int running = 0;
            if (curl_multi_perform(multi, &running) != CURLM_OK) break;
            if (running == 0) {
                // A transfer's own result comes only as a message in this queue, not from
                // curl_multi_perform.
                int left = 0;
                while (CURLMsg* message = curl_multi_info_read(multi, &left))
                    if (message->msg == CURLMSG_DONE && message->easy_handle == curl) code = message->data.result;
                break;
            }
            // Waits a second at most; traffic or a wake-up ends it sooner.
            if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) break;
            if (stop.stop_requested()) {
                code = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
        }
    }
    // Reached on all ways out of the loop, so the easy handle can be added again for the next
    // request. A transfer not yet finished is ended by this.
    curl_multi_remove_handle(multi, curl);
    return code;
}

} // namespace

ConnectionShare::ConnectionShare(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here, where State is a complete type, as unique_ptr needs to delete it.
ConnectionShare::~ConnectionShare() = default;

// A failure on the way lets state go out of scope, and its destructor frees the share. The lock
// functions are set before the share leaves here, so no client uses it without them.
Result<std::shared_ptr<ConnectionShare>> ConnectionShare::open() {
    if (curl_global().code != CURLE_OK) return fail(curl_easy_strerror(curl_global().code));
    auto state = std::make_unique<State>();
    state->share = curl_share_init();
    if (state->share == nullptr) return fail("curl_share_init failed");
    CURLSH* share = state->share;
    for (curl_lock_data data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
        const CURLSHcode code = curl_share_setopt(share, CURLSHOPT_SHARE, data);
        if (code != CURLSHE_OK) return fail(curl_share_strerror(code));
    }
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &lock_share);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &unlock_share);
    // Moving the unique_ptr below leaves the State where it is, so this pointer stays valid.
    curl_share_setopt(share, CURLSHOPT_USERDATA, state.get());
    return std::shared_ptr<ConnectionShare>(new ConnectionShare(std::move(state)));
}

struct HttpClient::Handle {
    // Runs the transfers, so a stop can wake its wait; it keeps the
    // connections of a client without a share.
    CURLM* multi = nullptr;
    CURL* curl = nullptr;
    // Declared before the easy handle goes, so the share outlives it.
    std::shared_ptr<ConnectionShare> share;
    // The easy handle goes before the multi handle. The share is a member, so it is let go only
    // after this body, when the easy handle no longer uses it.
    ~Handle() {
        if (curl != nullptr) curl_easy_cleanup(curl);
        if (multi != nullptr) curl_multi_cleanup(multi);
    }
};

// A nested scope without a cause keeps the outer one's, while its token replaces the outer token
// even when empty. Scopes must end in reverse order on the thread that opened them, as the
// destructor puts back what was there before.
StopScope::StopScope(std::stop_token stop, const std::atomic<StopCause>* cause)
    : previous_(std::exchange(thread_stop, std::move(stop))),
      previous_cause_(cause != nullptr ? std::exchange(thread_stop_cause, cause) : thread_stop_cause) {}
StopScope::~StopScope() {
    thread_stop = std::move(previous_);
    thread_stop_cause = previous_cause_;
}

std::stop_token current_stop() { return thread_stop; }

StopCause current_stop_cause() {
    return thread_stop_cause != nullptr ? thread_stop_cause->load() : StopCause::Stopping;
}

std::string_view stop_reason_text(StopCause cause) {
    return cause == StopCause::GivingWay ? "praca w tle ustępuje pracy użytkownika" : "praca jest zatrzymywana";
}

// Names compare without regard to ASCII case, and the first of several equal ones wins. The view
// points into this Response and must not outlive it.
std::optional<std::string_view> Response::header(std::string_view name) const {
    const std::string wanted = util::to_lower_ascii(name);
    for (const auto& header : headers)
        if (util::to_lower_ascii(header.name) == wanted) return std::string_view(header.value);
    return std::nullopt;
}

HttpClient::HttpClient(std::unique_ptr<Handle> handle, ClientOptions options)
    : handle_(std::move(handle)), options_(options) {}
// Moving hands over handle_, so a moved-from client has none and must not send.
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> HttpClient::open(ClientOptions options) {
    if (curl_global().code != CURLE_OK) return fail(curl_easy_strerror(curl_global().code));
    auto handle = std::make_unique<Handle>();
    handle->multi = curl_multi_init();
    if (handle->multi == nullptr) return fail("curl_multi_init failed");
    handle->curl = curl_easy_init();
    if (handle->curl == nullptr) return fail("curl_easy_init failed");
    CURL* curl = handle->curl;
    // Keeps libcurl from using signals for time-outs, which would disturb a program with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(options.connect_timeout));
    // Covers the whole transfer, connecting included; libcurl takes 0 as no limit.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, milliseconds(options.request_timeout));
    // Refuses an answer by its announced length, before the body is read; write_body counts the
    // bytes when none is announced.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_response_bytes));
    curl_easy_setopt(curl, CURLOPT_NOPROXY, loopback_hosts);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, options.redirects == Redirects::Follow ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, max_redirects);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &write_body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &read_header);
    if (options.share) {
        handle->share = options.share;
        curl_easy_setopt(curl, CURLOPT_SHARE, options.share->state_->share);
    }
    return HttpClient(std::move(handle), options);
}

// One request at a time per client, since all calls set their options on the same handle. A status
// such as 500 is no failure here: it comes back in the Response, and the caller has to look at it.
Result<Response> HttpClient::send(const Request& request) {
    CURL* curl = handle_->curl;
    Response response;
    BodySink sink{&response.body, options_.max_response_bytes};

    Slist headers;
    for (const auto& header : request.headers) {
        const std::string line = fmt::format("{}: {}", header.name, header.value);
        // curl_slist_append returns null on failure and leaves the list as it was, so the old
        // pointer goes back to headers to be freed.
        curl_slist* list = headers.release();
        curl_slist* appended = curl_slist_append(list, line.c_str());
        headers.reset(appended != nullptr ? appended : list);
        if (appended == nullptr) {
            log::error(net_log_target, "{} {}: out of memory for the request's headers", method_name(request.method),
                       redact_url_query(request.url));
            return fail(fault_text(TransportFault::Other, host_of(request.url)));
        }
    }

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    // Clears the PUT or DELETE of an earlier request, which would otherwise replace this one's
    // method.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, request.fresh_connection ? 1L : 0L);
    switch (request.method) {
    case Method::Get: curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L); break;
    case Method::Post:
    case Method::Put:
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // The explicit size lets the body contain zero bytes. libcurl keeps only the pointer set
        // below, so request.body must stay unchanged until the transfer ends.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        if (request.method == Method::Put) curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
        break;
    case Method::Delete:
        // Starts from a plain GET, so no body of an earlier POST is sent along.
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
        break;
    }
    HeaderSink head{&response.headers, options_.head_only};
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &head);
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);

    // The client's own token wins; the thread's is used only when the options hold none that could
    // ever stop.
    CURLcode code = perform(handle_->multi, curl, options_.stop.stop_possible() ? options_.stop : thread_stop);
    // read_header ended the transfer on purpose, which libcurl reports as a write error; the head
    // is complete, so it counts as a success.
    if (head.head_done && code == CURLE_WRITE_ERROR) code = CURLE_OK;

    // Nothing set above may outlive this call.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);

    last_fault_ = transport_fault(code, sink.too_large);
    // A connection that broke before the status line brought no answer at all.
    if (last_fault_ == TransportFault::Body && head.status == 0) last_fault_ = TransportFault::NoAnswer;
    // Either write_body counted too many bytes or libcurl refused the announced length. Both get
    // the kind Http, since the server did answer.
    if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) {
        log::info(net_log_target, "{} {}: the answer's body is larger than {} bytes", method_name(request.method),
                  redact_url_query(request.url), options_.max_response_bytes);
        return fail(ErrorKind::Http, fmt::format("odpowiedź serwera {} jest większa niż {} bajtów",
                                                 host_of(request.url), options_.max_response_bytes));
    }
    // No answer came (connection, TLS, time-out, a reply cut off): a network
    // failure, never an HTTP status. libcurl's words are for the log only.
    if (code != CURLE_OK) {
        log::info(net_log_target, "{} {}: {}", method_name(request.method), redact_url_query(request.url),
                  error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code));
        return fail(ErrorKind::Network, fault_text(last_fault_, host_of(request.url)));
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

Result<Response> HttpClient::get(std::string_view url) {
    Request request;
    request.url = std::string(url);
    return send(request);
}

namespace {

// The charset parameter of a Content-Type value, unquoted and in lower case; empty when absent.
std::string charset_of(std::string_view content_type) {
    // Walks the parameters behind each ";" and takes the first charset: text/html;
    // charset="ISO-8859-2" gives iso-8859-2. For the last parameter find gives npos, and substr
    // cuts the huge length down to what is left.
    std::size_t at = 0;
    while ((at = content_type.find(';', at)) != std::string_view::npos) {
        std::string_view parameter = util::trim(content_type.substr(at + 1, content_type.find(';', at + 1) - at - 1));
        ++at;
        const auto equals = parameter.find('=');
        if (equals == std::string_view::npos) continue;
        if (util::to_lower_ascii(util::trim(parameter.substr(0, equals))) != "charset") continue;
        std::string_view value = util::trim(parameter.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return util::to_lower_ascii(value);
    }
    return {};
}

struct IconvClose {
    // Two things to let go: the conversion itself and the heap cell that holds its handle.
    void operator()(iconv_t* handle) const noexcept {
        iconv_close(*handle);
        delete handle;
    }
};

} // namespace

// Text without a charset is taken as UTF-8, and a charset iconv does not know is an error.
// Otherwise each pass converts what fits into the chunk: 10000 ASCII bytes marked iso-8859-2 take
// three passes of 4096, 4096 and 1808 bytes.
Result<std::string> body_text(const Response& response) {
    const std::string charset = charset_of(response.header("Content-Type").value_or(""));
    if (charset.empty() || charset == "utf-8" || charset == "utf8") return util::lossy_utf8(response.body);
    iconv_t opened = iconv_open("UTF-8", charset.c_str());
    if (opened == reinterpret_cast<iconv_t>(-1)) return fail(fmt::format("unsupported charset \"{}\"", charset));
    std::unique_ptr<iconv_t, IconvClose> converter(new iconv_t(opened));
    std::string out;
    std::string_view rest = response.body;
    std::array<char, 4096> chunk{};
    while (!rest.empty()) {
        char* in = const_cast<char*>(rest.data());
        std::size_t in_left = rest.size();
        char* target = chunk.data();
        std::size_t out_left = chunk.size();
        const std::size_t done = iconv(*converter, &in, &in_left, &target, &out_left);
        out.append(chunk.data(), chunk.size() - out_left);
        // in_left counts what iconv did not consume, so the next pass goes on from exactly there.
        rest = rest.substr(rest.size() - in_left);
        // E2BIG only means that the chunk is full, and the next pass goes on. Other errors drop
        // one byte each, so the loop cannot stick on a bad one.
        if (done == static_cast<std::size_t>(-1) && errno != E2BIG) {
            // An invalid or incomplete sequence: one replacement character for its first byte.
            util::append_utf8(out, 0xFFFD);
            rest.remove_prefix(1);
        }
    }
    return out;
}

// Only what follows the "?" is hidden, the path stays readable: "/a?b=1" becomes "/a?…".
std::string redact_url_query(std::string_view url) {
    const auto query = url.find('?');
    if (query == std::string_view::npos) return std::string(url);
    return fmt::format("{}?…", url.substr(0, query));
}

// 404 gives "404 Not Found"; 599, which has no entry in the table, gets the fallback text after
// its number.
std::string status_text(long status) {
    return fmt::format("{} {}", status, reason_phrase(status).value_or("<unknown status code>"));
}

// The map is built on the first call. The views given out point at string literals, so they stay
// valid for the whole run.
std::optional<std::string_view> reason_phrase(long status) {
    static const std::map<long, const char*> phrases = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    auto found = phrases.find(status);
    if (found == phrases.end()) return std::nullopt;
    return std::string_view(found->second);
}

} // namespace app_lib::net
