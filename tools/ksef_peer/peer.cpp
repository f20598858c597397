/*
 * Runs the peer's two HTTP servers on the loopback, one for the API and one for package parts,
 * over a single PeerState. A request first passes apply_fault, which may answer it, delay it or
 * leave a mark for the route handler on the same thread; after routing it is written to the
 * journal. Handlers, worker threads and the public methods of Peer meet in that state, guarded by
 * its mutex, and the condition variable `moved` announces arrivals, journal entries, releases and
 * the stop. The helpers for times, numbers, errors and tokens serve the route handlers.
 */
#include "state.hpp"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace ksef_peer {

// The folder is fixed at compile time by a macro; start() falls back to it when the options name
// none.
std::filesystem::path default_schemas_dir() { return TOLVKA_KSEF_SCHEMAS_DIR; }

// ---- time and numbers ----

std::string iso_time(Clock::time_point at) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    // Rounds down for times before 1970 too: -1 ms gives second -1 and 999 ms, that is
    // 23:59:59.999 of the day before. Plain division would give second 0 and a negative fraction.
    std::time_t seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char buf[128];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms - seconds * 1000LL));
    return buf;
}

// The date is that of UTC: half past midnight at +02:00 still belongs to the day before.
std::string compact_date(Clock::time_point at) {
    std::time_t seconds = Clock::to_time_t(at);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return buf;
}

// Takes a date, a T or a space, a time, an optional fraction and a zone; a text without a zone
// gives nothing. `offset_out` receives the seconds east of UTC and may be null. It is written
// before the calendar check, so it can be set although the result is empty.
std::optional<Clock::time_point> parse_iso_time(std::string_view text, long* offset_out) {
    int year, month, day, hour, minute, second, consumed = 0;
    std::string s(text);
    // %d also accepts fewer digits than its width, so 2025-1-5T1:2:3 fills all six fields; the
    // count from %n, here 14 and not 19, refuses it.
    if (std::sscanf(s.c_str(), "%4d-%2d-%2d%*1[Tt ]%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second,
                    &consumed) != 6 ||
        consumed != 19)
        return std::nullopt;
    // A second of 60 passes and carries over into the next minute in the sum below.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    std::size_t pos = 19;
    long long millis = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        int digits = 0;
        while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
            // Digits after the third are read but not used: .1239 gives 123 ms, and .5 is filled
            // up to 500 below.
            if (digits < 3) millis = millis * 10 + (s[pos] - '0');
            ++digits;
            ++pos;
        }
        if (digits == 0) return std::nullopt;
        for (; digits < 3; ++digits) millis *= 10;
    }
    long offset = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
        int oh = std::atoi(s.substr(pos + 1, 2).c_str()), om = std::atoi(s.substr(pos + 4, 2).c_str());
        // -01:30 gives -5400 and +02:00 gives 7200. The sum below subtracts it, since a zone east
        // of UTC is ahead of it.
        offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    if (offset_out) *offset_out = offset;
    std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                    std::chrono::day(static_cast<unsigned>(day))};
    // Refuses days that the month does not have, such as 30 February, which the range check above
    // lets through.
    if (!ymd.ok()) return std::nullopt;
    auto at = std::chrono::sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
              std::chrono::seconds(second) + std::chrono::milliseconds(millis) - std::chrono::seconds(offset);
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(at.time_since_epoch()));
}

// The random part is cut into groups of 10, 10 and 2 digits, so 11 random bytes have to give 22
// hex digits. The date in front is the UTC date of `at`.
std::string reference_number(Clock::time_point at, std::string_view kind) {
    std::string hex = random_hex(11);
    return compact_date(at) + "-" + std::string(kind) + "-" + hex.substr(0, 10) + "-" + hex.substr(10, 10) + "-" +
           hex.substr(20, 2);
}

std::string ksef_number(const std::string& nip, Clock::time_point at) {
    std::string body = nip + "-" + compact_date(at) + "-" + random_hex(6);
    // CRC-8 (polynomial 0x07) of the text before it, as the check part.
    unsigned crc = 0;
    for (unsigned char c : body) {
        crc ^= c;
        // One bit per round: when the top bit is shifted out, the polynomial is applied, and the
        // mask keeps the value in one byte. 0x80 becomes 0x100, then 0x107, then 0x07.
        for (int i = 0; i < 8; ++i) crc = (crc & 0x80) ? ((crc << 1) ^ 0x07) & 0xff : (crc << 1) & 0xff;
    }
    char check[8];
    std::snprintf(check, sizeof check, "%02X", crc);
    return body + "-" + check;
}

