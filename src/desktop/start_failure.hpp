// What the desktop program says when it cannot start: a message window in
// Polish with what happened, whether the data are safe, what to do and where
// the log is, never only a line on a console the user does not see.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace app_lib::desktop {

struct StartFailureText {
    std::string title;
    std::string body;
};

// The texts for a start that failed with `error`; `log_dir` is where the
// program's log is written, when it has one.
StartFailureText start_failure_text(const Error& error, const std::optional<std::filesystem::path>& log_dir);

// Shows them in a window of their own and returns when the user closes it.
void show_start_failure(const Error& error);

} // namespace app_lib::desktop
