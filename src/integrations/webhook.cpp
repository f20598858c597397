/*
 * Checks a webhook address and posts one payload to it with libcurl. Each post repeats the address
 * check, sets up a fresh handle and ends as a transport failure, a 2xx success or a refusal that
 * carries the HTTP status. The kind of error matters to the outbox worker, which uses it to decide
 * whether other invoices wait as well. Returned messages are worded for the user, while technical
 * details go to the log with the query part of the address redacted.
 */
#include "integrations/webhook.hpp"

#include <cstdio>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "db/validation.hpp"
#include "integrations/event_log.hpp"
#include "net/http.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace app_lib::integrations::webhook {

namespace {

// These deleters let `unique_ptr` release libcurl's objects on every early return.
struct CurlFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// libcurl treats any other return value than the full byte count as a failed write and aborts the
// transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// Judges the written host only and resolves nothing, so another name that points to this machine
// does not count.
bool is_loopback(std::string host) {
    host = util::to_lower_ascii(host);
    // libcurl hands out IPv6 hosts in brackets: "[::1]" becomes "::1".
    if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
    if (host == "localhost" || host == "::1") return true;
    // 127.0.0.0/8 written as four decimal parts.
    unsigned parts[4];
    char tail = 0;
    if (std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3], &tail) != 4)
        return false;
    return parts[0] == 127 && parts[1] < 256 && parts[2] < 256 && parts[3] < 256;
}

constexpr std::string_view webhook_target = "app_lib::integrations::webhook";

// The returned words are compared again in `failure_text` and `post_webhook`, so a renamed class
// has to change in all three.
std::string_view failure_class(CURLcode code) {
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return "timeout";
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION: return "connect";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY: return "request";
    default: return "other";
    }
}

// A failed sending in our words by its class; libcurl's own words go to the log.
std::string_view failure_text(std::string_view kind) {
    if (kind == "connect") return "nie udało się połączyć z adresem webhooka";
    if (kind == "timeout") return "adres webhooka nie odpowiedział na czas";
    if (kind == "request") return "połączenie z adresem webhooka zostało przerwane";
    return "nie udało się wysłać zdarzenia na adres webhooka";
}

} // namespace

Result<void> check_webhook_address(std::string_view url) {
    TRY(db::check_identifier_value("Adres webhooka", url, db::unbounded_chars));
    std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
    if (!parsed) return fail("brak pamięci na sprawdzenie adresu webhooka");
    // libcurl needs a terminated string, which a view does not promise.
    const std::string text(url);
    // With no flags set libcurl guesses no scheme, so an address without one is refused here.
    if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
        return fail(ErrorKind::Invalid, refused_address_text);
    char* scheme = nullptr;
    char* host = nullptr;
    curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0);
    const std::string scheme_text = scheme ? util::to_lower_ascii(scheme) : "";
    const std::string host_text = host ? host : "";
    // Freed only after both texts were copied. A part that could not be read stays null, gives an
    // empty text and ends in the refusal below.
    curl_free(scheme);
    curl_free(host);
    // Plain http is accepted for this machine only; https may go to any host.
    if (scheme_text == "https" || (scheme_text == "http" && is_loopback(host_text))) return {};
    return fail(ErrorKind::Invalid, refused_address_text);
}

Result<void> post_webhook(std::string_view url, std::string_view app_version,
                          const core_events::ReceivedFromSyncPayload& payload, std::chrono::milliseconds time_out) {
    // A refused address sends nothing, but the worker still counts it as a failed attempt and
    // pauses the webhook.
    TRY(check_webhook_address(url));
    const auto user_agent = fmt::format("Tolvka/{}", app_version);
    std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
    if (!handle) return fail("nie udało się rozpocząć połączenia z adresem webhooka");
    CURL* h = handle.get();
    const std::string address(url);
    // Has to live until the transfer ends, because libcurl keeps only a pointer to the POST data;
    // the header list is likewise not copied.
    const std::string body = event_log::write_received_from_sync_payload(payload);
    std::unique_ptr<curl_slist, SlistFree> headers;
    // The bare "Expect:" removes the header libcurl may add for larger bodies, and with it the
    // wait for a "100 Continue" answer.
    for (const auto& line : {fmt::format("{}: {}", event_type_header, event_type),
                             std::string("Content-Type: application/json"), std::string("Expect:")})
        headers.reset(curl_slist_append(headers.release(), line.c_str()));
    std::string response;
    // Starts empty so that the log can tell whether libcurl wrote a message or the generic text is
    // needed.
    char error[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(h, CURLOPT_URL, address.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is not followed, so the invoice never travels to an address that was not checked;
    // a 302 ends as a refusal.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Covers the whole request, connecting included. It has to stay below the worker's claim time,
    // or another process could take the row during the request.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(time_out.count()));
    // Keeps libcurl from using signals for its time-outs, which does not suit a request made on a
    // worker thread.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // Without a callback libcurl would print the answer to standard output.
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
        const std::string_view kind = failure_class(code);
        log::warn(webhook_target, "webhook: send ({}) to {}: {}", kind, net::redact_url_query(address),
                  error[0] ? error : curl_easy_strerror(code));
        return fail(kind == "other" ? ErrorKind::Unknown : ErrorKind::Network, std::string(failure_text(kind)));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status <= 299) return {};
    // The text belongs to the handle and is not freed here; it is null when the answer named no
    // type.
    char* content_type = nullptr;
    curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type);
    net::Response reply;
    reply.status = status;
    if (content_type) reply.headers.push_back({"Content-Type", content_type});
    reply.body = std::move(response);
    // A body that cannot be turned into text costs only the quotation; the refusal is still
    // returned with its status.
    auto text = net::body_text(reply);
    log::warn(webhook_target, "webhook: {} answered HTTP {}: {}", net::redact_url_query(address),
              net::status_text(status), text ? *text : text.error().text());
    // The receiver's own words are what its owner needs, quoted short and
    // with nothing in them that could act on the screen they are shown on.
    const std::string quoted = text ? util::quoted_outside_text(*text) : std::string();
    Error refused(ErrorKind::Http,
                  quoted.empty()
                      ? fmt::format("Adres webhooka nie przyjął zdarzenia: odpowiedział kodem HTTP {}", status)
                      : fmt::format("Adres webhooka nie przyjął zdarzenia: odpowiedział kodem HTTP {} i "
                                    "tekstem „{}”",
                                    status, quoted));
    // Together with the Http kind this lets the worker tell a refusal of one invoice from a
    // receiver that cannot answer now.
    refused.http_status = static_cast<int>(status);
    return fail(std::move(refused));
}

} // namespace app_lib::integrations::webhook