// ---- answers ----

ojson status_json(const StatusInfo& status) {
    // Empty details and null extensions are left out altogether, not written as null.
    ojson out{{"code", status.code}, {"description", status.description}};
    if (!status.details.empty()) out["details"] = status.details;
    if (!status.extensions.is_null()) out["extensions"] = status.extensions;
    return out;
}

// dump() throws on text that is not UTF-8; inside a handler that ends in the 500 of the exception
// handler set in start().
void json_reply(httplib::Response& res, int status, const ojson& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

// `status` is the HTTP status, `code` the API's own number in the body. The time is the real
// clock's, not the settable one of PeerState, so the function needs neither the state nor its
// lock.
void api_error(httplib::Response& res, int status, int code, std::string_view description, std::string_view detail) {
    ojson item{{"exceptionCode", code}, {"exceptionDescription", description}};
    // The description lets `details` be null; KSeF leaves it so when it has none.
    item["details"] = detail.empty() ? ojson(nullptr) : ojson::array({detail});
    ojson body{{"exception",
                {{"exceptionDetailList", ojson::array({item})},
                 {"referenceNumber", reference_number(Clock::now(), "EX")},
                 {"serviceCode", random_hex(16)},
                 {"serviceCtx", "srvKSEFPEER"},
                 {"serviceName", "ksef-peer"},
                 {"timestamp", iso_time(Clock::now())}}}};
    json_reply(res, status, body);
}

// Valid JSON that is not an object, such as an array, is refused like broken JSON. When nothing
// comes back, the 400 is already written and the handler only has to return.
std::optional<nlohmann::json> json_body(const httplib::Request& req, httplib::Response& res) {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        api_error(res, 400, 21405, invalid_input_text, "Treść żądania nie jest poprawnym JSON.");
        return std::nullopt;
    }
    return body;
}

// The scheme is compared with its exact case and one space. An empty result stands for a missing
// header, another scheme and an empty token alike.
std::string bearer_token(const httplib::Request& req) {
    std::string value = req.get_header_value("Authorization");
    if (value.rfind("Bearer ", 0) != 0) return {};
    return value.substr(7);
}

namespace {
// A 401 is a problem document, unlike the exception list that api_error writes.
void unauthorized(httplib::Response& res, std::string_view detail) {
    ojson body{{"title", "Unauthorized"}, {"status", 401}, {"detail", detail}, {"timestamp", iso_time(Clock::now())}};
    res.status = 401;
    res.set_content(body.dump(), "application/problem+json");
}
} // namespace

// The caller must hold the state's mutex and keep it while it uses the result, which points into
// the grants; a restart clears them. On null the 401 is already written.
const Grant* authorize(PeerState& state, const httplib::Request& req, httplib::Response& res) {
    std::string token = bearer_token(req);
    if (token.empty()) {
        unauthorized(res, "Brak tokenu dostępowego.");
        return nullptr;
    }
    auto it = state.grants.find(token);
    // A refresh token is answered like an unknown one: it does not open the API's other calls.
    if (it == state.grants.end() || it->second.refresh) {
        unauthorized(res, "Nieprawidłowy token dostępowy.");
        return nullptr;
    }
    if (it->second.revoked) {
        unauthorized(res, "Token dostępowy został unieważniony.");
        return nullptr;
    }
    // Judged by the peer's own clock, so moving that clock can expire a token without waiting. At
    // the very instant of `expires` the token is already out of date.
    if (state.now() >= it->second.expires) {
        unauthorized(res, "Token dostępowy wygasł.");
        return nullptr;
    }
    return &it->second;
}

// Points into the list of accounts, which add_account changes; the lock has to be held as long as
// the pointer is used.
const Account* PeerState::account(const std::string& nip) const {
    for (const auto& a : accounts)
        if (a.nip == nip) return &a;
    return nullptr;
}

