/*
 * Checks the entry that starts the program at login and puts it right, reporting whether nothing
 * needs saying, something was repaired or the repair failed. The backend's status and a check of
 * the CLI decide between two routes: a quiet update when only the entry's content is out of date,
 * and a full install otherwise. Both routes obtain the CLI path through ensure_cli before writing
 * the entry.
 */
#include "daemon/always.hpp"

#include <fmt/core.h>

#include "util/log.hpp"

namespace app_lib::daemon {

namespace {

constexpr std::string_view always_log_target = "app_lib::daemon::always";

// ensure_cli, then `write` with the path it gives; the error as the user's text.
template <class Write> Result<void> with_ensured_cli(LoginStartBackend& backend, Write write) {
    auto path = backend.ensure_cli();
    if (!path) return fail(login_start_error(path.error()));
    return write(*path);
}

} // namespace

RepairOutcome repair_login_entry(LoginStartBackend& backend) {
    auto status = backend.status();
    if (!status) return RepairFailed{fmt::format("Nie można sprawdzić wpisu startowego: {}", status.error().text())};
    // A failed check is not an error here; it only rules out the quiet update and shapes the final
    // message.
    const bool command_works = backend.check_cli(status->expected_cli_path).has_value();

    if (command_works && status->installed && status->path_matches) {
        if (status->content_matches) return RepairQuiet{};
        auto updated = with_ensured_cli(backend, [&](const auto& path) { return backend.update(path); });
        if (updated) {
            log::info(always_log_target, "Start po zalogowaniu: wpis startowy {} zaktualizowany do bieżącej wersji",
                      status->location);
            return RepairQuiet{};
        }
        const std::string& error = updated.error().text();
        // The state is read again because a failed update may have left the old entry in place or
        // removed it. If it is still there, or this second reading fails, a warning in the log is
        // enough; only a confirmed removal is reported to the user.
        auto again = backend.status();
        if (!again || again->installed) {
            log::warn(always_log_target, "Aktualizacja wpisu startowego {} nie powiodła się: {}", status->location,
                      error);
            return RepairQuiet{};
        }
        log::warn(always_log_target, "Aktualizacja wpisu startowego {} nie powiodła się: {}; wpis został usunięty",
                  status->location, error);
        return RepairFailed{fmt::format("Start po zalogowaniu może nie działać. Aktualizacja wpisu startowego nie "
                                        "powiodła się i wpis został usunięty; Tolvka doda go ponownie przy następnym "
                                        "starcie. {}",
                                        error)};
    }

    // Reached when the entry is absent, points to another path, or the CLI does not work.
    auto installed = with_ensured_cli(backend, [&](const auto& path) { return backend.install(path); });
    if (!installed) {
        log::warn(always_log_target, "Naprawa wpisu startowego nie powiodła się: {}", installed.error().text());
        return RepairFailed{fmt::format("Start po zalogowaniu może nie działać. {}", installed.error().text())};
    }
    std::string message;
    // `status` still describes the state before the install, so the message names what was wrong.
    // An installed entry with a working CLI can only mean a different path here, since the
    // matching case returned above.
    if (status->installed && command_works)
        message = "Wpis startowy wskazywał inną ścieżkę CLI; Tolvka go poprawiła.";
    else if (status->installed)
        message = "Zainstalowane CLI nie działało (brak pliku, zerwane dowiązanie albo przeniesiona aplikacja), więc "
                  "Tolvka zainstalowała je ponownie i poprawiła wpis startowy.";
    else if (command_works)
        message = "Wpisu startowego nie było w systemie; Tolvka dodała go ponownie.";
    else
        message = "Wpisu startowego nie było w systemie, a zainstalowane CLI nie działało; Tolvka zainstalowała CLI "
                  "ponownie i dodała wpis.";
    // Logged before the return, which moves the text out of `message`.
    log::warn(always_log_target, "Start po zalogowaniu naprawiony: {}", message);
    return RepairDone{std::move(message)};
}

} // namespace app_lib::daemon
