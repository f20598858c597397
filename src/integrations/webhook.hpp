// The new-invoice webhook request: one POST of a ReceivedFromSyncPayload with
// a fresh HTTP client, 10-second time-out, no redirects, HTTP(S) only.
//
// Invariant: the invoice's XML goes only to an https:// address, or to an
// http:// address on the loopback interface; every other scheme is refused
// before anything is sent (and libcurl is limited to HTTP and HTTPS besides).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core_events/payloads.hpp"
#include "util/result.hpp"

namespace app_lib::integrations::webhook {

inline constexpr const char* event_type_header = "X-Tolvka-Event-Type";
inline constexpr const char* event_type = "invoice:received-from-sync";
inline constexpr const char* refused_address_text =
    "Adres webhooka musi zaczynać się od https:// (http:// tylko dla adresu lokalnego)";

// Refuses an address that is not a URL with the scheme https, or http with a
// loopback host (libcurl would read "host/path" without a scheme as http),
// and one that the identifier text rule refuses ("Adres webhooka: ...").
Result<void> check_webhook_address(std::string_view url);

// How long one request may take, from the connection to the whole answer.
inline constexpr std::chrono::milliseconds request_time_out{10'000};

// Fails with a Polish sentence of the failure's class (timeout, connect,
// request or other, logged with curl's words; kind Network when no answer
// came), "HTTP {status}: {body}" (kind Http with the status), or the
// address refusal (kind Invalid). A request
// runs to its answer or its time-out: one cut short may already have
// reached its receiver, which would then get the invoice twice.
Result<void> post_webhook(std::string_view url, std::string_view app_version,
                          const core_events::ReceivedFromSyncPayload& payload,
                          std::chrono::milliseconds time_out = request_time_out);

} // namespace app_lib::integrations::webhook
