/*
 * Gives tests a private folder and a redirected environment, and undoes both afterwards. Each
 * constructor records the old value of a variable before changing it, and the matching destructor
 * puts it back, with std::optional keeping an unset variable apart from an empty one. The
 * environment belongs to the whole process, so overlapping changes to one variable must be undone
 * in reverse order.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

namespace test_support {

namespace {
std::optional<std::string> get_env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}
void set_env(const std::string& name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}
} // namespace

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvka-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer,
    // and path_ can be set only afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    previous_ = get_env(name_);
    set_env(name_, value);
}
ScopedEnv::~ScopedEnv() { set_env(name_, previous_); }

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

SandboxTest::SandboxTest() {
    const std::pair<const char*, const char*> vars[] = {
        {"HOME", "home"},
        {"XDG_DATA_HOME", "data"},
        {"XDG_CONFIG_HOME", "config"},
        {"XDG_STATE_HOME", "state"},
        {"XDG_CACHE_HOME", "cache"},
        {"XDG_RUNTIME_DIR", "runtime"},
    };
    for (const auto& [name, sub] : vars) {
        saved_[name] = get_env(name);
        std::filesystem::create_directories(temp_ / sub);
        set_env(name, (temp_ / sub).string());
    }
}

// This body runs before temp_ is destroyed, so the variables stop pointing into the folder before
// it is removed.
SandboxTest::~SandboxTest() {
    for (const auto& [name, value] : saved_) set_env(name, value);
}

std::filesystem::path SandboxTest::app_data_dir() const { return temp_ / "data" / "pl.tovo.tolvka"; }

} // namespace test_support
