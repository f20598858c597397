/*
 * Talks to the background service over HTTP on the loopback address. The service is found through
 * an info file in the data folder, whose process id must still be alive; port and token from that
 * file make a DaemonClient, and requests are built from it. Ordinary requests pass through
 * call_daemon, which turns transport faults and refusing statuses into one set of Error values.
 * The event stream instead runs curl on a worker thread that fills a mutex-guarded Transfer, while
 * the reader waits for chunks, decodes them and takes events from a queue. Closing a stream sets a
 * flag the worker notices in its curl callbacks, and destroying it waits for that worker.
 */
#include "daemon/client.hpp"

#include <curl/curl.h>
#include <signal.h>

#include <climits>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "records/parse.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/util.hpp"

namespace app_lib::daemon {

namespace {

constexpr std::string_view log_target = "app_lib::daemon::client";

std::string status_path_error(std::string_view cause) {
    return fmt::format("niepoprawna odpowiedź /status: {}", cause);
}

} // namespace

// ---- errors

Error daemon_not_running() { return Error(ErrorKind::DaemonNotRunning, "demon nie działa"); }
Error daemon_token_refused() { return daemon_status_error(401, "demon odrzucił token z daemon.json"); }
Error daemon_rate_limited(std::uint64_t retry_after_secs) {
    Error error =
        daemon_status_error(429, fmt::format("KSeF ograniczył liczbę żądań; ponów za {} s", retry_after_secs));
    // The wait is capped before the cast, as a value above INT64_MAX would turn into a negative
    // duration. The message still shows the number as received.
    error.retry_after =
        std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(retry_after_secs, INT64_MAX)));
    return error;
}
Error daemon_shutting_down() { return daemon_status_error(503, "demon się zamyka"); }
Error daemon_conflict(std::string message) { return daemon_status_error(409, std::move(message)); }
// The status is stored beside the text, so callers can tell the refusals apart without reading the
// message.
Error daemon_status_error(int status, std::string message) {
    Error error(ErrorKind::Http, std::move(message));
    error.http_status = status;
    return error;
}
Error daemon_connection_error(std::string message) { return Error(ErrorKind::Network, std::move(message)); }

std::uint64_t daemon_retry_after_secs(const Error& error) noexcept {
    // A negative wait counts as none; cast to unsigned it would become an enormous one.
    if (!error.retry_after || error.retry_after->count() < 0) return 0;
    return static_cast<std::uint64_t>(error.retry_after->count());
}

std::string daemon_error_display(const Error& error) {
    if (error.kind == ErrorKind::Network) return fmt::format("błąd połączenia z demonem: {}", error.text());
    // The refusals excluded here carry a complete sentence of their own and are shown without the
    // status prefix. A plain 500 with text "x" reads "demon odpowiedział 500: x".
    if (error.kind == ErrorKind::Http && error.http_status && !is_daemon_token_refused(error) &&
        !is_rate_limited(error) && !is_daemon_shutting_down(error) && !is_daemon_conflict(error))
        return fmt::format("demon odpowiedział {}: {}", *error.http_status, error.text());
    return error.text();
}

// ---- finding the service

bool process_alive(std::uint32_t pid) noexcept {
    // kill(0, …) and negative pids address process groups, never one process.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
    // Signal 0 delivers nothing and only tests for the process. EPERM means that it exists but
    // belongs to another user, so it counts as alive.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
    // An ended child that nobody has waited for still answers kill: read its state.
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    // Without a readable state the answer from kill stands.
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The line reads like "1234 (name) S 1 ...". The name may itself contain spaces and
    // parentheses, so the last ')' is sought, and the state letter is two characters after it.
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return true;
    const char state = line[close + 2];
    // Z is a zombie and X a dead process; neither can answer requests.
    return state != 'Z' && state != 'X';
}

