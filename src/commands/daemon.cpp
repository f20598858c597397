#include "commands/daemon.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "commands/ksef.hpp"
#include "companies/credential_error.hpp"
#include "db/app_preferences.hpp"
#include "util/log.hpp"

namespace app_lib::commands::daemon_commands {

namespace {

constexpr std::string_view daemon_target = "app_lib::commands::daemon";
constexpr std::string_view background_work_target = "app_lib::commands::background_work";

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

Result<startup::SharedHostHandle> require_host() {
    auto host = startup::registered_host();
    if (!host) return fail(host_missing_text);
    return host;
}

Result<nlohmann::ordered_json> status_command(const CommandContext& context) {
    auto host = TRY(require_host());
    return write_daemon_status_report(daemon_status_core(context.state->db_pool, context.state->data_dir, *host));
}

Result<void> start_command(const CommandContext& context) {
    auto host = TRY(require_host());
    return daemon_start_core(context.state->db_pool, *host);
}

Result<void> stop_command(const CommandContext&) {
    auto host = TRY(require_host());
    return daemon_stop_core(*host);
}

// The told stop of another environment's service, once: the page shows it where it stands.
Result<nlohmann::ordered_json> take_environment_stop_command(const CommandContext&) {
    auto host = TRY(require_host());
    return optional_text(host->shared->take_environment_stop());
}

Result<void> set_disabled_command(const CommandContext& context, bool disabled) {
    {
        auto guard = app_state::read_db_pool(*context.state);
        TRY(db::set_bool_preference(guard.get(), db::preference_keys::daemon_disabled, disabled));
    }
    log::info(daemon_target, "Tryb awaryjny pracy w tle {}", disabled ? "włączony" : "wyłączony");
    return {};
}

Result<void> retry_command(const CommandContext& context, std::int64_t company_id) {
    auto cleared = [&] {
        auto guard = app_state::read_db_pool(*context.state);
        return ksef::clear_credential_error(guard.get(), company_id);
    }();
    if (!cleared) {
        log::error(background_work_target, "Nie udało się zdjąć blokady danych logowania firmy {}: {}", company_id,
                   cleared.error().text());
        return fail("Nie udało się zdjąć blokady pracy w tle");
    }
    app_state::clear_background_sync_error(context.state->bg_sync_errors, company_id);
    return {};
}

Result<nlohmann::ordered_json> set_mode_command(const CommandContext& context, daemon::BackgroundMode mode) {
    auto host = TRY(require_host());
    const auto site = startup::cli_install::current_cli_site();
    if (mode == daemon::BackgroundMode::Always) {
        // The entry runs the console command: install it first when it is missing.
        auto installed = startup::cli_install::installed_cli_path(site);
        auto companion = startup::cli_install::companion_cli_path(site);
        if (installed && !*installed && companion)
            if (auto linked = startup::cli_install::install_cli(site, *companion); !linked)
                log::warn(daemon_target, "Nie udało się zainstalować komendy tolvka przed wpisem startowym: {}",
                          linked.error().text());
    }
    daemon::XdgLoginStart own_backend(site);
    daemon::LoginStartBackend& backend = host->backend ? *host->backend : own_backend;
    return daemon::write_background_policy(TRY(set_background_mode_core(
        context.state->db_pool, context.state->environment, context.state->data_dir, *host, backend, mode)));
}

} // namespace

nlohmann::ordered_json write_daemon_status_report(const DaemonStatusReport& report) {
    nlohmann::ordered_json out;
    out["host"] = daemon::to_value(report.host);
    out["daemon"] = nullptr;
    if (report.daemon) {
        std::string text;
        write_daemon_status(text, *report.daemon);
        out["daemon"] = nlohmann::ordered_json::parse(text, nullptr, false);
    }
    out["daemon_error"] = optional_text(report.daemon_error);
    out["background"] = daemon::write_background_policy(report.background);
    out["disabled_reason"] = optional_text(report.disabled_reason);
    out["daemon_disabled"] = report.daemon_disabled;
    return out;
}

DaemonStatusReport daemon_status_core(const std::shared_ptr<db::GuardedPool>& pool,
                                      const std::filesystem::path& data_dir, startup::HostHandle& host) {
    DaemonStatusReport report;
    report.host = startup::host_state_snapshot(host);
    if (const auto* running = std::get_if<daemon::HostRunning>(&report.host)) {
        auto confirmed = startup::confirm_supervised_daemon(data_dir, static_cast<std::uint32_t>(running->pid));
        if (confirmed)
            report.daemon = std::move(confirmed->status);
        else
            report.daemon_error = std::move(confirmed.error());
    }
    report.background = startup::background_mode_status(pool, host);
    const app_state::PoolReadGuard guard(pool);
    auto disabled = startup::daemon_disabled_check(guard.get());
    report.disabled_reason = std::move(disabled.reason);
    report.daemon_disabled = disabled.daemon_disabled;
    return report;
}

Result<void> daemon_start_core(const std::shared_ptr<db::GuardedPool>& pool, startup::HostHandle& host) {
    auto disabled = [&] {
        const app_state::PoolReadGuard guard(pool);
        return startup::daemon_disabled_check(guard.get());
    }();
    if (disabled.reason) return fail(fmt::format("Praca w tle w demonie jest wyłączona: {}.", *disabled.reason));
    return startup::send_host_command(host, daemon::HostCommand::Start);
}

Result<void> daemon_stop_core(startup::HostHandle& host) {
    const auto snapshot = startup::host_state_snapshot(host);
    if (std::holds_alternative<daemon::HostStopping>(snapshot)) return fail("Demon już się zatrzymuje.");
    if (std::holds_alternative<daemon::HostStopped>(snapshot)) return fail("Demon jest już zatrzymany.");
    if (std::holds_alternative<daemon::HostUnavailable>(snapshot))
        return fail("Demon nie działa; pracę w tle wykonuje aplikacja.");
    if (std::holds_alternative<daemon::HostDisabled>(snapshot))
        return fail("Praca w tle w demonie jest wyłączona (tryb awaryjny).");
    return startup::send_host_command(host, daemon::HostCommand::Stop);
}

Result<daemon::BackgroundPolicy> set_background_mode_core(const std::shared_ptr<db::GuardedPool>& guarded,
                                                          const app_state::EnvironmentField& active_environment,
                                                          const std::filesystem::path& data_dir,
                                                          startup::HostHandle& host, daemon::LoginStartBackend& backend,
                                                          daemon::BackgroundMode mode) {
    // The run finishes on this pool even when the environment is switched meanwhile.
    const db::Pool pool = app_state::PoolReadGuard(guarded).get();
    const auto environment = active_environment.copy();
    {
        std::lock_guard entry(host.shared->entry_lock);
        std::optional<std::string> carried;
        bool entry_removed = false;
        if (mode == daemon::BackgroundMode::Always) {
            TRY(daemon::enable_always_mode(backend, pool));
        } else if (TRY(daemon::read_background_mode(pool)) == daemon::BackgroundMode::Always) {
            TRY(backend.remove());
            entry_removed = true;
            const auto problems = daemon::reset_always_mode(data_dir, environment);
            if (!problems.empty()) carried = daemon::always_reset_failure_text(problems);
        }
        if (auto saved = daemon::save_background_mode(pool, mode); !saved) {
            if (carried)
                return fail(
                    fmt::format("{}. Nie udało się też zapisać wybranego trybu: {}", *carried, saved.error().text()));
            if (entry_removed)
                return fail(
                    fmt::format("Wpis startowy został usunięty, ale nie udało się zapisać wybranego trybu "
                                "(zostaje \"zawsze\", więc aplikacja doda wpis przy następnym uruchomieniu): {}",
                                saved.error().text()));
            return fail(saved.error().text());
        }
        startup::background_close_notice_state(pool, host.close_notice_pending);
        startup::reset_background_notices(host);
        if (carried) return fail(*carried);
    }
    log::info(daemon_target, "Tryb pracy w tle ustawiony na {}", daemon::background_mode_text(mode));
    return startup::background_mode_status(guarded, host);
}

std::vector<CommandRow> daemon_command_rows() {
    return {
        command("daemon_status", RunMode::Task, ErrorForm::Text, &status_command),
        command("daemon_start", RunMode::Task, ErrorForm::Text, &start_command),
        command("daemon_stop", RunMode::Task, ErrorForm::Text, &stop_command),
        command("take_environment_stop_notice", RunMode::Task, ErrorForm::Text, &take_environment_stop_command),
        command("set_daemon_disabled", RunMode::Task, ErrorForm::Text, &set_disabled_command, param<bool>("disabled")),
        command("retry_company_background_work", RunMode::Task, ErrorForm::Text, &retry_command,
                param<std::int64_t>("companyId")),
        command("set_background_mode", RunMode::Task, ErrorForm::AppError, &set_mode_command,
                param<daemon::BackgroundMode>("mode")),
    };
}

} // namespace app_lib::commands::daemon_commands
