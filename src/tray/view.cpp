#include "tray/view.hpp"

#include <algorithm>
#include <ctime>
#include <iterator>
#include <limits>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core_events/ksef_records.hpp"
#include "core_events/payloads.hpp"
#include "db/enums.hpp"
#include "db/sqlite.hpp"
#include "ksef/sync_failures.hpp"
#include "util/text.hpp"

namespace tolvka_tray {

namespace daemon = app_lib::daemon;
using app_lib::util::SysTime;

namespace {

std::string_view environment_label(app_lib::db::KsefEnvironment environment) {
    switch (environment) {
    case app_lib::db::KsefEnvironment::Test: return "Test";
    case app_lib::db::KsefEnvironment::Demo: return "Demo";
    case app_lib::db::KsefEnvironment::Production: return "Produkcja";
    }
    return "";
}

// The local UTC offset in force at `now` (the machine's zone).
std::chrono::seconds local_offset(SysTime now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    if (::localtime_r(&t, &local) == nullptr) return std::chrono::seconds(0);
    return std::chrono::seconds(local.tm_gmtoff);
}

// "09:15" today, "7.03 18:40" on another day, in the machine's zone as it is now.
std::string local_moment_text(SysTime at, SysTime now) {
    using namespace std::chrono;
    const auto offset = local_offset(now);
    const auto local = floor<seconds>(at) + offset;
    const year_month_day day{floor<days>(local)};
    const year_month_day today{floor<days>(floor<seconds>(now) + offset)};
    const hh_mm_ss time{local - floor<days>(local)};
    const auto hour = time.hours().count();
    const auto minute = time.minutes().count();
    if (day == today) return fmt::format("{:02}:{:02}", hour, minute);
    return fmt::format("{}.{:02} {:02}:{:02}", static_cast<unsigned>(day.day()), static_cast<unsigned>(day.month()),
                       hour, minute);
}

std::optional<SysTime> moment_of(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return app_lib::util::parse_rfc3339(*text);
}

// The latest of the company's successes with KSeF, as the status tells them.
std::optional<std::string> latest_success_of(const daemon::CompanyStatus& company) {
    return app_lib::ksef::latest_success(company.last_successful_sync_at, company.last_successful_login_at,
                                         company.last_successful_send_at);
}

// The last synchronisation of any of the companies that succeeded, by
// whichever program ran it; a failed or cut-short one never counts.
std::string last_sync_text(const std::vector<const daemon::CompanyStatus*>& companies, SysTime now) {
    std::optional<SysTime> latest;
    for (const auto* company : companies)
        if (auto at = moment_of(company->last_successful_sync_at); at && (!latest || *at > *latest)) latest = at;
    if (!latest) return "jeszcze nie było";
    return local_moment_text(*latest, now);
}

// A request the service did not carry out, in the words of the menu's other
// lines: the service is the background work ("praca w tle").
std::string service_failure_text(const app_lib::Error& error) {
    if (error.kind == app_lib::ErrorKind::DaemonNotRunning) return "praca w tle nie działa";
    if (daemon::is_daemon_token_refused(error)) return "token z daemon.json odrzucony";
    if (daemon::is_daemon_shutting_down(error)) return "praca w tle się zamyka";
    if (error.kind == app_lib::ErrorKind::Http && error.http_status)
        return fmt::format("praca w tle odpowiedziała {}: {}", *error.http_status, error.text());
    return error.text();
}

// Whether the text holds a letter of a script written right to left.
bool has_right_to_left(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const char32_t code = app_lib::util::decode_utf8(text, at);
        // Hebrew, Arabic, Syriac, Thaana, NKo and the rest up to Arabic Extended,
        // their presentation forms, and the right-to-left blocks beyond the BMP.
        if ((code >= 0x0590 && code <= 0x08FF) || (code >= 0xFB1D && code <= 0xFDFF) ||
            (code >= 0xFE70 && code <= 0xFEFF) || (code >= 0x10800 && code <= 0x10FFF) ||
            (code >= 0x1E800 && code <= 0x1EFFF))
            return true;
    }
    return false;
}

// A name in a script written right to left, kept apart from the line around
// it (first-strong isolate … pop directional isolate), so that it reads in its
// own direction and the rest of the line in its own.
std::string isolated(std::string name) {
    if (!has_right_to_left(name)) return name;
    return "\u2068" + name + "\u2069";
}

// A company's name in the menu: its first 39 characters and "…" when it is
// longer than 40, on every line of the company alike, so that each company
// reads under one name and two whose names begin alike stay apart as long
// as they differ within that room.
constexpr std::size_t name_room = 40;
// What a line says of its company has this room of its own after the name.
constexpr std::size_t company_text_room = action_line_length;

std::string shown_name(std::string_view name) {
    if (app_lib::util::utf8_length(name) <= name_room) return std::string(name);
    return app_lib::util::first_chars(name, name_room - 1) + "…";
}

// What a line says of its company: the text whole, and shorter forms that
// keep its cause, tried in order when the text is too long.
using LineRests = std::vector<std::string>;

// "{name}: {rest}": the first form of the rest that fits its room whole,
// else the last form cut after a word.
std::string company_line(const std::string& name, const LineRests& forms) {
    using app_lib::util::utf8_length;
    const auto fitting =
        std::ranges::find_if(forms, [](const std::string& form) { return utf8_length(form) <= company_text_room; });
    const std::string rest =
        fitting != forms.end() ? *fitting : truncate_with_ellipsis(forms.back(), company_text_room);
    return fmt::format("{}: {}", isolated(name), rest);
}

// A reason's first sentence: what went wrong, without the advice after it.
std::string_view first_sentence(std::string_view reason) {
    const auto end = reason.find(". ");
    return end == std::string_view::npos ? reason : reason.substr(0, end + 1);
}

// The cause within a sentence of ours: what follows the step that failed
// ("nie pobrano faktur wystawionych — {cause}") or the operation it belongs to
// ("Ponowne uwierzytelnienie KSeF nie powiodło się: {cause}"); none when the
// sentence names no such step.
std::optional<std::string_view> cause_of(std::string_view sentence) {
    for (const std::string_view separator : {" — ", ": "})
        if (const auto at = sentence.find(separator); at != std::string_view::npos)
            return sentence.substr(at + separator.size());
    return std::nullopt;
}

// The company's last synchronisation, when it failed after the last that
// succeeded and for a cause of its own (a refusal of the credentials has a
// line of its own while it applies, and none once other credentials are
// stored); of its reason the first line, our own sentence (KSeF's words
// follow it on a line of their own). Shorter forms keep the cause whole:
// the first sentence alone, then its cause alone; a failure of the storage
// (whose reason names the data folder or the database file) its cause in
// short, without the path.
std::optional<LineRests> failed_sync_rests(const daemon::CompanyStatus& company, SysTime now) {
    if (company.last_sync_failure_refused) return std::nullopt;
    if (!app_lib::ksef::sync_failure_stands(latest_success_of(company), company.last_failed_sync_at))
        return std::nullopt;
    const auto failed = moment_of(company.last_failed_sync_at);
    if (!failed) return std::nullopt;
    const std::string reason = company.last_sync_failure.value_or("przyczyna nieznana");
    const std::string_view first_line = std::string_view(reason).substr(0, reason.find('\n'));
    const std::string moment = local_moment_text(*failed, now);
    LineRests forms{fmt::format("ostatnia próba {} nie powiodła się: {}", moment, first_line),
                    fmt::format("błąd {}: {}", moment, first_line)};
    if (company.last_sync_failure_sqlite_code) {
        forms.push_back(fmt::format("błąd {}: {}", moment,
                                    app_lib::db::short_storage_cause(*company.last_sync_failure_sqlite_code)));
        return forms;
    }
    const std::string_view sentence = first_sentence(first_line);
    if (sentence != first_line) forms.push_back(fmt::format("błąd {}: {}", moment, sentence));
    if (const auto cause = cause_of(sentence)) forms.push_back(fmt::format("błąd {}: {}", moment, *cause));
    return forms;
}

// KSeF's refusal of the company's stored credentials, and what mends it.
std::string_view refusal_text(app_lib::ksef::CredentialErrorKind kind) {
    using K = app_lib::ksef::CredentialErrorKind;
    switch (kind) {
    case K::TokenRejected: return "token KSeF odrzucony — zapisz nowy w aplikacji";
    case K::CertificateRejected: return "certyfikat KSeF odrzucony — dodaj nowy w aplikacji";
    case K::NoPermission: return "token KSeF odrzucony albo bez uprawnień — sprawdź go w aplikacji";
    case K::Blocked: return "logowanie do KSeF zablokowane — sprawdź token w aplikacji";
    }
    return "dane logowania do KSeF odrzucone — sprawdź je w aplikacji";
}

constexpr std::string_view renewal_failed_text = "nie udało się odnowić dostępu do KSeF — sprawdź token w aplikacji";

// "{cause} — {advice}" whole, else the cause alone.
LineRests cause_and_advice(std::string_view text) {
    LineRests forms{std::string(text)};
    if (const auto dash = text.find(" — "); dash != std::string_view::npos) forms.emplace_back(text.substr(0, dash));
    return forms;
}

// Marks the line as written left to right, whatever script its first letter
// has: the menu lays a line out in the direction of its first strong letter,
// which the isolate marks around a name do not hide from it.
constexpr std::string_view left_to_right_mark = "\u200E";

// The payload's "company_id" when it is a JSON integer within the signed 64-bit range.
std::optional<std::int64_t> company_id_of(const nlohmann::json& payload) {
    if (!payload.is_object()) return std::nullopt;
    auto it = payload.find("company_id");
    if (it == payload.end()) return std::nullopt;
    // The reader keeps a non-negative integer unsigned, and reports it as an
    // integer too: read as signed, 2^63 and above would wrap to negative ids.
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(value);
        return std::nullopt;
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
}

std::uint64_t minutes_rounded_up(std::uint64_t seconds) { return seconds / 60 + (seconds % 60 != 0 ? 1 : 0); }

// A count of invoices as the service reports it; one below zero counts as none.
std::int64_t shown_count(std::int64_t count) { return std::max<std::int64_t>(count, 0); }

// Totals of shown counts stop at the largest value rather than wrap.
std::int64_t add_count(std::int64_t total, std::int64_t count) {
    constexpr auto largest = std::numeric_limits<std::int64_t>::max();
    return total > largest - count ? largest : total + count;
}

} // namespace

