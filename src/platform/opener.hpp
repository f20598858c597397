// Handing a file or a folder to the desktop's default application.
//
// The Linux opener starts `xdg-open` with the path as its only argument
// (passed as an argument, never spliced into a command line) and does not
// wait for it; it runs orphaned, so no zombie stays behind and no thread
// of ours watches it. What may be opened
// is the caller's decision: this layer checks nothing about the path.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace app_lib::platform {

class Opener {
  public:
    virtual ~Opener() = default;
    // Starts the default application for the path; fails only when it cannot be started.
    virtual Result<void> open(const std::filesystem::path& path) = 0;
};

class XdgOpener final : public Opener {
  public:
    // `program` is looked up on PATH when it has no "/".
    explicit XdgOpener(std::string program = "xdg-open") : program_(std::move(program)) {}
    Result<void> open(const std::filesystem::path& path) override;

  private:
    std::string program_;
};

// The opener of the running system.
std::shared_ptr<Opener> system_opener();

// Keeps every path it is given and starts nothing; fails with `failure` when set.
class RecordingOpener final : public Opener {
  public:
    Result<void> open(const std::filesystem::path& path) override;
    std::vector<std::filesystem::path> opened() const;
    void fail_with(std::optional<std::string> failure);

  private:
    mutable std::mutex mutex_;
    std::vector<std::filesystem::path> opened_;
    std::optional<std::string> failure_;
};

} // namespace app_lib::platform
