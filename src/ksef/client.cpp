/*
 * Carries out the HTTP exchanges with KSeF and turns every failure into a KsefError with a Polish
 * text for the user. Operations build a request in send_operation and pass it to KsefClient::send,
 * which reports only transport failures; the status is judged afterwards, by answer_text for text
 * replies and by ksef_download for package parts. The Ministry's public keys are cached in the
 * client, and its lock guards that cache for callers on several threads. Technical causes go to
 * the log, while display() gives the wording for people.
 */
#include "ksef/client.hpp"

#include <cctype>
#include <charconv>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "coordination/waits.hpp"
#include "crypto/xades.hpp"
#include "ksef/api_records.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace app_lib::ksef {

namespace {

constexpr std::string_view client_log_target = "app_lib::ksef::client";
// Used when KSeF sends a 429 without a Retry-After that can be read as seconds.
constexpr std::uint64_t default_retry_after_secs = 60;
constexpr std::string_view bad_header_text =
    "Token dostępu KSeF zawiera znaki, których nie da się wysłać w nagłówku zapytania.";

// A value libcurl would send as given: no control byte but the tab, no DEL.
bool header_value_ok(std::string_view value) {
    // The bytes are taken as unsigned: with a signed char, UTF-8 bytes from 0x80 up would be
    // negative and fail the "< 0x20" test.
    for (unsigned char byte : value)
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
    return true;
}

// A text as a quoted literal for log records: quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
            else
                out.push_back(c);
        }
    }
    return out + "\"";
}

// The first 500 bytes, cut back to a character boundary, and the full length.
std::string body_preview(std::string_view body) {
    constexpr std::size_t limit = 500;
    if (body.size() <= limit) return std::string(body);
    // Bytes of the form 10xxxxxx continue a character. If a two-byte letter occupies bytes 499 and
    // 500, byte 500 is such a byte, so the cut moves back to 499 and the letter is left out whole.
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
    return fmt::format("{}…({} bytes total)", body.substr(0, cut), body.size());
}

// The description and details, each trimmed of blanks and closing full stops.
std::string auth_failure_text(const KsefError::AuthFailed& failed) {
    std::vector<std::string> parts;
    // Trims twice, because removing the full stops can uncover blanks: "Brak . " becomes "Brak ."
    // and then "Brak". The stops are put back by the join, so "A." and "B" give "A. B." without
    // doubling.
    auto add = [&](std::string_view text) {
        text = util::trim(text);
        while (!text.empty() && text.back() == '.') text.remove_suffix(1);
        text = util::trim(text);
        if (!text.empty()) parts.emplace_back(text);
    };
    add(failed.description);
    for (const auto& detail : failed.details) add(detail);
    if (parts.empty()) return "brak opisu";
    return fmt::format("{}.", fmt::join(parts, ". "));
}

// "scheme://host[:port]" of an address, or none when it has no scheme and host.
std::optional<std::string> origin_of(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
    // The search starts behind "://", so the slashes of the scheme do not end the authority.
    // Without a path, query or fragment the result is npos and the whole text is the origin.
    const auto authority_end = url.find_first_of("/?#", scheme_end + 3);
    const auto origin = url.substr(0, authority_end);
    if (origin.size() == scheme_end + 3) return std::nullopt;
    return std::string(origin);
}

// The format is passed through fmt::runtime, so the compiler does not check it. Each one must take
// exactly what send_operation supplies: the address, then the error text.
struct OperationShape {
    net::Method method;
    const char* log_format;
};

// PostEmptyRaw leaves the switch for the final return, which keeps the function complete for any
// value.
OperationShape shape_of(detail::Operation operation) {
    using detail::Operation;
    switch (operation) {
    case Operation::GetJson: return {net::Method::Get, "KSeF GET {} network error: {}"};
    case Operation::PostJson: return {net::Method::Post, "KSeF POST {} network error: {}"};
    case Operation::PostXml: return {net::Method::Post, "KSeF POST {} (XML) network error: {}"};
    case Operation::PostEmpty: return {net::Method::Post, "KSeF POST {} (empty body) network error: {}"};
    case Operation::GetRaw: return {net::Method::Get, "KSeF GET {} (raw) network error: {}"};
    case Operation::PostEmptyRaw: break;
    }
    return {net::Method::Post, "KSeF POST {} (raw empty) network error: {}"};
}

} // namespace

