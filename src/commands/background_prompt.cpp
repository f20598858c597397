/*
 * Stores how the background prompt was left and works out whether to show it again. Both commands
 * hold the pool's read guard while a core function does the database work. Recording writes one
 * preference; the status reads it back and joins it with the background mode, so a change of mode
 * alters the answer without a new record.
 */
#include "commands/background_prompt.hpp"

#include <fmt/core.h>

#include "app_state.hpp"
#include "db/app_preferences.hpp"
#include "util/log.hpp"

namespace app_lib::commands::background_prompt {

namespace {

constexpr std::string_view prompt_log_target = "app_lib::commands::background_prompt";

Result<void> record_command(const CommandContext& context, daemon::PromptOutcome outcome) {
    // Read before the pool guard is taken, in the order that import_data in backup.cpp gives as
    // the state's lock order.
    const auto environment = app_state::read_environment(*context.state);
    auto guard = app_state::read_db_pool(*context.state);
    return record_background_prompt_core(guard.get(), environment, outcome);
}

Result<nlohmann::ordered_json> status_command(const CommandContext& context) {
    auto guard = app_state::read_db_pool(*context.state);
    const auto status = TRY(background_prompt_status_core(guard.get()));
    return nlohmann::ordered_json{{"show", status.show}, {"repeat", status.repeat}};
}

} // namespace

Result<void> record_background_prompt_core(const db::Pool& pool, db::KsefEnvironment environment,
                                           daemon::PromptOutcome outcome) {
    // The lambda gathers a failed acquire and a failed write into one result, so both get the same
    // log line and the same text for the front-end.
    auto written = [&]() -> Result<void> {
        auto connection = TRY(pool->acquire());
        // A row already there always becomes "true": the state only moves forward.
        return db::write_preference_once(*connection, db::preference_keys::background_prompt_shown,
                                         outcome == daemon::PromptOutcome::Answered ? "true" : "dismissed", "true");
    }();
    const auto environment_name = daemon::environment_display_name(environment);
    const auto outcome_name = daemon::prompt_outcome_name(outcome);
    if (!written) {
        const std::string text =
            fmt::format("Nie udało się zapisać stanu okna pracy w tle: {}", written.error().text());
        log::error(prompt_log_target, "Okno pracy w tle ({}), {}: {}", environment_name, outcome_name, text);
        return fail(text);
    }
    log::info(prompt_log_target, "Okno pracy w tle ({}): {}", environment_name, outcome_name);
    return {};
}

Result<BackgroundPromptStatus> background_prompt_status_core(const db::Pool& pool) {
    const auto stored = TRY(db::get_preference(pool, db::preference_keys::background_prompt_shown));
    const auto state = daemon::read_prompt_state(stored);
    const auto mode = TRY(daemon::read_background_mode(pool));
    // A dismissed prompt under the mode WithApp gives show and repeat both true. Repeat ignores
    // the mode: dismissed under another mode gives show false and repeat true.
    return BackgroundPromptStatus{
        state != daemon::PromptState::Closed && mode == daemon::BackgroundMode::WithApp,
        state == daemon::PromptState::Dismissed,
    };
}

std::vector<CommandRow> background_prompt_command_rows() {
    return {
        command("record_background_prompt", RunMode::Task, ErrorForm::Text, &record_command,
                param<daemon::PromptOutcome>("outcome")),
        command("background_prompt_status", RunMode::Task, ErrorForm::Text, &status_command),
    };
}

} // namespace app_lib::commands::background_prompt