std::string format_counts(std::int64_t unread, std::int64_t ready, std::int64_t sending) {
    std::vector<std::string> parts;
    if (unread != 0) parts.push_back(fmt::format("nowe {}", unread));
    if (ready != 0) parts.push_back(fmt::format("do wysłania {}", ready));
    if (sending != 0) parts.push_back(fmt::format("wysyłane {}", sending));
    if (parts.empty()) return "nic nowego";
    std::string text = std::move(parts.front());
    for (std::size_t i = 1; i < parts.size(); ++i) text += ", " + parts[i];
    return text;
}

std::string truncate_with_ellipsis(std::string_view text, std::size_t n) {
    return app_lib::util::cut_after_word(text, n);
}

std::string escape_menu_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '_') out += '_';
        out += c;
    }
    return out;
}

TrayView build_tray_view(const std::optional<ReceivedStatus>& received, const TrayNotes& notes, SysTime now) {
    TrayView view;
    if (!received) {
        view.tooltip = fmt::format("Tolvka: {}", unavailable_text);
        view.lines = {std::string(left_to_right_mark) +
                      (notes.unavailable_cause
                           ? truncate_with_ellipsis(fmt::format("{}: {}", unavailable_text, *notes.unavailable_cause),
                                                    action_line_length)
                           : std::string(unavailable_text))};
        return view;
    }
    const auto& status = received->status;
    std::vector<const daemon::CompanyStatus*> background;
    std::int64_t unread = 0;
    std::int64_t ready = 0;
    std::int64_t sending = 0;
    for (const auto& company : status.companies) {
        if (!company.background) continue;
        background.push_back(&company);
        unread = add_count(unread, shown_count(company.unread_received));
        ready = add_count(ready, shown_count(company.ready_to_send));
        sending = add_count(sending, shown_count(company.sending));
    }
    const auto elapsed_count = std::chrono::floor<std::chrono::seconds>(now - received->received_at).count();
    const std::uint64_t elapsed = elapsed_count > 0 ? static_cast<std::uint64_t>(elapsed_count) : 0;

    auto& lines = view.lines;
    lines.push_back(fmt::format("Środowisko: {}", environment_label(status.environment)));
    lines.emplace_back();
    if (background.empty()) lines.emplace_back("Brak firm z pracą w tle");
    const auto renewal_failed_for = [&](const daemon::CompanyStatus& company) {
        const auto* expired = std::get_if<AuthExpiredCompany>(&notes.auth_expired);
        return expired && *expired == company.id && !company.credential_error &&
               (!notes.auth_expired_at ||
                app_lib::ksef::sync_failure_stands(latest_success_of(company),
                                                   app_lib::util::rfc3339(*notes.auth_expired_at)));
    };
    for (const auto* company : background) {
        std::vector<LineRests> rests;
        rests.push_back({format_counts(shown_count(company->unread_received), shown_count(company->ready_to_send),
                                       shown_count(company->sending))});
        if (company->rate_limited_for_secs) {
            const std::uint64_t limit =
                std::min<std::uint64_t>(*company->rate_limited_for_secs, std::numeric_limits<std::int64_t>::max());
            if (limit > elapsed)
                rests.push_back(
                    {fmt::format("limit KSeF, kolejna próba za {} min", minutes_rounded_up(limit - elapsed))});
        }
        if (notes.syncing_company == company->id && notes.sync_step) rests.push_back({*notes.sync_step});
        if (company->credential_error) rests.push_back(cause_and_advice(refusal_text(*company->credential_error)));
        if (renewal_failed_for(*company)) rests.push_back(cause_and_advice(renewal_failed_text));
        if (auto failed = failed_sync_rests(*company, now)) rests.push_back(std::move(*failed));
        const std::string name = shown_name(company->name);
        for (const auto& forms : rests) lines.push_back(company_line(name, forms));
    }
    lines.emplace_back();
    lines.push_back(fmt::format("Ostatnia synchronizacja: {}", last_sync_text(background, now)));
    if (status.shutting_down) lines.emplace_back("Praca w tle się zamyka");
    if (notes.ksef_unavailable) lines.emplace_back("KSeF niedostępny");
    // A failed renewal of a company the status lists is said on the company's own lines.
    const auto* expired_company = std::get_if<AuthExpiredCompany>(&notes.auth_expired);
    const bool told_by_company =
        expired_company && std::ranges::any_of(background, [&](const auto* c) { return c->id == *expired_company; });
    if (!std::holds_alternative<AuthNotExpired>(notes.auth_expired) && !told_by_company)
        lines.emplace_back("Nie udało się odnowić dostępu do KSeF: sprawdź token w aplikacji");
    if (notes.last_action_message)
        lines.push_back(truncate_with_ellipsis(*notes.last_action_message, action_line_length));
    for (auto& line : lines)
        if (!line.empty()) line.insert(0, left_to_right_mark);

    view.tooltip = fmt::format("Tolvka: {}", format_counts(unread, ready, sending));
    view.badge = unread > 0 || ready > 0 || sending > 0;
    view.sync_enabled = !background.empty() && !status.shutting_down;
    view.stop_visible = !status.parent_pid && !status.shutting_down;
    return view;
}

