/*
 * Ties the service's records to their JSON keys and turns the host state into its JSON and log
 * forms. A `describe` overload hands out one shared field table, and the generic code in `records`
 * reads and writes the record by it. Reading a descriptor or a status report parses the whole
 * record first and then passes its start instant through a check; a failure in either step gives
 * up the record. The forms of the host state take their names from one table indexed by the
 * variant, so that table and `HostState` must keep the same order.
 */
#include "daemon/records.hpp"

namespace app_lib::daemon {

using records::field;
using records::optional;
using records::optional_default_absent;
using records::with_default;

// The pointer only picks the overload and is never read, so a null pointer of the right type is
// enough to ask for the table. The table is a function-local static: C++ builds it once, on the
// first call, even when threads race for it, and the returned reference stays good while the
// program runs.
const records::RecordDesc& describe(const DaemonInfo*) {
    using R = DaemonInfo;
    // The strings are the file's keys: a member can be renamed freely, but a changed string
    // changes the format for every reader of the file. A member missing from this list is not
    // carried by the table, although operator== still compares it.
    static const records::RecordDesc desc("DaemonInfo", {
                                                            field<&R::pid>("pid"),
                                                            field<&R::version>("version"),
                                                            field<&R::started_at>("started_at"),
                                                            field<&R::port>("port", optional_default_absent),
                                                            field<&R::token>("token", optional_default_absent),
                                                            field<&R::database>("database", optional_default_absent),
                                                        });
    return desc;
}

const records::RecordDesc& describe(const SubjectSync*) {
    using R = SubjectSync;
    static const records::RecordDesc desc("SubjectSync", {
                                                             field<&R::subject_type>("subject_type"),
                                                             field<&R::last_sync_at>("last_sync_at", optional),
                                                         });
    return desc;
}

const records::RecordDesc& describe(const CompanyStatus*) {
    using R = CompanyStatus;
    // The struct declares its members in another order than this list. Nothing depends on that,
    // because a key is tied to its member by the member pointer and not by position.
    static const records::RecordDesc desc(
        "CompanyStatus",
        {
            field<&R::id>("id"),
            field<&R::name>("name"),
            field<&R::nip>("nip"),
            field<&R::background>("background"),
            field<&R::last_background_sync_at>("last_background_sync_at", optional),
            field<&R::last_sync_at>("last_sync_at"),
            field<&R::rate_limited_for_secs>("rate_limited_for_secs", optional),
            field<&R::unread_received>("unread_received", with_default),
            field<&R::ready_to_send>("ready_to_send", with_default),
            field<&R::last_successful_sync_at>("last_successful_sync_at", optional_default_absent),
            field<&R::last_failed_sync_at>("last_failed_sync_at", optional_default_absent),
            field<&R::last_sync_failure>("last_sync_failure", optional_default_absent),
            field<&R::sending>("sending", with_default),
            field<&R::credential_error>("credential_error", optional_default_absent),
            field<&R::last_sync_failure_refused>("last_sync_failure_refused", with_default),
            field<&R::last_sync_failure_stands>("last_sync_failure_stands", with_default),
            field<&R::last_successful_login_at>("last_successful_login_at", optional_default_absent),
            field<&R::last_successful_send_at>("last_successful_send_at", optional_default_absent),
            field<&R::ksef_session>("ksef_session", with_default),
            field<&R::last_sync_failure_sqlite_code>("last_sync_failure_sqlite_code", optional_default_absent),
        });
    return desc;
}

const records::RecordDesc& describe(const LeaseStatus*) {
    using R = LeaseStatus;
    static const records::RecordDesc desc("LeaseStatus", {
                                                             field<&R::company_id>("company_id"),
                                                             field<&R::owner>("owner"),
                                                             field<&R::pid>("pid"),
                                                             field<&R::heartbeat_at>("heartbeat_at"),
                                                             field<&R::expires_at>("expires_at"),
                                                         });
    return desc;
}

const records::RecordDesc& describe(const DaemonStatus*) {
    using R = DaemonStatus;
    // `companies` and `leases` hold records with tables of their own. A field added to
    // CompanyStatus or LeaseStatus reaches the report only through that record's `describe`, not
    // through this one.
    static const records::RecordDesc desc("DaemonStatus",
                                          {
                                              field<&R::version>("version"),
                                              field<&R::pid>("pid"),
                                              field<&R::started_at>("started_at"),
                                              field<&R::parent_pid>("parent_pid", optional_default_absent),
                                              field<&R::shutting_down>("shutting_down", with_default),
                                              field<&R::environment>("environment"),
                                              field<&R::migrations>("migrations"),
                                              field<&R::companies>("companies"),
                                              field<&R::leases>("leases"),
                                          });
    return desc;
}

Result<DaemonInfo> read_daemon_info(std::string_view text) {
    auto info = TRY(records::from_text<DaemonInfo>(text));
    // Called for its effect on `started_at` and for its failure; a descriptor whose start instant
    // it refuses is not returned at all, even though its JSON was well formed.
    TRY(core_events::canonical_utc_timestamp(info.started_at));
    return info;
}

std::string write_daemon_info(const DaemonInfo& info) {
    auto document = records::to_value(info);
    // The descriptor leaves out what is not yet published rather than writing null.
    if (!info.port) document.erase("port");
    // The members decide, not the JSON values: a token that is set stays in the text whatever it
    // holds. Erasing a key that is not there does nothing in nlohmann::json, so the three lines
    // need no order.
    if (!info.token) document.erase("token");
    if (!info.database) document.erase("database");
    return document.dump(2);
}

Result<DaemonStatus> read_daemon_status(std::string_view text) {
    auto status = TRY(records::from_text<DaemonStatus>(text));
    // Only the service's own start goes through this. The instants inside `companies` and `leases`
    // are handed on as the report gave them.
    TRY(core_events::canonical_utc_timestamp(status.started_at));
    return status;
}

// ---- host state

namespace {

// One row of the table below: the two spellings of a single state, kept side by side so that the
// JSON and the log cannot drift apart.
struct HostStateName {
    std::string_view json; // value of `state`
    std::string_view text; // log form
};
// Row i belongs to alternative i of `HostState`: index 1 is HostRunning and gives "running" and
// "Running". A state inserted in the variant needs its row at the same place.
constexpr HostStateName host_state_names[] = {
    {"starting", "Starting"}, {"running", "Running"}, {"disconnected", "Disconnected"},
    {"stopping", "Stopping"}, {"stopped", "Stopped"}, {"unavailable", "Unavailable"},
    {"disabled", "Disabled"},
};
// Catches a row that was forgotten, but compares the counts only; two rows swapped by mistake
// still compile.
static_assert(std::size(host_state_names) == std::variant_size_v<HostState>);

// Quoted as the log form shows texts: \" \\ \0 \t \r \n escaped, other
// characters that do not print as \u{hex}.
std::string log_quoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        // The lead byte tells how many bytes of UTF-8 make the character: 0x41 stands alone, 0xC5
        // opens two, 0xE2 three and 0xF0 four.
        std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // A sequence cut off by the end of the text is shortened, so that neither the loop below
        // nor `substr` reaches past it.
        if (i + length > text.size()) length = text.size() - i;
        // The mask keeps the payload bits of the lead byte. For the bytes C5 82, 0x3F >> 1 is 0x1F
        // and leaves 5; the next byte adds its low six bits, and 5 * 64 + 2 = 322, which is
        // U+0142.
        std::uint32_t code = length == 1 ? c : c & (0x3F >> (length - 1));
        for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        switch (code) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case 0: out += "\\0"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        default:
            if (code < 0x20 || (code >= 0x7F && code < 0xA0))
                out += fmt::format("\\u{{{:x}}}", code);
            else
                out.append(text.substr(i, length));
        }
        i += length;
    }
    out += '"';
    return out;
}

} // namespace

