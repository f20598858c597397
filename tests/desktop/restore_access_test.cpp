// A restore says what the copy does not carry (the KSeF token and the
// certificates, never kept in a backup) and leads to the KSeF page.
#include "desktop/window_fixture.hpp"

namespace {

using namespace window_test;

class RestoreCredentialsWindow : public WindowTest {};

// One archive, exported from Alfa, is restored twice: first over Alfa itself, then into Beta. The
// cases share the window and the database, so each starts from what the one before left.
TEST_F(RestoreCredentialsWindow, TheRestoreSaysTheCopyHoldsNoKsefAccessAndWhereToAddIt) {
    ASSERT_TRUE(create_company_alfa());
    // Saved before the export, so a token exists that the copy could have carried; the first case
    // also needs it, as its text says the company kept its token.
    ASSERT_TRUE(invoke("ksef_save_token", {{"token", "token-alfa"}}).contains("ok"));
    navigate("data");
    ASSERT_TRUE(wait_for("document.getElementById('backup') !== null"));
    const auto archive = temp_ / "kopia.tgz";
    chosen_files = {archive.string()};
    click("#backup-export");
    // The success line must show before the loop starts, since both cases read this archive.
    ASSERT_TRUE(wait_for("document.querySelector('#backup-outcome .ok-line') !== null")) << text_of("#backup-outcome");

    struct Case {
        const char* what;
        bool into_new_company;
        const char* said;
    } cases[] = {
        {"into the same company, which keeps its token", false,
         "Kopia nie zawiera tokenu KSeF ani certyfikatów KSeF: kopia zapasowa nie przechowuje danych logowania. "
         "Firma zachowała swój token KSeF. Brakuje certyfikatu uwierzytelniającego i certyfikatu offline: dodasz je "
         "na stronie KSeF."},
        {"into a new company without a token", true,
         "Kopia nie zawiera tokenu KSeF ani certyfikatów KSeF: kopia zapasowa nie przechowuje danych logowania. "
         "Brakuje tokenu KSeF, certyfikatu uwierzytelniającego i certyfikatu offline: dodasz je na stronie KSeF."},
    };
    // The order matters: the first case needs Alfa still active, and the second leaves Beta
    // active.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.into_new_company) {
            auto beta = create_company_beta();
            ASSERT_TRUE(beta.contains("ok")) << beta;
            ASSERT_TRUE(invoke("switch_company", {{"companyId", beta["ok"]["id"]}}).contains("ok"));
            // The switch went through invoke, not the page's own company menu, so the page's
            // session is refreshed by hand.
            run("await (await import('/js/lib/session.js')).refreshSession();");
        }
        navigate("data");
        ASSERT_TRUE(wait_for("document.getElementById('backup-import') !== null"));
        chosen_files = {archive.string()};
        click("#backup-import");
        ASSERT_TRUE(wait_for("document.querySelector('.dialog [data-confirm=yes]') !== null"));
        click(".dialog [data-confirm=yes]");
        // Either outcome ends the wait, so a failed restore shows its text in the check below
        // instead of running into the timeout.
        ASSERT_TRUE(wait_for("document.querySelector('#backup-outcome .ok-line, #backup-outcome .failure-text')"))
            << text_of("#backup-outcome");
        EXPECT_EQ(text_of("#backup-ksef-access .ksef-access-text"), c.said) << text_of("#backup-outcome");
        expect_plain_page(c.what);
    }
    // The page still shows the last case, Beta with no token.
    screenshots("restore-ksef-access", "#backup-outcome");
    // The way to the KSeF settings.
    click("#backup-ksef-access [data-action=open-ksef]");
    EXPECT_TRUE(wait_for("document.querySelector('.page')?.dataset.area === 'ksef'")) << text_of(".page");
}

} // namespace