// Context types other than these two match no account.
bool PeerState::account_has_context(const Account& a, const std::string& type, const std::string& value) const {
    if (type == "Nip") return value == a.nip;
    if (type == "InternalId")
        return std::find(a.internal_ids.begin(), a.internal_ids.end(), value) != a.internal_ids.end();
    return false;
}

namespace {

// An invoice with no session reference is shown as Offline. Invoicing and acquisition date are
// both the time of receipt; only the permanent storage date is separate. The hash covers the
// document exactly as stored.
ojson metadata_of(const StoredInvoice& invoice) {
    const auto& f = invoice.facts;
    // A buyer without a NIP is sent as type None with no value, not as an empty NIP.
    ojson buyer = f.buyer_nip.empty() ? ojson{{"identifier", {{"type", "None"}}}}
                                      : ojson{{"identifier", {{"type", "Nip"}, {"value", f.buyer_nip}}}};
    return ojson{{"ksefNumber", invoice.ksef_number},
                 {"invoiceNumber", f.invoice_number},
                 {"issueDate", f.issue_date},
                 {"invoicingDate", iso_time(invoice.received)},
                 {"acquisitionDate", iso_time(invoice.received)},
                 {"permanentStorageDate", iso_time(invoice.permanent_storage)},
                 {"seller", {{"nip", f.seller_nip}}},
                 {"buyer", buyer},
                 {"netAmount", f.net},
                 {"grossAmount", f.gross},
                 {"vatAmount", f.vat},
                 {"currency", f.currency.empty() ? "PLN" : f.currency},
                 {"invoicingMode", invoice.session_reference.empty() ? "Offline" : "Online"},
                 {"invoiceType", "Vat"},
                 {"formCode", {{"systemCode", "FA (3)"}, {"schemaVersion", "1-0E"}, {"value", "FA"}}},
                 {"isSelfInvoicing", false},
                 {"hasAttachment", false},
                 {"invoiceHash", base64_encode(sha256(invoice.document))}};
}

} // namespace

StoredInvoice& store_invoice(PeerState& state, StoredInvoice invoice) {
    // Built once and kept as text. The replace handler swaps invalid UTF-8 for a substitute
    // character, where the default would throw on a document with broken text.
    invoice.metadata = metadata_of(invoice).dump(-1, ' ', false, ojson::error_handler_t::replace);
    // A copy, so that the key does not refer into the invoice that is moved in the same call.
    std::string number = invoice.ksef_number;
    // An invoice with the same KSeF number is replaced. The reference points into the map, so the
    // caller must hold the lock while using it.
    return state.invoices.insert_or_assign(number, std::move(invoice)).first->second;
}

// ---- faults ----

Fault Fault::rate_limited(std::string route, std::optional<std::string> retry_after, int times) {
    // Without `retry_after` the 429 goes out with no Retry-After header.
    Fault f;
    f.route = std::move(route);
    f.kind = FaultKind::RateLimited;
    f.retry_after = std::move(retry_after);
    f.times = times;
    return f;
}

Fault Fault::server_error(std::string route, int status, ErrorBody body, int times) {
    Fault f;
    f.route = std::move(route);
    f.kind = FaultKind::ServerError;
    f.status = status;
    f.body = body;
    f.times = times;
    return f;
}

// The request is only delayed; its normal handler answers it afterwards.
Fault Fault::slow(std::string route, std::chrono::milliseconds delay, int times) {
    Fault f;
    f.route = std::move(route);
    f.kind = FaultKind::Slow;
    f.delay = delay;
    f.times = times;
    return f;
}

// Requests wait until release_held() or the stop, then run as usual.
Fault Fault::hold(std::string route, int times) {
    Fault f;
    f.route = std::move(route);
    f.kind = FaultKind::Hold;
    f.times = times;
    return f;
}

// The invoice sends of every session.
constexpr const char* invoice_send_route = "POST /sessions/online/*/invoices";

Fault Fault::cancelled_by_system(int times) {
    Fault f;
    f.route = invoice_send_route;
    f.kind = FaultKind::Cancelled;
    f.times = times;
    return f;
}

// `kept` is passed on to the handler of the send through take_restart().
Fault Fault::restart_after_upload(bool kept, int times) {
    Fault f;
    f.route = invoice_send_route;
    f.kind = FaultKind::Restart;
    f.kept = kept;
    f.times = times;
    return f;
}