const records::RecordDesc& describe(const HostStarting*) {
    using R = HostStarting;
    static const records::RecordDesc desc("HostStarting", {field<&R::reason>("reason", optional)});
    return desc;
}

const records::RecordDesc& describe(const HostRunning*) {
    using R = HostRunning;
    static const records::RecordDesc desc("HostRunning", {
                                                             field<&R::pid>("pid"),
                                                             field<&R::version>("version"),
                                                             field<&R::started_at>("started_at"),
                                                             field<&R::hosted>("hosted"),
                                                             field<&R::login_entry>("login_entry"),
                                                         });
    return desc;
}

const records::RecordDesc& describe(const HostUnavailable*) {
    using R = HostUnavailable;
    static const records::RecordDesc desc("HostUnavailable", {field<&R::reason>("reason")});
    return desc;
}

const records::RecordDesc& describe(const HostDisabled*) {
    using R = HostDisabled;
    static const records::RecordDesc desc("HostDisabled", {field<&R::reason>("reason")});
    return desc;
}

HostState running_host_state(const DaemonStatus& status, ServiceStart start) {
    // A parent outweighs the way of starting: with a `parent_pid`, `hosted` is true and
    // `login_entry` false even when `start` is LoginEntry. The two flags are therefore never both
    // true.
    return HostRunning{status.pid, status.version, status.started_at, status.parent_pid.has_value(),
                       start == ServiceStart::LoginEntry && !status.parent_pid};
}

