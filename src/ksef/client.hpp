// The KSeF API client: one `KsefClient` per environment, the request
// operations that every call to KSeF goes through, and `KsefError`, the error
// of all of them with its fixed display texts.
//
// `KsefError` is the wire layer's own error and stays inside `ksef/`: it
// leaves the area only through `to_result`, as the program's `Error` with
// the HTTP status, the KSeF exception code and the wait in their slots;
// code outside `ksef/` decides by those and never names a KsefError.
//
// Invariants: an operation sends at most one request and never retries or
// waits (pauses are the callers', through the client's one injectable
// `pause`); every variable value put into a request line or a header is
// checked or encoded first, so an answer or a stored value can never add a
// path segment, a query or a header; the bearer token is sent only to the
// base address's origin and never with an address that carries its own
// signature ("sig="), nor to a package part's address; a token answer's
// body never reaches the log. The
// client is shared by every thread of the process; its only mutable state is
// the cache of the Ministry of Finance keys, replaced whole under its lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "crypto/primitives.hpp"
#include "db/enums.hpp"
#include "ksef/session_records.hpp"
#include "net/http.hpp"
#include "util/result.hpp"

namespace app_lib::ksef {

// The texts of KsefError are the program's own Polish sentences, chosen by
// the variant and its status or code; the words of the peer and of the
// libraries (an answer's body, libcurl's and the JSON reader's descriptions)
// stay in the fields for the log and never reach the display text, with one
// exception: KSeF's own description of an `Api` refusal, on a line of its
// own after "Odpowiedź KSeF: ".
class KsefError {
  public:
    struct Http {
        std::uint16_t status;
        std::string body; // readable_body_text of the answer; never shown
    };
    struct Api {
        std::string code;
        std::string message; // KSeF's own description and details; may be empty
    };
    struct RateLimited {
        std::uint64_t retry_after_secs;
    };
    struct Network {
        net::TransportFault fault;
        std::string text; // the HTTP layer's description, for the log
        // Why a stopped request was stopped, as it was when it ended.
        net::StopCause cause = net::StopCause::Stopping;
    };
    struct ResponseParse {
        std::string text; // what did not read, for the log
    };
    // `text` is the Polish sentence shown; the library's cause goes to the
    // log where the error is made (crypto_failure).
    struct Crypto {
        std::string text;
    };
    // A Polish sentence of the caller's, shown as it is.
    struct Message {
        std::string text;
    };
    struct AuthFailed {
        std::string description;
        std::vector<std::string> details;
        std::uint32_t code;
    };
    using Variant = std::variant<Http, Api, RateLimited, Network, ResponseParse, Crypto, Message, AuthFailed>;

    template <class V>
    requires std::is_constructible_v<Variant, V&&> KsefError(V&& value) : value_(std::forward<V>(value)) {}

    template <class V> const V* as() const { return std::get_if<V>(&value_); }
    template <class V> bool is() const { return std::holds_alternative<V>(value_); }
    const Variant& value() const { return value_; }

    // "Brak połączenia z KSeF.", "KSeF jest chwilowo niedostępny (HTTP 503).", ...
    std::string display() const;
    // The display text as the program's error, with the HTTP status, the KSeF
    // exception code and the waiting time in their slots.
    Error to_error() const;