Fault Fault::lost_answer(int times) {
    Fault f;
    f.route = invoice_send_route;
    f.kind = FaultKind::LostAnswer;
    f.times = times;
    return f;
}

namespace {
// An empty detail becomes null `details` in the answer, as api_error writes it.
Fault api_fault(std::string route, int status, int code, std::string description, std::string detail, int times) {
    Fault f;
    f.route = std::move(route);
    f.kind = FaultKind::ApiError;
    f.status = status;
    f.code = code;
    f.description = std::move(description);
    f.detail = std::move(detail);
    f.times = times;
    return f;
}
} // namespace

Fault Fault::session_refusing_sends(int times) {
    return api_fault("POST /sessions/online/*/invoices", 400, 21180, "Status sesji nie pozwala na wykonanie operacji.",
                     "Status sesji 415 uniemożliwia wysyłkę faktur.", times);
}

Fault Fault::session_not_found(std::string route, int times) {
    return api_fault(std::move(route), 400, 21173, "Brak sesji o wskazanym numerze referencyjnym.",
                     "Sesja o wskazanym numerze referencyjnym nie została odnaleziona.", times);
}

Fault Fault::upo_not_ready(int times) {
    return api_fault("GET /sessions/*/invoices/ksef/*/upo", 400, 21178, "Nie znaleziono UPO dla podanych kryteriów.",
                     "UPO nie zostało jeszcze wygenerowane.", times);
}

Fault Fault::export_gone(int times) {
    // The route ends in a slash and matches as a prefix, so it covers any export reference.
    return api_fault("GET /invoices/exports/", 400, 21175, "Wynik zapytania o podanym identyfikatorze nie istnieje.",
                     "", times);
}

