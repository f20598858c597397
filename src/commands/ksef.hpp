// The KSeF commands of the active company: its certificates (upload, status,
// deletion), its stored KSeF token, authenticating and logging out, and the
// company's sync lease that a send from the window waits for.
//
// Secrets that pass through here in the clear (the key password, the key's
// bytes, a token being saved) are wiped when released, on every path, and
// never logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state_fwd.hpp"
#include "db/connection_pool.hpp"
#include "db/enums.hpp"
#include "commands/dispatcher.hpp"
#include "core_events/core_events.hpp"
#include "daemon/lease.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace app_lib::commands {

struct CertificateMetadata {
    std::string serial_number; // content bytes as upper-case hex pairs joined by ":"
    std::string subject;       // RFC 4514 text
    std::string issuer;
    std::string valid_from; // "%Y-%m-%dT%H:%M:%SZ", UTC
    std::string valid_to;
    friend bool operator==(const CertificateMetadata&, const CertificateMetadata&) = default;
};

Result<CertificateMetadata> extract_certificate_metadata(std::string_view certificate_der);

// Whole days from `now` to a stored UTC `valid_to`, truncated toward zero;
// none (with a WARN) when the text does not read.
std::optional<std::int64_t> days_until_certificate_expiry(std::string_view valid_to, util::SysTime now);

inline constexpr const char* send_environment_switched_text = "Wysyłka przerwana — zmieniono środowisko";

// The waits of acquire_send_lease; empty members: the steady clock and a real sleep.
struct LeaseWait {
    std::function<void(std::chrono::milliseconds)> pause;
    std::function<std::chrono::steady_clock::time_point()> now;
};

// The company's sync lease for a send from the window: tried at once, then
// every 2 s until `limit`; one "waiting_for_lease" progress event while
// another process holds it; stops when the environment moved from `environment_mark`.
Result<daemon::SyncLease> acquire_send_lease(std::chrono::milliseconds limit, app_state::AppState& state,
                                             core_events::EventSink& sink, std::uint64_t environment_mark,
                                             std::int64_t company_id, std::int64_t invoice_id,
                                             const LeaseWait& wait = {});

std::vector<CommandRow> ksef_command_rows();

// Stores the company's KSeF token (trimmed, encrypted) for `environment`:
// "Token nie może być pusty." for a blank token, the missing-configuration
// text when the company has no row. The token itself is never logged.
Result<void> store_ksef_token(const db::Pool& pool, std::int64_t company_id, db::KsefEnvironment environment,
                              std::string_view token);

} // namespace app_lib::commands
