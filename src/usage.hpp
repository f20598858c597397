// The usage run record: whether this start is a first installation, an
// upgrade or an ordinary launch, and the random installation tag that the
// update check sends.
//
// The tag is replaced only as a whole, under the record's mutex; the event
// never changes after start-up.
//
// Gap: reading and rewriting "usage.json" (record_usage_event,
// store_usage_record) waits for the StoredUsage record; until it lands the
// decision, the tag and the run record are here and the file is not touched.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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

} // namespace app_lib::usage