// ---- KsefError

namespace {

// The wait of a 429 in whole minutes, rounded up, at least one: as the user is told.
std::uint64_t minutes_of(std::uint64_t seconds) {
    // 60 seconds give 1, 61 give 2 and 0 gives 1. Adding the remainder test, not 59, before
    // dividing keeps the sum from overflowing for a huge value.
    return std::max<std::uint64_t>(1, seconds / 60 + (seconds % 60 != 0));
}

// The 5xx range is tested first, so the switch handles only statuses below 500.
std::string http_text(std::uint16_t status) {
    if (status >= 500) return fmt::format("KSeF jest chwilowo niedostępny (HTTP {}).", status);
    switch (status) {
    case 401: return "KSeF nie przyjął tokenu dostępu programu (HTTP 401).";
    case 403: return "KSeF odmówił dostępu: dane logowania firmy nie dają do tego uprawnień (HTTP 403).";
    case 404: return "KSeF nie zna tego, o co zapytał program (HTTP 404).";
    case 429: return "KSeF ograniczył liczbę zapytań (HTTP 429).";
    default: return fmt::format("KSeF odrzucił zapytanie programu (HTTP {}).", status);
    }
}

// Our sentence for KSeF's exception code, then KSeF's own words on a line of their own.
std::string api_text(const KsefError::Api& api) {
    std::string words;
    if (api.code == "21301")
        words = "KSeF odmówił autoryzacji (kod 21301). Jeśli token KSeF firmy został unieważniony, wygeneruj nowy i "
                "wpisz go na stronie KSeF w programie.";
    else if (api.code.empty())
        words = "KSeF odrzucił zapytanie programu.";
    else
        words = fmt::format("KSeF odrzucił zapytanie programu (kod {}).", api.code);
    // A blank answer adds no second line, so the user does not see an empty "Odpowiedź KSeF:".
    const std::string_view answer = util::trim(api.message);
    if (answer.empty()) return words;
    return fmt::format("{}\nOdpowiedź KSeF: {}", words, answer);
}

// The stop cause matters for Stopped alone; the other faults ignore it.
std::string network_text(net::TransportFault fault, net::StopCause cause) {
    switch (fault) {
    case net::TransportFault::Connect: return "Brak połączenia z KSeF.";
    case net::TransportFault::Timeout: return "KSeF nie odpowiedział na czas.";
    case net::TransportFault::Body: return "Odpowiedź KSeF nie dotarła w całości.";
    case net::TransportFault::NoAnswer: return "KSeF zamknął połączenie bez odpowiedzi.";
    case net::TransportFault::Stopped:
        return fmt::format("Zapytanie do KSeF przerwane: {}.", net::stop_reason_text(cause));
    case net::TransportFault::None:
    case net::TransportFault::Other: break;
    }
    return "Nie udało się połączyć z KSeF.";
}

} // namespace

// The branch is chosen by type at compile time. A new alternative of the variant needs a branch of
// its own, since nothing after the last one returns a text. The technical text of Network and
// ResponseParse is not shown here.
std::string KsefError::display() const {
    return std::visit(
        [](const auto& e) -> std::string {
            using V = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<V, Http>) return http_text(e.status);
            if constexpr (std::is_same_v<V, Api>) return api_text(e);
            if constexpr (std::is_same_v<V, RateLimited>)
                return fmt::format("KSeF ograniczył liczbę zapytań. Spróbuj ponownie za ok. {} min.",
                                   minutes_of(e.retry_after_secs));
            if constexpr (std::is_same_v<V, Network>) return network_text(e.fault, e.cause);
            if constexpr (std::is_same_v<V, ResponseParse>)
                return "KSeF przysłał odpowiedź, której program nie odczytał.";
            if constexpr (std::is_same_v<V, Crypto>) return e.text;
            if constexpr (std::is_same_v<V, Message>) return e.text;
            if constexpr (std::is_same_v<V, AuthFailed>)
                return fmt::format("Uwierzytelnianie KSeF nie powiodło się (kod {}): {}", e.code, auth_failure_text(e));
        },
        value_);
}

