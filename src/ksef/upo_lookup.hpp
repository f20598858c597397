// Finding the session in which an invoice reached KSeF and downloading its
// UPO: first from the local map KSeF number → session (filled by every send
// and by every session list read here), then by scanning the company's
// sessions created around the acceptance date the KSeF number carries,
// within fixed request budgets (KSeF allows the sessions listing only 20
// requests a minute).
//
// Invariants: the invoice row is never written here; what a scan learns is
// stored (map, scanned sessions, probe misses) so that a later search spends
// no request on it again; database failures never end a look-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/connection_pool.hpp"
#include "invoices/store.hpp"
#include "ksef/client.hpp"

namespace app_lib::ksef {

inline constexpr std::string_view upo_lookup_log_target = "app_lib::ksef::upo_lookup";

struct UpoLookupBudgets {
    std::uint32_t pages = 4;   // sessions listing pages, both types together
    std::uint32_t lists = 10;  // small sessions whose invoice list is read
    std::uint32_t probes = 10; // large sessions asked for the UPO directly
};
inline constexpr std::uint32_t upo_lookup_page_size = 1000;
inline constexpr std::uint32_t small_session_limit = 1000; // invoices; more: probed directly

// Records (company, KSeF number) → session; false (and a WARN) when storing failed.
bool remember_invoice_session(const db::Pool& pool, std::int64_t company_id, std::string_view ksef_number,
                              std::string_view session_reference_number);

// A row of the UPO cache `invoice_upo_data`, replaced whole.
using UpoCacheRow = invoices::store::CachedUpo;
// A failure is logged at ERROR under `log_target` and otherwise ignored.
void cache_invoice_upo(const db::Pool& pool, const UpoCacheRow& row, std::string_view log_target);

// The acceptance date of a KSeF number: its second "-" part as YYYYMMDD.
std::optional<std::chrono::year_month_day> ksef_number_date(std::string_view ksef_number);

// The sessions listing window around the acceptance date, as "YYYY-MM-DDT00:00:00Z".
struct UpoSearchWindow {
    std::string created_from;  // D - 2 days
    std::string created_to;    // D + 1 day
    std::string modified_from; // D - 1 day
    friend bool operator==(const UpoSearchWindow&, const UpoSearchWindow&) = default;
};
std::optional<UpoSearchWindow> upo_search_window(std::string_view ksef_number);

struct UpoFound {
    std::string session_reference_number;
    std::string upo_xml;
};
// The session holds the invoice but KSeF has no UPO for it yet (accepted at most a day ago).
struct UpoNotYetAvailable {
    std::string session_reference_number;
    std::uint16_t status = 0;
};
// As above, for an invoice accepted more than a day ago.
struct UpoNotInSession {
    std::string session_reference_number;
    std::uint16_t status = 0;
};
struct UpoNotFound {
    std::uint32_t checked = 0;
    bool budget_exhausted = false;
};
using UpoLookupOutcome = std::variant<UpoFound, UpoNotYetAvailable, UpoNotInSession, UpoNotFound>;

// Asks the session for the invoice's UPO: Found, NotYetAvailable or NotInSession.
KsefResult<UpoLookupOutcome> probe_session_upo(const KsefClient& client, std::string_view access_token,
                                               std::string_view ksef_number, std::string_view session_reference);

// The map, then the scan. KSeF's errors end the look-up unchanged (except
// 400, 404 and 406 for a UPO, which mean "not in this session").
KsefResult<UpoLookupOutcome> find_upo_for_invoice(const KsefClient& client, std::string_view access_token,
                                                  const db::Pool& pool, std::int64_t company_id,
                                                  std::string_view ksef_number, const UpoLookupBudgets& budgets = {});

// The session an invoice reached KSeF in, from the map alone (no request).
std::optional<std::string> known_invoice_session(const db::Pool& pool, std::int64_t company_id,
                                                 std::string_view ksef_number);

// What one search for the sessions of many invoices may spend: the sessions
// listing is the request KSeF limits hardest (20 a minute).
struct SessionMappingBudgets {
    std::uint32_t pages = 4;  // sessions listing pages, both types together
    std::uint32_t lists = 50; // small sessions whose invoice list is read
};

// The sessions of many invoices at once (the catch-up on missing UPOs): one
// sessions listing over the days their KSeF numbers carry (two days before
// the earliest to a day after the latest) and the invoice list of each small
// session not read whole before, every listed invoice remembered in the map,
// until each of the numbers is mapped, a budget runs out or `go_on` says stop
// (it is asked before every request). Large sessions are left to the look-up
// of one invoice. KSeF's errors end it unchanged; what it learnt stays.
KsefResult<void> map_invoice_sessions(const KsefClient& client, std::string_view access_token, const db::Pool& pool,
                                      std::int64_t company_id, const std::vector<std::string>& ksef_numbers,
                                      const std::function<bool()>& go_on, const SessionMappingBudgets& budgets = {});

} // namespace app_lib::ksef
