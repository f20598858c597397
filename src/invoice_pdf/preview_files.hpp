// The PDF preview folder: one fresh random subfolder per preview, so two
// previews never overwrite each other and the viewer still sees the
// document's own file name. The folder is emptied at every start.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace app_lib::preview_files {

// "preview" inside the application's cache folder; not created here.
Result<std::filesystem::path> preview_cache_dir();
Result<void> validate_preview_file_name(std::string_view name);
Result<std::filesystem::path> write_pdf_preview(const std::filesystem::path& preview_dir, std::string_view file_name,
                                                std::string_view pdf_bytes);
// Removes every entry of the folder (never what a link points to); returns the count.
std::size_t cleanup_preview_files(const std::filesystem::path& preview_dir);

// 32 lower-case hexadecimal digits of a random version-4 UUID.
std::string random_uuid_simple();

} // namespace app_lib::preview_files
