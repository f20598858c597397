// One-off copy of the data folder of the older application identifier
// ("pl.merix.tolvka", a sibling of the data directory) into the data directory.
//
// It runs at start-up before anything else touches the data directory and
// never changes the older folder. "preferences.json" in the data directory
// marks the copy as done: it is copied last and only after every other copy
// succeeded, and a run without failures whose older folder has none writes
// an empty one, so a finished copy is never repeated. A file that already
// exists in the data directory is never overwritten, so a repeat after a
// failed run only fills in what is still missing; each file arrives whole
// (copied to a temporary sibling first) or not at all.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "util/result.hpp"

namespace app_lib::startup {

inline constexpr const char* legacy_data_dir_name = "pl.merix.tolvka";

struct CopyCounts {
    std::uint64_t copied = 0;
    std::uint64_t failed = 0;

    CopyCounts& operator+=(const CopyCounts& other) {
        copied += other.copied;
        failed += other.failed;
        return *this;
    }
};

// Never fails towards the caller: every outcome is logged.
void migrate_legacy_data_dir(const std::filesystem::path& data_dir);

// Copies the tree below `source` into `destination`, keeping files that
// already exist there.
CopyCounts copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& destination);

Result<void> write_preferences_copy(const std::filesystem::path& path, std::string_view bytes);

} // namespace app_lib::startup