std::optional<std::string> unavailable_cause(const app_lib::Error& error) {
    if (error.kind == app_lib::ErrorKind::DaemonNotRunning) return std::nullopt;
    return service_failure_text(error);
}

void reset_notes(TrayNotes& notes) { notes = TrayNotes{}; }

void forget_told_renewal_failure(TrayNotes& notes, const daemon::DaemonStatus& status) {
    if (std::holds_alternative<AuthNotExpired>(notes.auth_expired)) return;
    const auto* expired = std::get_if<AuthExpiredCompany>(&notes.auth_expired);
    for (const auto& company : status.companies)
        if (company.background && company.credential_error && (!expired || *expired == company.id)) {
            notes.auth_expired = AuthNotExpired{};
            return;
        }
}

namespace {

// The first form that fits the action's line whole, else the last one cut:
// the forms shorten what the line does, never its cause.
std::string action_line(std::initializer_list<std::string> forms) {
    const auto fitting = std::ranges::find_if(
        forms, [](const std::string& form) { return app_lib::util::utf8_length(form) <= action_line_length; });
    return fitting != forms.end() ? *fitting : truncate_with_ellipsis(*std::prev(forms.end()), action_line_length);
}

} // namespace

void note_sync_result(TrayNotes& notes, const app_lib::Result<void>& outcome) {
    if (outcome) {
        notes.last_action_message = "Synchronizacja zlecona";
        return;
    }
    const auto& error = outcome.error();
    if (app_lib::is_rate_limited(error))
        notes.last_action_message =
            fmt::format("Synchronizacja odłożona: limit KSeF, ponów za {} min",
                        std::max<std::uint64_t>(1, minutes_rounded_up(daemon::daemon_retry_after_secs(error))));
    else if (daemon::is_daemon_shutting_down(error))
        notes.last_action_message = "Synchronizacja odrzucona: praca w tle się zamyka";
    else if (daemon::is_daemon_conflict(error))
        notes.last_action_message = fmt::format("Synchronizacja odrzucona: {}", error.text());
    else if (error.kind == app_lib::ErrorKind::Http && error.sqlite_code) {
        // The storage's cause without the folder's path; where it does not fit, its short form.
        notes.last_action_message = action_line(
            {fmt::format("Synchronizacja odrzucona: {}", app_lib::db::storage_cause(*error.sqlite_code, 0, {})),
             fmt::format("Synchronizacja odrzucona: {}", app_lib::db::short_storage_cause(*error.sqlite_code))});
    } else {
        const std::string cause = service_failure_text(error);
        notes.last_action_message = action_line({fmt::format("Nie udało się zlecić synchronizacji: {}", cause),
                                                 fmt::format("Synchronizacja niezlecona: {}", cause)});
    }
}

