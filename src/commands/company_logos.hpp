// Where a company's invoice logo lives and how its stored name tells its
// format: the folder "logos" of the data directory holds the files, and the
// `logo_filename` column names one of them.
//
// Stored names come from the database, which imports and backups also fill:
// only a plain file name (no folder part, not "." or "..") names a logo, so
// a stored value never reaches a file outside the folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "invoice_pdf/document_data.hpp"

namespace app_lib::commands {

// ".png" or ".svg" at the end, in any letter case; anything else is none.
std::optional<invoice_pdf::LogoFormat> logo_format_from_name(std::string_view name);

// The file of a stored name inside "logos", or none for a name that is not one plain file name.
std::optional<std::filesystem::path> logo_file_path(const std::filesystem::path& data_dir, std::string_view name);

} // namespace app_lib::commands
