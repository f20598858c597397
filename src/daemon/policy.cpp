/*
 * Reads and writes the background mode kept in an environment's preferences and derives from it
 * how the desktop program starts and leaves the service. The decision functions take the mode as a
 * Result, so a failed read reaches them and each gives it its own meaning. The last part keeps two
 * stores in step, the start-at-login entry and the mode `always`: one is undone when the other
 * cannot be written, and removing the entry is matched by resetting the mode in the environment
 * databases.
 */
#include "daemon/policy.hpp"

#include <array>
#include <cstdlib>

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "db/app_preferences.hpp"
#include "startup/database.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace app_lib::daemon {

using namespace std::string_view_literals;

namespace {

constexpr std::string_view mode_log_target = "app_lib::daemon::policy";
// The position of a text is the numeric value of its BackgroundMode, in both directions: index 1
// is until_logout and UntilLogout. A new mode must take the same place in the enum and here.
constexpr std::array background_mode_texts = {"with_app"sv, "until_logout"sv, "always"sv};
constexpr std::array prompt_outcome_texts = {"answered"sv, "dismissed"sv};

} // namespace

const records::EnumDesc& describe_enum(const BackgroundMode*) {
    static const records::EnumDesc desc{"BackgroundMode", background_mode_texts};
    return desc;
}
const records::EnumDesc& describe_enum(const PromptOutcome*) {
    static const records::EnumDesc desc{"PromptOutcome", prompt_outcome_texts};
    return desc;
}

std::string_view background_mode_text(BackgroundMode mode) {
    return background_mode_texts[static_cast<std::size_t>(mode)];
}

std::optional<BackgroundMode> parse_background_mode(std::string_view text) {
    // The null pointer is never read; its type only selects the describe_enum overload.
    if (auto index = describe_enum(static_cast<const BackgroundMode*>(nullptr)).find(text))
        return static_cast<BackgroundMode>(*index);
    return std::nullopt;
}

std::string_view prompt_outcome_name(PromptOutcome outcome) {
    return outcome == PromptOutcome::Answered ? "Answered" : "Dismissed";
}

std::string_view environment_display_name(db::KsefEnvironment environment) {
    switch (environment) {
    case db::KsefEnvironment::Test: return "Test";
    case db::KsefEnvironment::Demo: return "Demo";
    case db::KsefEnvironment::Production: return "Production";
    }
    // Reached only by a value outside the enumerators, which the cast from a number permits.
    return "Production";
}

// No row means the prompt was not shown yet. "true" closes it for good, "dismissed" is kept apart,
// and the comparison is exact, so "True" lands in the unknown branch.
PromptState read_prompt_state(const std::optional<std::string>& stored) {
    if (!stored) return PromptState::NotShown;
    if (*stored == "true") return PromptState::Closed;
    if (*stored == "dismissed") return PromptState::Dismissed;
    log::warn("app_lib::commands::background_prompt",
              "Nieznana wartość preferencji {}: '{}'; okno pracy w tle uznane za zamknięte na stałe",
              db::preference_keys::background_prompt_shown, *stored);
    return PromptState::Closed;
}

Result<BackgroundMode> read_background_mode(const db::Pool& pool) {
    auto stored = TRY(db::get_preference(pool, db::preference_keys::background_mode));
    if (!stored) return BackgroundMode::WithApp;
    // Trimmed before the exact match: " always " is read as Always, while "Always" is unknown and
    // becomes WithApp.
    if (auto mode = parse_background_mode(util::trim(*stored))) return *mode;
    log::warn(mode_log_target, "Nieznany tryb pracy w tle '{}' w preferencjach; przyjmuję with_app", *stored);
    return BackgroundMode::WithApp;
}

BackgroundMode read_background_mode_or_default(const db::Pool& pool) {
    auto mode = read_background_mode(pool);
    if (mode) return *mode;
    log::warn(mode_log_target, "Nie udało się odczytać trybu pracy w tle: {}; przyjmuję with_app", mode.error().text());
    return BackgroundMode::WithApp;
}

Result<void> save_background_mode(const db::Pool& pool, BackgroundMode mode) {
    return db::set_preference(pool, db::preference_keys::background_mode, background_mode_text(mode));
}

// All three keys are written every time, an absent value as null, so a reader can tell "nothing"
// from a missing field. The ordered type keeps them in this sequence.
nlohmann::ordered_json write_background_policy(const BackgroundPolicy& policy) {
    nlohmann::ordered_json out;
    out["mode"] = background_mode_text(policy.mode);
    out["login_start"] =
        policy.login_start ? serialize_login_start_status(*policy.login_start) : nlohmann::ordered_json(nullptr);
    out["login_start_notice"] = policy.login_start_notice ? nlohmann::ordered_json(*policy.login_start_notice)
                                                          : nlohmann::ordered_json(nullptr);
    return out;
}

bool no_daemon_requested() {
    // Bytes that are no valid text can never trim down to "1".
    const char* value = std::getenv(no_daemon_variable);
    return value && util::trim(value) == "1";
}

// The variable is looked at first and wins over the stored switch, whose read error is then not
// even logged. The reason returned is text for people; callers can test for its presence.
std::optional<std::string> daemon_disabled_reason(bool no_daemon, const Result<bool>& daemon_disabled) {
    if (no_daemon) return fmt::format("zmienna {}=1", no_daemon_variable);
    if (!daemon_disabled) {
        log::warn("app_lib::startup::daemon_host", "Nie udało się odczytać ustawienia pracy w tle ({}): {}",
                  db::preference_keys::daemon_disabled, daemon_disabled.error().text());
        return fmt::format("nie udało się odczytać ustawienia pracy w tle: {}", daemon_disabled.error().text());
    }
    if (*daemon_disabled) return "ustawienie awaryjne w Ustawieniach";
    return std::nullopt;
}