// Only a read error of kind Damaged is passed on. A missing file, other read errors and text that
// does not parse all give an empty optional.
Result<std::optional<DaemonInfo>> load_daemon_info(const std::filesystem::path& folder) {
    auto text = util::read_small_file(folder / daemon_info_file_name, daemon_info_max_bytes);
    if (!text) {
        if (text.error().kind == ErrorKind::Damaged) return std::unexpected(std::move(text.error()));
        return std::optional<DaemonInfo>();
    }
    if (!*text) return std::optional<DaemonInfo>();
    // The explicit string_view selects the text reader; a std::string converts to a path as well,
    // and the call would be ambiguous.
    auto info = read_daemon_info(std::string_view(**text));
    if (!info) return std::optional<DaemonInfo>();
    return std::optional<DaemonInfo>(*std::move(info));
}

std::optional<DaemonInfo> read_daemon_info(const std::filesystem::path& folder) {
    auto info = load_daemon_info(folder);
    return info ? *std::move(info) : std::nullopt;
}

Result<std::optional<DaemonInfo>> load_live_daemon_info(const std::filesystem::path& data_dir) {
    auto loaded = load_daemon_info(data_dir);
    if (!loaded) {
        // No service publishes such a file: none runs, and the next start writes its own over it.
        log::warn(log_target, "Pomijam daemon.json: {}", loaded.error().text());
        return std::optional<DaemonInfo>();
    }
    auto& info = *loaded;
    // The file can outlive the service that wrote it, so an entry whose process has ended counts
    // as no service.
    if (!info || !process_alive(info->pid)) return std::optional<DaemonInfo>();
    return info;
}

std::optional<DaemonInfo> find_daemon(const std::filesystem::path& data_dir) {
    auto info = load_live_daemon_info(data_dir);
    return info ? *std::move(info) : std::nullopt;
}

// ---- the pool and requests

Result<std::shared_ptr<net::ConnectionShare>> daemon_http_client() {
    // One pool serves the whole process. The lock is held while opening so that two first callers
    // cannot create two, and a failed opening is not remembered, so the next call tries again.
    static std::mutex mutex;
    static std::shared_ptr<net::ConnectionShare> shared;
    std::lock_guard lock(mutex);
    if (shared) return shared;
    auto opened = net::ConnectionShare::open();
    if (!opened) return fail(daemon_connection_error(opened.error().text()));
    shared = *opened;
    return shared;
}

// The outer optional is empty when the info lacks a token or port, which means there is nothing to
// talk to; the inner error means that the pool could not be opened. The first is tested first, so
// a failed pool does not matter without an address.
std::optional<Result<DaemonClient>> daemon_client_from_info(const DaemonInfo& info,
                                                            const Result<std::shared_ptr<net::ConnectionShare>>& pool) {
    if (!info.token || !info.port) return std::nullopt;
    if (!pool) return Result<DaemonClient>(std::unexpected(pool.error()));
    return Result<DaemonClient>(
        DaemonClient{fmt::format("http://127.0.0.1:{}", *info.port), *info.token, *pool, *info.port, info.database});
}

// Replaces a "database" member the body already has. The body must be an object or null, since
// indexing another JSON type by name throws; null becomes an object.
nlohmann::json order_body(const DaemonClient& client, nlohmann::json body) {
    if (client.database) body["database"] = *client.database;
    return body;
}

// The path is appended as it stands and must begin with a slash, because the base address ends
// with the port.
DaemonRequest daemon_get(const DaemonClient& client, std::string_view path) {
    DaemonRequest out;
    out.request.method = net::Method::Get;
    out.request.url = client.base_url + std::string(path);
    out.request.headers.push_back({"Authorization", "Bearer " + client.token.reveal()});
    out.pool = client.pool;
    return out;
}

DaemonRequest daemon_post(const DaemonClient& client, std::string_view path, const nlohmann::json& body,
                          std::chrono::milliseconds timeout) {
    // Starts from the GET request so that the address, token and pool are set in one place.
    DaemonRequest out = daemon_get(client, path);
    out.request.method = net::Method::Post;
    out.request.headers.push_back({"Content-Type", "application/json"});
    // dump throws on strings that are not valid UTF-8, so texts must be cleaned before they enter
    // the body.
    out.request.body = body.dump();
    out.timeout = timeout;
    return out;
}