// Converts to the program's general Error, keeping the fields that code can act on beside the
// text. ResponseParse, Crypto and Message match no branch, so they keep the default kind and carry
// just their text.
Error KsefError::to_error() const {
    Error error(display());
    if (const auto* http = as<Http>()) {
        error.kind = ErrorKind::Http;
        error.http_status = http->status;
    } else if (const auto* api = as<Api>()) {
        error.kind = ErrorKind::Ksef;
        std::int32_t code = 0;
        const auto* end = api->code.data() + api->code.size();
        // The number is kept only if the parse stops at the end of the code: "21301" gives 21301,
        // while "21301x" or a textual service code leaves ksef_code unset. The text from display()
        // still names the code.
        if (!api->code.empty() && std::from_chars(api->code.data(), end, code).ptr == end) error.ksef_code = code;
    } else if (const auto* limited = as<RateLimited>()) {
        error.kind = ErrorKind::Http;
        error.http_status = 429;
        error.retry_after = std::chrono::seconds(static_cast<std::int64_t>(limited->retry_after_secs));
    } else if (is<Network>()) {
        error.kind = ErrorKind::Network;
    } else if (const auto* failed = as<AuthFailed>()) {
        error.kind = ErrorKind::Ksef;
        error.ksef_code = static_cast<std::int32_t>(failed->code);
    }
    return error;
}

// Logs both texts, and only then moves the shown one into the error, so the cause stays out of
// what the user reads.
KsefError crypto_failure(std::string shown, std::string_view cause) {
    log::error(client_log_target, "{} ({})", shown, cause);
    return KsefError::Crypto{std::move(shown)};
}

// ---- the client

KsefClient::KsefClient(db::KsefEnvironment environment, std::string base_url, std::string origin,
                       std::shared_ptr<net::ConnectionShare> share, KsefClientOptions options)
    : environment_(environment), base_url_(std::move(base_url)), origin_(std::move(origin)), share_(std::move(share)),
      options_(std::move(options)) {}

// True means the work was asked to stop and the caller has to give up. A pause function from the
// options replaces the real wait and reports no stop, so false is returned after it.
bool KsefClient::pause(std::chrono::milliseconds duration) const {
    if (!options_.pause) return coordination::pause_unless_stopped(duration);
    options_.pause(duration);
    return false;
}

// The option can shorten the interval but not lengthen it: with a usual 2000 ms, 100 gives 100 and
// 5000 gives 2000. When the options replace the pause, the usual interval is passed to it
// unchanged.
std::chrono::milliseconds KsefClient::poll_interval(std::chrono::milliseconds usual) const {
    if (options_.pause || !options_.poll_interval) return usual;
    return std::min(usual, *options_.poll_interval);
}

// Opens an HTTP client for each request and gives it the shared connection state, so the request
// settings live no longer than the request. Any HTTP status counts as success here, and callers
// have to check it themselves.
KsefResult<net::Response> KsefClient::send(const net::Request& request) const {
    auto http = net::HttpClient::open({
        .connect_timeout = options_.timeout,
        .request_timeout = options_.timeout,
        .max_response_bytes = options_.max_response_bytes,
        .redirects = net::Redirects::Refuse,
        .share = share_,
    });
    if (!http) return ksef_fail(KsefError::Network{net::TransportFault::Other, http.error().text()});
    auto response = http->send(request);
    // The fault is read from the same client right after the failure, together with the thread's
    // current stop cause, so that a request ended on purpose can be told from a broken connection.
    if (!response)
        return ksef_fail(KsefError::Network{http->last_fault(), response.error().text(), net::current_stop_cause()});
    return std::move(*response);
}

// Checks the address and opens the shared connection state before it builds the client, so a
// returned client has both. The origin is taken before base_url is moved away.
KsefResult<std::shared_ptr<KsefClient>> ksef_client_new(db::KsefEnvironment environment, std::string base_url,
                                                        KsefClientOptions options) {
    auto build_failure = [](std::string cause) {
        log::error(client_log_target, "Failed to build the HTTP client: {}", cause);
        return ksef_fail(KsefError::Network{net::TransportFault::Other, std::move(cause)});
    };
    auto origin = origin_of(base_url);
    if (!origin) return build_failure(fmt::format("the KSeF address '{}' has no scheme and host", base_url));
    auto share = net::ConnectionShare::open();
    if (!share) return build_failure(share.error().text());
    return std::make_shared<KsefClient>(environment, std::move(base_url), std::move(*origin), std::move(*share),
                                        std::move(options));
}

