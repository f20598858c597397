/*
 * Finds the KSeF session that holds an invoice and downloads its UPO from there. A look-up asks
 * the local session map first and otherwise lists the sessions around the date inside the KSeF
 * number: small ones are read through their invoice list, larger ones asked for the receipt
 * directly. What it learns is stored, as invoice-to-session pairs, scanned sessions and probe
 * misses, so that later runs need fewer requests; a failed store only costs that saving, while a
 * KSeF error ends the run. map_invoice_sessions fills the same map for many invoices at once.
 */
#include "ksef/upo_lookup.hpp"

#include <set>
#include <vector>

#include <fmt/format.h>

#include "ksef/sessions.hpp"
#include "ksef/store_upo.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace app_lib::ksef {

namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// Only sessions at or above this code are marked as scanned or missed: 200 is, 150 is not. One
// below it is read again by the next run, as its contents may still change.
constexpr std::uint32_t final_session_code = 200;

// Midnight UTC at the start of the day, so as an upper bound it leaves out that day's hours.
std::string window_text(sys_days day) { return util::format_date(year_month_day{day}) + "T00:00:00Z"; }

// 400, 404 and 406 answer a UPO request for an invoice the session does not hold (yet).
std::optional<std::uint16_t> upo_absent_status(const KsefError& error) {
    const auto* http = error.as<KsefError::Http>();
    if (http && (http->status == 400 || http->status == 404 || http->status == 406)) return http->status;
    return std::nullopt;
}

// An empty token counts as none; taken as a token it would keep the paging loops running.
bool has_token(const std::optional<std::string>& token) { return token && !token->empty(); }

// One write of the store on a connection of its own; a failure is only logged.
template <class Write> void run_logged(const db::Pool& pool, const std::string& warning, Write&& write) {
    auto written = [&]() -> Result<std::int64_t> {
        auto connection = TRY(pool->acquire());
        return write(*connection);
    }();
    if (!written) log::warn(upo_lookup_log_target, "{}: {}", warning, written.error().text());
}

// A failed read gives the same answer as an unknown invoice, so it costs a search over the
// sessions and not the look-up itself.
std::optional<std::string> mapped_session(const db::Pool& pool, std::int64_t company_id, std::string_view ksef_number) {
    auto read = [&]() -> Result<std::optional<std::string>> {
        auto connection = TRY(pool->acquire());
        return select_invoice_session(*connection, company_id, ksef_number);
    }();
    if (!read) {
        log::warn(upo_lookup_log_target, "UPO lookup: failed to read the session map for {}: {}", ksef_number,
                  read.error().text());
        return std::nullopt;
    }
    return std::move(*read);
}

// Sessions not worth reading again. A failed read gives an empty set, which costs requests but
// hides no session.
std::set<std::string, std::less<>> skip_set(const db::Pool& pool, std::int64_t company_id,
                                            std::string_view ksef_number) {
    auto read = [&]() -> Result<std::vector<std::string>> {
        auto connection = TRY(pool->acquire());
        return select_sessions_to_skip(*connection, company_id, ksef_number);
    }();
    if (!read) {
        log::warn(upo_lookup_log_target, "UPO lookup: failed to read scanned sessions: {} — re-reading all",
                  read.error().text());
        return {};
    }
    return {read->begin(), read->end()};
}

// `checked` counts sessions listed or probed, not those skipped. A true `budget_exhausted` says
// the search was cut short, so the invoice may be in a session it did not reach.
UpoLookupOutcome not_found(std::string_view ksef_number, std::uint32_t checked, bool budget_exhausted) {
    log::info(upo_lookup_log_target, "UPO lookup: {} not found after checking {} session(s) (budget exhausted: {})",
              ksef_number, checked, budget_exhausted);
    return UpoNotFound{checked, budget_exhausted};
}

} // namespace

// False instead of an error: the caller goes on, but must not mark the session as scanned, or an
// invoice whose pair was lost would be skipped from then on.
bool remember_invoice_session(const db::Pool& pool, std::int64_t company_id, std::string_view ksef_number,
                              std::string_view session_reference_number) {
    auto written = [&]() -> Result<std::int64_t> {
        auto connection = TRY(pool->acquire());
        return remember_session_invoice(*connection, company_id, ksef_number, session_reference_number);
    }();
    if (written) return true;
    log::warn(upo_lookup_log_target, "UPO lookup: failed to remember session {} for {}: {}", session_reference_number,
              ksef_number, written.error().text());
    return false;
}

