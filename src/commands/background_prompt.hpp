// The background prompt: how the user left it (stored forward-only in
// `background_prompt_shown`: a first record stores its outcome, any later one
// "true") and whether the front-end should show it now.
#pragma once

#include <vector>

#include "commands/dispatcher.hpp"
#include "daemon/policy.hpp"

namespace app_lib::commands::background_prompt {

struct BackgroundPromptStatus {
    bool show = false;
    bool repeat = false;
    friend bool operator==(const BackgroundPromptStatus&, const BackgroundPromptStatus&) = default;
};

Result<void> record_background_prompt_core(const db::Pool& pool, db::KsefEnvironment environment,
                                           daemon::PromptOutcome outcome);
Result<BackgroundPromptStatus> background_prompt_status_core(const db::Pool& pool);

std::vector<CommandRow> background_prompt_command_rows();

} // namespace app_lib::commands::background_prompt
