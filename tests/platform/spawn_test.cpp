// A captured run reports the processor time its child spent, whether the
// child ended by itself or was killed at the limit: the drawing check of a
// logo tells a drawing that took its processor time from a machine too busy
// to give it any by this figure alone.
#include <unistd.h>

#include <chrono>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/spawn.hpp"

namespace {

using namespace std::chrono_literals;

TEST(CapturedRun, ReportsTheProcessorTimeSpentAlsoWhenKilledAtTheLimit) {
    // The shell spends at least 200 ms of processor time, as its own record
    // in /proc counts it (field 14, in clock ticks), says so and then ends
    // or waits far past the limit.
    const long ticks = ::sysconf(_SC_CLK_TCK) / 5;
    const auto spend = fmt::format("while :; do read -r stat < /proc/$$/stat; set -- $stat; "
                                   "[ \"${{14}}\" -ge {} ] && break; done; echo spent",
                                   ticks);
    struct Case {
        const char* name;
        std::string then;
        std::chrono::milliseconds limit;
        bool timed_out;
        std::optional<int> exit_code;
    };
    const Case cases[] = {
        {"ends by itself", "exit 0", 20s, false, 0},
        {"killed at the limit", "exec sleep 30", 3s, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = app_lib::platform::run_captured("/bin/sh", {"-c", spend + "; " + c.then}, c.limit);
        ASSERT_TRUE(run) << run.error().text();
        ASSERT_EQ(run->out, "spent\n") << "the child did not spend its processor time within the limit";
        EXPECT_EQ(run->timed_out, c.timed_out);
        EXPECT_EQ(run->exit_code, c.exit_code);
        EXPECT_GE(run->cpu_time, 200ms);
    }
}

} // namespace