namespace {

// These marks carry a fault from apply_fault to the route handler, which runs on the same thread
// for the same request. Being per thread, they do not mix up parallel requests.
thread_local bool lost_answer_pending = false;
thread_local bool cancel_pending = false;
// Empty means no restart; otherwise the value is the fault's `kept`.
thread_local std::optional<bool> restart_pending;

// Runs before routing on both servers. Handled means that the answer is written here and no route
// handler runs; Unhandled lets the request go on, perhaps after a wait or with a mark set.
httplib::Server::HandlerResponse apply_fault(PeerState& state, const httplib::Request& req, httplib::Response& res) {
    // Worker threads serve many requests, so a mark that an earlier handler did not take must not
    // reach this one.
    lost_answer_pending = false;
    cancel_pending = false;
    restart_pending.reset();
    // The control routes are exempt, so that a held request can still be released whatever faults
    // are set.
    if (req.path.rfind("/peer/", 0) == 0) return httplib::Server::HandlerResponse::Unhandled;
    std::string key = route_key(req.method, req.path);
    // A copy, because it is used after the lock is given up, when clear_faults() may have emptied
    // the list.
    std::optional<Fault> chosen;
    std::uint64_t releases = 0;
    {
        std::lock_guard lock(state.mutex);
        // Read under the lock that records the arrival: a release that comes after the arrival but
        // before the wait below still changes the number and is not missed.
        releases = state.releases;
        state.arrivals.push_back(key);
        state.moved.notify_all();
        for (auto& slot : state.faults) {
            if (!route_matches(slot.fault.route, key) || slot.seen >= slot.fault.skip + slot.fault.times) continue;
            // Each matching slot counts the request, though only the first due one is applied. Two
            // faults with times 1 on one route are thus both used up by the first request; to hit
            // the second request, the later fault needs skip 1.
            ++slot.seen;
            if (slot.seen > slot.fault.skip && !chosen) chosen = slot.fault;
        }
    }
    if (!chosen) return httplib::Server::HandlerResponse::Unhandled;
    switch (chosen->kind) {
    case FaultKind::RateLimited:
        if (chosen->retry_after) res.set_header("Retry-After", *chosen->retry_after);
        json_reply(res, 429,
                   ojson{{"status",
                          {{"code", 429},
                           {"description", "Too Many Requests"},
                           {"details", ojson::array({"Przekroczono limit zapytań."})}}}});
        return httplib::Server::HandlerResponse::Handled;
    case FaultKind::ServerError:
        res.status = chosen->status;
        if (chosen->body == ErrorBody::Html)
            res.set_content("<html><head><title>Service Unavailable</title></head><body><h1>" +
                                std::to_string(chosen->status) + "</h1></body></html>",
                            "text/html");
        else if (chosen->body == ErrorBody::Json)
            api_error(res, chosen->status, 500, "Nieznany błąd.", "Wewnętrzny błąd usługi.");
        return httplib::Server::HandlerResponse::Handled;
    case FaultKind::Slow:
        // Sleeps without the lock, so other requests go on meanwhile.
        std::this_thread::sleep_for(chosen->delay);
        return httplib::Server::HandlerResponse::Unhandled;
    case FaultKind::Hold: {
        std::unique_lock lock(state.mutex);
        // Comparing a count and not a flag lets one release free the requests held so far, while
        // later ones wait for the next. Stopping ends the wait too, or the server could not finish
        // its threads.
        state.moved.wait(lock, [&] { return state.releases != releases || state.stopping; });
        return httplib::Server::HandlerResponse::Unhandled;
    }
    case FaultKind::LostAnswer: lost_answer_pending = true; return httplib::Server::HandlerResponse::Unhandled;
    case FaultKind::Cancelled: cancel_pending = true; return httplib::Server::HandlerResponse::Unhandled;
    case FaultKind::Restart: restart_pending = chosen->kept; return httplib::Server::HandlerResponse::Unhandled;
    case FaultKind::ApiError:
        api_error(res, chosen->status, chosen->code, chosen->description, chosen->detail);
        return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
}

void register_peer_routes(PeerState& state, Peer& peer) {
    auto& s = state.server;
    s.Get("/api/v2/security/public-key-certificates", [&state](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(state.mutex);
        const KeySet& current = *state.encryption_keys;
        auto entry = [&](const Bytes& der, const char* usage) {
            // One value serves as both ids: the SHA-256 of the whole certificate, not of the key
            // alone.
            std::string id = base64_encode(sha256(der));
            return ojson{{"certificate", base64_encode(der)},
                         {"certificateId", id},
                         {"publicKeyId", id},
                         {"validFrom", iso_time(current.valid_from())},
                         {"validTo", iso_time(current.valid_to())},
                         {"usage", ojson::array({usage})}};
        };
        ojson keys = ojson::array({entry(current.token_certificate_der(), "KsefTokenEncryption"),
                                   entry(current.symmetric_certificate_der(), "SymmetricKeyEncryption")});
        if (state.settings.rotated_keys) {
            // A retired key, listed last: the token key's certificate, whose validity ended.
            ojson retired = entry(current.token_certificate_der(), "SymmetricKeyEncryption");
            // From 400 days to one day before the peer's own time, so the key counts as expired
            // wherever that clock is set. Certificate and ids stay those of the token key.
            retired["validFrom"] = iso_time(state.now() - std::chrono::hours(24 * 400));
            retired["validTo"] = iso_time(state.now() - std::chrono::hours(24));
            keys.push_back(std::move(retired));
        }
        json_reply(res, 200, keys);
    });
    s.Post("/peer/config", [&peer](const httplib::Request& req, httplib::Response& res) {
        auto config = nlohmann::json::parse(req.body, nullptr, false);
        if (config.is_discarded()) {
            json_reply(res, 400, ojson{{"error", "the configuration is not JSON"}});
            return;
        }
        auto applied = peer.apply_config(config);
        if (!applied)
            json_reply(res, 400, ojson{{"error", applied.error().text()}});
        else
            json_reply(res, 200, ojson::object());
    });
    s.Post("/peer/release", [&peer](const httplib::Request&, httplib::Response& res) {
        peer.release_held();
        json_reply(res, 200, ojson::object());
    });
    // Gives a summary only; headers and bodies are to be had from Peer::journal() within the
    // process.
    s.Get("/peer/journal", [&peer](const httplib::Request&, httplib::Response& res) {
        ojson out = ojson::array();
        for (const auto& e : peer.journal())
            out.push_back(
                {{"method", e.method}, {"path", e.path}, {"authorization", e.authorization}, {"status", e.status}});
        json_reply(res, 200, out);
    });
}

} // namespace

// GET and /api/v2/invoices/exports/x give "GET /invoices/exports/x". A path without the prefix
// stays whole.
std::string route_key(std::string_view method, std::string_view path) {
    if (path.starts_with("/api/v2")) path.remove_prefix(7);
    return std::string(method) + " " + std::string(path);
}

bool route_matches(std::string_view route, std::string_view key) {
    std::size_t at = 0;
    for (char c : route) {
        if (c == '*') {
            while (at < key.size() && key[at] != '/') ++at;
        } else if (at < key.size() && key[at] == c) {
            ++at;
        } else {
            return false;
        }
    }
    return true;
}

// Clears the mark as it reads it, so a second call for the same request gives false.
bool take_cancelled() {
    bool pending = cancel_pending;
    cancel_pending = false;
    return pending;
}

std::optional<bool> take_restart() { return std::exchange(restart_pending, std::nullopt); }

// Tokens, challenges and authentications go; accounts and invoices stay. The caller must hold the
// lock, and a Grant pointer from authorize() is no longer valid afterwards.
void forget_as_restarted(PeerState& state) {
    state.grants.clear();
    state.challenges.clear();
    state.auth_operations.clear();
}

bool take_lost_answer() {
    bool pending = lost_answer_pending;
    lost_answer_pending = false;
    return pending;
}

// ---- the peer ----

Peer::Peer(std::unique_ptr<PeerState> state) : state_(std::move(state)) {}

Peer::~Peer() { stop(); }

// Loads the schemas, sets up both servers, then binds and starts them one after the other.
// Failures come back as errors, and the Peer made so far is then destroyed, which calls stop().
app_lib::Result<std::unique_ptr<Peer>> Peer::start(PeerOptions options) {
    auto dir = options.schemas_dir.empty() ? default_schemas_dir() : options.schemas_dir;
    auto schemas = Schemas::load(dir);
    if (!schemas) return app_lib::fail(std::move(schemas.error()).context("KSeF peer schemas"));

    auto state = std::make_unique<PeerState>();
    state->schemas = *schemas;
    state->keys = &shared_keys();
    // restart() may switch this pointer to the rotated set, while `keys`, which Peer::keys()
    // returns, stays on the first.
    state->encryption_keys = &shared_keys();
    state->settings = options.settings;
    auto peer = std::make_unique<Peer>(std::move(state));
    // The handlers and threads capture this reference. The state lives on the heap, so its address
    // holds when `peer` is handed to the caller.
    PeerState& st = *peer->state_;

    // Both servers share faults and journal, so downloads of package parts can be disturbed and
    // counted like API calls.
    for (httplib::Server* server : {&st.server, &st.storage_server}) {
        server->set_payload_max_length(st.settings.max_body);
        server->set_pre_routing_handler(
            [&st](const httplib::Request& req, httplib::Response& res) { return apply_fault(st, req, res); });
        // Recorded before the answer is written, so that a client that has its
        // answer finds the request in the journal. The package parts' bodies
        // are not kept: they are large and no part of the API.
        const bool api = server == &st.server;
        server->set_post_routing_handler([&st, api](const httplib::Request& req, httplib::Response& res) {
            if (req.path.rfind("/peer/", 0) == 0) return;
            const bool answer = api && !res.body.empty();
            std::lock_guard lock(st.mutex);
            JournalEntry entry{req.method,
                               req.path,
                               req.has_header("Authorization"),
                               res.status,
                               {},
                               req.body,
                               answer ? res.get_header_value("Content-Type") : std::string(),
                               answer ? res.body : std::string(),
                               std::chrono::steady_clock::now()};
            for (const auto& [name, value] : req.headers) entry.headers.emplace_back(name, value);
            st.journal.push_back(std::move(entry));
            st.moved.notify_all();
        });
        server->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            api_error(res, 500, 500, "Nieznany błąd.", "Wewnętrzny błąd usługi.");
        });
    }
    register_peer_routes(st, *peer);
    register_auth_routes(st);
    register_session_routes(st);
    register_export_routes(st);

    int port = options.port == 0 ? st.server.bind_to_any_port("127.0.0.1")
                                 : (st.server.bind_to_port("127.0.0.1", options.port) ? options.port : -1);
    if (port <= 0) return app_lib::fail("KSeF peer: cannot listen on 127.0.0.1:" + std::to_string(options.port));
    st.port = port;
    st.origin = "http://127.0.0.1:" + std::to_string(port);
    // The port is bound by now, so the address is known and a port in use has been reported; the
    // thread only runs the loop.
    st.thread = std::thread([&st] { st.server.listen_after_bind(); });
    const int storage_port = st.storage_server.bind_to_any_port("127.0.0.1");
    if (storage_port <= 0) return app_lib::fail("KSeF peer: cannot listen on 127.0.0.1 for package parts");
    st.storage_origin = "http://127.0.0.1:" + std::to_string(storage_port);
    st.storage_thread = std::thread([&st] { st.storage_server.listen_after_bind(); });
    // Stopping a server that has not started its loop yet would leave the
    // loop running, so start() returns only once it runs.
    while (!st.server.is_running() || !st.storage_server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return peer;
}

