#include "daemon/http.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <malloc.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>

#include "app_state.hpp"
#include "companies/background.hpp"
#include "coordination/waits.hpp"
#include "core_events/payloads.hpp"
#include "daemon/client.hpp"
#include "daemon/http_module.hpp"
#include "daemon/records.hpp"
#include "db/pool.hpp"
#include "db/pragmas.hpp"
#include "db/sqlite.hpp"
#include "integrations/integrations.hpp"
#include "invoices/finalize.hpp"
#include "invoices/store.hpp"
#include "ksef/orchestration/rate_limit.hpp"
#include "ksef/sync_failures.hpp"
#include "platform/module.hpp"
#include "records/parse.hpp"
#include "records/record.hpp"
#include "util/background.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/util.hpp"

namespace app_lib::daemon {

namespace {

constexpr std::string_view http_log_target = "app_lib::daemon::http";
constexpr const char* json_type = "application/json";
constexpr std::string_view bearer_prefix = "Bearer ";

constexpr const char* shutting_down_text = "Demon się zamyka; ponów zlecenie po jego ponownym uruchomieniu.";
constexpr const char* no_background_company_text =
    "Żadna firma nie jest obsługiwana przez pracę w tle: brak danych logowania KSeF albo wyłączona praca w tle";
constexpr const char* too_many_connections_text = "Za dużo połączeń z demonem; ponów zapytanie za chwilę.";
constexpr const char* too_many_streams_text = "Za dużo otwartych strumieni zdarzeń demona; ponów połączenie za chwilę.";

// ---- replies

void close_after_reply(wire::Response& res) { res.close = true; }

void error_reply(wire::Response& res, int status, std::string_view text) {
    nlohmann::ordered_json body;
    body["error"] = text;
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), json_type);
}

// A send that failed in the service: its failure relayed whole, so the
// window words it as it words the same failure of its own.
void reply_send_failed(wire::Response& res, const Error& error) {
    res.status = daemon_send_failed_status;
    res.set_content(relayed_error_body(error).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    json_type);
}

void reply_accepted(wire::Response& res) {
    res.status = 202;
    res.set_content(R"({"accepted":true})", json_type);
}

void reply_rate_limited(wire::Response& res, std::chrono::nanoseconds remaining) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(remaining);
    const std::uint64_t seconds =
        rate_limit_seconds(static_cast<std::uint64_t>(whole.count()), remaining - whole > std::chrono::nanoseconds(0));
    nlohmann::ordered_json body;
    body["error"] = fmt::format("KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. {} min.",
                                rate_limit_minutes(seconds));
    body["retry_after_secs"] = seconds;
    res.status = 429;
    res.set_header("Retry-After", std::to_string(seconds));
    res.set_content(body.dump(), json_type);
}

// True when the reply (503) was written.
bool reply_shutting_down(const DaemonState& state, wire::Response& res, std::string_view label) {
    if (!state.shutting_down.is_set()) return false;
    log::info(http_log_target, "{}: odrzucone, demon się zamyka", label);
    error_reply(res, 503, shutting_down_text);
    return true;
}

// A synchronisation writes what it fetches: where the database takes no
// writes it cannot run, and the order says why (507, the storage's cause
// with its code) rather than being taken. For each company it orders it is
// a synchronisation that did not start, recorded by that cause. True when
// the reply was written.
bool reply_writes_refused(const DaemonState& state, wire::Response& res, std::string_view label,
                          const std::vector<std::int64_t>& ordered) {
    const auto generation = state.app->environment_epoch.current();
    auto refused = [&] {
        auto pool = app_state::read_db_pool(*state.app);
        return startup::database_write_refusal(*pool);
    }();
    if (!refused) return false;
    log::warn(http_log_target, "{}: odrzucone: {}", label, refused->text());
    for (const auto company_id : ordered)
        (void)ksef::record_sync_not_started(*state.app, generation, company_id, *refused);
    res.status = 507;
    res.set_content(relayed_error_body(*refused).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    json_type);
    return true;
}

