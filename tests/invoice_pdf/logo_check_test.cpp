// A logo's verdict is its own: a check that ended for another cause than the
// logo (the clock, a signal from outside, the drawing program failing or
// missing) is kept as nothing, and the next check, the next PDF's too, draws
// the logo again.
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "invoice_pdf/generator.hpp"
#include "invoice_pdf/logo_check.hpp"
#include "invoice_pdf/pdf_fixtures.hpp"
#include "support/logo_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace logo_check_test {
namespace {

using namespace app_lib::invoice_pdf;
using app_lib::ErrorKind;

// A logo of its own for each case, so that no verdict on another answers for it.
std::string logo(std::string_view mark) {
    return fmt::format(R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="3"><!-- {} --></svg>)", mark);
}

class LogoVerdicts : public test_support::SandboxTest {
  protected:
    // The drawing program replaced by a stand-in that ends the first run as
    // `first` says and draws every later one.
    void draw_first_with(std::string_view first) {
        const auto marker = temp_ / "ran";
        std::filesystem::remove(marker);
        program_.emplace(
            "TOLVKA_LOGO_CHECK_PROGRAM",
            test_support::drawing_stand_in(temp_ / "draw.sh", fmt::format("if [ ! -e '{}' ]; then : > '{}'; {}; fi\n"
                                                                          "cat >/dev/null",
                                                                          marker.string(), marker.string(), first))
                .string());
    }
    void draw_with_program(const std::filesystem::path& program) {
        program_.emplace("TOLVKA_LOGO_CHECK_PROGRAM", program.string());
    }
    std::optional<test_support::ScopedEnv> program_;
};

TEST_F(LogoVerdicts, ACheckEndedByAnotherCauseIsMadeAgain) {
    const std::string not_checked = "Nie można sprawdzić logo: program rysujący logo nie uruchomił się. Spróbuj "
                                    "ponownie; szczegóły są w logu programu.";
    struct Case {
        const char* name;
        const char* first; // how the first run ends
        ErrorKind kind;
        std::string text;
    };
    const Case cases[] = {
        {"stopped by the clock", "sleep 30", ErrorKind::TimedOut,
         "Nie można teraz sprawdzić logo: jego rysowanie nie skończyło się w 2 s (komputer jest zajęty albo program "
         "rysujący nie odpowiada). Spróbuj ponownie za chwilę."},
        {"a signal from outside", "kill -TERM $$", ErrorKind::Unknown,
         "Nie można sprawdzić logo: program, który je rysuje, został przerwany. Spróbuj ponownie."},
        {"killed", "kill -KILL $$", ErrorKind::Unknown,
         "Nie można sprawdzić logo: program, który je rysuje, został przerwany. Spróbuj ponownie."},
        {"the program failing", "echo 'renderer: cannot open module' >&2; exit 3", ErrorKind::Unknown, not_checked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        draw_first_with(c.first);
        const std::string bytes = logo(c.name);
        const auto first = check_logo(bytes, LogoFormat::Svg, rendering_wait);
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error().kind, c.kind);
        EXPECT_EQ(first.error().text(), c.text);
        EXPECT_TRUE(check_logo(bytes, LogoFormat::Svg, rendering_wait));
    }
    // Nor is a program that did not start a verdict.
    draw_with_program(temp_ / "missing");
    const std::string bytes = logo("not started");
    const auto first = check_logo(bytes, LogoFormat::Svg, rendering_wait);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().text(), not_checked);
    draw_first_with("true");
    EXPECT_TRUE(check_logo(bytes, LogoFormat::Svg, rendering_wait));
}

// The logo's own verdicts are kept: a refusal is not drawn again.
TEST_F(LogoVerdicts, ALogosOwnVerdictIsKept) {
    draw_first_with("echo 'logo.svg: the library refused it'; exit 0");
    const std::string bytes = logo("refused");
    const std::string refusal = "Nie można odczytać pliku logo: plik nie jest poprawnym obrazem SVG";
    for (int i = 0; i < 2; ++i) {
        const auto checked = check_logo(bytes, LogoFormat::Svg, rendering_wait);
        ASSERT_FALSE(checked) << i;
        EXPECT_EQ(checked.error().kind, ErrorKind::Invalid) << i;
        EXPECT_EQ(checked.error().text(), refusal) << i;
    }
}

// The PDF door keeps its own bound: a check the clock stopped leaves this
// PDF without the logo, and the next PDF draws it.
TEST_F(LogoVerdicts, TheNextPdfChecksAgain) {
    const auto details = pdf_test::sample_invoice();
    const auto company = pdf_test::sample_company();
    const auto without_logo = compile_pdf_template(details, company, PdfRequest{});
    ASSERT_TRUE(without_logo) << without_logo.error().text();
    draw_first_with("sleep 30");
    PdfRequest request;
    request.logo = PdfLogo{R"(<svg xmlns="http://www.w3.org/2000/svg" width="200" height="80">)"
                           R"(<rect width="200" height="80" fill="#0f766e"/></svg>)",
                           LogoFormat::Svg};
    const auto busy = compile_pdf_template(details, company, request);
    ASSERT_TRUE(busy) << busy.error().text();
    EXPECT_EQ(*busy, *without_logo);
    const auto next = compile_pdf_template(details, company, request);
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_NE(*next, *without_logo);
}

} // namespace
} // namespace logo_check_test
