// The usage run record: whether this start is a first installation, an
// upgrade or an ordinary launch, and the random installation tag that the
// update check sends.
//
// The tag is replaced only as a whole, under the record's mutex; the event
// never changes after start-up.
// "usage.json" in the data folder keeps the tag and the version of the last
// start; it is rewritten (atomically, pretty-printed) at every start and at
// every tag reset.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "state_files/state_files.hpp"
#include "util/result.hpp"

namespace app_lib::usage {

inline constexpr const char* usage_file_name = "usage.json";

struct UsageRun {
    UsageRun(std::string event_text, std::string tag) : event(std::move(event_text)), install_tag_(std::move(tag)) {}

    const std::string event; // "install", "upgrade" or "launch"

  private:
    friend std::string usage_install_tag(const UsageRun& run);
    friend void replace_install_tag(UsageRun& run, std::string tag);
    mutable std::mutex mutex_;
    std::string install_tag_;
};

std::string usage_install_tag(const UsageRun& run);
void replace_install_tag(UsageRun& run, std::string tag);

// (major, minor, patch) of a version text; pre-release and build parts are ignored.
std::optional<std::array<std::uint64_t, 3>> parse_version_core(std::string_view version);

// The run event from the last stored version (none or empty: an installation).
// A downgrade counts as a launch; unreadable versions as an upgrade.
std::string_view usage_event(std::optional<std::string_view> last_version, std::string_view current_version);

// A random version-4 UUID in its 36-character lower-case form.
std::string new_install_tag();

// The stored record, or none (missing file silently; unreadable or corrupt with a warning).
std::optional<state_files::StoredUsage> read_usage_record(const std::filesystem::path& path);
// Writes the record; the error text on failure.
std::optional<std::string> write_usage_record(const std::filesystem::path& path,
                                              const state_files::StoredUsage& record);
// Decides this start's event, keeps or makes the tag, rewrites the file. Never fails.
std::shared_ptr<UsageRun> record_usage_event(const std::filesystem::path& data_dir, std::string_view current_version);
// A new tag written to the file first, then put into the run record; the old tag stays on failure.
Result<std::string> store_usage_record(const std::filesystem::path& data_dir, std::string_view current_version,
                                       UsageRun& run);

} // namespace app_lib::usage