void reply_company_not_served(wire::Response& res, std::int64_t company_id) {
    error_reply(res, 409,
                fmt::format("Firma {} nie jest obsługiwana przez pracę w tle: nie istnieje, nie ma danych logowania "
                            "KSeF albo ma wyłączoną pracę w tle",
                            company_id));
}

// The ids of the companies that background work serves.
Result<std::vector<std::int64_t>> list_background_companies(const db::Pool& pool) {
    const auto companies = TRY(app_lib::companies::list_background_companies(pool));
    std::vector<std::int64_t> ids;
    ids.reserve(companies.size());
    for (const auto& company : companies) ids.push_back(company.id);
    return ids;
}

// The served companies, or the 500/409 reply already written.
std::optional<std::vector<std::int64_t>> reply_no_background_company(const DaemonState& state, wire::Response& res,
                                                                     std::string_view label) {
    auto companies = [&] {
        auto pool = app_state::read_db_pool(*state.app);
        return list_background_companies(*pool);
    }();
    if (!companies) {
        log::error(http_log_target, "{}: {}", label, companies.error().text());
        error_reply(res, 500, companies.error().text());
        return std::nullopt;
    }
    if (companies->empty()) {
        error_reply(res, 409, no_background_company_text);
        return std::nullopt;
    }
    return std::move(*companies);
}

std::optional<std::chrono::nanoseconds> remaining_rate_limit_block(const DaemonState& state, std::int64_t company_id) {
    return ksef::orchestration::nip_rate_limit_remaining(ksef::orchestration::rate_limit_parts(*state.app), company_id);
}

// ---- request bodies

// A body nested deeper than any record is refused before it is read,
// wherever the nesting sits.
template <class Body> Result<Body> read_body(std::string_view text) {
    TRY(records::check_json_nesting(text));
    return records::from_door_text<Body>(text);
}

// Blank bodies count as every field missing. The record reader refuses
// repeated keys and trailing text; keys outside the record are refused here.
template <class Body>
Result<Body> read_strict_body(std::string_view text, std::initializer_list<std::string_view> keys) {
    if (text.find_first_not_of(" \t\n\r") == std::string_view::npos) return Body{};
    auto body = TRY(read_body<Body>(text));
    const auto document = TRY(records::parse_json(text));
    if (document.is_object()) {
        for (auto it = document.begin(); it != document.end(); ++it) {
            if (std::find(keys.begin(), keys.end(), it.key()) != keys.end()) continue;
            std::string expected;
            for (auto key : keys) expected += fmt::format("{}{}", expected.empty() ? "" : ", ", key);
            return fail_field(it.key(),
                              fmt::format("Pole {}: zlecenie nie ma takiego pola (dozwolone: {}).", it.key(), expected),
                              app_lib::FieldNamed::InText);
        }
    }
    return body;
}

struct SyncNowBody {
    std::optional<std::int64_t> company_id;
    std::optional<std::string> database;
};
struct SendNowBody {
    std::optional<std::int64_t> invoice_id;
    std::optional<std::int64_t> company_id;
    std::optional<std::string> database;
};

const records::RecordDesc& describe(const SyncNowBody*) {
    using R = SyncNowBody;
    static const records::RecordDesc desc("SyncNowBody",
                                          {records::field<&R::company_id>("company_id", records::optional),
                                           records::field<&R::database>("database", records::optional)});
    return desc;
}
const records::RecordDesc& describe(const SendNowBody*) {
    using R = SendNowBody;
    static const records::RecordDesc desc("SendNowBody",
                                          {records::field<&R::invoice_id>("invoice_id", records::optional),
                                           records::field<&R::company_id>("company_id", records::optional),
                                           records::field<&R::database>("database", records::optional)});
    return desc;
}