void note_stop_result(TrayNotes& notes, const app_lib::Result<void>& outcome) {
    if (outcome) {
        notes.last_action_message.reset();
        return;
    }
    const std::string cause = service_failure_text(outcome.error());
    notes.last_action_message = action_line({fmt::format("Nie udało się zatrzymać pracy w tle: {}", cause),
                                             fmt::format("Praca w tle niezatrzymana: {}", cause)});
}

StatusRefresh note_daemon_event(TrayNotes& notes, std::string_view name, const nlohmann::json& payload) {
    const auto company = company_id_of(payload);
    if (name == "ksef:background-sync-started") {
        notes.syncing_company = company;
        notes.sync_step.reset();
        return StatusRefresh::None;
    }
    if (name == "ksef:sync-progress") {
        if (auto text = sync_progress_text(payload)) notes.sync_step = std::move(text);
        return StatusRefresh::None;
    }
    if (name == "ksef:background-sync-done") {
        const auto aborted = payload.is_object() ? payload.find("aborted") : payload.end();
        const bool ran_to_end = !payload.is_object() || aborted == payload.end() || aborted->is_null();
        if (ran_to_end) {
            if (std::holds_alternative<AuthExpiredUnknownCompany>(notes.auth_expired) ||
                (company && std::holds_alternative<AuthExpiredCompany>(notes.auth_expired) &&
                 std::get<AuthExpiredCompany>(notes.auth_expired) == *company))
                notes.auth_expired = AuthNotExpired{};
        }
        notes.syncing_company.reset();
        notes.sync_step.reset();
        notes.last_action_message.reset();
        return StatusRefresh::AtOnce;
    }
    // The failure and its reason come with the status, which the service
    // records before it tells of the failure.
    if (name == "ksef:background-sync-error") {
        notes.syncing_company.reset();
        notes.sync_step.reset();
        notes.last_action_message.reset();
        return StatusRefresh::AtOnce;
    }
    if (name == "ksef:auth-expired") {
        if (notes.syncing_company)
            notes.auth_expired = AuthExpiredCompany{*notes.syncing_company};
        else
            notes.auth_expired = AuthExpiredUnknownCompany{};
        notes.auth_expired_at = app_lib::util::now();
        return StatusRefresh::AtOnce;
    }
    if (name == "ksef:outage-detected") {
        notes.ksef_unavailable = true;
        return StatusRefresh::AtOnce;
    }
    if (name == "ksef:outage-resolved") {
        notes.ksef_unavailable = false;
        return StatusRefresh::AtOnce;
    }
    // "data:changed": another program wrote, so the counts may have moved.
    if (name == "invoice:received-from-sync" || name == "ksef:rate-limited" || name == "ksef:queue-processed" ||
        name == "data:changed")
        return StatusRefresh::AtOnce;
    // Each invoice of a queue being sent: its count changes long before the queue's end.
    if (name == "invoice:status-changed") return StatusRefresh::Soon;
    return StatusRefresh::None;
}

