// The shared libraries a process loaded, read from the dynamic loader's own
// report (LD_DEBUG=files): those mapped at start and those opened later,
// by file name.
#pragma once

#include <filesystem>
#include <set>
#include <sstream>
#include <string>

namespace test_support {

inline std::set<std::string> loaded_libraries(const std::string& report) {
    std::set<std::string> names;
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find("file=");
        const auto end = line.find(" [", at);
        if (at == std::string::npos || end == std::string::npos ||
            line.find("generating link map") == std::string::npos)
            continue;
        names.insert(std::filesystem::path(line.substr(at + 5, end - at - 5)).filename().string());
    }
    return names;
}

} // namespace test_support
