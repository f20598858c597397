// The background white-list pass: without the user asking, brings the
// journal up to date for the bank accounts of the active company's recent
// unpaid received invoices, within the automatic daily budget, and reports
// what newly fell off the list or newly failed. It never changes an invoice.
//
// Runs start 60 s after the background tasks start and 45 s after a
// synchronisation asked for one (the last of several close requests wins);
// one at a time, and a run stops when the company or the environment
// changes under it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_state_fwd.hpp"
#include "core_events/core_events.hpp"
#include "db/connection_pool.hpp"
#include "util/result.hpp"
#include "whitelist/client.hpp"
#include "whitelist/store.hpp"

namespace app_lib::whitelist {

inline constexpr std::string_view pass_log_target = "app_lib::whitelist::pass";
inline constexpr std::chrono::milliseconds delayed_pass_wait{std::chrono::seconds(45)};
inline constexpr std::chrono::milliseconds startup_pass_wait{std::chrono::seconds(60)};

// One usable account of a selected invoice.
struct PassCandidate {
    std::int64_t invoice_id = 0;
    std::string nip;          // ten digits
    std::string nrb;          // 26 digits
    std::string created_date; // "%Y-%m-%d" local, empty when unknown
};

struct PassReport {
    std::uint32_t checked = 0;
    std::uint32_t not_listed_new = 0;
    std::uint32_t errors = 0;
    friend bool operator==(const PassReport&, const PassReport&) = default;
};

struct PassOutcome {
    PassReport report;
    bool limit_reached = false;
    bool queried = false;
    bool aborted = false;
};

// {"checked", "not_listed_new", "errors"}.
nlohmann::json pass_report_to_value(const PassReport& report);

// Whether the candidate's account needs a query of its own: the NIP's
// latest answer shows an active VAT payer with virtual accounts that does
// not publish the account, and no usable query of it has been made since
// the later of that answer's day and the invoice's creation day.
bool pass_needs_account_check(const WhitelistJournal& journal, const PassCandidate& candidate);

// One pass for the company; `still_current` is asked before every request
// and before every write. The day is "%Y-%m-%d".
Result<PassOutcome> execute_whitelist_pass(const std::filesystem::path& data_dir,
                                           const std::function<bool()>& still_current, std::int64_t company_id,
                                           const db::Pool& pool, WhitelistClient& client, std::string_view day);

// One guarded pass for the active company with its log lines and events.
void run_whitelist_pass(app_state::AppState& state, core_events::EventSink& sink);

// Asks for a pass `wait` from now; a later request replaces it. The wait
// ends early, without a pass, at shutdown.
void schedule_whitelist_pass(const app_state::SharedAppState& state, const core_events::EventSinkPtr& sink,
                             std::chrono::milliseconds wait = delayed_pass_wait);
void run_delayed_whitelist_pass(app_state::AppState& state, core_events::EventSink& sink, std::uint64_t request,
                                std::chrono::milliseconds wait, const std::stop_token& shutdown);

// The background task: one pass `wait` after the tasks start, none at shutdown.
void run_whitelist_pass_task(app_state::AppState& state, core_events::EventSink& sink, const std::stop_token& shutdown,
                             std::chrono::milliseconds wait = startup_pass_wait);

} // namespace app_lib::whitelist