// `stopping` is set and announced first, so that held requests leave their wait before the servers
// are stopped and joined. The lock is given up by then, because handlers that are still finishing
// need it.
void Peer::stop() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        state_->moved.notify_all();
    }
    state_->server.stop();
    state_->storage_server.stop();
    // The check allows a second call, and a call after a start that failed before the threads ran.
    if (state_->thread.joinable()) state_->thread.join();
    if (state_->storage_thread.joinable()) state_->storage_thread.join();
}

int Peer::port() const { return state_->port; }
std::string Peer::origin() const { return state_->origin; }
std::string Peer::api_url() const { return state_->origin + "/api/v2"; }
std::string Peer::storage_origin() const { return state_->storage_origin; }
const KeySet& Peer::keys() const { return *state_->keys; }

void Peer::add_account(Account account) {
    std::lock_guard lock(state_->mutex);
    // An account with the same NIP is replaced, so a NIP occurs once in the list.
    std::erase_if(state_->accounts, [&](const Account& a) { return a.nip == account.nip; });
    state_->accounts.push_back(std::move(account));
}

// The servers keep running; clients notice the restart by their lost tokens. Rotated switches
// between two key sets, so a second rotation brings the first set back.
void Peer::restart(RestartKeys keys) {
    std::lock_guard lock(state_->mutex);
    forget_as_restarted(*state_);
    if (keys == RestartKeys::Rotated)
        state_->encryption_keys = state_->encryption_keys == &shared_keys() ? &rotated_keys() : &shared_keys();
}