namespace {

// The peer is the background work on this machine: its address says nothing
// to the user, what it did or did not do is the cause.
Error transport_error(net::TransportFault fault, std::string message) {
    switch (fault) {
    case net::TransportFault::Connect: return daemon_not_running();
    case net::TransportFault::Timeout: return daemon_connection_error("praca w tle nie odpowiedziała na czas");
    case net::TransportFault::Body: return daemon_connection_error("odpowiedź pracy w tle urwała się przed końcem");
    case net::TransportFault::NoAnswer:
        return daemon_connection_error("praca w tle zamknęła połączenie bez odpowiedzi");
    case net::TransportFault::None:
    case net::TransportFault::Stopped:
    case net::TransportFault::Other: break;
    }
    return daemon_connection_error(std::move(message));
}

// A byte-order mark wins over the declared charset; an unknown charset reads as UTF-8.
Result<std::string> error_body_text(const net::Response& response) {
    // A reduced copy is decoded: the body without its mark and at most one Content-Type, so that
    // the charset chosen here is the one that counts.
    net::Response plain;
    plain.status = response.status;
    std::string_view body = response.body;
    std::optional<std::string> charset;
    if (body.starts_with("\xEF\xBB\xBF")) {
        body.remove_prefix(3);
        charset = "utf-8";
    } else if (body.starts_with("\xFF\xFE")) {
        body.remove_prefix(2);
        charset = "utf-16le";
    } else if (body.starts_with("\xFE\xFF")) {
        body.remove_prefix(2);
        charset = "utf-16be";
    }
    plain.body = std::string(body);
    if (charset) {
        plain.headers.push_back({"Content-Type", "text/plain; charset=" + *charset});
    } else if (auto type = response.header("Content-Type")) {
        plain.headers.push_back({"Content-Type", std::string(*type)});
        auto decoded = net::body_text(plain);
        if (decoded) return decoded;
        // The declared type could not be decoded, so the last attempt runs without it.
        plain.headers.clear();
    }
    return net::body_text(plain);
}

// The JSON library keeps signed and unsigned integers apart, so a non-negative signed value is
// accepted too. Fractions are refused, even 5.0.
bool is_plain_unsigned_integer(const nlohmann::json& value) {
    return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

} // namespace

// Folds each run of whitespace into one blank and cuts after limit characters, not bytes. With
// limit 5, "ab\n\n cdef" first becomes "ab cdef" and then "ab cd…".
std::string summarize_response_body(std::string_view text, std::size_t limit) {
    std::string collapsed;
    std::string word;
    std::size_t pos = 0;
    // The blank is added only between words, so whitespace at either end of the text disappears.
    auto flush = [&] {
        if (word.empty()) return;
        if (!collapsed.empty()) collapsed.push_back(' ');
        collapsed += word;
        word.clear();
    };
    while (pos < text.size()) {
        const std::size_t start = pos;
        const char32_t c = util::decode_utf8(text, pos);
        if (util::is_unicode_whitespace(c))
            flush();
        else
            word.append(text.substr(start, pos - start));
    }
    flush();
    std::size_t count = 0;
    pos = 0;
    while (pos < collapsed.size()) {
        // Reached only while text is left, so a text of exactly limit characters gets no ellipsis.
        // The position lies on a character boundary, and no character is split.
        if (count == limit) return collapsed.substr(0, pos) + "\u2026";
        util::decode_utf8(collapsed, pos);
        ++count;
    }
    return collapsed;
}

// An answer with any HTTP status is a success here; only a failure to get an answer is an error.
// Judging the status is left to read_daemon_response.
Result<net::Response> send_daemon_request(const DaemonRequest& request) {
    net::ClientOptions options;
    options.connect_timeout = daemon_connect_timeout;
    options.request_timeout = request.timeout;
    // The request carries the bearer token and is meant for this one address, so redirects are
    // refused.
    options.redirects = net::Redirects::Refuse;
    options.share = request.pool;
    options.stop = request.stop;
    auto client = net::HttpClient::open(options);
    if (!client) return fail(daemon_connection_error(client.error().text()));
    auto response = client->send(request.request);
    // The fault belongs to the client's last transfer, so it is read from the same client that
    // sent the request.
    if (!response) return std::unexpected(transport_error(client->last_fault(), response.error().text()));
    return *std::move(response);
}

// Passes 2xx answers through unchanged and turns every other status into an error. For 401 and 503
// the status says enough, and the body is not looked at.
Result<net::Response> read_daemon_response(net::Response response) {
    const long status = response.status;
    if (status >= 200 && status <= 299) return response;
    if (status == 401) return fail(daemon_token_refused());
    if (status == 503) return fail(daemon_shutting_down());

    std::string text;
    std::optional<std::string> read_error;
    if (auto decoded = error_body_text(response)) {
        text = *std::move(decoded);
    } else {
        read_error = decoded.error().text();
        log::warn(log_target, "Odpowiedź demona {}: nie udało się odczytać treści ({})", net::status_text(status),
                  *read_error);
    }
    const std::string summary = summarize_response_body(text);
    nlohmann::json body;
    // If decoding failed above, the text is empty, parsing fails and the summary is empty too, so
    // no second warning is logged. The body then stays null, which the object tests below rely on.
    if (auto parsed = records::parse_json(text))
        body = std::move(*parsed);
    else if (!summary.empty())
        log::warn(log_target, "Odpowiedź demona {} bez JSON ({}): {}", net::status_text(status), parsed.error().text(),
                  summary);

    if (status == 429) {
        // Used when the body names no usable wait: one that is missing, negative or fractional
        // leaves 60 seconds.
        std::uint64_t seconds = 60;
        if (body.is_object()) {
            auto found = body.find("retry_after_secs");
            if (found != body.end() && is_plain_unsigned_integer(*found)) seconds = found->get<std::uint64_t>();
        }
        return fail(daemon_rate_limited(seconds));
    }
    std::string message;
    // The text is chosen in order: the "error" string, the decoding failure, the summary, then a
    // note that the body was empty. Valid JSON that is not an object, such as a list, falls
    // through to the summary.
    auto error_member = body.is_object() ? body.find("error") : body.end();
    if (body.is_object() && error_member != body.end() && error_member->is_string())
        message = error_member->get<std::string>();
    else if (read_error)
        message = fmt::format("odpowiedź {} (treści nie udało się odczytać: {})", status, *read_error);
    else if (!summary.empty())
        message = fmt::format("odpowiedź {}: {}", status, summary);
    else
        message = fmt::format("odpowiedź {} bez treści", status);
    if (status == 409) return fail(daemon_conflict(std::move(message)));
    Error error = daemon_status_error(static_cast<int>(status), std::move(message));
    // A refusal for the storage's cause names its code, so a client can word the cause its own way.
    if (auto code = body.is_object() ? body.find("sqlite_code") : body.end();
        body.is_object() && code != body.end() && code->is_number_integer())
        error.sqlite_code = code->get<int>();
    return fail(std::move(error));
}

// Writes an error so that read_relayed_error can rebuild it on the other side; the key names must
// stay the same in both. Details the error lacks are left out and not written as null.
nlohmann::ordered_json relayed_error_body(const Error& error) {
    nlohmann::ordered_json body;
    body["error"] = error.text();
    body["kind"] = error_kind_text(error.kind);
    if (error.http_status) body["http_status"] = *error.http_status;
    if (error.sqlite_code) body["sqlite_code"] = *error.sqlite_code;
    if (error.ksef_code) body["ksef_code"] = *error.ksef_code;
    if (error.retry_after) body["retry_after_secs"] = error.retry_after->count();
    if (error.field) body["field"] = *error.field;
    return body;
}

// None means that the answer is not a relayed error: another status, an undecodable body or no
// "error" text. Beyond that text, a detail of the wrong type is ignored and does not spoil the
// rest.
std::optional<Error> read_relayed_error(const net::Response& response) {
    if (response.status != daemon_send_failed_status) return std::nullopt;
    auto decoded = error_body_text(response);
    if (!decoded) return std::nullopt;
    auto body = records::parse_json(*decoded);
    if (!body || !body->is_object()) return std::nullopt;
    // The pointer refers into the parsed body and is valid only as long as that lives.
    const auto member = [&](const char* key) -> const nlohmann::json* {
        auto found = body->find(key);
        return found == body->end() ? nullptr : &*found;
    };
    const auto* text = member("error");
    if (!text || !text->is_string()) return std::nullopt;
    Error error(text->get<std::string>());
    if (const auto* kind = member("kind"); kind && kind->is_string())
        error.kind = error_kind_from_text(kind->get<std::string>()).value_or(ErrorKind::Unknown);
    const auto small_integer = [&](const char* key) -> std::optional<std::int32_t> {
        const auto* value = member(key);
        if (!value || !value->is_number_integer()) return std::nullopt;
        // Unsigned values are tested as unsigned: 18446744073709551615 read as signed would be -1
        // and pass the range check. A value such as 5000000000 is dropped, not shortened.
        if (value->is_number_unsigned()
                ? value->get<std::uint64_t>() > INT32_MAX
                : value->get<std::int64_t>() < INT32_MIN || value->get<std::int64_t>() > INT32_MAX)
            return std::nullopt;
        return static_cast<std::int32_t>(value->get<std::int64_t>());
    };
    error.http_status = small_integer("http_status");
    error.sqlite_code = small_integer("sqlite_code");
    error.ksef_code = small_integer("ksef_code");
    if (const auto* wait = member("retry_after_secs"); wait && is_plain_unsigned_integer(*wait))
        error.retry_after = std::chrono::seconds(
            static_cast<std::int64_t>(std::min<std::uint64_t>(wait->get<std::uint64_t>(), INT64_MAX)));
    if (const auto* field = member("field"); field && field->is_string()) error.field = field->get<std::string>();
    return error;
}

Result<net::Response> call_daemon(const DaemonRequest& request) {
    auto response = send_daemon_request(request);
    if (!response) return std::unexpected(response.error());
    return read_daemon_response(*std::move(response));
}

Result<DaemonStatus> fetch_daemon_status(const DaemonClient& client) {
    DaemonRequest request = daemon_get(client, "/status");
    request.timeout = daemon_status_timeout;
    auto response = call_daemon(request);
    if (!response) return std::unexpected(response.error());
    // The cast picks the overload that parses text; the one taking a path looks for a running
    // service.
    auto status = read_daemon_status(std::string_view(response->body));
    if (!status) return fail(daemon_connection_error(status_path_error(status.error().text())));
    return *std::move(status);
}

// Empty means that no live service is published or its info lacks a token or port; an error means
// that one was found but could not be asked. The client is returned with the status, so further
// requests need no second lookup.
Result<std::optional<DaemonStatusRead>> read_daemon_status(const std::filesystem::path& data_dir) {
    auto pool = daemon_http_client();
    auto info = TRY(load_live_daemon_info(data_dir));
    if (!info) return std::optional<DaemonStatusRead>();
    auto client = daemon_client_from_info(*info, pool);
    if (!client) return std::optional<DaemonStatusRead>();
    if (!*client) return std::unexpected(client->error());
    auto status = fetch_daemon_status(**client);
    if (!status) return std::unexpected(status.error());
    return std::optional<DaemonStatusRead>(DaemonStatusRead{**std::move(client), *std::move(status)});
}

// Success means that the service accepted the request, not that its process has already ended.
Result<void> request_daemon_shutdown(const DaemonClient& client) {
    auto response = call_daemon(daemon_post(client, "/shutdown", nlohmann::json::object(), daemon_status_timeout));
    if (!response) return std::unexpected(response.error());
    return {};
}

// An answer that cannot be parsed is reported as a connection error, although its status was a
// success.
Result<std::optional<SendingRecoveredPayload>> post_recovery_notice(const DaemonClient& client) {
    auto response =
        call_daemon(daemon_post(client, "/recovery-notice", nlohmann::json::object(), daemon_status_timeout));
    if (!response) return std::unexpected(response.error());
    auto body = records::from_text<Body>(response->body);
    if (!body) return fail(daemon_connection_error(body.error().text()));
    return std::move(body->notice);
}

// ---- the event stream

std::vector<SseEvent> SseDecoder::feed(std::string_view bytes) {
    // Chunks can end anywhere, even inside a character. Only complete lines are decoded, and the
    // rest waits in pending_ for the next call, as do the data lines and name of an event not yet
    // ended.
    pending_.append(bytes);
    std::vector<SseEvent> out;
    std::size_t start = 0;
    for (std::size_t end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n', start)) {
        std::string raw = pending_.substr(start, end - start);
        start = end + 1;
        std::string line;
        std::size_t pos = 0;
        while (pos < raw.size()) {
            const std::size_t from = pos;
            const char32_t c = util::decode_utf8(raw, pos);
            // Bytes that are not valid UTF-8 become the replacement character. One that was really
            // sent, as EF BF BD, is copied like other text.
            if (c == 0xFFFD && std::string_view(raw).substr(from, pos - from) != "\xEF\xBF\xBD")
                util::append_utf8(line, 0xFFFD);
            else
                line.append(raw, from, pos - from);
        }
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();

        // A blank line ends an event. Without data lines nothing is emitted, and the name is
        // dropped too, so it cannot stick to the next event.
        if (line.empty()) {
            if (!data_lines_.empty()) {
                std::string joined;
                for (std::size_t i = 0; i < data_lines_.size(); ++i) {
                    if (i > 0) joined.push_back('\n');
                    joined += data_lines_[i];
                }
                auto parsed = records::parse_json(joined);
                // Data that is not JSON is delivered as a JSON string: "data: hi" gives "hi",
                // while "data: 5" gives the number 5.
                nlohmann::json data = parsed ? std::move(*parsed) : nlohmann::json(joined);
                out.push_back({event_name_.value_or("message"), std::move(data)});
            }
            data_lines_.clear();
            event_name_.reset();
            continue;
        }
        // Removes one blank after the colon and no more, so "data:  x" keeps a leading blank.
        // Lines with other fields, and comment lines, match neither prefix and are ignored.
        auto rest_of = [&](std::size_t prefix) {
            std::string rest = line.substr(prefix);
            if (rest.starts_with(' ')) rest.erase(0, 1);
            return rest;
        };
        if (line.size() >= 5 && line.starts_with("data:"))
            data_lines_.push_back(rest_of(5));
        else if (line.size() >= 6 && line.starts_with("event:"))
            event_name_ = rest_of(6);
    }
    pending_.erase(0, start);
    return out;
}

// Shared by the curl worker and the reading side. The mutex guards what the callbacks and the
// worker write for the reader, and changed is signalled when the headers are complete, a chunk
// arrives or the transfer ends.
struct DaemonEventStream::Transfer {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> chunks;
    std::vector<net::Header> headers;
    std::string error_body;
    // Stays 0 until the headers of a final answer are complete, which is before any of its body
    // arrives.
    long status = 0;
    bool headers_done = false;
    bool finished = false;
    CURLcode code = CURLE_OK;
    std::string error_text;
    // Atomic because close and the callbacks use it without taking the mutex.
    std::atomic<bool> cancelled{false};
    std::thread thread;
    // Once the worker has started, only that thread uses the handle, and it also frees it.
    CURL* curl = nullptr;
};

namespace {

using Transfer = DaemonEventStream::Transfer;
constexpr std::size_t max_error_body = 1024 * 1024;

std::size_t stream_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    std::string_view line(data, length);
    std::lock_guard lock(transfer->mutex);
    // A status line opens a new header block, so headers of an interim answer are not mixed with
    // those of the final one.
    if (line.starts_with("HTTP/")) {
        transfer->headers.clear();
    } else if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
        // An interim 1xx answer ends with a blank line too, but another block follows, so the
        // waiting opener is not woken yet.
        if (status >= 200) {
            transfer->status = status;
            transfer->headers_done = true;
            transfer->changed.notify_all();
        }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        transfer->headers.push_back(
            {std::string(util::trim(line.substr(0, colon))), std::string(util::trim(line.substr(colon + 1)))});
    }
    return length;
}

