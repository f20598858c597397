// The desktop program's window: a GTK application with one window "main"
// holding the native menu bar and a WebKit view of the embedded front-end.
//
// The page is served by the "tolvka" scheme from the embedded asset table
// with the content-security policy on every reply. It talks to the program
// through one script-message handler with reply ({cmd, args}); every call is
// judged by the command authority before it reaches a plug-in command or
// the command dispatcher. Events reach the page as arguments of its function
// tolvkaEvent(name, payloadText), never as script text. Only the page's own
// origin is heard; every other navigation is refused, and web, mail and
// telephone links go to the system's opener.
//
// GTK lives only here: the console program and the service never load it.
#pragma once

#include <vector>

#include "commands/dispatcher.hpp"

namespace app_lib::desktop {

// The commands that belong to the window itself (badge, restart, notices,
// payment file names).
std::vector<commands::CommandRow> shell_command_rows();

// The table the window answers: every registered command and the window's own.
const commands::CommandTable& desktop_command_table();

} // namespace app_lib::desktop
