#include "platform/opener.hpp"

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include "util/util.hpp"

extern char** environ;

namespace app_lib::platform {

Result<void> XdgOpener::open(const std::filesystem::path& path) {
    // A short-lived shell starts the opener in the background and exits at
    // once; only that shell is waited for, and the opener, orphaned, is
    // reaped by the system. Program and path stay positional arguments,
    // never part of the script text.
    static constexpr const char* script =
        "command -v \"$0\" >/dev/null 2>&1 || exit 127; \"$0\" \"$1\" </dev/null >/dev/null 2>&1 &";
    std::string shell = "/bin/sh", dash_c = "-c", body = script;
    std::string program = program_;
    std::string argument = path.string();
    char* argv[] = {shell.data(), dash_c.data(), body.data(), program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, shell.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0) return fail(fmt::format("{}: {}", program_, util::os_error_text(rc)));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail(fmt::format("{}: {}", program_, util::os_error_text(errno)));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
        return fail(fmt::format("{}: {}", program_, util::os_error_text(ENOENT)));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return fail(fmt::format("{}: nie udało się uruchomić", program_));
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
