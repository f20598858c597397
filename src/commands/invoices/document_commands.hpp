// The front-end's commands over a stored invoice's documents: its FA(3)
// document and its PDF, as Base64 or as a preview file opened in the viewer.
#pragma once

#include <vector>

#include "commands/dispatcher.hpp"

namespace app_lib::commands::invoice_commands {

// `generate_invoice_xml`, `get_xml_content`, `generate_invoice_pdf` and `preview_invoice_pdf`.
std::vector<CommandRow> invoice_document_command_rows();

} // namespace app_lib::commands::invoice_commands
