/*
 * Keeps the webhook address and the event-log path and flag as preferences, and measures or
 * empties the log file that the path names. The handlers that set a value trim and check it before
 * they take the database pool, so a refused value never gets that far. A blank value deletes its
 * preference, and reading a missing one answers JSON null. One path check serves both storing the
 * path and emptying the file, while the webhook test works only on the address it is given.
 */
#include "commands/integrations.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "db/app_preferences.hpp"
#include "integrations/event_log.hpp"
#include "integrations/integrations.hpp"
#include "integrations/webhook.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/util.hpp"
#include "version.hpp"

namespace app_lib::commands::integrations {

namespace fs = std::filesystem;
namespace keys = db::preference_keys;
using app_lib::integrations::read_event_log_config;

namespace {

Result<void> delete_preference(const db::Pool& pool, std::string_view key) {
    auto connection = TRY(pool->acquire());
    return db::delete_preference(*connection, key);
}

// Whether `path` lies in `folder` once both are resolved as far as they exist.
bool lies_within(const fs::path& path, const fs::path& folder) {
    std::error_code ec;
    // Links and `..` are resolved before comparing, so a path that reaches the folder by a detour
    // is still recognised; `weakly_canonical` also accepts a log file that does not exist yet.
    const auto resolved = fs::weakly_canonical(path, ec);
    const auto base = fs::weakly_canonical(folder, ec);
    // Compared component by component, not as text: with the folder `/data/app`, the path
    // `/data/app/log` matches on `/`, `data` and `app` and lies within, while `/data/app2/log`
    // differs at `app2` although `/data/app` is a prefix of its text.
    auto p = resolved.begin();
    for (auto f = base.begin(); f != base.end(); ++f, ++p) {
        // A folder written with a trailing slash ends in an empty component, which has nothing to
        // match.
        if (f->empty()) continue;
        if (p == resolved.end() || *p != *f) return false;
    }
    return true;
}

// Absoluteness is tested first: a relative path would be resolved against the working directory of
// the process, and the answer would depend on where the program was started.
Result<void> check_event_log_path(const fs::path& path, const fs::path& data_dir) {
    if (!path.is_absolute()) return fail("Ścieżka event logu musi być bezwzględna");
    if (lies_within(path, data_dir)) return fail("Event log nie może leżeć w katalogu danych programu");
    return {};
}

Result<nlohmann::ordered_json> get_webhook_url(const CommandContext& context) {
    auto pool = app_state::read_db_pool(*context.state);
    const auto url = TRY(app_lib::integrations::read_webhook_url(*pool));
    return url ? nlohmann::ordered_json(*url) : nlohmann::ordered_json(nullptr);
}

// An absent `url` and one of blanks alone both come down to the empty string, which means delete:
// three spaces trim to nothing, skip the address check and remove the preference.
Result<void> set_webhook_url(const CommandContext& context, std::optional<std::string> url) {
    const auto trimmed = url ? std::string(util::trim(*url)) : std::string();
    if (!trimmed.empty()) TRY(app_lib::integrations::webhook::check_webhook_address(trimmed));
    auto pool = app_state::read_db_pool(*context.state);
    if (!trimmed.empty()) {
        auto stored = db::set_preference(*pool, keys::webhook_new_invoice_url, trimmed);
        if (!stored) return fail(std::move(stored.error()).context("Nie udało się zapisać adresu webhooka"));
    } else {
        auto deleted = delete_preference(*pool, keys::webhook_new_invoice_url);
        if (!deleted) return fail(std::move(deleted.error()).context("Nie udało się usunąć adresu webhooka"));
    }
    return {};
}

// Leaves the preferences alone, so an address can be tried before it is stored. The payload is
// made here from fixed text, id 0 and the current time; no invoice is read.
Result<void> test_webhook(const CommandContext&, std::string url) {
    const auto trimmed = util::trim(url);
    if (trimmed.empty()) return fail("URL nie może być pusty");
    core_events::ReceivedFromSyncPayload payload;
    payload.invoice_id = 0;
    payload.ksef_reference_number = "TEST-WEBHOOK-PING";
    payload.sync_timestamp = core_events::utc_timestamp(util::now());
    payload.xml_content = "<TestEvent>Tolvka webhook ping</TestEvent>";
    return app_lib::integrations::webhook::post_webhook(trimmed, app_lib::version, payload);
}

Result<nlohmann::ordered_json> get_event_log_config(const CommandContext& context) {
    auto pool = app_state::read_db_pool(*context.state);
    const auto config = TRY(read_event_log_config(*pool));
    nlohmann::ordered_json out;
    out["path"] = config.path ? nlohmann::ordered_json(*config.path) : nlohmann::ordered_json(nullptr);
    out["enabled"] = config.enabled;
    return out;
}

Result<void> set_event_log_config(const CommandContext& context, std::optional<std::string> path, bool enabled) {
    const auto trimmed = path ? std::string(util::trim(*path)) : std::string();
    if (!trimmed.empty()) TRY(check_event_log_path(trimmed, context.state->data_dir));
    auto pool = app_state::read_db_pool(*context.state);
    if (!trimmed.empty()) {
        auto stored = db::set_preference(*pool, keys::event_log_path, trimmed);
        if (!stored) return fail(fmt::format("write event log path: {}", stored.error().text()));
    } else {
        auto deleted = delete_preference(*pool, keys::event_log_path);
        if (!deleted) return fail(fmt::format("delete event log path: {}", deleted.error().text()));
    }
    // Written whether or not a path is left: a call with no path and `enabled` true deletes the
    // path and stores `1`.
    auto flag = db::set_preference(*pool, keys::event_log_enabled, enabled ? "1" : "0");
    if (!flag) return fail(fmt::format("write event log enabled: {}", flag.error().text()));
    return {};
}

// Keeps three answers apart: null without a configured path, 0 for a file that does not exist, and
// otherwise the size in bytes. Other file errors fail the command.
Result<nlohmann::ordered_json> get_event_log_size(const CommandContext& context) {
    auto pool = app_state::read_db_pool(*context.state);
    const auto config = TRY(read_event_log_config(*pool));
    if (!config.path) return nlohmann::ordered_json(nullptr);
    std::error_code ec;
    const auto size = fs::file_size(*config.path, ec);
    if (ec == std::errc::no_such_file_or_directory) return nlohmann::ordered_json(0);
    if (ec) return fail(fmt::format("event log size: {}", util::os_error_text(ec.value())));
    return nlohmann::ordered_json(static_cast<std::uint64_t>(size));
}

// Narrows down before the one destructive call: path set, path allowed, regular file, first line
// recognised. The enabled flag is not looked at, so a log that is switched off can be emptied too.
Result<void> clear_event_log(const CommandContext& context) {
    auto pool = app_state::read_db_pool(*context.state);
    const auto config = TRY(read_event_log_config(*pool));
    if (!config.path) return fail("Event log path nie jest skonfigurowany");
    const fs::path path(*config.path);
    // The stored value may predate the rule or come from another program: checked again.
    TRY(check_event_log_path(path, context.state->data_dir));
    // `lstat` describes a link itself and not its target, so a link fails the regular-file test
    // below.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return fail(fmt::format("Plik event logu nie istnieje: {}. Sprawdź konfigurację.", *config.path));
        return fail(fmt::format("truncate event log: {}", util::os_error_text(errno)));
    }
    if (!S_ISREG(info.st_mode)) return fail(fmt::format("Plik event logu nie jest zwykłym plikiem: {}", *config.path));
    // An empty file has no first line to judge and goes straight on.
    if (info.st_size > 0) {
        std::ifstream in(path, std::ios::binary);
        std::string first;
        std::getline(in, first);
        if (!app_lib::integrations::event_log::is_payload_line(first))
            return fail(fmt::format("Plik nie wygląda na event log, nie został wyczyszczony: {}", *config.path));
    }
    // `O_TRUNC` empties the file at open, with nothing written. Without `O_CREAT`, a file that
    // vanished after `lstat` gives `ENOENT` and is not created anew, and `O_NOFOLLOW` refuses a
    // link put in its place meanwhile.
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return fail(fmt::format("Plik event logu nie istnieje: {}. Sprawdź konfigurację.", *config.path));
        return fail(fmt::format("truncate event log: {}", util::os_error_text(errno)));
    }
    ::close(fd);
    return {};
}

} // namespace

std::vector<CommandRow> integration_command_rows() {
    return {
        command("get_webhook_url", RunMode::Task, ErrorForm::Text, &get_webhook_url),
        command("set_webhook_url", RunMode::Task, ErrorForm::AppError, &set_webhook_url,
                param<std::optional<std::string>>("url")),
        command("test_webhook", RunMode::Task, ErrorForm::AppError, &test_webhook, param<std::string>("url")),
        command("get_event_log_config", RunMode::Task, ErrorForm::Text, &get_event_log_config),
        command("set_event_log_config", RunMode::Task, ErrorForm::AppError, &set_event_log_config,
                path_param<std::optional<std::string>>("path"), param<bool>("enabled")),
        command("get_event_log_size", RunMode::Task, ErrorForm::Text, &get_event_log_size),
        command("clear_event_log", RunMode::Task, ErrorForm::AppError, &clear_event_log),
    };
}

} // namespace app_lib::commands::integrations
