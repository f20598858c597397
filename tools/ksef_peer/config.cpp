// The peer's controls read from JSON: the program's --config file and the
// control route POST /peer/config take the same document.
#include "state.hpp"

#include <fstream>
#include <sstream>

namespace ksef_peer {

namespace {

using json = nlohmann::json;

// A missing key gives an empty list, but a value that is not an array of strings throws, which
// apply_config turns into a failure.
std::vector<std::string> strings(const json& j, const char* key) {
    return j.contains(key) ? j.at(key).get<std::vector<std::string>>() : std::vector<std::string>{};
}

// The key is required: a missing one throws from at, and unreadable text throws with the key and
// the text in the message.
Clock::time_point time_of(const json& j, const char* key) {
    auto text = j.at(key).get<std::string>();
    auto at = parse_iso_time(text);
    if (!at) throw std::runtime_error(std::string(key) + ": not a date and time: " + text);
    return *at;
}

// Only kind is required. A fault applies once unless times says otherwise, and route is passed on
// only by the kinds whose factory takes one; for the rest it has no effect.
Fault fault_of(const json& j) {
    std::string kind = j.at("kind").get<std::string>();
    std::string route = j.value("route", "");
    int times = j.value("times", 1);
    Fault f;
    if (kind == "rateLimited") {
        // retryAfter has to be a JSON string, as a number would throw. Left out, it is passed as
        // no value, not as an empty text.
        f = Fault::rate_limited(
            route, j.contains("retryAfter") ? std::optional(j["retryAfter"].get<std::string>()) : std::nullopt, times);
    } else if (kind == "serverError") {
        // The name is checked first, because the selection below treats everything but html and
        // json as empty; a misspelt body would otherwise pass unnoticed.
        std::string body = j.value("body", "empty");
        if (body != "empty" && body != "html" && body != "json") throw std::runtime_error("body: " + body);
        f = Fault::server_error(route, j.value("status", 503),
                                body == "html"   ? ErrorBody::Html
                                : body == "json" ? ErrorBody::Json
                                                 : ErrorBody::Empty,
                                times);
    } else if (kind == "slow") {
        f = Fault::slow(route, std::chrono::milliseconds(j.value("delayMs", 1000)), times);
    } else if (kind == "hold") {
        f = Fault::hold(route, times);
    } else if (kind == "lostAnswer") {
        f = Fault::lost_answer(times);
    } else if (kind == "restartAfterUpload") {
        f = Fault::restart_after_upload(j.value("kept", true), times);
    } else if (kind == "cancelled") {
        f = Fault::cancelled_by_system(times);
    } else if (kind == "sessionRefusingSends") {
        f = Fault::session_refusing_sends(times);
    } else if (kind == "sessionNotFound") {
        // This kind alone replaces an empty route with a default of its own.
        f = Fault::session_not_found(route.empty() ? "GET /sessions/" : route, times);
    } else if (kind == "upoNotReady") {
        f = Fault::upo_not_ready(times);
    } else if (kind == "exportGone") {
        f = Fault::export_gone(times);
    } else {
        // A misspelt kind stops the configuration instead of being dropped, so a test cannot run
        // without the fault it asked for.
        throw std::runtime_error("unknown fault kind: " + kind);
    }
    // skip is common to all kinds and is not a factory argument, so it is set once the fault has
    // been built.
    f.skip = j.value("skip", 0);
    return f;
}

// Binary mode keeps the bytes as they are on disk. An empty file gives an empty string; one that
// cannot be opened throws.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

// Sections are applied one after another in a fixed order, whatever the order of keys in the JSON.
// Nothing is rolled back: if the second account is malformed, the settings and the first account
// stay in force although the call returns a failure.
app_lib::Result<void> Peer::apply_config(const nlohmann::json& config) {
    try {
        if (!config.is_object()) return app_lib::fail("the configuration is not a JSON object");
        if (config.contains("settings")) {
            const auto& j = config["settings"];
            // Starting from the current settings makes the section a partial update: a key left
            // out keeps its present value.
            Settings s = settings();
            s.auth_pending_polls = j.value("authPendingPolls", s.auth_pending_polls);
            s.invoice_pending_polls = j.value("invoicePendingPolls", s.invoice_pending_polls);
            s.export_pending_polls = j.value("exportPendingPolls", s.export_pending_polls);
            s.package_limit = j.value("packageLimit", s.package_limit);
            s.part_size = j.value("partSize", s.part_size);
            s.hwm_lag = std::chrono::seconds(j.value("hwmLagSeconds", s.hwm_lag.count()));
            s.rotated_keys = j.value("rotatedKeys", s.rotated_keys);
            set_settings(s);
        }
        for (const auto& j : config.value("accounts", json::array())) {
            Account a;
            a.nip = j.at("nip").get<std::string>();
            a.internal_ids = strings(j, "internalIds");
            a.tokens = strings(j, "tokens");
            a.certificate_subjects = strings(j, "certificateSubjects");
            a.refusal_code = j.value("refusalCode", 0);
            // The default lifetimes are 15 minutes for the access token and 7 days, 604800
            // seconds, for the refresh token.
            a.access_token_lifetime = std::chrono::seconds(j.value("accessTokenLifetimeSeconds", 900));
            a.refresh_token_lifetime = std::chrono::seconds(j.value("refreshTokenLifetimeSeconds", 7 * 24 * 3600));
            add_account(std::move(a));
        }
        for (const auto& j : config.value("invoices", json::array())) {
            // file wins when both keys are given; without it document is required and holds the
            // XML itself.
            std::string document =
                j.contains("file") ? read_file(j["file"].get<std::string>()) : j.at("document").get<std::string>();
            seed_invoice({document, time_of(j, "permanentStorage"), j.value("ksefNumber", "")});
        }
        for (const auto& j : config.value("generate", json::array()))
            seed_generated(j.at("seller").get<std::string>(), j.at("buyer").get<std::string>(),
                           j.at("count").get<int>(), time_of(j, "from"),
                           std::chrono::seconds(j.value("stepSeconds", 3600)));
        // Clearing comes before adding, so one document can replace the whole set of faults. The
        // other way round, the new faults would be cleared at once.
        if (config.value("clearFaults", false)) clear_faults();
        for (const auto& j : config.value("faults", json::array())) add_fault(fault_of(j));
        if (config.contains("packageFaults")) {
            const auto& j = config["packageFaults"];
            // Unlike the settings, this starts afresh: a switch left out is false, so an empty
            // packageFaults object turns all six off.
            PackageFaults p;
            p.wrong_invoice_count = j.value("wrongInvoiceCount", false);
            p.member_not_utf8 = j.value("memberNotUtf8", false);
            p.member_not_xml = j.value("memberNotXml", false);
            p.no_is_truncated = j.value("noIsTruncated", false);
            p.no_last_permanent_storage_date = j.value("noLastPermanentStorageDate", false);
            p.parts_out_of_order = j.value("partsOutOfOrder", false);
            set_package_faults(p);
        }
        if (config.contains("clock")) {
            // Three cases: a missing key leaves the clock as it is, null removes the fixed time,
            // and a text fixes it at that time.
            if (config["clock"].is_null()) {
                // fixed_clock is touched directly here, so the mutex is taken by hand; the lock
                // ends with this block, before the clock is advanced below.
                std::lock_guard lock(state_->mutex);
                state_->fixed_clock.reset();
            } else {
                set_clock(time_of(config, "clock"));
            }
        }
        // This follows the clock section, so a document with both keys first sets the time and
        // then moves on from it.
        if (config.contains("advanceClockMs"))
            advance_clock(std::chrono::milliseconds(config["advanceClockMs"].get<long long>()));
        return {};
    } catch (const std::exception& e) {
        // Errors thrown by the JSON library and by the helpers above all end here, so the caller
        // gets a result and not an exception.
        return app_lib::fail(std::string("KSeF peer configuration: ") + e.what());
    }
}

} // namespace ksef_peer