// May exceed 1: invoices are stored by KSeF number, so the same seller and invoice number under
// two KSeF numbers count twice.
std::size_t Peer::stored_invoices(const std::string& seller_nip, const std::string& invoice_number) const {
    std::lock_guard lock(state_->mutex);
    return static_cast<std::size_t>(std::ranges::count_if(state_->invoices, [&](const auto& entry) {
        return entry.second.facts.seller_nip == seller_nip && entry.second.facts.invoice_number == invoice_number;
    }));
}

// The grants stay in the map, so authorize() can answer that the token was revoked and not that it
// is unknown.
void Peer::revoke_tokens(const std::string& nip) {
    std::lock_guard lock(state_->mutex);
    for (auto& [token, grant] : state_->grants)
        if (grant.nip == nip) grant.revoked = true;
}

std::string Peer::seed_invoice(SeededInvoice invoice) {
    std::lock_guard lock(state_->mutex);
    StoredInvoice stored;
    stored.document = std::move(invoice.document);
    // A document that cannot be read is stored all the same, with empty facts.
    stored.facts = read_invoice_facts(stored.document).value_or(InvoiceFacts{});
    // When no number is given, one is made from the seller's NIP and the storage date. Without a
    // NIP a fixed one stands in, in the number only; the facts stay empty.
    stored.ksef_number = invoice.ksef_number.empty()
                             ? ksef_number(stored.facts.seller_nip.empty() ? "1111111111" : stored.facts.seller_nip,
                                           invoice.permanent_storage)
                             : invoice.ksef_number;
    stored.received = stored.permanent_storage = invoice.permanent_storage;
    return store_invoice(*state_, std::move(stored)).ksef_number;
}