// Three results are possible: no entry and no notice in the other modes, a notice when the mode or
// the entry cannot be read, and in mode always whatever the entry's installed flag says.
LoginEntryDecision login_entry_decision(const Result<BackgroundMode>& mode,
                                        const std::function<Result<LoginStartStatus>()>& read_entry) {
    if (!mode)
        return {false, fmt::format("Nie można odczytać trybu pracy w tle ({}), więc proces pracy w tle uruchomiła "
                                   "aplikacja.",
                                   mode.error().text())};
    if (*mode != BackgroundMode::Always) return {};
    auto entry = read_entry();
    if (!entry)
        return {false, fmt::format("Nie można sprawdzić wpisu startowego ({}), więc proces pracy w tle uruchomiła "
                                   "aplikacja.",
                                   entry.error().text())};
    return {entry->installed, std::nullopt};
}

ExitDecision exit_decision(const Result<BackgroundMode>& mode) {
    if (!mode) {
        log::warn("app_lib::startup::daemon_host", "Wyjście z GUI: nie udało się odczytać trybu pracy w tle: {}",
                  mode.error().text());
        // Differs from the default decision, which stops the service: with the mode unknown,
        // stopping could end work the user wanted kept.
        return {false, "nie udało się odczytać trybu; decyzja po stronie demona"};
    }
    if (*mode == BackgroundMode::WithApp) return {};
    return {false, fmt::format("tryb {}", background_mode_text(*mode))};
}

std::filesystem::path environment_database_file(const std::filesystem::path& data_dir,
                                                db::KsefEnvironment environment) {
    return data_dir / startup::database_file_name(environment);
}

Result<bool> install_login_entry(LoginStartBackend& backend) {
    auto cli = backend.ensure_cli();
    if (!cli) return fail(login_start_error(cli.error()));
    // Asked before the install, since afterwards an entry would be there in any case. A failed
    // status query therefore returns before anything is written.
    const auto previous = TRY(backend.status());
    TRY(backend.install(*cli));
    return previous.installed;
}

Result<void> enable_always_mode(LoginStartBackend& backend, const db::Pool& pool) {
    // The entry goes first: if it cannot be written, the stored mode is still the old one and
    // nothing needs undoing.
    const bool installed_before = TRY(install_login_entry(backend));
    auto saved = save_background_mode(pool, BackgroundMode::Always);
    if (saved) return {};
    std::string entry = "wpis startowy został";
    // Only an entry created by this call is taken back. If one existed before, it stays and the
    // text says so; if the removal fails as well, both errors end up in the message.
    if (!installed_before) {
        auto removed = backend.remove();
        entry = removed ? std::string("wpis startowy usunięty")
                        : fmt::format("wpisu startowego nie udało się usunąć: {}", removed.error().text());
    }
    return fail(fmt::format("Nie udało się zapisać trybu pracy w tle ({}): {}", entry, saved.error().text()));
}

std::vector<std::string> reset_always_mode(const std::filesystem::path& data_dir,
                                           std::optional<db::KsefEnvironment> skip) {
    std::vector<std::string> problems;
    for (auto environment : {db::KsefEnvironment::Test, db::KsefEnvironment::Demo, db::KsefEnvironment::Production}) {
        // With an empty `skip` this comparison is false for every environment, so none is left
        // out.
        if (environment == skip) continue;
        std::error_code error;
        // symlink_status does not follow links, so a link at this path counts as present even when
        // its target is gone. Testing first keeps absent environments from being opened.
        if (!std::filesystem::exists(
                std::filesystem::symlink_status(environment_database_file(data_dir, environment), error)))
            continue;
        // TRY returns from the lambda that encloses it, so a failure here ends the work on one
        // environment and not the loop.
        auto reset = [&]() -> Result<void> {
            auto pool = TRY(startup::open_database_pool(data_dir, environment));
            // A second lambda, so that a failed read or save still comes back to the close below
            // instead of leaving with the pool open.
            auto done = [&]() -> Result<void> {
                // Only `always` is rewritten; a stored until_logout needs no login entry and
                // stays.
                if (TRY(read_background_mode(pool)) == BackgroundMode::Always)
                    TRY(save_background_mode(pool, BackgroundMode::WithApp));
                return {};
            }();
            pool->close();
            // Waits for the close to finish before the next database is opened or the caller goes
            // on.
            pool->wait_closed();
            return done;
        }();
        if (!reset) problems.push_back(fmt::format("{}: {}", db::to_text(environment), reset.error().text()));
    }
    return problems;
}

// Expects at least one problem, as the text claims a failure. Two entries are joined as "a; b"
// inside the parentheses.
std::string always_reset_failure_text(const std::vector<std::string>& problems) {
    return fmt::format("Wpis startowy usunięty, ale nie udało się przywrócić trybu \"tylko gdy aplikacja jest "
                       "otwarta\" ({}); te środowiska zostały w trybie \"zawsze\", więc aplikacja uruchomiona na nich "
                       "doda wpis ponownie",
                       fmt::join(problems, "; "));
}

} // namespace app_lib::daemon
