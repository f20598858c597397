// The tray program's command line: `--data-dir <folder>` and
// `--follow-parent <pid>`, both required, in either order, a later
// occurrence replacing an earlier one. Only these exact spellings are known
// (no "=" form, no short form, no help); the folder is kept exactly as given,
// but one with a control character is refused.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tolvka_tray {

struct TrayArgs {
    std::filesystem::path data_dir;
    std::uint32_t follow_parent = 0;
    friend bool operator==(const TrayArgs&, const TrayArgs&) = default;
};

// The arguments without the program's name; an error is the text shown after "tolvka-tray: ".
std::expected<TrayArgs, std::string> parse_tray_args(const std::vector<std::string>& args);

} // namespace tolvka_tray
