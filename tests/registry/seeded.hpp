// A sealed data folder filled by tolvka-seed, and the built tolvka-cli run
// on it as a process (standard input from a text, output captured).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

extern char** environ;

namespace tools_test {

struct ToolRun {
    int code = -1;
    std::string out, err;
    // The "data" member of a successful run's output.
    nlohmann::json data() const {
        auto doc = nlohmann::json::parse(out, nullptr, false);
        return doc.is_object() && doc.contains("data") ? doc["data"] : nlohmann::json();
    }
};

inline std::filesystem::path build_dir() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
}

// Where standard output goes: a file of the folder, nowhere (closed, as
// `>&-` leaves it), or a device that is always full.
enum class Output { File, Closed, Full };

inline ToolRun run_program(const std::filesystem::path& program, const std::filesystem::path& folder,
                           std::vector<std::string> args, const std::string& input = {}, Output output = Output::File) {
    const auto in_file = folder / "in.txt", out_file = folder / "out.txt", err_file = folder / "err.txt";
    test_support::write_file(in_file, input);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in_file.c_str(), O_RDONLY, 0);
    if (output == Output::Closed)
        posix_spawn_file_actions_addclose(&actions, 1);
    else if (output == Output::Full)
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    args.insert(args.begin(), program.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ToolRun done;
    done.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    done.out = output == Output::File ? test_support::read_file(out_file) : std::string();
    done.err = test_support::read_file(err_file);
    return done;
}

// Every test gets its own seeded test-environment database; `ids` is the
// seed program's report (companies, contractors, products, templates, invoices).
class SeededData : public test_support::SandboxTest {
  protected:
    SeededData() {
        const ToolRun seeded = run_program(build_dir() / "tests" / "tolvka-seed", temp_.path(), {});
        EXPECT_EQ(seeded.code, 0) << seeded.err;
        ids = nlohmann::json::parse(seeded.out);
    }
    // `tolvka-cli --env test ARGS…`
    ToolRun cli(std::vector<std::string> args, const std::string& input = {}, Output output = Output::File) {
        args.insert(args.begin(), {"--env", "test"});
        return run_program(build_dir() / "tolvka-cli", temp_.path(), std::move(args), input, output);
    }
    std::int64_t invoice(const char* which) const { return ids["invoices"][which].get<std::int64_t>(); }
    std::string invoice_text(const char* which) const { return std::to_string(invoice(which)); }

    nlohmann::json ids;
};

} // namespace tools_test