void cache_invoice_upo(const db::Pool& pool, const UpoCacheRow& row, std::string_view log_target) {
    auto cached = [&]() -> Result<void> {
        auto connection = TRY(pool->acquire());
        return invoices::store::cache_upo_data(*connection, row);
    }();
    if (!cached)
        log::error(log_target, "Non-fatal: failed to cache UPO for ksef_number={}: {}", row.ksef_number,
                   cached.error().text());
}

// Reads the second dash-separated part, which has to be exactly eight digits and a real day:
// "1111111111-20250310-ABC-01" gives 2025, 3 and 10, so 10 March 2025; 20250230 passes the digit
// test but fails ok().
std::optional<year_month_day> ksef_number_date(std::string_view ksef_number) {
    const auto first = ksef_number.find('-');
    if (first == std::string_view::npos) return std::nullopt;
    auto rest = ksef_number.substr(first + 1);
    const auto part = rest.substr(0, rest.find('-'));
    if (part.size() != 8 || !util::is_ascii_digits(part)) return std::nullopt;
    const auto number = [&](std::size_t at, std::size_t n) {
        unsigned value = 0;
        for (char c : part.substr(at, n)) value = value * 10 + static_cast<unsigned>(c - '0');
        return value;
    };
    const year_month_day date{std::chrono::year{static_cast<int>(number(0, 4))}, std::chrono::month{number(4, 2)},
                              std::chrono::day{number(6, 2)}};
    if (!date.ok()) return std::nullopt;
    return date;
}

// For a number dated 10 March 2025: created from 8 March up to 11 March 00:00 UTC, modified from 9
// March. The margin before the date takes in sessions opened earlier than the day of acceptance.
std::optional<UpoSearchWindow> upo_search_window(std::string_view ksef_number) {
    const auto date = ksef_number_date(ksef_number);
    if (!date) return std::nullopt;
    const sys_days d{*date};
    return UpoSearchWindow{window_text(d - days{2}), window_text(d + days{1}), window_text(d - days{1})};
}

// An absent status is no error but an outcome, split by age; any other failure, such as a 401,
// goes back as an error so the caller can renew the token.
KsefResult<UpoLookupOutcome> probe_session_upo(const KsefClient& client, std::string_view access_token,
                                               std::string_view ksef_number, std::string_view session_reference) {
    auto upo = fetch_session_upo(client, access_token, session_reference, ksef_number);
    if (upo) return UpoLookupOutcome{UpoFound{std::string(session_reference), std::move(*upo)}};
    const auto status = upo_absent_status(upo.error());
    if (!status) return ksef_fail(std::move(upo.error()));
    const auto accepted = ksef_number_date(ksef_number);
    // Accepted on 10 March, the receipt is still awaited on 11 March (difference 1) and given up
    // as not in the session from 12 March (2). A number without a date stays with "not yet".
    if (accepted && sys_days{util::today_local()} - sys_days{*accepted} > days{1}) {
        const auto* http = upo.error().as<KsefError::Http>();
        log::warn(upo_lookup_log_target, "UPO lookup: session {} has no UPO for {} (HTTP {}: {})", session_reference,
                  ksef_number, *status, http->body);
        return UpoLookupOutcome{UpoNotInSession{std::string(session_reference), *status}};
    }
    return UpoLookupOutcome{UpoNotYetAvailable{std::string(session_reference), *status}};
}