std::optional<std::string> sync_progress_text(const nlohmann::json& payload) {
    if (!payload.is_object()) return std::nullopt;
    const auto text = [&](const char* key) -> std::optional<std::string> {
        const auto it = payload.find(key);
        if (it == payload.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    const auto count = [&](const char* key) -> std::optional<std::int64_t> {
        const auto it = payload.find(key);
        if (it == payload.end() || !it->is_number_integer()) return std::nullopt;
        return it->get<std::int64_t>();
    };
    const auto kind = text("kind");
    if (!kind) return std::nullopt;
    if (*kind == "invoice_progress") {
        const auto processed = count("processed"), total = count("total");
        if (!processed || !total) return std::nullopt;
        return fmt::format("zapisuję faktury: {} z {}", *processed, *total);
    }
    if (*kind == "window_start") {
        const auto window = count("window_index");
        if (!window) return std::nullopt;
        return fmt::format("pobieram starsze faktury: okres {}", *window);
    }
    if (*kind != "step") return std::nullopt;
    const auto named = text("step");
    const auto step = named ? app_lib::db::enum_from_text<app_lib::core_events::SyncStep>(*named) : std::nullopt;
    if (!step) return std::nullopt;
    switch (*step) {
    case app_lib::core_events::SyncStep::OrderingExport: return "zamawiam paczkę faktur w KSeF";
    case app_lib::core_events::SyncStep::WaitingForPackage:
        if (const auto waited = count("waited_secs")) return fmt::format("czekam na paczkę z KSeF ({} s)", *waited);
        return std::nullopt;
    case app_lib::core_events::SyncStep::DownloadingPackage: return "pobieram paczkę z KSeF";
    }
    return std::nullopt;
}

std::optional<std::chrono::milliseconds> next_view_change(const std::optional<ReceivedStatus>& received, SysTime now) {
    if (!received) return std::nullopt;
    using namespace std::chrono;
    // The view counts whole seconds since the status arrived; a line changes
    // when that count reaches the rest of a block less a whole number of minutes.
    const auto age = now - received->received_at;
    const auto elapsed = std::max<std::int64_t>(0, floor<seconds>(age).count());
    std::optional<std::uint64_t> soonest; // in whole seconds since the status arrived
    for (const auto& company : received->status.companies) {
        if (!company.background || !company.rate_limited_for_secs) continue;
        const std::uint64_t limit =
            std::min<std::uint64_t>(*company.rate_limited_for_secs, std::numeric_limits<std::int64_t>::max());
        const auto done = static_cast<std::uint64_t>(elapsed);
        if (limit <= done) continue;
        const std::uint64_t rest = limit - done;
        const std::uint64_t at = done + ((rest - 1) % 60) + 1;
        if (!soonest || at < *soonest) soonest = at;
    }
    if (!soonest) return std::nullopt;
    const auto due = received->received_at + seconds(static_cast<std::int64_t>(*soonest));
    return std::max(milliseconds(0), ceil<milliseconds>(due - now));
}

std::optional<LogLine> TrayShared::record_status_result(const std::expected<daemon::DaemonStatus, std::string>& result,
                                                        std::optional<std::string> told) {
    std::lock_guard lock(view_mutex_);
    notes_.unavailable_cause = result ? std::nullopt : std::move(told);
    if (result) {
        forget_told_renewal_failure(notes_, *result);
        const bool had_status = status_.has_value();
        status_ = ReceivedStatus{*result, app_lib::util::now()};
        last_status_error_.reset();
        if (!had_status) return LogLine{app_lib::log::Level::Info, "połączono z demonem"};
        return std::nullopt;
    }
    status_.reset();
    std::string line = fmt::format("GET /status: {}", result.error());
    if (last_status_error_ == line) return std::nullopt;
    last_status_error_ = line;
    return LogLine{app_lib::log::Level::Warn, std::move(line)};
}

void TrayShared::record_action_result(TrayAction action, const app_lib::Result<void>& outcome) {
    std::lock_guard lock(view_mutex_);
    if (action == TrayAction::SyncNow)
        note_sync_result(notes_, outcome);
    else
        note_stop_result(notes_, outcome);
}

StatusRefresh TrayShared::record_daemon_event(std::string_view name, const nlohmann::json& payload) {
    if (name == "ksef:background-sync-error" && payload.is_object())
        if (auto message = payload.find("message"); message != payload.end() && message->is_string())
            app_lib::log::warn(log_target, "synchronizacja w tle nie powiodła się: {}",
                               message->get_ref<const std::string&>());
    std::lock_guard lock(view_mutex_);
    return note_daemon_event(notes_, name, payload);
}

std::optional<std::chrono::milliseconds> TrayShared::next_view_change() {
    std::lock_guard lock(view_mutex_);
    return tolvka_tray::next_view_change(status_, app_lib::util::now());
}

void TrayShared::reset_tray_state(std::optional<std::string> told) {
    std::lock_guard lock(view_mutex_);
    status_.reset();
    reset_notes(notes_);
    notes_.unavailable_cause = std::move(told);
}

TrayView TrayShared::current_view() {
    std::lock_guard lock(view_mutex_);
    return build_tray_view(status_, notes_, app_lib::util::now());
}

std::optional<app_lib::db::KsefEnvironment> TrayShared::shown_environment() {
    std::lock_guard lock(view_mutex_);
    if (!status_) return std::nullopt;
    return status_->status.environment;
}

void TrayShared::post_tray_view() {
    TrayView view = current_view();
    std::lock_guard lock(poster_mutex_);
    // A loop that is gone drops the view; the next post carries the whole state again.
    if (poster_) (void)poster_(std::move(view));
}

} // namespace tolvka_tray

namespace tolvka_tray {

bool ViewPacer::post(TrayView view) {
    std::lock_guard lock(mutex_);
    waiting_ = std::move(view);
    return !std::exchange(looking_, true);
}

std::variant<std::monostate, TrayView, std::chrono::milliseconds> ViewPacer::take(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (!waiting_) {
        looking_ = false;
        return std::monostate{};
    }
    if (last_taken_ && now < *last_taken_ + gap_)
        return std::chrono::ceil<std::chrono::milliseconds>(*last_taken_ + gap_ - now);
    looking_ = false;
    last_taken_ = now;
    return *std::exchange(waiting_, std::nullopt);
}

TrayView TrayUiState::start_view(app_lib::util::SysTime now) {
    if (pending_) return *std::exchange(pending_, std::nullopt);
    return build_tray_view(std::nullopt, TrayNotes{}, now);
}

void TrayUiState::icon_created(const TrayView& view) {
    icon_ = true;
    current_ = view;
}

std::optional<TrayUiState::Change> TrayUiState::offer(const TrayView& view) {
    if (!icon_) {
        pending_ = view;
        return std::nullopt;
    }
    if (current_ && *current_ == view) return std::nullopt;
    return Change{!current_ || current_->badge != view.badge};
}

void TrayUiState::applied(TrayView view, const Change& change, bool image_changed) {
    if (change.badge_changed && !image_changed && current_) view.badge = current_->badge;
    current_ = std::move(view);
}

} // namespace tolvka_tray