// An order of a program that works on another database (a copied data
// folder whose descriptor names this service) is refused, so that the
// program does the work on its own database itself.
bool reply_other_database(const DaemonState& state, const std::optional<std::string>& database, wire::Response& res,
                          std::string_view label) {
    if (!database || database == state.database) return false;
    log::warn(http_log_target, "{}: zlecenie dla innej bazy danych ({}; ta praca w tle: {}) — odrzucone", label,
              *database, state.database.value_or("nieznana"));
    error_reply(res, 409,
                "Ta praca w tle obsługuje inną bazę danych niż program, który wydał zlecenie; wykona je ten program.");
    return true;
}

std::string debug_company(std::optional<std::int64_t> company_id) {
    return company_id ? fmt::format("Some({})", *company_id) : "None";
}

// ---- handlers

void handle_sync_now(const DaemonState& state, const wire::Request& req, wire::Response& res) {
    constexpr std::string_view label = "POST /sync-now";
    if (reply_shutting_down(state, res, label)) return;
    auto body = read_strict_body<SyncNowBody>(req.body, {"company_id", "database"});
    if (!body) return error_reply(res, 400, "Nieprawidłowe ciało żądania: " + body.error().text());
    if (reply_other_database(state, body->database, res, label)) return;
    auto served = reply_no_background_company(state, res, label);
    if (!served) return;
    if (body->company_id) {
        if (std::find(served->begin(), served->end(), *body->company_id) == served->end())
            return reply_company_not_served(res, *body->company_id);
        if (auto block = remaining_rate_limit_block(state, *body->company_id)) return reply_rate_limited(res, *block);
    }
    if (reply_writes_refused(state, res, label,
                             body->company_id ? std::vector<std::int64_t>{*body->company_id} : *served))
        return;
    log::info(http_log_target, "POST /sync-now: firma {}", debug_company(body->company_id));
    state.background_requests->request_company_sync(body->company_id);
    reply_accepted(res);
}

void handle_send_now(const DaemonState& state, const wire::Request& req, wire::Response& res) {
    constexpr std::string_view label = "POST /send-now";
    if (reply_shutting_down(state, res, label)) return;
    auto body = read_strict_body<SendNowBody>(req.body, {"invoice_id", "company_id", "database"});
    if (!body) return error_reply(res, 400, "Nieprawidłowe ciało żądania: " + body.error().text());
    if (reply_other_database(state, body->database, res, label)) return;
    if (body->invoice_id && body->company_id)
        return error_reply(res, 400, "Podaj invoice_id albo company_id, nie oba: dokument wskazuje firmę sam");

    if (!body->invoice_id) {
        auto served = reply_no_background_company(state, res, label);
        if (!served) return;
        if (body->company_id) {
            if (std::find(served->begin(), served->end(), *body->company_id) == served->end())
                return reply_company_not_served(res, *body->company_id);
            if (auto block = remaining_rate_limit_block(state, *body->company_id))
                return reply_rate_limited(res, *block);
        }
        log::info(http_log_target, "POST /send-now: kolejka firmy {}", debug_company(body->company_id));
        // What an earlier run left is settled before the queue takes new invoices, and said in the reply.
        auto settled = nlohmann::ordered_json::array();
        if (state.settle_before_queue)
            for (const auto company_id : body->company_id ? std::vector<std::int64_t>{*body->company_id} : *served)
                for (auto& invoice : state.settle_before_queue(state.app, state.event_sink, company_id,
                                                               state.interrupt_requests.get_token()))
                    settled.push_back(std::move(invoice));
        state.background_requests->request_company_send(body->company_id);
        if (settled.empty()) return reply_accepted(res);
        nlohmann::ordered_json reply;
        reply["accepted"] = true;
        reply["settled"] = std::move(settled);
        res.status = 202;
        res.set_content(reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), json_type);
        return;
    }

    const std::int64_t invoice_id = *body->invoice_id;
    auto looked_up = [&]() -> Result<std::optional<std::int64_t>> {
        auto pool = app_state::read_db_pool(*state.app);
        auto connection = TRY((*pool)->acquire());
        return invoices::store::company_of(*connection, invoice_id);
    }();
    if (!looked_up) {
        log::error(http_log_target, "POST /send-now: odczyt faktury {}: {}", invoice_id, looked_up.error().text());
        return error_reply(res, 500, "Nie udało się odczytać faktury: " + looked_up.error().text());
    }
    if (!*looked_up) return error_reply(res, 404, fmt::format("Faktura {} nie istnieje", invoice_id));
    auto guarded = [&]() -> Result<void> {
        auto pool = app_state::read_db_pool(*state.app);
        auto connection = TRY((*pool)->acquire());
        return invoices::refuse_proforma(*connection, invoice_id, **looked_up);
    }();
    if (!guarded) return reply_send_failed(res, guarded.error());
    const std::int64_t company_id = **looked_up;
    if (auto block = remaining_rate_limit_block(state, company_id)) return reply_rate_limited(res, *block);
    log::info(http_log_target, "POST /send-now: faktura {} firmy {}", invoice_id, company_id);

    if (!state.send_invoice) {
        log::error(http_log_target, "POST /send-now: zadanie wysyłki faktury {}: {}", invoice_id,
                   "wysyłka pojedynczej faktury nie jest dostępna");
        return error_reply(res, 500, "Wysyłka przerwana: wysyłka pojedynczej faktury nie jest dostępna");
    }
    // The send runs to its end even when the client stops waiting; only a
    // service that gives up on requests in flight asks it to stop.
    std::optional<Result<nlohmann::ordered_json>> outcome;
    try {
        outcome = state.send_invoice(state.app, state.event_sink, invoice_id, company_id,
                                     state.interrupt_requests.get_token());
    } catch (const std::exception& e) {
        log::error(http_log_target, "POST /send-now: zadanie wysyłki faktury {}: {}", invoice_id, e.what());
    } catch (...) {
        log::error(http_log_target, "POST /send-now: zadanie wysyłki faktury {}: {}", invoice_id, "nieznany błąd");
    }
    if (!outcome) return error_reply(res, 500, "Wysyłka przerwana: zadanie zakończyło się nieoczekiwanie");
    if (!*outcome) return reply_send_failed(res, outcome->error());
    res.status = 200;
    res.set_content((*outcome)->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), json_type);
}

