// The desktop program's entry, kept apart from the command headers so that
// the program's main stays a small unit.
#pragma once

namespace app_lib::desktop {

// Runs the window until it closes; the program's exit code.
int run_desktop_app(int argc, char** argv);

} // namespace app_lib::desktop