std::size_t stream_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    // Returning less than the length makes curl abort the transfer.
    if (transfer->cancelled.load()) return 0;
    std::lock_guard lock(transfer->mutex);
    if (transfer->status >= 200 && transfer->status <= 299) {
        transfer->chunks.emplace_back(data, length);
        transfer->changed.notify_all();
    } else if (transfer->error_body.size() + length <= max_error_body) {
        transfer->error_body.append(data, length);
    }
    return length;
}

// curl calls this even while no data flows, so a closed stream also ends when the service is
// silent. A non-zero result aborts the transfer.
int stream_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->cancelled.load() ? 1 : 0;
}

} // namespace

DaemonEventStream::DaemonEventStream(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}

DaemonEventStream::~DaemonEventStream() {
    close();
    // Destroying a joinable std::thread would terminate the program. The join also keeps the
    // Transfer alive until the worker, which holds a bare pointer to it, is done.
    if (transfer_ && transfer_->thread.joinable()) transfer_->thread.join();
}

void DaemonEventStream::close() noexcept {
    // Only sets the flag and does not wait or wake a reader; a blocked read_chunk returns once the
    // worker has stopped and signalled.
    if (transfer_) transfer_->cancelled.store(true);
}

// Returns a chunk, none when the stream ended normally or was closed here, or an error. Running
// out of silence does not end the stream, so the caller may read again; without a limit it waits
// until something happens.
Result<std::optional<std::string>> DaemonEventStream::read_chunk(std::optional<std::chrono::milliseconds> silence) {
    std::unique_lock lock(transfer_->mutex);
    const auto ready = [&] { return !transfer_->chunks.empty() || transfer_->finished; };
    if (!silence)
        transfer_->changed.wait(lock, ready);
    else if (!transfer_->changed.wait_for(lock, *silence, ready))
        return std::unexpected(transport_error(net::TransportFault::Timeout, {}));
    // Waiting chunks are handed out before the end is reported, so nothing received is lost when
    // the transfer finishes early.
    if (!transfer_->chunks.empty()) {
        std::string chunk = std::move(transfer_->chunks.front());
        transfer_->chunks.pop_front();
        return std::optional<std::string>(std::move(chunk));
    }
    if (transfer_->code == CURLE_OK || transfer_->cancelled.load()) return std::optional<std::string>();
    // The stream was open: whatever ended it otherwise, the service closed or
    // dropped the connection. The library's words and the address go to the log.
    log::warn(log_target, "Strumień zdarzeń pracy w tle urwany: {}", transfer_->error_text);
    const auto fault =
        transfer_->code == CURLE_OPERATION_TIMEDOUT ? net::TransportFault::Timeout : net::TransportFault::NoAnswer;
    return std::unexpected(transport_error(fault, transfer_->error_text));
}