KsefResult<UpoLookupOutcome> find_upo_for_invoice(const KsefClient& client, std::string_view access_token,
                                                  const db::Pool& pool, std::int64_t company_id,
                                                  std::string_view ksef_number, const UpoLookupBudgets& budgets) {
    // A mapped session settles the matter: its answer is returned whatever it is, and no listing
    // follows.
    if (auto session = mapped_session(pool, company_id, ksef_number)) {
        log::info(upo_lookup_log_target, "UPO lookup: {} found in the local session map ({})", ksef_number, *session);
        return probe_session_upo(client, access_token, ksef_number, *session);
    }
    const auto window = upo_search_window(ksef_number);
    if (!window) {
        log::warn(upo_lookup_log_target, "UPO lookup: KSeF number {} carries no YYYYMMDD date", ksef_number);
        return not_found(ksef_number, 0, false);
    }
    const auto skip = skip_set(pool, company_id, ksef_number);
    // Copies counted down across both session types, so what Online uses up is missing for Batch.
    std::uint32_t pages = budgets.pages, lists = budgets.lists, probes = budgets.probes, checked = 0;
    for (const char* type : {"Online", "Batch"}) {
        std::optional<std::string> continuation;
        do {
            // Tested before each request: with a budget of 2 pages and a third one to come, the
            // third pass ends here as exhausted.
            if (pages == 0) return not_found(ksef_number, checked, true);
            --pages;
            auto page = TRY(ksef_get_json_with_continuation<SessionsQueryResponse>(
                client,
                fmt::format("/sessions?sessionType={}&pageSize={}&dateCreatedFrom={}&dateCreatedTo={}"
                            "&dateModifiedFrom={}",
                            type, upo_lookup_page_size, window->created_from, window->created_to,
                            window->modified_from),
                access_token, continuation ? Token(*continuation) : Token(std::nullopt)));
            log::info(upo_lookup_log_target, "UPO lookup: {} {} session(s) in the window for {}", page.sessions.size(),
                      type, ksef_number);
            for (const auto& session : page.sessions) {
                const std::string& reference = session.reference_number;
                if (session.successful_invoice_count == 0 || skip.contains(reference)) continue;
                const bool small = session.total_invoice_count <= small_session_limit;
                // A reference, so the decrement below hits the counter that was picked. Either one
                // at zero ends the whole search: with lists at 0 and probes at 3, the next small
                // session stops it.
                std::uint32_t& budget = small ? lists : probes;
                if (budget == 0) return not_found(ksef_number, checked, true);
                --budget;
                ++checked;
                const bool is_final = session.status.code >= final_session_code;
                if (small) {
                    auto listed = TRY(ksef_get_json<SessionInvoicesResponse>(
                        client,
                        fmt::format("/sessions/{}/invoices?pageSize={}", path_segment(reference), upo_lookup_page_size),
                        access_token));
                    bool remembered = true, match = false;
                    for (const auto& invoice : listed.invoices) {
                        if (!invoice.ksef_number) continue;
                        // The call stands left of && so that it runs for each numbered invoice;
                        // the other way round, the first failed write would stop the rest from
                        // being remembered.
                        remembered =
                            remember_invoice_session(pool, company_id, *invoice.ksef_number, reference) && remembered;
                        match = match || *invoice.ksef_number == ksef_number;
                    }
                    if (match) return probe_session_upo(client, access_token, ksef_number, reference);
                    // Only the first page is read. With more to come the session stays unmarked,
                    // as a mark would hide the invoices of the later pages.
                    if (has_token(listed.continuation_token)) {
                        log::warn(upo_lookup_log_target, "UPO lookup: session {} has more than one page of invoices",
                                  reference);
                    } else if (remembered && is_final) {
                        // Complete, stored and final: only then can later look-ups pass this
                        // session over without losing an invoice.
                        run_logged(pool, fmt::format("UPO lookup: failed to mark session {} as scanned", reference),
                                   [&](db::Connection& connection) {
                                       return mark_session_scanned(connection, company_id, reference);
                                   });
                    }
                    continue;
                }
                // Over the limit for listing, so the receipt is asked for by number. On a hit the
                // result of remembering is ignored, since the receipt is already in hand.
                auto upo = fetch_session_upo(client, access_token, reference, ksef_number);
                if (upo) {
                    remember_invoice_session(pool, company_id, ksef_number, reference);
                    return UpoLookupOutcome{UpoFound{reference, std::move(*upo)}};
                }
                // An absent status moves on to the next session; anything else, such as a 401 or a
                // 429, ends the search.
                if (!upo_absent_status(upo.error())) return ksef_fail(std::move(upo.error()));
                // A miss is recorded for this KSeF number alone, unlike the scanned mark, and only
                // for a final session.
                if (is_final)
                    run_logged(pool,
                               fmt::format("UPO lookup: failed to record probe miss {} for {}", reference, ksef_number),
                               [&](db::Connection& connection) {
                                   return record_upo_probe_miss(connection, company_id, ksef_number, reference);
                               });
            }
            continuation = has_token(page.continuation_token) ? page.continuation_token : std::nullopt;
        } while (continuation);
    }
    return not_found(ksef_number, checked, false);
}

// Local only, no request; nullopt also stands for a failed read.
std::optional<std::string> known_invoice_session(const db::Pool& pool, std::int64_t company_id,
                                                 std::string_view ksef_number) {
    return mapped_session(pool, company_id, ksef_number);
}

