// Runs the built tolvka-cli as a process, its output captured in files of a
// test folder.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace cli_test {

struct Finished {
    int code = -1;
    std::string out, err;
};

// Where standard output goes: a file of the folder, a pipe whose reader has
// gone, or nowhere (the descriptor closed, as `>&-` leaves it).
enum class Output { File, ClosedPipe, Closed };

inline Finished run_console(const std::filesystem::path& folder, std::vector<std::string> args,
                            Output output = Output::File) {
    const bool closed_output = output != Output::File;
    const auto out_file = folder / "out.txt";
    const auto err_file = folder / "err.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipe_fds[2] = {-1, -1};
    if (output == Output::Closed) {
        posix_spawn_file_actions_addclose(&actions, 1);
    } else if (output == Output::ClosedPipe) {
        EXPECT_EQ(::pipe(pipe_fds), 0);
        ::close(pipe_fds[0]);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string path = test_support::sibling_program("tolvka-cli").string();
    args.insert(args.begin(), path);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Finished done;
    done.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    done.out = closed_output ? "" : test_support::read_file(out_file);
    done.err = test_support::read_file(err_file);
    return done;
}

} // namespace cli_test