Result<std::unique_ptr<DaemonEventStream>> open_daemon_event_stream(const DaemonClient& client) {
    DaemonRequest request = daemon_get(client, "/events");
    request.request.headers.push_back({"Accept", "text/event-stream"});

    auto transfer = std::make_shared<Transfer>();
    transfer->curl = curl_easy_init();
    if (transfer->curl == nullptr) return fail(daemon_connection_error("curl_easy_init failed"));
    struct Slist {
        curl_slist* list = nullptr;
        ~Slist() { curl_slist_free_all(list); }
    };
    // curl does not copy the header list. The worker's lambda shares ownership, which keeps the
    // list alive until the transfer is over even if this function has returned.
    auto headers = std::make_shared<Slist>();
    for (const auto& header : request.request.headers) {
        curl_slist* appended =
            curl_slist_append(headers->list, fmt::format("{}: {}", header.name, header.value).c_str());
        // A failed append leaves the old list intact, and its owner frees that. The curl handle
        // has no such owner before the worker starts, so it is released by hand.
        if (appended == nullptr) {
            curl_easy_cleanup(transfer->curl);
            return fail(daemon_connection_error("out of memory"));
        }
        headers->list = appended;
    }
    CURL* curl = transfer->curl;
    curl_easy_setopt(curl, CURLOPT_URL, request.request.url.c_str());
    // Keeps curl from using signals for its timeouts, which is needed when it runs on several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // The asterisk switches off proxies for all hosts, including those set in the environment, so
    // a loopback request is not sent to one.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // Only connecting is limited by curl. No total time is set, because the stream is meant to
    // stay open.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(daemon_connect_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers->list);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &stream_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, transfer.get());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &stream_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, transfer.get());
    // Without this curl would never call stream_progress, and a silent stream could not be
    // cancelled.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &stream_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, transfer.get());

    // The worker gets a bare pointer on purpose of lifetime: holding the last shared owner, it
    // would destroy its own joinable thread object. The stream outlives it by joining.
    transfer->thread = std::thread([transfer_ptr = transfer.get(), headers, url = request.request.url] {
        char error_buffer[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(transfer_ptr->curl, CURLOPT_ERRORBUFFER, error_buffer);
        const CURLcode code = curl_easy_perform(transfer_ptr->curl);
        // The buffer lies on this thread's stack, so the handle must let go of it before it
        // disappears.
        curl_easy_setopt(transfer_ptr->curl, CURLOPT_ERRORBUFFER, nullptr);
        curl_easy_cleanup(transfer_ptr->curl);
        // Result and text are stored under the same lock as finished, so whoever sees finished set
        // can read both.
        std::lock_guard lock(transfer_ptr->mutex);
        transfer_ptr->curl = nullptr;
        transfer_ptr->code = code;
        transfer_ptr->error_text =
            fmt::format("{} for url ({})", error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code), url);
        transfer_ptr->finished = true;
        transfer_ptr->changed.notify_all();
    });
    // Created before the wait so that every return below cancels and joins the worker. The lock is
    // declared after it and is therefore released first; in the other order the join would wait
    // for a worker that needs the mutex.
    auto stream = std::make_unique<DaemonEventStream>(transfer);

    std::unique_lock lock(transfer->mutex);
    if (!transfer->changed.wait_for(lock, daemon_events_answer_timeout,
                                    [&] { return transfer->headers_done || transfer->finished; })) {
        lock.unlock();
        stream->close();
        log::warn(log_target, "GET /events: brak odpowiedzi strumienia zdarzeń w {} s",
                  std::chrono::duration_cast<std::chrono::seconds>(daemon_events_answer_timeout).count());
        // A service that is there and silent, told as its other requests tell it.
        return std::unexpected(transport_error(net::TransportFault::Timeout, {}));
    }
    // The transfer ended without a complete answer. A refused connection is told as "not running",
    // other causes with curl's own text.
    if (!transfer->headers_done) {
        const auto fault =
            transfer->code == CURLE_COULDNT_CONNECT ? net::TransportFault::Connect : net::TransportFault::Other;
        return std::unexpected(transport_error(fault, transfer->error_text));
    }
    if (transfer->status >= 200 && transfer->status <= 299) return stream;
    // A refusal explains itself in its body, which is complete only when the worker has finished.
    // It then goes through read_daemon_response, so it gives the same errors as an ordinary
    // request.
    transfer->changed.wait(lock, [&] { return transfer->finished; });
    net::Response response;
    response.status = transfer->status;
    response.headers = transfer->headers;
    response.body = transfer->error_body;
    lock.unlock();
    auto tested = read_daemon_response(std::move(response));
    if (!tested) return std::unexpected(tested.error());
    return fail(daemon_connection_error("unexpected answer"));
}

Result<std::optional<SseEvent>> next_daemon_event(DaemonEventStream& stream,
                                                  std::optional<std::chrono::milliseconds> silence) {
    // A chunk may complete no event or several, so reading goes on until the queue holds one. The
    // silence limit applies to each chunk: with 30 s allowed, bytes arriving every 10 s keep the
    // wait going even if no event is completed.
    while (stream.queue.empty()) {
        auto chunk = stream.read_chunk(silence);
        if (!chunk) return std::unexpected(chunk.error());
        // The stream has ended; an event still lacking its closing blank line is not delivered.
        if (!*chunk) return std::optional<SseEvent>();
        for (auto& event : stream.decoder.feed(**chunk)) stream.queue.push_back(std::move(event));
    }
    SseEvent event = std::move(stream.queue.front());
    stream.queue.pop_front();
    return std::optional<SseEvent>(std::move(event));
}

} // namespace app_lib::daemon
