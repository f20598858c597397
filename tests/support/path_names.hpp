// Whether a parameter's name says that it names a file or a folder, as the
// doors' tables name them ("path", "source_path", "output_dir", "destPath",
// "destination"): the tests that walk those tables find by it a path
// parameter that was added without the doors' path check.
#pragma once

#include <string_view>

namespace test_support {

inline bool names_a_path(std::string_view key) {
    for (const std::string_view whole : {"path", "dir", "folder", "destination"})
        if (key == whole) return true;
    for (const std::string_view end : {"_path", "_dir", "_folder", "_file", "Path", "Dir", "Folder", "File"})
        if (key.ends_with(end)) return true;
    return key.starts_with("dest");
}

} // namespace test_support