std::vector<std::string> Peer::seed_generated(const std::string& seller_nip, const std::string& buyer_nip, int count,
                                              Clock::time_point first, std::chrono::seconds step) {
    std::vector<std::string> numbers;
    for (int i = 0; i < count; ++i) {
        auto at = first + step * i;
        // The details vary with i: for i = 4 the number begins with FV/5/, there are 1 + 4 % 3 = 2
        // lines, and the unit price is 104. The issue date is the first ten characters of the UTC
        // time.
        GeneratedInvoice g{
            seller_nip, buyer_nip, "FV/" + std::to_string(i + 1) + "/" + compact_date(at), iso_time(at).substr(0, 10),
            1 + i % 3,  100.0 + i};
        // seed_invoice takes the lock for each invoice, so it must not be held here, and a query
        // in between can see a part of the series.
        numbers.push_back(seed_invoice({generate_fa3(g), at, {}}));
    }
    return numbers;
}

// Takes the lock; code that already holds it asks the state directly, as advance_clock does.
Clock::time_point Peer::now() const {
    std::lock_guard lock(state_->mutex);
    return state_->now();
}

void Peer::set_clock(Clock::time_point at) {
    std::lock_guard lock(state_->mutex);
    state_->fixed_clock = at;
}

void Peer::advance_clock(std::chrono::milliseconds by) {
    std::lock_guard lock(state_->mutex);
    // Counts from the peer's time, not the real one, and leaves a fixed time behind.
    state_->fixed_clock = state_->now() + by;
}

void Peer::add_fault(Fault fault) {
    std::lock_guard lock(state_->mutex);
    // Starts with a count of 0 at the end of the list, so earlier faults win when several are due.
    state_->faults.push_back({std::move(fault), 0});
}

// Requests already held or slowed are not freed, since they work on their own copy of the fault.
void Peer::clear_faults() {
    std::lock_guard lock(state_->mutex);
    state_->faults.clear();
}

void Peer::release_held() {
    std::lock_guard lock(state_->mutex);
    // Held requests compare this count with the one they saw on arrival; the change, not the
    // value, lets them go.
    ++state_->releases;
    state_->moved.notify_all();
}

void Peer::set_package_faults(PackageFaults faults) {
    std::lock_guard lock(state_->mutex);
    state_->package_faults = faults;
}

// Replaces the settings as a whole. The body limit that start() gave to the servers stays as it
// was.
void Peer::set_settings(Settings settings) {
    std::lock_guard lock(state_->mutex);
    state_->settings = settings;
}

Settings Peer::settings() const {
    std::lock_guard lock(state_->mutex);
    return state_->settings;
}

// Header names match in any case; of repeated headers the first in the list is returned. The cast
// to unsigned char is needed because tolower is undefined for negative values.
std::optional<std::string> JournalEntry::header(std::string_view name) const {
    auto lower = [](std::string_view text) {
        std::string out(text);
        for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    for (const auto& [key, value] : headers)
        if (lower(key) == lower(name)) return value;
    return std::nullopt;
}

// Returns a copy, so the caller can walk through it while requests go on arriving.
std::vector<JournalEntry> Peer::journal() const {
    std::lock_guard lock(state_->mutex);
    return state_->journal;
}

void Peer::clear_journal() {
    std::lock_guard lock(state_->mutex);
    state_->journal.clear();
    // Emptied along with the journal, so that wait_for_requests starts from zero in both stages.
    state_->arrivals.clear();
}

// Counts from the last clear_journal(), so requests made before the call count as well and the
// wait may end at once. Arrived includes requests still held or being served; the other stage
// counts only those whose answer is in the journal. The counts are taken afresh at each wake-up,
// and a timeout gives false.
bool Peer::wait_for_requests(std::string_view route, int count, Stage stage, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->moved.wait_for(lock, timeout, [&] {
        int seen = 0;
        if (stage == Stage::Arrived)
            for (const auto& key : state_->arrivals) seen += route_matches(route, key) ? 1 : 0;
        else
            for (const auto& entry : state_->journal)
                seen += route_matches(route, route_key(entry.method, entry.path)) ? 1 : 0;
        return seen >= count;
    });
}

} // namespace ksef_peer