void handle_shutdown(DaemonState& state, const wire::Request&, wire::Response& res) {
    log::info(http_log_target, "POST /shutdown");
    state.shutting_down.set();
    // The caller waits for the service to go; a kept connection would be its to close.
    close_after_reply(res);
    reply_accepted(res);
}

void handle_recovery_notice(DaemonState& state, const wire::Request&, wire::Response& res) {
    auto notice = app_state::take_sending_recovery_notice(state.app->sending_recovery_notice);
    nlohmann::ordered_json body;
    body["notice"] = notice ? records::to_value(*notice) : nlohmann::ordered_json(nullptr);
    res.status = 200;
    res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), json_type);
}

void handle_data_changed(DaemonState& state, const wire::Request& req, wire::Response& res) {
    auto notice = read_body<core_events::DataChanged>(req.body);
    if (!notice) return error_reply(res, 400, "Nieprawidłowe ciało żądania: " + notice.error().text());
    const auto environment = app_state::read_environment(*state.app);
    if (notice->environment != environment)
        return error_reply(res, 409,
                           fmt::format("Demon pracuje na środowisku {}, powiadomienie dotyczy {}.",
                                       db::to_text(environment), db::to_text(notice->environment)));
    auto payload = core_events::payload_to_event_value(
        *notice, [](const core_events::DataChanged& changed) { return records::to_value(changed); });
    state.event_sink->emit(core_events::CoreEvent::DataChanged, std::move(payload));
    // The writer may have left rows for the integrations: they go now, not at the worker's next look.
    integrations::wake_outbox_worker(*state.app);
    reply_accepted(res);
}

// ---- status