// ---- small helpers

std::string path_segment(std::string_view value) {
    std::string out;
    for (unsigned char c : value) {
        // These are the unreserved characters of a URL. All others are encoded byte by byte: "a/b"
        // becomes "a%2Fb", and "ó", two bytes in UTF-8, becomes "%C3%B3".
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~')
            out.push_back(static_cast<char>(c));
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Always returns a number of seconds, with 60 as the fallback. A literal "0" is returned as 0; the
// minimum of one minute is applied only where the user's text is made.
std::uint64_t parse_retry_after(const net::Response& response) {
    const auto header = response.header("Retry-After");
    if (!header) return default_retry_after_secs;
    std::string value(*header);
    for (unsigned char c : value)
        if ((c < 0x21 || c > 0x7E) && c != ' ' && c != '\t') {
            // The replacement goes into the log line below in place of the raw bytes. It holds no
            // digits, so it also leads to the fallback.
            value = "<non-ASCII>";
            break;
        }
    std::string_view digits = util::trim(value);
    // "+120" is read as 120; from_chars by itself accepts no plus sign.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t seconds = 0;
    // HTTP also allows a date in this header. A date is not all digits, so it is logged and 60 is
    // used.
    if (!digits.empty() && util::is_ascii_digits(digits)) {
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
        // A number too large for 64 bits consists of digits but makes from_chars report an error,
        // and so ends in the fallback too.
        if (error == std::errc() && end == digits.data() + digits.size()) return seconds;
    }
    log::error(client_log_target, "KSeF sent an unparseable Retry-After header ({}) — falling back to {}s",
               debug_quoted(value), default_retry_after_secs);
    return default_retry_after_secs;
}

namespace {

// Whether the "<" at `at` opens markup rather than standing in the text ("a < b").
bool opens_markup(std::string_view text, std::size_t at) {
    // A "<" as the last byte is text, as is one before a blank or a digit: "a < b" and "<5" stay,
    // "<b" and "</p" open markup.
    if (at + 1 >= text.size()) return false;
    const char next = text[at + 1];
    return (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') || next == '/' || next == '!' || next == '?';
}

// Where the markup opened at `at` ends, past the contents of a script or a style.
std::size_t past_markup(std::string_view text, std::size_t at) {
    // Comments come first, because a ">" may stand inside one and would end it too early. One that
    // is never closed takes the rest of the text with it.
    if (text.substr(at).starts_with("<!--")) {
        const auto end = text.find("-->", at + 4);
        return end == std::string_view::npos ? text.size() : end + 3;
    }
    const auto end = text.find('>', at);
    if (end == std::string_view::npos) return text.size();
    // For a closing tag the name is empty, since "/" is no letter, so "</script>" itself does not
    // start another search for an end tag.
    std::size_t name_end = at + 1;
    while (name_end < end && std::isalpha(static_cast<unsigned char>(text[name_end]))) ++name_end;
    const std::string name = util::to_lower_ascii(text.substr(at + 1, name_end - at - 1));
    if (name != "script" && name != "style") return end + 1;
    // Lowering ASCII letters keeps the length, so a position in this copy plus end + 1 is a
    // position in the original text.
    const std::string rest = util::to_lower_ascii(text.substr(end + 1));
    const auto close = rest.find("</" + name);
    if (close == std::string::npos) return text.size();
    const auto close_end = text.find('>', end + 1 + close);
    return close_end == std::string_view::npos ? text.size() : close_end + 1;
}

// The character a reference at `at` ("&amp;", "&#243;", "&#x17A;") stands for, and its length.
std::optional<std::pair<char32_t, std::size_t>> character_reference(std::string_view text, std::size_t at) {
    const auto end = text.find(';', at);
    // The longest numeric form needed, "&#x10FFFF;", has its semicolon 9 places after the "&", so
    // 10 is enough. The limit also stops a lone "&" from pairing with a semicolon far behind it.
    if (end == std::string_view::npos || end - at > 10) return std::nullopt;
    const std::string_view name = text.substr(at + 1, end - at - 1);
    const std::size_t length = end - at + 1;
    static constexpr std::pair<std::string_view, char32_t> named[] = {
        {"amp", U'&'}, {"lt", U'<'}, {"gt", U'>'}, {"quot", U'"'}, {"apos", U'\''}, {"nbsp", U'\u00A0'}};
    for (const auto& [word, character] : named)
        if (name == word) return std::pair(character, length);
    // Needs "#" and at least one more character. For "#x" the digits are empty, which the check
    // after the parse refuses.
    if (name.size() < 2 || name[0] != '#') return std::nullopt;
    const bool hex = name[1] == 'x' || name[1] == 'X';
    const std::string_view digits = name.substr(hex ? 2 : 1);
    std::uint32_t value = 0;
    const auto [stop, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
    // Zero, surrogates and values above 0x10FFFF are no characters that UTF-8 can usefully carry
    // here. "&#243;" passes as 243, "ó", with length 6; a refused reference stays in the text as
    // written.
    if (digits.empty() || failure != std::errc() || stop != digits.data() + digits.size() || value == 0 ||
        value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return std::nullopt;
    return std::pair(static_cast<char32_t>(value), length);
}

} // namespace

// Makes an error page readable for a message. Decoded characters go straight to the output and are
// not scanned again, so "&lt;b&gt;" shows as "<b>" and is not removed as a tag.
std::string readable_body_text(std::string_view body) {
    constexpr std::size_t limit = 200;
    std::string text;
    std::size_t at = 0;
    while (at < body.size()) {
        if (body[at] == '<' && opens_markup(body, at)) {
            // Markup leaves a blank behind, so "<p>a</p><p>b</p>" keeps a and b apart; the runs of
            // blanks are collapsed below.
            at = past_markup(body, at);
            text.push_back(' ');
        } else if (const auto reference = body[at] == '&' ? character_reference(body, at) : std::nullopt) {
            util::append_utf8(text, reference->first);
            at += reference->second;
        } else {
            text.push_back(body[at++]);
        }
    }
    std::string plain = util::collapse_whitespace(text);
    // The limit counts characters, not bytes, so Polish letters do not shorten the text: 201
    // characters become the first 200 and "…".
    if (util::utf8_length(plain) <= limit) return plain;
    return util::first_chars(plain, limit) + "…";
}

// ---- the operations

namespace detail {

// Builds and sends one request. Both token checks return before anything is sent, and a reply of
// any status is handed back unjudged.
KsefResult<net::Response> send_operation(const KsefClient& client, Operation operation, std::string_view path,
                                         Token token, Token continuation, std::string_view body) {
    const auto shape = shape_of(operation);
    net::Request request;
    request.method = shape.method;
    request.url = client.base_url() + std::string(path);
    if (operation == Operation::PostJson) request.headers.push_back({"Content-Type", "application/json"});
    if (operation == Operation::PostXml) {
        request.headers.push_back({"Content-Type", "application/xml"});
        request.headers.push_back({"Accept", "application/json"});
    }
    if (operation == Operation::GetRaw) request.headers.push_back({"Accept", "application/xml"});
    if (operation == Operation::PostEmpty || operation == Operation::PostEmptyRaw)
        request.headers.push_back({"Content-Type", ""}); // no body, so no form type either
    // libcurl may add "Expect: 100-continue" to a POST by itself and hold back the body until the
    // server answers; the empty value is set for each POST with that in view.
    if (shape.method == net::Method::Post) request.headers.push_back({"Expect", ""});
    // PostXml leaves out the bearer token even if one is given.
    if (token && operation != Operation::PostXml) {
        // A line break in the token would end the header and start another one, so such a value is
        // refused before it is built in.
        if (!header_value_ok(*token)) return ksef_fail(KsefError::Message{std::string(bad_header_text)});
        request.headers.push_back({"Authorization", fmt::format("Bearer {}", *token)});
    }
    if (continuation) {
        if (!header_value_ok(*continuation)) return ksef_fail(KsefError::Message{std::string(bad_header_text)});
        request.headers.push_back({"x-continuation-token", std::string(*continuation)});
    }
    request.body = std::string(body);
    // A POST that reached KSeF may have taken effect (an invoice taken, an
    // export ordered): it is never repeated behind the caller's back.
    request.fresh_connection = shape.method == net::Method::Post;
    auto response = client.send(request);
    if (!response) {
        const auto* network = response.error().as<KsefError::Network>();
        // A request the work's own stop ended (the work gives way or stops) failed nothing.
        if (network && network->fault == net::TransportFault::Stopped)
            log::info(client_log_target, "KSeF {}: zapytanie przerwane, {}", request.url,
                      net::stop_reason_text(network->cause));
        else
            log::error(client_log_target, fmt::runtime(shape.log_format), request.url,
                       network ? network->text : response.error().display());
    }
    return response;
}

// Gives back the error for the caller to return. Without a body only the address and the reason
// are logged, which suits replies that hold tokens; with one, its preview goes to the debug log.
KsefError parse_failure(const std::string& url, std::string_view reason, std::optional<std::string_view> body) {
    log::error(client_log_target, "KSeF response parse error on {}: {}", url, reason);
    if (body) log::debug(client_log_target, "Raw response body: {}", body_preview(*body));
    return KsefError::ResponseParse{fmt::format("Failed to parse response from {}: {}", url, reason)};
}

// Returns the body for a 2xx status and otherwise the most exact error the reply allows:
// RateLimited, then Api, then Http.
KsefResult<std::string> answer_text(const net::Response& response, const std::string& url) {
    const long status = response.status;
    // Handled before the body is looked at, since a 429 needs only its header and must reach
    // callers as RateLimited whatever the body says.
    if (status == 429) {
        const auto seconds = parse_retry_after(response);
        log::warn(client_log_target, "KSeF rate limited on {}, retry after {}s", url, seconds);
        return ksef_fail(KsefError::RateLimited{seconds});
    }
    auto text = net::body_text(response);
    if (status >= 200 && status <= 299) {
        if (!text) {
            log::error(client_log_target, "Failed to read KSeF response body from {}: {}", url, text.error().text());
            return ksef_fail(
                KsefError::ResponseParse{fmt::format("Failed to read response from {}: {}", url, text.error().text())});
        }
        return std::move(*text);
    }
    // An unreadable error body is only logged. The body then counts as empty and the status still
    // reaches the caller as Http.
    if (!text) log::warn(client_log_target, "Failed to read error response body from {}: {}", url, text.error().text());
    std::string body = text ? std::move(*text) : std::string();
    log::error(client_log_target, "KSeF HTTP {} on {}: {}", net::status_text(status), url, body);
    if (auto error_body = read_body<KsefApiErrorBody>(body); error_body && error_body->exception) {
        const auto& exception = *error_body->exception;
        // Without details the service code stands in as the code and the message stays empty.
        if (!exception.exception_detail_list || exception.exception_detail_list->empty())
            return ksef_fail(KsefError::Api{exception.service_code.value_or(""), ""});
        // Only the first detail reaches the caller; the log line above holds the whole body.
        const auto& first = exception.exception_detail_list->front();
        std::string message = first.exception_description.value_or("");
        // "Błąd" with the details "a" and "b" gives "Błąd [a; b]"; without a description it is
        // "[a; b]", with no leading blank.
        if (first.details && !first.details->empty())
            message += fmt::format("{}[{}]", message.empty() ? "" : " ", fmt::join(*first.details, "; "));
        return ksef_fail(KsefError::Api{first.exception_code ? std::to_string(*first.exception_code) : std::string(),
                                        std::move(message)});
    }
    return ksef_fail(KsefError::Http{static_cast<std::uint16_t>(status), readable_body_text(body)});
}

} // namespace detail

// Returns the whole response, whatever its status, so the caller has to check for 429 and other
// errors.
KsefResult<net::Response> ksef_get_xml(const KsefClient& client, std::string_view path, Token token) {
    return detail::send_operation(client, detail::Operation::GetRaw, path, token, std::nullopt, {});
}

KsefResult<net::Response> ksef_post_empty_raw(const KsefClient& client, std::string_view path, Token token) {
    return detail::send_operation(client, detail::Operation::PostEmptyRaw, path, token, std::nullopt, {});
}

KsefResult<std::string> ksef_download(const KsefClient& client, std::string_view url, std::string_view method) {
    // The query of a pre-signed address is what grants access to the part, so log lines use this
    // form and not the address itself.
    const std::string redacted = redact_url_query(url);
    // Parts lie on a storage host of their own, pre-signed; the API's own
    // scheme is allowed beside https for a KSeF reached over plain http.
    const std::string own_scheme = client.origin().substr(0, client.origin().find("://") + 3);
    const auto origin = origin_of(url);
    // An "@" in the origin would put a user name before the real host, so that the address seems
    // to lead elsewhere than it does. Such addresses are refused.
    const bool address_ok = origin && (url.starts_with("https://") || url.starts_with(own_scheme)) &&
                            origin->find('@') == std::string::npos;
    if (!address_ok || util::to_upper_ascii(method) != "GET") {
        log::error(client_log_target, "KSeF gave a package part address that is not fetched: {} {}", method, redacted);
        return ksef_fail(KsefError::Message{"KSeF podał adres części paczki faktur, którego program nie pobiera."});
    }
    // No Authorization header is set: the address carries its own permission, and the access token
    // does not go to the storage host.
    net::Request request;
    request.url = std::string(url);
    auto response = client.send(request);
    if (!response) {
        if (const auto* network = response.error().as<KsefError::Network>())
            log::error(client_log_target, "Download failed for {}: {}", redacted, network->text);
        return std::unexpected(std::move(response.error()));
    }
    const long status = response->status;
    if (status == 429) {
        const auto seconds = parse_retry_after(*response);
        log::warn(client_log_target, "KSeF rate limited on download {}, retry after {}s", redacted, seconds);
        return ksef_fail(KsefError::RateLimited{seconds});
    }
    // The bytes are returned as received, with no check as text, since a package part is binary
    // data.
    if (status >= 200 && status <= 299) return std::move(response->body);
    log::error(client_log_target, "Download of {} returned HTTP {}", redacted, net::status_text(status));
    return ksef_fail(KsefError::Http{static_cast<std::uint16_t>(status), ""});
}

// Tells whether a request surely had no effect. Status 0 means no answer came: a Crypto or Message
// error arises on this side, but after a Network error KSeF may have done the work. Of the
// answers, 400 to 499 except 429 count as refusals; a 500 or an unreadable 200 leaves the outcome
// open.
bool definite_refusal(const KsefError& error, long answered_status) {
    if (answered_status == 0) return error.is<KsefError::Crypto>() || error.is<KsefError::Message>();
    return answered_status >= 400 && answered_status <= 499 && answered_status != 429;
}

// ---- Ministry of Finance keys

// The certificates fetched and the cache replaced by them (or, CachedFirst,
// the cached key of the usage while its validity lasts).
KsefResult<crypto::RsaPublicKey> fetch_public_keys(const KsefClient& client, std::string_view usage, KeyFetch fetch) {
    // Taken once, so that the cached key and all certificates are judged against the same moment.
    const auto now = util::now();
    if (fetch == KeyFetch::CachedFirst) {
        // The shared lock ends with this block and is not held during the request. Several threads
        // may therefore fetch at the same time, and the last one to finish sets the cache.
        std::shared_lock lock(client.mf_keys_lock_);
        if (auto found = client.mf_keys_.find(usage);
            found != client.mf_keys_.end() && (!found->second.valid_to || *found->second.valid_to >= now))
            return found->second.key;
    }
    log::info(client_log_target, "Fetching MF public key certificates from KSeF API");
    auto certificates =
        TRY(ksef_get_json<PublicKeyCertificates>(client, "/security/public-key-certificates", std::nullopt));
    constexpr std::string_view unreadable_keys = "KSeF podał klucze publiczne, których program nie odczytał.";
    if (certificates.empty())
        return ksef_fail(crypto_failure("KSeF nie podał żadnego klucza publicznego.", "no certificates returned"));
    // The start and the validity flag serve only to choose among certificates of one usage; just
    // the cached part is kept afterwards.
    struct Chosen {
        KsefClient::CachedKey cached;
        std::optional<util::SysTime> valid_from;
        bool valid_now = false;
    };
    // Collected apart from the cache, so an error halfway through the list leaves the previous
    // keys in place.
    std::map<std::string, Chosen, std::less<>> keys;
    for (const auto& item : certificates) {
        auto der = crypto::base64_decode(item.certificate);
        // One certificate that cannot be read fails the whole fetch, even if it is for another
        // usage or has none.
        if (!der)
            return ksef_fail(crypto_failure(std::string(unreadable_keys),
                                            fmt::format("a certificate is not Base64: {}", der.error().text())));
        auto key = crypto::parse_mf_public_key(*der);
        if (!key)
            return ksef_fail(crypto_failure(std::string(unreadable_keys),
                                            fmt::format("a certificate does not read: {}", key.error().text())));
        if (item.usage.empty()) {
            log::warn(client_log_target, "MF certificate has no usage strings, skipping");
            continue;
        }
        // A rotation lists the next key before it is valid, or the last one
        // after it ended: a key valid now wins, then the latest to begin.
        const auto valid_from = item.valid_from ? util::parse_rfc3339(*item.valid_from) : std::nullopt;
        const auto valid_to = item.valid_to ? util::parse_rfc3339(*item.valid_to) : std::nullopt;
        // A missing bound is open, and a moment equal to a bound still counts as valid.
        const bool valid_now = !(valid_from && *valid_from > now) && !(valid_to && *valid_to < now);
        for (const auto& name : item.usage) {
            auto found = keys.find(name);
            // With one key valid since January and one since June, June wins in either order. A
            // key that starts next month does not displace them, and a valid key replaces one that
            // is not. If the starts are equal or one is missing, the later in the list wins.
            if (found != keys.end()) {
                const Chosen& held = found->second;
                if (held.valid_now && !valid_now) continue;
                if (held.valid_now == valid_now && held.valid_from && valid_from && *held.valid_from > *valid_from)
                    continue;
            }
            log::info(client_log_target, "Cached MF public key for usage: {}", name);
            // A key not valid now is stored without an end. With an end already past, each
            // CachedFirst lookup would miss and ask KSeF again.
            keys.insert_or_assign(name, Chosen{{*key, valid_now ? valid_to : std::nullopt}, valid_from, valid_now});
        }
    }
    // The exclusive lock is taken only after the request and the parsing, so readers wait just for
    // the swap. Clearing first drops usages KSeF no longer lists.
    std::unique_lock lock(client.mf_keys_lock_);
    client.mf_keys_.clear();
    for (auto& [name, chosen] : keys) client.mf_keys_.emplace(name, std::move(chosen.cached));
    if (auto found = client.mf_keys_.find(usage); found != client.mf_keys_.end()) return found->second.key;
    // The cache has already been replaced at this point, so the keys of other usages remain
    // available.
    return ksef_fail(crypto_failure(fmt::format("KSeF nie podał klucza publicznego o przeznaczeniu {}.", usage),
                                    "no certificate of that usage in the answer"));
}

KsefResult<crypto::RsaPublicKey> mf_public_key(const KsefClient& client, std::string_view usage) {
    return fetch_public_keys(client, usage, KeyFetch::CachedFirst);
}

// Skips the cached key even while it is valid, and the answer replaces the cache for all usages.
KsefResult<crypto::RsaPublicKey> refetch_public_key(const KsefClient& client, std::string_view usage) {
    return fetch_public_keys(client, usage, KeyFetch::Anew);
}

// Asks for the certificates and drops them: only success or the error counts, and the key cache is
// not touched.
KsefResult<void> ask_public_key_certificates(const KsefClient& client) {
    TRY(ksef_get_json<PublicKeyCertificates>(client, "/security/public-key-certificates", std::nullopt));
    return {};
}

KsefResult<crypto::RsaPublicKey> token_encryption_key(const KsefClient& client) {
    return mf_public_key(client, usage_ksef_token_encryption);
}

KsefResult<crypto::RsaPublicKey> symmetric_key_encryption_key(const KsefClient& client) {
    return mf_public_key(client, usage_symmetric_key_encryption);
}

// ---- status extensions

std::optional<std::string_view> extension_value(const StatusInfo& status, std::string_view key) {
    if (!status.extensions) return std::nullopt;
    // The map compares std::string keys only, so the view is copied for the search.
    const auto found = status.extensions->find(std::string(key));
    if (found == status.extensions->end() || !found->second) return std::nullopt;
    if (util::trim(*found->second).empty()) return std::nullopt;
    // The view points into the status itself and is valid only as long as that record. The trim
    // above just tests for a blank text; the value is returned with its blanks.
    return std::string_view(*found->second);
}

} // namespace app_lib::ksef
