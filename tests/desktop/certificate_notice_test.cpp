// The KSeF page's notice after a certificate upload names the kind that
// was uploaded, whichever row's button opened the dialog.
#include "desktop/ksef_steps.hpp"

namespace {

using namespace window_test;

class CertificateNoticeWindow : public KsefWindowTest {};

TEST_F(CertificateNoticeWindow, TheNoticeNamesTheKindThatWasUploaded) {
    switch_to_test_environment();
    navigate("ksef");
    ASSERT_TRUE(wait_for("document.querySelector('[data-upload=authentication]') !== null"));
    // The returned password is the one typed into the form below, so this has to run before the
    // dialog is filled in.
    const auto password = certificate_files();
    // Opened from the authentication row, the offline kind chosen in the dialog.
    click("[data-upload=authentication]");
    ASSERT_TRUE(wait_for("document.getElementById('certificate-form') !== null"));
    fill("#certificate-form select", "offline");
    click("#certificate-form [data-pick=certificate]");
    click("#certificate-form [data-pick=key]");
    fill("#certificate-form input[type=password]", password);
    // Watching starts before the submit, so a notice that is replaced or removed before the checks
    // below is still recorded. Each distinct text is kept once, however many mutations report it.
    run(R"(window.noticesSeen = [];
        new MutationObserver(() => {
          for (const n of document.querySelectorAll('#notice .notice-text'))
            if (!window.noticesSeen.includes(n.innerText)) window.noticesSeen.push(n.innerText);
        }).observe(document.getElementById('notice'), { subtree: true, childList: true, characterData: true });)");
    click("#certificate-form button[type=submit]");
    ASSERT_TRUE(wait_for("document.getElementById('certificate-form') === null")) << text_of("#certificate-form");
    // Both kinds are asked for, so a certificate stored under the kind of the row that opened the
    // dialog fails here even if the notice reads correctly.
    EXPECT_EQ(invoke("ksef_get_certificate_status", {{"certificateType", "offline"}})["ok"]["has_certificate"], true);
    EXPECT_EQ(invoke("ksef_get_certificate_status", {{"certificateType", "authentication"}})["ok"]["has_certificate"],
              false);
    EXPECT_TRUE(wait_for("window.noticesSeen.length > 0"));
    // The braces make a one-element JSON array, so a second, different notice fails the comparison
    // as well as a wrong text.
    EXPECT_EQ(run("return window.noticesSeen;"), json{"Wgrano certyfikat offline."});
}

} // namespace
