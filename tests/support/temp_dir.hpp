// Sealed test surroundings: a private temporary folder, and the XDG folders
// and HOME pointed into it so that nothing a test does reaches the real user
// folders.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace test_support {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

  private:
    std::filesystem::path path_;
};

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> previous_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);

// A fixture whose every test has its own folder and XDG_* variables.
class SandboxTest : public ::testing::Test {
  protected:
    SandboxTest();
    ~SandboxTest() override;

    TempDir temp_;
    // The application's data folder inside the sandbox (not created).
    std::filesystem::path app_data_dir() const;

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

} // namespace test_support
