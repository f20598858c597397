// A logo upload whose drawing program cannot start its renderer: the user
// reads a Polish cause, never the loader's words, which go to the log with
// whatever the program wrote; nothing is stored and nothing is decided of
// the logo. The upload runs in a copy of this test program placed beside the
// drawing program in a folder without the renderer module.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/logo_fixtures.hpp"

namespace companies_test {
namespace {

namespace fs = std::filesystem;
constexpr const char* child_variable = "TOLVKA_LOGO_UPLOAD_IN_COPY";

class LogoDrawingStart : public CompanyDb {
  protected:
    LogoDrawingStart() { add_company(1); }
};

TEST_F(LogoDrawingStart, AnUploadWhoseDrawingProgramCannotStartIsToldInPolishAndLoggedWithItsWords) {
    if (std::getenv(child_variable) != nullptr) {
        test_support::LogCapture logs;
        const auto chosen = temp_ / "logo.png";
        test_support::write_file(chosen, test_support::png_image(800, 300));
        const auto answer = call("upload_company_logo", {{"companyId", 1}, {"sourcePath", chosen.string()}});
        std::printf("answer: %s\n", answer.dump().c_str());
        std::printf("logged: %s\n",
                    logs.any_message_contains("libtolvka-pdf.so: cannot open shared object file") ? "loader" : "none");
        std::printf("stored: %s\n", fs::exists(data_dir / "logos") && !fs::is_empty(data_dir / "logos") ? "yes" : "no");
        return;
    }
    const fs::path programs = temp_ / "programs";
    fs::create_directories(programs);
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path copy = programs / self.filename();
    std::error_code linked;
    fs::create_hard_link(self, copy, linked);
    if (linked) fs::copy_file(self, copy);
    fs::copy_file(fs::canonical(test_support::sibling_program("tolvka-logo-check")), programs / "tolvka-logo-check");
    ASSERT_FALSE(fs::exists(programs / "libtolvka-pdf.so"));

    auto environment = test_support::environment_without({child_variable});
    environment.push_back(std::string(child_variable) + "=1");
    test_support::ChildProcess child(copy, {"--gtest_filter=LogoDrawingStart.*"}, temp_ / "child.txt", environment);
    EXPECT_EQ(child.wait(std::chrono::seconds(120)), 0);
    const std::string output = test_support::read_file(temp_ / "child.txt");
    EXPECT_NE(output.find(R"(answer: {"code":"UNKNOWN","message":"Nie można sprawdzić logo: program rysujący logo )"
                          R"(nie uruchomił się. Spróbuj ponownie; szczegóły są w logu programu."})"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("logged: loader"), std::string::npos) << output;
    EXPECT_NE(output.find("stored: no"), std::string::npos) << output;
}

} // namespace
} // namespace companies_test
