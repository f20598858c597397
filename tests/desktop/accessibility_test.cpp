// The window as an assistive technology reads it: axe-core, injected into the
// real page, finds nothing on the main pages, an invoice's page, the KSeF
// page with its access run out and refused, a form with a refused field, and
// the dialogs (one with its fields refused), in the light
// and the dark look. The checker is a pinned test
// package (tests/desktop/axe, installed by scripts/install-deps); without it
// the test says so and is skipped.
#include "desktop/area_steps.hpp"
#include "support/data_paths.hpp"

namespace {

using namespace window_test;

class AccessibilityWindow : public AreaWindowTest {
  protected:
    void SetUp() override {
        const auto path =
            test_support::third_party_dir().parent_path() / "tests/desktop/axe/node_modules/axe-core/axe.min.js";
        if (!std::filesystem::exists(path))
            GTEST_SKIP() << "axe-core is not installed in tests/desktop/axe (scripts/install-deps runs npm ci there)";
        checker = test_support::read_file(path);
        AreaWindowTest::SetUp();
    }

    // The violations axe-core finds in the page as it stands: "rule: element, element" each.
    std::vector<std::string> violations() {
        if (run("return typeof window.axe;") != "object") run(checker + "\nreturn null;");
        const auto found = run(R"(const result = await window.axe.run(document, { resultTypes: ['violations'] });
            return result.violations.map(v => `${v.id}: ${v.nodes.map(n => n.target.join(' ')).join(', ')}`);)");
        EXPECT_TRUE(found.is_array()) << found;
        return found.is_array() ? found.get<std::vector<std::string>>() : std::vector<std::string>{"?"};
    }

    void in_both_looks(const std::function<void(const char*)>& check) {
        for (const char* look : {"light", "dark"}) {
            SCOPED_TRACE(look);
            run(fmt::format("await (await import('/js/lib/theme.js')).chooseTheme({});", json(look).dump()));
            run("await new Promise(r => setTimeout(r, 60));");
            check(look);
        }
    }

    std::string checker;
};

TEST_F(AccessibilityWindow, MainPagesInvoicePagesAndDialogsHaveNoViolations) {
    ASSERT_TRUE(create_company_alfa());
    const auto buyer = add_full_buyer();
    add_account();
    const auto invoice = create_invoice(buyer);
    ASSERT_TRUE(invoice.is_object());
    const auto id = invoice["id"].get<std::int64_t>();

    const std::vector<std::pair<std::string, std::string>> pages = {
        {"dashboard", "#nav"},
        {"invoices", "#invoice-list"},
        {"received", "#received-filters"},
        {"contractors", ".page h1"},
        {"products", ".page h1"},
        {"bank-accounts", ".page h1"},
        {"company", "#company-list"},
        {"ksef", "#certificates"},
        {"background", "#background-states"},
        {"data", "#backup"},
        {"shell", "#feedback"},
        {"settings", ".page h1"},
        {fmt::format("invoices/{}", id), "#invoice-lines-view"},
        {"invoices/new", "#invoice-form"},
    };
    in_both_looks([&](const char* look) {
        for (const auto& [page, shown] : pages) {
            navigate(page);
            ASSERT_TRUE(wait_for(fmt::format("document.querySelector({}) !== null", json(shown).dump())))
                << page << ": " << text_of(".page");
            run("await new Promise(r => setTimeout(r, 150));");
            EXPECT_EQ(violations(), std::vector<std::string>{}) << page << " (" << look << ")";
        }
    });

    // A form whose field is refused: the field marked invalid and described by its error.
    in_both_looks([&](const char* look) {
        navigate("contractors/new");
        click("#contractor-save");
        ASSERT_TRUE(wait_for("document.getElementById('contractor-name')?.getAttribute('aria-invalid') === 'true'"));
        EXPECT_EQ(violations(), std::vector<std::string>{}) << "field refused (" << look << ")";
        run("await (await import('/js/lib/router.js')).navigate('dashboard', { force: true });");
    });

    // The KSeF page and the notice under the header with the session run out, then with the token refused.
    ASSERT_TRUE(invoke("ksef_save_token", {{"token", "token-alfa"}}).contains("ok"));
    navigate("ksef");
    run("window.tolvkaEvent('ksef:auth-expired', JSON.stringify({ environment: 'production', reason: 'token_expired' "
        "}));");
    ASSERT_TRUE(wait_for("document.getElementById('banner-auth-expired') !== null"));
    in_both_looks([&](const char* look) {
        EXPECT_EQ(violations(), std::vector<std::string>{}) << "session expired (" << look << ")";
    });
    record_refused_token(invoke("get_active_company")["ok"]["id"].get<std::int64_t>());
    navigate("dashboard");
    navigate("ksef");
    ASSERT_TRUE(wait_for("document.getElementById('token-status')?.innerText.startsWith('odrzucony')"));
    in_both_looks([&](const char* look) {
        EXPECT_EQ(violations(), std::vector<std::string>{}) << "token refused (" << look << ")";
    });

    // The dialogs: a question that destroys something, one that asks to go on, and a form.
    const std::string invoice_page = fmt::format("invoices/{}", id);
    const std::vector<std::tuple<std::string, std::string, std::function<void()>>> dialogs = {
        {"delete", invoice_page, [&] { menu_action(".editor-head", "delete"); }},
        {"finalise", invoice_page, [&] { click("[data-action=finalise]"); }},
        {"certificate", "ksef", [&] { click("[data-upload=authentication]"); }},
        // Sent empty: each field marked invalid and described by its error.
        {"certificate refused", "ksef",
         [&] {
             click("[data-upload=authentication]");
             click("#certificate-form button[type=submit]");
             ASSERT_TRUE(wait_for("document.querySelectorAll('.dialog [aria-invalid=true]').length === 3"))
                 << text_of(".dialog");
         }},
    };
    in_both_looks([&](const char* look) {
        for (const auto& [what, page, open] : dialogs) {
            navigate(page);
            ASSERT_TRUE(wait_for("document.querySelector('.page h1') !== null")) << page << ": " << text_of(".page");
            open();
            ASSERT_TRUE(wait_for("document.querySelector('.dialog') !== null")) << what;
            run("await new Promise(r => setTimeout(r, 150));");
            EXPECT_EQ(violations(), std::vector<std::string>{}) << what << " (" << look << ")";
            // The name a screen reader announces is the dialog's title.
            EXPECT_EQ(run(R"(const d = document.querySelector('.dialog');
                const title = document.getElementById(d.getAttribute('aria-labelledby') ?? '');
                return title ? title.innerText : null;)"),
                      run("return document.querySelector('.dialog h2')?.innerText ?? null;"))
                << what;
            press(GDK_KEY_Escape);
            ASSERT_TRUE(wait_for("document.querySelector('.dialog') === null")) << what;
        }
    });
    screenshots("accessibility-invoice", "#invoice-lines-view");
}

} // namespace
