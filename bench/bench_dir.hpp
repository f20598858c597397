// A temporary folder of one benchmark, removed with everything in it, and
// what a benchmark needs to run the programs on one.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <stdlib.h>

extern char** environ;

namespace bench_support {

class BenchDir {
  public:
    BenchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tolvka-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~BenchDir() { std::filesystem::remove_all(path_); }
    BenchDir(const BenchDir&) = delete;
    BenchDir& operator=(const BenchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// A program of the build beside the benchmarks' folder ("tolvka-cli").
inline std::filesystem::path build_program(const char* name) {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / name;
}

// This process's environment with the home, the XDG folders and the log
// filter of its own: the folders under `dir`, which are made.
inline std::vector<std::string> sandbox_environment(const std::filesystem::path& dir) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto name = text.substr(0, text.find('='));
        if (name == "HOME" || name.starts_with("XDG_") || name == "DISPLAY" || name == "WAYLAND_DISPLAY" ||
            name == "TOLVKA_LOG")
            continue;
        env.emplace_back(text);
    }
    for (auto [name, folder] : {std::pair{"HOME", "home"},
                                {"XDG_DATA_HOME", "data"},
                                {"XDG_CONFIG_HOME", "config"},
                                {"XDG_STATE_HOME", "state"},
                                {"XDG_CACHE_HOME", "cache"},
                                {"XDG_RUNTIME_DIR", "runtime"}}) {
        std::filesystem::create_directories(dir / folder);
        env.push_back(std::string(name) + "=" + (dir / folder).string());
    }
    return env;
}

} // namespace bench_support