namespace {

struct NoFields {};

// The state's fields as its JSON forms write them: a start that waits for
// nothing has none.
template <class Write> auto with_fields(const HostState& state, Write write) {
    // std::visit demands one return type for all alternatives, so `write` has to return the same
    // type for NoFields as for the states themselves.
    return std::visit(
        [&](const auto& fields) {
            // `if constexpr` keeps the look at `reason` out of the other instantiations, whose
            // types need not have such a member.
            if constexpr (std::is_same_v<std::decay_t<decltype(fields)>, HostStarting>)
                if (!fields.reason) return write(NoFields{});
            return write(fields);
        },
        state);
}

} // namespace

nlohmann::ordered_json to_value(const HostState& state) {
    const std::string_view name = host_state_names[state.index()].json;
    return with_fields(state, [&](const auto& fields) { return core_events::tagged_value("state", name, fields); });
}

std::string to_compact(const HostState& state) {
    const std::string_view name = host_state_names[state.index()].json;
    return with_fields(state, [&](const auto& fields) { return core_events::tagged_compact("state", name, fields); });
}

std::string host_state_text(const HostState& state) {
    std::string text(host_state_names[state.index()].text);
    // The chain matches at most one state. A start without a reason fails its condition, falls
    // through the remaining tests and stays the bare word "Starting", as do the states without
    // fields.
    if (const auto* running = std::get_if<HostRunning>(&state))
        text += fmt::format(" {{ pid: {}, version: {}, started_at: {}, hosted: {}, login_entry: {} }}", running->pid,
                            log_quoted(running->version), running->started_at, running->hosted, running->login_entry);
    else if (const auto* starting = std::get_if<HostStarting>(&state); starting && starting->reason)
        text += fmt::format(" {{ reason: {} }}", log_quoted(*starting->reason));
    else if (const auto* unavailable = std::get_if<HostUnavailable>(&state))
        text += fmt::format(" {{ reason: {} }}", log_quoted(unavailable->reason));
    else if (const auto* disabled = std::get_if<HostDisabled>(&state))
        text += fmt::format(" {{ reason: {} }}", log_quoted(disabled->reason));
    return text;
}

// ---- recovery

const records::RecordDesc& describe(const Body*) {
    using R = Body;
    static const records::RecordDesc desc("Body", {field<&R::notice>("notice", optional)});
    return desc;
}

} // namespace app_lib::daemon
