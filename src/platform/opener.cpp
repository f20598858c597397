#include "platform/opener.hpp"

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

#include <fmt/format.h>

#include "util/util.hpp"

extern char** environ;

namespace app_lib::platform {

Result<void> XdgOpener::open(const std::filesystem::path& path) {
    std::string program = program_;
    std::string argument = path.string();
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0) return fail(fmt::format("{}: {}", program_, util::os_error_text(rc)));
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

std::shared_ptr<Opener> system_opener() {
    static const auto opener = std::make_shared<XdgOpener>();
    return opener;
}

Result<void> RecordingOpener::open(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    if (failure_) return fail(*failure_);
    opened_.push_back(path);
    return {};
}

std::vector<std::filesystem::path> RecordingOpener::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

void RecordingOpener::fail_with(std::optional<std::string> failure) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(failure);
}

} // namespace app_lib::platform