  private:
    Variant value_;
};

// A failure of this side's cryptography: `shown` is what the user reads,
// the library's `cause` is logged at ERROR here.
KsefError crypto_failure(std::string shown, std::string_view cause);

template <class T> class [[nodiscard]] KsefResult : public std::expected<T, KsefError> {
  public:
    using std::expected<T, KsefError>::expected;
    using Base = std::expected<T, KsefError>;
    KsefResult(const Base& other) : Base(other) {}
    KsefResult(Base&& other) : Base(std::move(other)) {}
};

inline std::unexpected<KsefError> ksef_fail(KsefError error) { return std::unexpected(std::move(error)); }

// A KSeF result as the program's result: the error becomes its display text.
template <class T> Result<T> to_result(KsefResult<T>&& result) {
    if (!result) return fail(result.error().to_error());
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

// Waits the given time; every pause between KSeF requests goes through it.
using Pause = std::function<void(std::chrono::milliseconds)>;

struct KsefClientOptions {
    std::chrono::milliseconds timeout{30'000}; // per request: connecting, sending and reading the answer
    std::size_t max_response_bytes = 256u << 20;
    Pause pause{}; // none: the calling thread sleeps until the interval ends or its work is stopped
    // Shorter pauses between status polls (settings::ksef_poll_interval); only without `pause`.
    std::optional<std::chrono::milliseconds> poll_interval{};
};

// Whether a key of the cache serves while its validity lasts, or KSeF is asked anew.
enum class KeyFetch : bool { CachedFirst, Anew };

class KsefClient {
  public:
    db::KsefEnvironment environment() const { return environment_; }
    // The environment's API address with its path, such as "https://api-test.ksef.mf.gov.pl/v2".
    const std::string& base_url() const { return base_url_; }
    // Scheme, host and port of the base address: where the bearer token may go.
    const std::string& origin() const { return origin_; }

    // True when the work's stop (coordination::pause_unless_stopped) cut the
    // pause short: the caller ends its loop instead of asking again.
    bool pause(std::chrono::milliseconds duration) const;
    // The pause between two polls of a status whose usual pause is `usual`.
    std::chrono::milliseconds poll_interval(std::chrono::milliseconds usual) const;

    // One request on the client's shared connections; a transport failure is
    // `Network` with the fault's kind. Used by the operations below.
    KsefResult<net::Response> send(const net::Request& request) const;

    KsefClient(db::KsefEnvironment environment, std::string base_url, std::string origin,
               std::shared_ptr<net::ConnectionShare> share, KsefClientOptions options);

  private:
    db::KsefEnvironment environment_;
    std::string base_url_;
    std::string origin_;
    std::shared_ptr<net::ConnectionShare> share_;
    KsefClientOptions options_;

    // A key by usage, with the end of its certificate's validity (none: not stated).
    struct CachedKey {
        crypto::RsaPublicKey key;
        std::optional<std::chrono::system_clock::time_point> valid_to;
    };
    mutable std::shared_mutex mf_keys_lock_;
    mutable std::map<std::string, CachedKey, std::less<>> mf_keys_;
    friend KsefResult<crypto::RsaPublicKey> fetch_public_keys(const KsefClient& client, std::string_view usage,
                                                              KeyFetch fetch);
};

// Fails with Network when the HTTP layer cannot be set up.
KsefResult<std::shared_ptr<KsefClient>> ksef_client_new(db::KsefEnvironment environment, std::string base_url,
                                                        KsefClientOptions options = {});
inline KsefResult<std::shared_ptr<KsefClient>> new_ksef_client(db::KsefEnvironment environment, std::string base_url,
                                                               KsefClientOptions options = {}) {
    return ksef_client_new(environment, std::move(base_url), std::move(options));
}

// The access token of a request, or none.
using Token = std::optional<std::string_view>;

// A variable value made safe for one path segment: every byte outside the
// unreserved set (letters, digits, "-", ".", "_", "~") percent-encoded, so
// reference and KSeF numbers of the real formats pass unchanged.
std::string path_segment(std::string_view value);

using net::redact_url_query;

// The seconds of a 429's Retry-After: decimal seconds only, 60 otherwise.
std::uint64_t parse_retry_after(const net::Response& response);

// An answer body that is no KSeF record, as an `Http` error keeps it: the
// markup of a page removed (tags, comments, declarations, the contents of
// script and style), character references decoded (&amp; &lt; &gt; &quot;
// &apos; &nbsp; and numeric ones), white space collapsed, at most 200
// characters and then "…". The peer's words stay in the error's field and
// the log; the display text never carries them.
std::string readable_body_text(std::string_view body);

namespace detail {

enum class Operation { GetJson, PostJson, PostXml, PostEmpty, GetRaw, PostEmptyRaw };

// Sends one request of the operation; judged by the answer rules unless raw.
KsefResult<net::Response> send_operation(const KsefClient& client, Operation operation, std::string_view path,
                                         Token token, Token continuation, std::string_view body);
// The 2xx body text, or the error the answer rules give for the answer.
KsefResult<std::string> answer_text(const net::Response& response, const std::string& url);
KsefError parse_failure(const std::string& url, std::string_view reason, std::optional<std::string_view> body);

template <class T>
inline constexpr bool carries_token = std::is_same_v<T, AuthTokenResponse> || std::is_same_v<T, TokenRedeemResponse> ||
                                      std::is_same_v<T, TokenRefreshResponse>;

template <class T> KsefResult<T> decode(const std::string& body, const std::string& url) {
    if constexpr (carries_token<T>) {
        auto read = ksef::read_token_reply<T>(body);
        if (!read) return ksef_fail(parse_failure(url, read.error().text(), std::nullopt));
        return std::move(*read);
    } else {
        auto read = ksef::read_body<T>(body);
        if (!read) return ksef_fail(parse_failure(url, read.error().text(), body));
        return std::move(*read);
    }
}

template <class T>
KsefResult<T> judged(const KsefClient& client, Operation operation, std::string_view path, Token token,
                     Token continuation, std::string_view body) {
    auto response = TRY(send_operation(client, operation, path, token, continuation, body));
    const std::string url = client.base_url() + std::string(path);
    auto text = TRY(answer_text(response, url));
    return decode<T>(text, url);
}

} // namespace detail

// The answer rules of every operation returning a record: 429 → RateLimited;
// 2xx → the body read as T (ResponseParse when it does not read); any other
// status → Api from a KSeF error body, else Http with the body (or the
// status's reason phrase when the body is empty).
template <class T> KsefResult<T> handle_ksef_response(const net::Response& response, const std::string& url) {
    auto text = TRY(detail::answer_text(response, url));
    return detail::decode<T>(text, url);
}

template <class T> KsefResult<T> ksef_get_json(const KsefClient& client, std::string_view path, Token token) {
    return detail::judged<T>(client, detail::Operation::GetJson, path, token, std::nullopt, {});
}
template <class T>
KsefResult<T> ksef_get_json_with_continuation(const KsefClient& client, std::string_view path, Token token,
                                              Token continuation) {
    return detail::judged<T>(client, detail::Operation::GetJson, path, token, continuation, {});
}
// `json` is the compact JSON body (the writers of ksef/types.hpp).
template <class T>
KsefResult<T> ksef_post_json(const KsefClient& client, std::string_view path, std::string_view json, Token token) {
    return detail::judged<T>(client, detail::Operation::PostJson, path, token, std::nullopt, json);
}
// As ksef_post_json; `answered_status`, when given, receives the HTTP status
// of KSeF's answer (left alone when no answer came), so that the caller can
// tell a refusal from a lost answer.
template <class T>
KsefResult<T> ksef_post_json_noting_status(const KsefClient& client, std::string_view path, std::string_view json,
                                           Token token, long* answered_status) {
    auto response = TRY(detail::send_operation(client, detail::Operation::PostJson, path, token, std::nullopt, json));
    if (answered_status) *answered_status = response.status;
    return handle_ksef_response<T>(response, client.base_url() + std::string(path));
}
template <class T> KsefResult<T> ksef_post_xml(const KsefClient& client, std::string_view path, std::string_view xml) {
    return detail::judged<T>(client, detail::Operation::PostXml, path, std::nullopt, std::nullopt, xml);
}
template <class T> KsefResult<T> ksef_post_empty(const KsefClient& client, std::string_view path, Token token) {
    return detail::judged<T>(client, detail::Operation::PostEmpty, path, token, std::nullopt, {});
}
// The raw answer, status not judged (Accept "application/xml").
KsefResult<net::Response> ksef_get_xml(const KsefClient& client, std::string_view path, Token token);
KsefResult<net::Response> ksef_post_empty_raw(const KsefClient& client, std::string_view path, Token token);
// The whole body of a part address an export package gives: any https
// address (or one of the API's own scheme), fetched with its method (GET),
// never with the access token and never following a redirect.
KsefResult<std::string> ksef_download(const KsefClient& client, std::string_view url, std::string_view method = "GET");

// KSeF answered with a definite refusal: a 4xx other than 429, or the
// request could not be made at all (a local fault before anything went out).
// `answered_status` is the status of KSeF's answer, 0 when none came.
bool definite_refusal(const KsefError& error, long answered_status);

// ---- Ministry of Finance public keys

// The key of the usage ("KsefTokenEncryption", "SymmetricKeyEncryption"),
// fetched once per client and cached; a usage missing from the cache, or
// whose certificate's validity has ended, fetches again. Of the listed
// certificates of a usage the one valid now is taken (the latest to begin,
// when several are); one outside its validity dates only when none is valid.
KsefResult<crypto::RsaPublicKey> mf_public_key(const KsefClient& client, std::string_view usage);
// After KSeF refused what a key of the usage encrypted: the certificates
// fetched again, replacing the whole cache, and the key of the usage chosen
// from them as mf_public_key chooses; a failed fetch leaves the cache as it was.
KsefResult<crypto::RsaPublicKey> refetch_public_key(const KsefClient& client, std::string_view usage);
KsefResult<crypto::RsaPublicKey> token_encryption_key(const KsefClient& client);
// The lightest question KSeF answers, without a token: its public-key
// certificates, asked anew (the cache is neither read nor filled). Whether
// KSeF answers at all is what the caller wants to know.
KsefResult<void> ask_public_key_certificates(const KsefClient& client);
KsefResult<crypto::RsaPublicKey> symmetric_key_encryption_key(const KsefClient& client);

// ---- invoice identity from an FA document the full reader refused

struct InvoiceXmlParties {
    std::optional<std::string> invoice_number;
    std::optional<std::string> seller_name;
    std::optional<std::string> seller_nip;
    std::optional<std::string> buyer_name;
    friend bool operator==(const InvoiceXmlParties&, const InvoiceXmlParties&) = default;
};

// Whatever of the four values it could read before the first fault of the XML.
InvoiceXmlParties invoice_parties_from_xml(std::string_view xml);

// ---- status extensions

// The extension's value as received, or none when it is absent, null or blank.
std::optional<std::string_view> extension_value(const StatusInfo& status, std::string_view key);

} // namespace app_lib::ksef
