// The active KSeF environment in "preferences.json".
//
// The file lives outside every database because it decides which database
// is opened. It is never overwritten while it cannot be read: a damaged file
// stays in place, a copy of it is kept once beside it (named after its
// content's digest, so equal damage gives one copy), the copy's path is
// queued for the front-end, readers fall back to production and writers
// refuse. Every save rewrites the whole file atomically.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/connection_pool.hpp"
#include "db/enums.hpp"
#include "records/record.hpp"
#include "util/result.hpp"

namespace app_lib::preferences {

inline constexpr const char* preferences_file_name = "preferences.json";

struct Preferences {
    // The stored text as found; it is checked only when the environment is read.
    std::optional<std::string> environment;
};
const records::RecordDesc& describe(const Preferences*);

struct PreferencesLoadError {
    std::string message;
    std::optional<std::filesystem::path> kept_copy;
    bool damaged = false; // read but not a valid record; false when it could not be read
};

std::filesystem::path preferences_path(const std::filesystem::path& data_dir);
// Where a damaged file with these bytes is kept: "<name>.corrupt-<8 hex digits>".
std::filesystem::path corrupt_copy_path(const std::filesystem::path& file, std::string_view bytes);

// A missing file is an empty record; never writes "preferences.json" itself.
std::expected<Preferences, PreferencesLoadError> load_preferences(const std::filesystem::path& data_dir);
Result<void> save_preferences(const std::filesystem::path& data_dir, const Preferences& preferences);

// The user's advice for a file that cannot be read: a kept copy, a damaged
// file without one, or a file the program may not read.
std::string load_error_advice(const PreferencesLoadError& error);

// Production when the file is missing, unusable or names no valid environment.
db::KsefEnvironment load_environment(const std::filesystem::path& data_dir);
// Refuses (with a text for the user) while the file cannot be read.
Result<void> save_environment(const std::filesystem::path& data_dir, db::KsefEnvironment environment);

// Paths of damaged-file copies kept since the last take, in order; empties the list.
std::vector<std::string> take_corrupt_preferences_notices();

} // namespace app_lib::preferences
