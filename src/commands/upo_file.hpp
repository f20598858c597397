// The stored UPO document of an invoice of the active company, handed to the
// front-end with a proposed file name; saving the file is the front-end's.
// Reads the database only; never contacts KSeF.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.hpp"
#include "records/record.hpp"

namespace app_lib::commands::upo_file {

inline constexpr std::string_view log_target = "app_lib::commands::upo_file";

struct UpoFile {
    std::string file_name;
    std::string xml; // as stored
};
const records::RecordDesc& describe(const UpoFile*);

// `get_invoice_upo_file`.
std::vector<CommandRow> upo_file_command_rows();

} // namespace app_lib::commands::upo_file