void handle_status(const DaemonState& state, const wire::Request&, wire::Response& res) {
    const auto reading = state.status_snapshots->latest();
    if (!reading->snapshot) {
        log::error(http_log_target, "GET /status: {}", reading->failure);
        return error_reply(res, 500, reading->failure);
    }
    const bool shutting_down = state.shutting_down.is_set();
    auto sessions = held_sessions(*reading->snapshot, state.app->ksef_session);
    res.status = 200;
    if (const auto kept = reading->kept_body(shutting_down, sessions)) return res.set_content(*kept, json_type);
    DaemonStatus status = status_at(*reading->snapshot, util::now());
    for (std::size_t i = 0; i < status.companies.size() && i < sessions.size(); ++i)
        status.companies[i].ksef_session = sessions[i];
    status.version = state.version;
    status.pid = state.pid;
    status.started_at = state.started_at;
    status.parent_pid = state.parent_pid;
    status.shutting_down = shutting_down;
    std::string body = records::to_compact(status);
    // Blocks and leases only ever run out: once none is in force, the reply
    // stays the same until the next reading.
    const bool timed = !status.leases.empty() || std::any_of(status.companies.begin(), status.companies.end(),
                                                             [](const auto& c) { return c.rate_limited_for_secs; });
    if (!timed) reading->keep_body(shutting_down, std::move(sessions), body);
    res.set_content(std::move(body), json_type);
}

void handle_events(const SharedDaemonState& state, const wire::Request&, wire::Response& res) {
    // Held for as long as the stream is open.
    auto slot = state->event_streams->take();
    if (!slot) {
        close_after_reply(res);
        return error_reply(res, 503, too_many_streams_text);
    }
    // Subscribed now: the stream carries only what is emitted from here on.
    std::shared_ptr<EventReceiver> receiver = state->event_broadcast->subscribe();
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider("text/event-stream", [state, receiver, slot](std::size_t, wire::DataSink& sink) {
        stream_core_events(*receiver, state->server_stop,
                           [&](std::string_view text) { return sink.write(text.data(), text.size()); });
        sink.done();
        return true;
    });
}

// ---- the route table

using wire::Method;

struct Route {
    Method method;
    std::string_view path;
    void (*handler)(const SharedDaemonState&, const wire::Request&, wire::Response&);
};

const Route routes[] = {
    {Method::Get, "/status", [](const SharedDaemonState& s, const auto& q, auto& r) { handle_status(*s, q, r); }},
    {Method::Post, "/sync-now", [](const SharedDaemonState& s, const auto& q, auto& r) { handle_sync_now(*s, q, r); }},
    {Method::Post, "/send-now", [](const SharedDaemonState& s, const auto& q, auto& r) { handle_send_now(*s, q, r); }},
    {Method::Post, "/shutdown", [](const SharedDaemonState& s, const auto& q, auto& r) { handle_shutdown(*s, q, r); }},
    {Method::Get, "/events", [](const SharedDaemonState& s, const auto& q, auto& r) { handle_events(s, q, r); }},
    {Method::Post, "/recovery-notice",
     [](const SharedDaemonState& s, const auto& q, auto& r) { handle_recovery_notice(*s, q, r); }},
    {Method::Post, "/data-changed",
     [](const SharedDaemonState& s, const auto& q, auto& r) { handle_data_changed(*s, q, r); }},
};

std::string_view method_text(Method method) { return method == Method::Get ? "GET" : "POST"; }

// A body of a stated length that nothing will read: the connection ends
// after the reply rather than reading it out. (The connections read out a
// chunked one by its framing: its coding never reaches the routes.)
bool carries_body(const wire::Request& req) {
    return req.has_header("Transfer-Encoding") ||
           (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
}

} // namespace

