/*
 * Starts programs for the tests with their output sent to a file, waits for them with a time
 * limit, and makes sure none outlives its object. The exit code is stored once the child has been
 * reaped, and from then on its pid is not used again, because the system may give it to another
 * process.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace test_support {

std::filesystem::path sibling_program(std::string_view name) {
    // Goes up two levels from the running test: /build/tests/app_tests with the name "tool" gives
    // /build/tool.
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / name;
}

std::uint32_t ended_pid() {
    const pid_t child = ::fork();
    // _exit skips the exit handlers and stream buffers copied from the parent, which would
    // otherwise run or be written twice.
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return static_cast<std::uint32_t>(child);
}

std::vector<std::string> environment_without(const std::vector<std::string>& names) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // The "=" keeps longer names: dropping HOME leaves HOMEPAGE=x in place.
        const bool dropped = std::any_of(names.begin(), names.end(),
                                         [&](const std::string& name) { return text.starts_with(name + "="); });
        if (!dropped) env.push_back(text);
    }
    return env;
}

ChildProcess::ChildProcess(const std::filesystem::path& program, std::vector<std::string> args,
                           const std::filesystem::path& output, std::optional<std::vector<std::string>> environment,
                           mode_t output_mode) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // No value means the child inherits this process's environment; an empty list means it gets an
    // empty one.
    if (environment) {
        for (auto& entry : *environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, output_mode);
    // Has to follow the open, so that stderr joins the file and not the parent's stdout.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int spawned =
        posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environment ? envp.data() : environ);
    EXPECT_EQ(spawned, 0) << program;
    // A pid of -1 makes the destructor, wait and stop leave the process alone; passed to kill, it
    // would signal every process it may.
    if (spawned != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !exit_code_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return exit_code_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exit_code_) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // Exit code 3 stays 3; death by SIGKILL (9) becomes 128 + 9 = 137.
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        // Checked after the poll, so a timeout of zero still looks once. An empty result means the
        // child is still running.
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return exit_code_;
}

std::optional<int> ChildProcess::stop(int signal, std::chrono::milliseconds timeout) {
    if (pid_ > 0 && !exit_code_) ::kill(pid_, signal);
    return wait(timeout);
}

} // namespace test_support
