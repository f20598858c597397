// The front-end's commands over the attachments folder, the files attached to
// invoices and opening a file in the desktop's default application.
#pragma once

#include <vector>

#include "commands/dispatcher.hpp"

namespace app_lib::commands::files {

// `get_attachments_dir`, `set_attachments_dir`, `open_file_in_viewer`,
// `attach_file_to_invoice`, `open_attachment`, `remove_attachment`.
std::vector<CommandRow> file_command_rows();

} // namespace app_lib::commands::files
