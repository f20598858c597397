// Small application-state records: "usage.json" (the installation tag and
// the last started version) and the entries of the vendor's release list.
//
// Both are plain values. "usage.json" is pretty JSON with both keys always
// written; a missing key reads as the empty text, null is refused. Release
// entries are read one by one from the parsed list, so one odd entry can be
// skipped without losing the others.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/record.hpp"
#include "util/result.hpp"

namespace app_lib::state_files {

inline constexpr const char* usage_file_name = "usage.json";

struct StoredUsage {
    std::string install_tag;  // random v4 UUID, lower case
    std::string last_version; // of the desktop program's last start
    friend bool operator==(const StoredUsage&, const StoredUsage&) = default;
};

struct ReleaseAsset {
    std::string name;
    friend bool operator==(const ReleaseAsset&, const ReleaseAsset&) = default;
};

struct ReleaseEntry {
    std::string tag_name; // semantic version after any leading "v"
    std::optional<std::string> body;
    std::vector<ReleaseAsset> assets;
    friend bool operator==(const ReleaseEntry&, const ReleaseEntry&) = default;
};

const records::RecordDesc& describe(const StoredUsage*);
const records::RecordDesc& describe(const ReleaseAsset*);
const records::RecordDesc& describe(const ReleaseEntry*);

} // namespace app_lib::state_files