bool check_bearer_token(const std::optional<std::string_view>& authorization, const Secret& token) {
    if (!authorization) return false;
    const std::string_view value = *authorization;
    for (unsigned char c : value)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
    if (value.size() < bearer_prefix.size() || !value.starts_with(bearer_prefix)) return false;
    const std::string_view presented = value.substr(bearer_prefix.size());
    const std::string& expected = token.reveal();
    if (presented.size() != expected.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
        difference |= static_cast<unsigned char>(presented[i] ^ expected[i]);
    return difference == 0;
}

std::uint64_t rate_limit_seconds(std::uint64_t whole_seconds, bool fraction) {
    return whole_seconds + (fraction ? 1 : 0);
}

std::uint64_t rate_limit_minutes(std::uint64_t seconds) { return std::max<std::uint64_t>(1, (seconds + 59) / 60); }

// Gives back what requests left behind: the page caches of the pool's idle
// connections (their settings stay; pages are read again when needed) and
// the allocator's free memory.
void release_idle_memory(app_state::AppState& app) {
    const db::Pool pool = *app_state::read_db_pool(app);
    std::vector<db::PooledConnection> taken;
    while (pool->idle_connections() > 0 && taken.size() < pool->options().max_connections) {
        auto connection = pool->acquire();
        if (!connection) break;
        if (auto shrunk = db::shrink_memory(**connection); !shrunk)
            log::debug(http_log_target, "PRAGMA shrink_memory: {}", shrunk.error().text());
        taken.push_back(std::move(*connection));
    }
    taken.clear();
    ::malloc_trim(0);
}

struct HttpServer::Impl {
    explicit Impl(const HttpLimits& limits) : limits(limits) {}

    // Its connections' threads are joined before it goes.
    std::unique_ptr<wire::Server> server;
    HttpLimits limits;
    // Set once when the server starts, before the first connection is taken.
    std::optional<Secret> token;
    StopFlag ended;
    std::jthread thread;
    // When the last request came (steady clock ticks).
    std::atomic<std::chrono::steady_clock::rep> last_request{0};
    // Releases memory once the server has been quiet; stopped first.
    std::jthread quiet;
};

// Descriptors the service needs besides its connections: the database and
// its journal, the log, pipes to the programs it starts, event handles.
constexpr rlim_t descriptors_besides_connections = 256;

// Makes room for every connection the limits let in: the soft limit on open
// descriptors goes up to the hard one, and where that is still too low, fewer
// connections may wait. Out of descriptors, the service could not even open
// its database, and the sanitizers' own checks fail.
void fit_connections_to_descriptors(HttpLimits& limits) {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return;
    if (files.rlim_cur < files.rlim_max) {
        const rlimit raised{files.rlim_max, files.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
    }
    // Served requests, the threads that only refuse, the waiting and the lingering.
    const rlim_t served = limits.max_connections + 16;
    const rlim_t spare = files.rlim_cur > descriptors_besides_connections + served
                             ? files.rlim_cur - descriptors_besides_connections - served
                             : 0;
    const std::size_t fitting = static_cast<std::size_t>(std::max<rlim_t>(spare, 16));
    if (fitting < limits.max_waiting) {
        log::warn(http_log_target, "Limit otwartych plików {}: najwyżej {} połączeń czeka na zapytanie", files.rlim_cur,
                  fitting);
        limits.max_waiting = fitting;
    }
}

// The engine's module, opened when the first server is bound.
Result<const wire::HttpModule*> http_module() {
    static const auto opened =
        platform::open_module_table<wire::HttpModule>(wire::http_module_file, wire::http_module_entry);
    if (!opened)
        return fail(
            fmt::format("Nie udało się wczytać modułu HTTP {}: {}", wire::http_module_file, opened.error().text()));
    return *opened;
}

Result<std::unique_ptr<HttpServer>> HttpServer::bind(HttpLimits limits) {
    fit_connections_to_descriptors(limits);
    const auto* module = TRY(http_module());
    std::unique_ptr<HttpServer> out(new HttpServer());
    out->impl_ = std::make_unique<Impl>(limits);
    auto* impl = out->impl_.get();
    impl->server = module->create(
        ConnectionLimits{.max_connections = limits.max_connections,
                         .max_waiting = limits.max_waiting,
                         .head_timeout = limits.head_timeout,
                         .max_head_bytes = limits.max_head_bytes,
                         .max_body_bytes = limits.max_body_bytes,
                         .max_body_wire_bytes = 8 * limits.max_body_bytes,
                         .place_patience = limits.place_patience,
                         .read_timeout = limits.read_timeout,
                         .write_timeout = limits.write_timeout,
                         .keep_alive_timeout = limits.keep_alive_timeout,
                         .keep_alive_max_requests = limits.keep_alive_max_requests},
        // Every request head meets the check before it may take a place.
        [impl](std::optional<std::string_view> authorization) {
            return impl->token && check_bearer_token(authorization, *impl->token);
        },
        wire::LogHooks{.enabled = &log::enabled, .write = &log::write});
    const auto bound = impl->server->bind_loopback();
    if (bound.port <= 0)
        return fail(
            fmt::format("Nie udało się otworzyć portu HTTP na 127.0.0.1: {}", util::os_error_text(bound.error)));
    out->port_ = static_cast<std::uint16_t>(bound.port);
    return out;
}

HttpServer::~HttpServer() {
    if (!impl_) return;
    if (impl_->thread.joinable()) {
        impl_->server->stop();
        impl_->thread.join();
    }
}

void HttpServer::start(SharedDaemonState state) {
    const HttpLimits limits = impl_->limits;
    impl_->token = state->token;
    state->event_streams =
        std::make_shared<StreamSlots>(std::min(limits.max_event_streams, limits.max_connections / 2));

    wire::Routes served;
    served.pre_routing = [state, impl = impl_.get()](const wire::Request& req, wire::Response& res) {
        impl->last_request.store(std::chrono::steady_clock::now().time_since_epoch().count());
        // Read from the map itself: the library's accessor cuts a value at its first NUL.
        std::optional<std::string_view> authorization;
        const auto [first, last] = req.headers.equal_range("Authorization");
        if (first != last && std::next(first) == last) authorization = first->second;
        if (!check_bearer_token(authorization, state->token)) {
            res.status = 401;
            close_after_reply(res);
            return true;
        }
        if (req.over_cap) {
            close_after_reply(res);
            error_reply(res, 503, too_many_connections_text);
            return true;
        }
        bool known_path = false;
        for (const auto& route : routes) {
            if (route.path != req.path) continue;
            known_path = true;
            if (method_text(route.method) == req.method) return false;
        }
        // Answered here, so that no handler reads the body of an unknown route.
        res.status = known_path ? 405 : 404;
        if (carries_body(req)) close_after_reply(res);
        return true;
    };
    for (const auto& route : routes)
        served.routes.push_back(
            {route.method, std::string(route.path),
             [state, fn = route.handler](const wire::Request& req, wire::Response& res) { fn(state, req, res); }});
    impl_->server->set_routes(std::move(served));

    state->status_snapshots->start(state->app);
    impl_->quiet =
        std::jthread([impl = impl_.get(), app = state->app, quiet = limits.quiet_period](std::stop_token stop) {
            std::optional<std::chrono::steady_clock::rep> released_after;
            // Looks every second (or sooner for a shorter period), so the release
            // comes at most a second after the quiet period ends.
            const auto look = std::min<std::chrono::milliseconds>(quiet, std::chrono::seconds(1));
            while (!coordination::wait_tick_or_shutdown(look, stop)) {
                const auto last = impl->last_request.load();
                const auto since =
                    std::chrono::steady_clock::now().time_since_epoch() - std::chrono::steady_clock::duration(last);
                if (released_after == last || since < quiet) continue;
                release_idle_memory(*app);
                released_after = last;
            }
        });
    state->server_stop.on_set([this, broadcast = state->event_broadcast, snapshots = state->status_snapshots] {
        snapshots->stop();
        impl_->quiet.request_stop();
        broadcast->wake_all();
        impl_->server->stop();
    });
    impl_->thread = std::jthread([this] {
        if (!impl_->server->listen_after_bind())
            log::error(http_log_target, "Serwer HTTP demona przestał działać: {}", "nasłuch zakończył się błędem");
        impl_->ended.set();
    });
}

bool HttpServer::wait_for_end(std::chrono::nanoseconds timeout) { return impl_->ended.wait_for(timeout); }

bool HttpServer::ended() const { return impl_->ended.is_set(); }

void HttpServer::on_end(std::function<void()> listener) { impl_->ended.on_set(std::move(listener)); }

} // namespace app_lib::daemon
