#include <gtest/gtest.h>

#include <vector>

#include "db/enums.hpp"
#include "program_arguments.hpp"
#include "version.hpp"

namespace {

using app_lib::program_arguments::parse;

TEST(ProgramArguments, FlagsEndTheProgramWithTheirCode) {
    struct Case {
        std::vector<const char*> args;
        std::optional<int> exit_code;
        std::string printed;
    };
    const Case cases[] = {
        {{}, std::nullopt, ""},
        {{"--version"}, 0, std::string("tolvka-x ") + app_lib::version + "\n"},
        {{"-V"}, 0, std::string("tolvka-x ") + app_lib::version + "\n"},
        {{"--unknown"}, 109, ""},
        {{"extra"}, 109, ""},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv{"tolvka-x"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        auto parsed = parse({"tolvka-x", "Opis programu"}, static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << argv.back();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(parsed.exit_code, c.exit_code) << argv.back();
        EXPECT_NE(parsed.help.find("Opis programu"), std::string::npos);
    }
}

// The desktop program's --env: the environment the tray shows; a program
// that does not offer it refuses it.
TEST(ProgramArguments, TheEnvironmentIsTakenWhereItIsOffered) {
    struct Case {
        std::vector<const char*> args;
        bool offered;
        std::optional<int> exit_code;
        std::optional<app_lib::db::KsefEnvironment> environment;
    };
    const Case cases[] = {
        {{"--env", "test"}, true, std::nullopt, app_lib::db::KsefEnvironment::Test},
        {{"--env=demo"}, true, std::nullopt, app_lib::db::KsefEnvironment::Demo},
        {{}, true, std::nullopt, std::nullopt},
        {{"--env", "staging"}, true, 105, std::nullopt},
        {{"--env"}, true, 114, std::nullopt},
        {{"--env", "test"}, false, 109, std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv{"tolvka-x"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        testing::internal::CaptureStderr();
        auto parsed = parse({"tolvka-x", "Opis programu", c.offered}, static_cast<int>(argv.size()), argv.data());
        const auto printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(parsed.exit_code, c.exit_code) << argv.size() << printed;
        EXPECT_EQ(parsed.environment, c.environment) << argv.size();
    }
}

TEST(ProgramArguments, HelpIsPrintedWithTheDescription) {
    const char* argv[] = {"tolvka-x", "--help"};
    testing::internal::CaptureStdout();
    auto parsed = parse({"tolvka-x", "Opis programu"}, 2, argv);
    const auto printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(parsed.exit_code, 0);
    EXPECT_EQ(printed, parsed.help);
    EXPECT_NE(printed.find("Opis programu"), std::string::npos);
    EXPECT_NE(printed.find("--version"), std::string::npos);
}

} // namespace
