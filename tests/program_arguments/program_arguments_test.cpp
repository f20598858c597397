/*
 * Runs `parse` on made-up command lines and checks the exit code, the chosen environment and the
 * exact text on both output streams. `parse` prints by itself but does not end the process; it
 * hands back an exit code, and an absent one means the program should go on. The streams are
 * therefore captured just before each call and released right after it.
 */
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
        {{"--unknown"}, 2, ""},
        {{"extra"}, 2, ""},
    };
    for (const auto& c : cases) {
        // The first element stands for the program name, as in `main`, and is not parsed as an
        // argument.
        std::vector<const char*> argv{"tolvka-x"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        auto parsed = parse({"tolvka-x", "Opis programu"}, static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << argv.back();
        // The text is not compared here, but the capture must be ended: googletest allows one at a
        // time per stream, and the next row starts another.
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(parsed.exit_code, c.exit_code) << argv.back();
        // The help text is filled in for every row, also when the arguments are refused.
        EXPECT_NE(parsed.help.find("Opis programu"), std::string::npos);
    }
}

// The desktop program's --env: the environment the tray shows. A command
// line it cannot take is refused before anything else runs, in the words the
// console uses for its own (no text of the parser's), with exit code 2; a
// program that does not offer the option refuses it as an unknown one.
TEST(ProgramArguments, TheEnvironmentIsTakenWhereItIsOfferedAndRefusedInPolish) {
    struct Case {
        std::vector<const char*> args;
        bool offered;
        std::optional<int> exit_code;
        std::optional<app_lib::db::KsefEnvironment> environment;
        std::string refusal; // standard error's first line
    };
    const std::string staging = "--env: Nieprawidłowe środowisko KSeF: 'staging'. Dozwolone: test, demo, production";
    // A repeated option is refused even with the same value, and no environment is returned
    // although the first was valid. A missing value and an empty one get the same message. Values
    // are compared with case, and `--environment` is not taken as a longer form of `--env`. An
    // unknown option is named without its value, so `--bogus=1` is reported as `--bogus`.
    const Case cases[] = {
        {{"--env", "test"}, true, std::nullopt, app_lib::db::KsefEnvironment::Test, ""},
        {{"--env=demo"}, true, std::nullopt, app_lib::db::KsefEnvironment::Demo, ""},
        {{}, true, std::nullopt, std::nullopt, ""},
        {{"--env", "test", "--env", "production"}, true, 2, std::nullopt, "Opcję --env podano więcej niż raz."},
        {{"--env=test", "--env=test"}, true, 2, std::nullopt, "Opcję --env podano więcej niż raz."},
        {{"--env"}, true, 2, std::nullopt, "Opcja --env wymaga wartości ENV."},
        {{"--env="}, true, 2, std::nullopt, "Opcja --env wymaga wartości ENV."},
        {{"--env", "staging"}, true, 2, std::nullopt, staging},
        {{"--env", "Test"},
         true,
         2,
         std::nullopt,
         "--env: Nieprawidłowe środowisko KSeF: 'Test'. Dozwolone: test, demo, production"},
        {{"--environment", "test"}, true, 2, std::nullopt, "Nieznana opcja --environment."},
        {{"--bogus=1"}, true, 2, std::nullopt, "Nieznana opcja --bogus."},
        {{"extra"}, true, 2, std::nullopt, "Nadmiarowy argument extra."},
        {{"--env", "test"}, false, 2, std::nullopt, "Nieznana opcja --env."},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv{"tolvka-x"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string line;
        // Rebuilds the command line for the failure trace, since rows have no names.
        for (const char* arg : c.args) line += std::string(" ") + arg;
        SCOPED_TRACE(line + (c.offered ? "" : " (not offered)"));
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        auto parsed = parse({"tolvka-x", "Opis programu", c.offered}, static_cast<int>(argv.size()), argv.data());
        const auto printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(parsed.exit_code, c.exit_code);
        EXPECT_EQ(parsed.environment, c.environment);
        // Each refusal is followed by the same hint line. An accepted command line prints nothing
        // at all.
        EXPECT_EQ(printed, c.refusal.empty() ? "" : c.refusal + "\nUruchom z --help, aby zobaczyć pomoc.\n");
    }
}

TEST(ProgramArguments, HelpIsPrintedWithTheDescription) {
    const char* argv[] = {"tolvka-x", "--help"};
    testing::internal::CaptureStdout();
    auto parsed = parse({"tolvka-x", "Opis programu"}, 2, argv);
    const auto printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(parsed.exit_code, 0);
    // What is printed must equal `help` to the byte, so nothing may be added around it.
    EXPECT_EQ(printed, parsed.help);
    EXPECT_NE(printed.find("Opis programu"), std::string::npos);
    EXPECT_NE(printed.find("--version"), std::string::npos);
}

} // namespace