// Maps many invoices with one shared listing instead of one search each, and downloads no receipt.
// Running out of budget or being stopped is a success with fewer invoices mapped; only a KSeF
// error fails, and the pairs stored before it remain.
KsefResult<void> map_invoice_sessions(const KsefClient& client, std::string_view access_token, const db::Pool& pool,
                                      std::int64_t company_id, const std::vector<std::string>& ksef_numbers,
                                      const std::function<bool()>& go_on, const SessionMappingBudgets& budgets) {
    std::set<std::string, std::less<>> wanted;
    std::optional<sys_days> first, last;
    for (const auto& number : ksef_numbers) {
        const auto date = ksef_number_date(number);
        if (!date || mapped_session(pool, company_id, number)) continue;
        wanted.insert(number);
        const sys_days day{*date};
        // One window spans all dates: for 3, 10 and 7 March first is 3 and last is 10, so the
        // listing asks for sessions created from 1 March to 11 March 00:00 UTC and modified from 2
        // March.
        if (!first || day < *first) first = day;
        if (!last || day > *last) last = day;
    }
    // Past this point first and last are set, since each insertion sets them; the window below
    // dereferences both.
    if (wanted.empty()) return {};
    const auto skip = skip_set(pool, company_id, "");
    const std::string window =
        fmt::format("dateCreatedFrom={}&dateCreatedTo={}&dateModifiedFrom={}", window_text(*first - days{2}),
                    window_text(*last + days{1}), window_text(*first - days{1}));
    // Fixed before the erasing starts: with 5 asked and 2 left, stop logs 3 of 5.
    const std::size_t asked = wanted.size();
    std::uint32_t pages = budgets.pages, lists = budgets.lists;
    const auto stop = [&](std::string_view why) {
        log::info(upo_lookup_log_target, "UPO lookup: sessions of {} of {} invoice(s) mapped ({})",
                  asked - wanted.size(), asked, why);
        return KsefResult<void>{};
    };
    for (const char* type : {"Online", "Batch"}) {
        std::optional<std::string> continuation;
        do {
            if (wanted.empty()) return stop("all found");
            if (pages == 0) return stop("listing budget spent");
            // An empty go_on means run to the end; calling an empty std::function would throw. It
            // is asked before each request, ahead of the budget's decrement.
            if (go_on && !go_on()) return stop("stopped");
            --pages;
            auto page = TRY(ksef_get_json_with_continuation<SessionsQueryResponse>(
                client, fmt::format("/sessions?sessionType={}&pageSize={}&{}", type, upo_lookup_page_size, window),
                access_token, continuation ? Token(*continuation) : Token(std::nullopt)));
            for (const auto& session : page.sessions) {
                if (wanted.empty()) return stop("all found");
                const std::string& reference = session.reference_number;
                // Larger sessions are passed over without a probe: a probe answers for one number,
                // and here many are wanted.
                if (session.successful_invoice_count == 0 || skip.contains(reference) ||
                    session.total_invoice_count > small_session_limit)
                    continue;
                if (lists == 0) return stop("list budget spent");
                if (go_on && !go_on()) return stop("stopped");
                --lists;
                auto listed = TRY(ksef_get_json<SessionInvoicesResponse>(
                    client,
                    fmt::format("/sessions/{}/invoices?pageSize={}", path_segment(reference), upo_lookup_page_size),
                    access_token));
                bool remembered = true;
                for (const auto& invoice : listed.invoices) {
                    if (!invoice.ksef_number) continue;
                    remembered =
                        remember_invoice_session(pool, company_id, *invoice.ksef_number, reference) && remembered;
                    if (auto found = wanted.find(*invoice.ksef_number); found != wanted.end()) wanted.erase(found);
                }
                if (!has_token(listed.continuation_token) && remembered && session.status.code >= final_session_code)
                    run_logged(pool, fmt::format("UPO lookup: failed to mark session {} as scanned", reference),
                               [&](db::Connection& connection) {
                                   return mark_session_scanned(connection, company_id, reference);
                               });
            }
            continuation = has_token(page.continuation_token) ? page.continuation_token : std::nullopt;
        } while (continuation);
    }
    // The last session listed may have emptied the set after the last test in the loop, hence the
    // test here.
    return stop(wanted.empty() ? "all found" : "sessions listed");
}

} // namespace app_lib::ksef
