// The drawing program holds itself to its limits: while it draws, the
// kernel's own record of its limits shows the processor time and the
// address space it may take; a limit the kernel refused would leave the
// drawing unbounded, so the program draws nothing without it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "invoice_pdf/logo_draw.hpp"
#include "support/child_process.hpp"
#include "support/logo_fixtures.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace logo_draw_limits_test {
namespace {

namespace logo_draw = app_lib::invoice_pdf::logo_draw;

// The soft and hard values of one line of /proc/PID/limits ("Max cpu time"),
// as the kernel writes them; none once the process is gone.
std::optional<std::pair<std::string, std::string>> limit_of(pid_t pid, const std::string& name) {
    std::ifstream limits(fmt::format("/proc/{}/limits", pid));
    std::string line;
    while (std::getline(limits, line)) {
        if (!line.starts_with(name)) continue;
        std::istringstream rest(line.substr(name.size()));
        std::pair<std::string, std::string> values;
        rest >> values.first >> values.second;
        return values;
    }
    return std::nullopt;
}

TEST(LogoDrawLimits, TheDrawingRunsWithinItsProcessorTimeAndAddressSpace) {
    test_support::TempDir temp;
    const auto input = temp.path() / "pieces";
    {
        std::ofstream out(input, std::ios::binary);
        out << logo_draw::encode({{"logo.svg", test_support::slow_logo()}});
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const std::string program = test_support::sibling_program(logo_draw::program_file).string();
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    // The address space is limited once the drawing libraries are loaded,
    // just before the drawing; it is read while the drawing runs.
    std::optional<std::pair<std::string, std::string>> cpu, memory;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        const auto now_memory = limit_of(pid, "Max address space");
        if (!now_memory) break;
        if (now_memory->first != "unlimited") {
            memory = now_memory;
            cpu = limit_of(pid, "Max cpu time");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);

    ASSERT_TRUE(memory) << "the drawing ran without a limit on its address space";
    // What the libraries map, and the drawing's own share of 256 MB, under
    // the address checker's reserve where it is built in.
    EXPECT_GT(std::stoull(memory->first), logo_draw::memory_limit_bytes);
    ASSERT_TRUE(cpu);
    EXPECT_EQ(cpu->first, std::to_string(logo_draw::cpu_seconds));
    EXPECT_EQ(cpu->second, std::to_string(logo_draw::cpu_seconds + 1));
}

// A limit the kernel does not take (here the processor time, which its
// starter allowed less of than the drawing's own limit) is no drawing
// without it: the program ends without a verdict, and says why.
TEST(LogoDrawLimits, ALimitTheKernelRefusesDrawsNothing) {
    test_support::TempDir temp;
    const auto input = temp.path() / "pieces";
    {
        std::ofstream out(input, std::ios::binary);
        out << logo_draw::encode({{"logo.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="3"/>)"}});
    }
    const auto output = temp.path() / "output";
    const std::string program = test_support::sibling_program(logo_draw::program_file).string();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const rlimit less{1, 1};
        const int in = ::open(input.c_str(), O_RDONLY);
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || ::setrlimit(RLIMIT_CPU, &less) != 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
            ::dup2(out, 2) < 0)
            ::_exit(126);
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 4);
    EXPECT_EQ(test_support::read_file(output), "setrlimit(RLIMIT_CPU): Operation not permitted\n");
}

} // namespace
} // namespace logo_draw_limits_test
