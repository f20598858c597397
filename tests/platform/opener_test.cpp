// The system opener against a stand-in program that records its argument.
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/opener.hpp"
#include "support/temp_dir.hpp"

namespace {

// Polls for up to 200 × 10 ms, about two seconds, because the program may still be running when
// `open` returns. If the file never comes, the result is empty and the comparison fails.
std::string read_when_written(const std::filesystem::path& file) {
    for (int i = 0; i < 200 && !std::filesystem::exists(file); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(XdgOpener, HandsThePathOverUntouchedAndReportsAMissingProgram) {
    test_support::TempDir temp;
    const auto program = temp.path() / "fake-open";
    const auto record = temp.path() / "opened.txt";
    {
        // The inner scope closes the script before it is run; Linux refuses to execute a file
        // still open for writing.
        std::ofstream script(program);
        // The script writes to a side file and renames it, so the waiting reader cannot see a
        // half-written record.
        script << "#!/bin/sh\nprintf '%s' \"$1\" > '" << record.string() << ".tmp'\nmv '" << record.string()
               << ".tmp' '" << record.string() << "'\n";
    }
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);

    // Spaces, quotes and shell syntax would be split or changed if a shell read the path.
    const std::filesystem::path awkward = temp.path() / "a b \"c\" $(touch x) ; 'd'.pdf";
    app_lib::platform::XdgOpener opener(program.string());
    ASSERT_TRUE(opener.open(awkward));
    EXPECT_EQ(read_when_written(record), awkward.string());
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "x"));

    app_lib::platform::XdgOpener missing((temp.path() / "no-such-opener").string());
    const auto refused = missing.open(awkward);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("no-such-opener"), std::string::npos);
}

} // namespace
