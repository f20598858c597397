// The window for the keyboard and the small things around a save: the
// product picker browsed with the arrows, the focus after Ctrl+N, a save and a send,
// the link past the navigation, notices that go by themselves and with the
// page and lie over no control, a list's next page shown from its top, a
// form typed back to its saved values, the synchronisation settings saved,
// the payment file's word before its save dialog, and the badge of a
// correction that owes a refund.
#include "desktop/ksef_steps.hpp"

namespace {

using namespace window_test;

class KeyboardWindow : public AreaWindowTest {};

TEST_F(KeyboardWindow, ArrowsInTheProductPickerChangeNoLineUntilEnter) {
    ASSERT_TRUE(create_company_alfa());
    for (auto [name, price] : {std::pair{"Abonament", 250}, std::pair{"Wdrożenie", 900}})
        ASSERT_TRUE(
            invoke("create_product", {{"payload", {{"name", name}, {"unit_net_price", price}, {"vat_rate", "23"}}}})
                .contains("ok"));
    navigate("invoices/new");
    const std::string picker = "#invoice-lines tr[data-line='1'] select[name=product]";
    const std::string name = "#invoice-lines tr[data-line='1'] input[name=name]";
    ASSERT_TRUE(wait_for(fmt::format("document.querySelectorAll({} + ' option').length === 3", json(picker).dump())));
    // The keyboard comes to the picker from the field before it, as a user tabs along the line.
    run(fmt::format("document.querySelector({}).focus();", json(picker).dump()));
    ASSERT_TRUE(wait_for(fmt::format("document.activeElement === document.querySelector({})", json(picker).dump())));
    press(GDK_KEY_Down);
    press(GDK_KEY_Down);
    EXPECT_EQ(run(fmt::format("return document.querySelector({}).value;", json(name).dump())), "")
        << "browsing the list fills no line";
    press(GDK_KEY_Return);
    EXPECT_EQ(text_when("#invoice-lines tr[data-line='1'] .line-net", "900,00"), "900,00");
    EXPECT_EQ(run(fmt::format("return document.querySelector({}).value;", json(name).dump())), "Wdrożenie");
    EXPECT_EQ(run(fmt::format("return document.querySelector({}).value;", json(picker).dump())), "")
        << "the picker is ready for the next choice";
    // Browsed and left with Tab: the product shown is the one chosen, and the keyboard goes on along the line.
    run(fmt::format("document.querySelector({}).focus();", json(picker).dump()));
    press(GDK_KEY_Down);
    press(GDK_KEY_Tab);
    EXPECT_EQ(text_when("#invoice-lines tr[data-line='1'] .line-net", "250,00"), "250,00");
    EXPECT_EQ(run(fmt::format("return document.querySelector({}).value;", json(name).dump())), "Abonament");
    EXPECT_EQ(run(fmt::format("return document.activeElement === document.querySelector({});", json(name).dump())),
              true);
    EXPECT_EQ(run(fmt::format("return document.querySelector({}).value;", json(picker).dump())), "");
    // Browsed and given up with Escape: the line stays as it was.
    run(fmt::format("document.querySelector({}).focus();", json(picker).dump()));
    press(GDK_KEY_Down);
    press(GDK_KEY_Down);
    press(GDK_KEY_Escape);
    press(GDK_KEY_Tab);
    EXPECT_EQ(run(fmt::format("return document.querySelector({}).value;", json(name).dump())), "Abonament");
    screenshots("editor-product-picker", "#invoice-lines");
}

TEST_F(KeyboardWindow, TheFirstTabStopSkipsTheNavigation) {
    ASSERT_TRUE(create_company_alfa());
    navigate("invoices");
    ASSERT_TRUE(wait_for("document.querySelector('.page')?.dataset.area === 'invoices'"));
    run("document.activeElement?.blur();");
    press(GDK_KEY_Tab);
    EXPECT_EQ(focused(), "skip-to-content");
    EXPECT_EQ(text_of("#skip-to-content"), "Przejdź do treści");
    screenshots("skip-link");
    press(GDK_KEY_Return);
    EXPECT_EQ(focused(), "view");
    press(GDK_KEY_Tab);
    EXPECT_EQ(run("return document.querySelector('.page').contains(document.activeElement);"), true)
        << "the next stop is the page's own first control, past the side bar and the header";
}

// Enter or Space on the active tab of the settings keeps the keyboard on it
// and the section as it stands, a change not saved yet with it, without a
// question; the arrows that move to the next tab and Enter there keep it too.
TEST_F(KeyboardWindow, TheKeyboardStaysOnTheTabItChose) {
    ASSERT_TRUE(create_company_alfa());
    navigate("settings/sync");
    const auto tab = [&] {
        return run("const el = document.activeElement; return el?.getAttribute('role') === 'tab' ? "
                   "el.dataset.tab + (el.getAttribute('aria-selected') === 'true' ? ' chosen' : '') : "
                   "(el?.tagName ?? null);");
    };
    ASSERT_TRUE(wait_for("document.getElementById('auto_sync') !== null"));
    const auto checked = [&] { return run("return document.getElementById('auto_sync').checked;"); };
    const auto saved = checked();
    click("#auto_sync");
    ASSERT_NE(checked(), saved);
    run("document.querySelector('#settings-tabs [data-tab=sync]').focus();");
    ASSERT_EQ(tab(), "sync chosen");
    for (const guint key : {GDK_KEY_Return, GDK_KEY_space}) {
        press(key);
        run("await (await import('/js/bridge.js')).settled();");
        EXPECT_EQ(tab(), "sync chosen") << gdk_keyval_name(key);
        EXPECT_EQ(run("return document.querySelector('.dialog') === null;"), true) << gdk_keyval_name(key);
        EXPECT_NE(checked(), saved) << gdk_keyval_name(key);
    }
    click("#auto_sync");
    run("document.querySelector('#settings-tabs [data-tab=sync]').focus();");
    press(GDK_KEY_Right);
    EXPECT_TRUE(wait_for("document.activeElement?.dataset.tab === 'templates'")) << tab();
    press(GDK_KEY_Return);
    run("await (await import('/js/bridge.js')).settled();");
    EXPECT_EQ(tab(), "templates chosen");
    EXPECT_EQ(run("return document.querySelector('.page')?.dataset.area;"), "settings");
}

// Ctrl+N, from whatever page, opens a new invoice with the keyboard on its
// first field to fill, the buyer, not on the page.
TEST_F(KeyboardWindow, CtrlNPutsTheKeyboardOnTheBuyer) {
    ASSERT_TRUE(create_company_alfa());
    add_buyer();
    for (const char* from : {"dashboard", "contractors"}) {
        SCOPED_TRACE(from);
        navigate(from);
        ASSERT_TRUE(wait_for(fmt::format("document.querySelector('.page')?.dataset.area === '{}'", from)));
        press(GDK_KEY_n, GDK_CONTROL_MASK);
        ASSERT_TRUE(wait_for("document.getElementById('invoice-form') !== null")) << text_of(".page");
        EXPECT_TRUE(wait_for("document.activeElement?.id === 'contractor_id'")) << focused();
    }
    screenshots("new-invoice-focus");
    // The keyboard picks the buyer from there at once.
    press(GDK_KEY_Down);
    EXPECT_NE(run("return document.getElementById('contractor_id').value;"), "");
}

// No notice waits for an answer: one with buttons goes by itself too, after
// longer than one without, and every notice goes when the user leaves the
// page it stood on; the notice of an action that leads to another page
// stands on that page.
TEST_F(KeyboardWindow, NoticesGoByThemselvesAndWithThePageTheyStoodOn) {
    ASSERT_TRUE(create_company_alfa());
    navigate("contractors");
    const auto notices = [&](int lasting) {
        run(fmt::format(R"(const n = await import('/js/ui/notices.js');
            n.noticeLasting.ok = {0}; n.noticeLasting.error = {0}; n.noticeLasting.actions = 10 * {0};)",
                        lasting));
    };
    const std::string upo_notice = R"((await import('/js/ui/notices.js')).notify('Zapisano plik UPO_1.xml.',
        { actions: [{ label: 'Otwórz', run: () => { window.opened = (window.opened ?? 0) + 1; } }] });)";
    notices(300);
    run(upo_notice + "(await import('/js/ui/notices.js')).notify('Zapisano.');");
    EXPECT_TRUE(wait_for("document.querySelectorAll('#notice > div').length === 1"));
    EXPECT_EQ(text_of("#notice .notice-text"), "Zapisano plik UPO_1.xml.");
    EXPECT_TRUE(wait_for("document.querySelector('#notice > div') === null")) << text_of("#notice");
    // Its button still works while it stands.
    run(upo_notice);
    click("#notice .notice-actions button");
    EXPECT_EQ(run("return window.opened;"), 1);
    EXPECT_TRUE(wait_for("document.querySelector('#notice > div') === null"));

    // Left for another page, however long it would have stood.
    notices(600'000);
    run(upo_notice);
    ASSERT_TRUE(wait_for("document.querySelector('#notice > div') !== null"));
    click("#nav button[data-area=dashboard]");
    ASSERT_TRUE(wait_for("document.querySelector('.page')?.dataset.area === 'dashboard'"));
    EXPECT_TRUE(wait_for("document.querySelector('#notice > div') === null")) << text_of("#notice");

    // A save that leads back to the list: its notice stands on the list, and goes with the next page.
    navigate("contractors");
    click("#new-contractor");
    ASSERT_TRUE(wait_for("document.getElementById('contractor-form') !== null"));
    fill("#contractor-name", "Gamma");
    click("#contractor-save");
    ASSERT_TRUE(wait_for("document.querySelectorAll('#contractor-list tbody tr').length === 1")) << text_of(".page");
    EXPECT_EQ(text_of("#notice .notice-text"), "Dodano kontrahenta „Gamma”.");
    EXPECT_EQ(invoke("list_contractors")["ok"][0]["name"], "Gamma");
    click("#nav button[data-area=products]");
    ASSERT_TRUE(wait_for("document.querySelector('.page')?.dataset.area === 'products'"));
    EXPECT_TRUE(wait_for("document.querySelector('#notice > div') === null")) << text_of("#notice");
}

// "Następna ›" at the foot of a long list shows the next page from its first row, not from its foot.
TEST_F(KeyboardWindow, ANewPageOfAListStartsAtItsTop) {
    ASSERT_TRUE(create_company_alfa());
    ASSERT_TRUE(create_invoice(add_buyer()).contains("id"));
    copy_first_invoice(2, 60, {{"invoice_number", "'FV/' || n || '/2026'"}});
    gtk_window_resize(GTK_WINDOW(shell->window()), 1280, 768);
    navigate("invoices");
    ASSERT_TRUE(wait_for("document.querySelectorAll('#invoice-list tbody tr').length === 25"));
    ASSERT_TRUE(wait_for("document.querySelector('.pager .page-of')?.innerText === 'Strona 1 z 3'"))
        << text_of(".pager");
    const auto first_row_shown = [&] {
        return run(R"(const view = document.getElementById('view').getBoundingClientRect();
            const row = document.querySelector('#invoice-list tbody tr').getBoundingClientRect();
            return row.top >= view.top && row.bottom <= view.bottom;)");
    };
    click(".pager button[aria-label='Następna strona']");
    ASSERT_TRUE(wait_for("document.querySelector('.pager .page-of')?.innerText === 'Strona 2 z 3'"));
    EXPECT_EQ(first_row_shown(), true);
    // The keyboard stays on the button, for the page after.
    EXPECT_EQ(run("return document.activeElement?.getAttribute('aria-label');"), "Następna strona");
    press(GDK_KEY_Return);
    ASSERT_TRUE(wait_for("document.querySelector('.pager .page-of')?.innerText === 'Strona 3 z 3'"));
    EXPECT_EQ(first_row_shown(), true);
    EXPECT_EQ(run("return document.querySelectorAll('#invoice-list tbody tr').length;"),
              invoke("list_invoices")["ok"].size() - 50);
}

// The form asks before leaving only when what it holds differs from what was saved.
TEST_F(KeyboardWindow, AFieldTypedBackToItsSavedValueAsksNothing) {
    ASSERT_TRUE(create_company_alfa());
    const auto invoice = create_invoice(add_buyer());
    navigate(fmt::format("invoices/{}/edit", invoice["id"].get<std::int64_t>()));
    const std::string quantity = "#invoice-lines tr[data-line='1'] input[name=quantity]";
    ASSERT_TRUE(wait_for(fmt::format("document.querySelector({})?.value === '1'", json(quantity).dump())));
    type_into(quantity, "3");
    type_into(quantity, "1");
    click("#nav button[data-area=dashboard]");
    EXPECT_TRUE(wait_for("document.querySelector('.page')?.dataset.area === 'dashboard'"));
    EXPECT_EQ(run("return document.querySelector('.dialog') === null;"), true);
}

// "Zapisz" on the synchronisation tab says it saved, with nothing changed as
// well, and is not held back by a field of the other tab that it does not show.
TEST_F(KeyboardWindow, SynchronisationSettingsSavedSayTheyAre) {
    ASSERT_TRUE(create_company_alfa());
    sql("INSERT INTO app_preferences (key, value) VALUES ('max_template_payment_days', '0')");
    navigate("settings/sync");
    ASSERT_TRUE(wait_for("document.getElementById('sync_interval_minutes') !== null"));
    click("#preferences-save");
    EXPECT_TRUE(wait_for("document.querySelector('#notice')?.innerText.includes('Zapisano ustawienia.')"))
        << text_of("#notice");
    click("#notice button[aria-label=Zamknij]");
    EXPECT_TRUE(wait_for("document.querySelector('#notice > div') === null"));
    click("#auto_sync");
    click("#preferences-save");
    EXPECT_TRUE(wait_for("document.querySelector('#notice')?.innerText.includes('Zapisano ustawienia.')"))
        << text_of("#notice");
    EXPECT_EQ(invoke("get_sync_preferences")["ok"]["auto_sync"], false);
    expect_plain_page("sync settings saved");
    screenshots("settings-sync-saved");
}

// The invoices a payment file cannot pay are named before the user picks where the file goes.
TEST_F(KeyboardWindow, ThePaymentFileNamesWhatItCannotPayBeforeItsSaveDialog) {
    ASSERT_TRUE(invoke("switch_environment", {{"environment", "test"}}).contains("ok"));
    ASSERT_TRUE(create_company_alfa());
    add_account();
    const auto company = invoke("get_active_company")["ok"]["id"].get<std::int64_t>();
    std::vector<std::int64_t> ids;
    for (int n : {1, 2}) {
        sql(fmt::format(
            "INSERT INTO invoices (invoice_number, issue_date, direction, ksef_status, document_kind, invoice_type, "
            "company_id, currency_code, net_total, vat_total, gross_total, contractor_name, contractor_nip, "
            "contractor_tax_id_type, is_read) VALUES ('FZ/{0}/2026', date('now'), 'received', 'synced', 'invoice', "
            "'VAT', {1}, 'PLN', 100, 23, 123, 'Dostawca {0}', '1234563218', 'NIP', 1)",
            n, company));
        ids.push_back(
            invoke("list_invoices", {{"direction", "received"}, {"freeText", fmt::format("FZ/{}/", n)}})["ok"][0]["id"]
                .get<std::int64_t>());
    }
    // Only the first one names the seller's account.
    sql(fmt::format("INSERT INTO invoice_bank_accounts (invoice_id, display_order, kind, account_number) VALUES "
                    "({}, 0, 'bank', '27114020040000300201355387')",
                    ids[0]));
    navigate("received");
    ASSERT_TRUE(wait_for("document.querySelectorAll('#received-list tbody tr').length === 2"));
    for (auto id : ids) click(fmt::format("#received-list tr[data-id='{}'] input[type=checkbox]", id));

    // Stopped at the question: no save dialog, no file.
    chosen_files = {(temp_ / "przelewy.txt").string()};
    click("#make-payment-file");
    ASSERT_TRUE(wait_for("document.getElementById('unpayable-question') !== null")) << text_of("#notice");
    EXPECT_EQ(text_of("#unpayable-question li"), "FZ/2/2026 — brak konta odbiorcy");
    EXPECT_EQ(run("return Number(document.querySelector('#unpayable-question li').dataset.id);"), ids[1]);
    EXPECT_EQ(chosen_files.size(), 1u) << "the save dialog waits for the answer";
    expect_plain_page("payment file question");
    screenshots("payment-file-unpayable");
    click("#unpayable-question [data-confirm=no]");
    EXPECT_TRUE(wait_for("document.querySelector('.dialog') === null"));
    EXPECT_EQ(chosen_files.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(temp_ / "przelewy.txt"));

    // Gone on with the rest: the file pays the first one.
    click("#make-payment-file");
    ASSERT_TRUE(wait_for("document.getElementById('unpayable-question') !== null"));
    click("#unpayable-question [data-confirm=yes]");
    EXPECT_TRUE(wait_for("document.querySelector('#notice')?.innerText.includes('Plik przelewów: 1 przelew.')"))
        << text_of("#notice");
    EXPECT_TRUE(chosen_files.empty());
    EXPECT_NE(test_support::read_file(temp_ / "przelewy.txt").find("27114020040000300201355387"), std::string::npos);
}

// An open dialog keeps the keyboard: Tab and Shift+Tab go round its own
// controls and never reach the page under its overlay, in either look.
TEST_F(KeyboardWindow, TabAndShiftTabGoRoundTheOpenDialog) {
    ASSERT_TRUE(create_company_alfa());
    const auto invoice = create_invoice(add_buyer());
    const std::string quantity = "#invoice-lines tr[data-line='1'] input[name=quantity]";
    const std::vector<std::pair<std::string, std::function<void()>>> dialogs = {
        {"unsaved changes",
         [&] {
             navigate(fmt::format("invoices/{}/edit", invoice["id"].get<std::int64_t>()));
             ASSERT_TRUE(wait_for(fmt::format("document.querySelector({})?.value === '1'", json(quantity).dump())));
             type_into(quantity, "3");
             click("#nav button[data-area=dashboard]");
         }},
        {"certificate form",
         [&] {
             navigate("ksef");
             click("[data-upload=authentication]");
         }},
    };
    const std::string inside = "document.querySelector('.dialog')?.contains(document.activeElement) === true";
    const std::string where_focus =
        "const el = document.activeElement; return `${el.tagName}#${el.id} ${el.textContent.slice(0, 30)}`;";
    for (const char* look : {"light", "dark"}) {
        run(fmt::format("await (await import('/js/lib/theme.js')).chooseTheme({});", json(look).dump()));
        for (const auto& [what, open] : dialogs) {
            SCOPED_TRACE(fmt::format("{} ({})", what, look));
            // The form left unsaved by the turn before is let go.
            run("await (await import('/js/lib/router.js')).navigate('dashboard', { force: true });");
            open();
            ASSERT_TRUE(wait_for("document.querySelector('.dialog') !== null"));
            ASSERT_TRUE(wait_for(inside));
            const auto stops =
                run(R"(return [...document.querySelectorAll('.dialog button, .dialog input, .dialog select')]
                .filter(el => !el.disabled && el.getClientRects().length).length;)")
                    .get<int>();
            for (const auto modifiers : {GdkModifierType(0), GDK_SHIFT_MASK}) {
                const auto start = run(where_focus);
                // Once round and one more: the focus has come back to where it began and gone on inside.
                for (int n = 0; n < stops + 1; ++n) {
                    press(GDK_KEY_Tab, modifiers);
                    EXPECT_EQ(run("return " + inside + ";"), true)
                        << "tab " << n + 1 << (modifiers ? " back" : "") << ": " << focused();
                    if (n + 1 == stops) {
                        EXPECT_EQ(run(where_focus), start) << "once round";
                    }
                }
            }
            press(GDK_KEY_Escape);
            ASSERT_TRUE(wait_for("document.querySelector('.dialog') === null"));
        }
    }
}

// Going back through the invoice's fields with Shift+Tab, the issue date
// comes to stand under the editor's head, where it can be seen and clicked.
TEST_F(KeyboardWindow, TheIssueDateReachedByShiftTabIsClearOfTheEditorHead) {
    ASSERT_TRUE(create_company_alfa());
    gtk_window_resize(GTK_WINDOW(shell->window()), 1280, 768);
    navigate("invoices/new");
    ASSERT_TRUE(wait_for("document.getElementById('sale_date') !== null"));
    // The keyboard on the field after the issue date, the page scrolled a little so that the first fields
    // stand under the head: still inside the scrolled area, so the browser alone sees no need to scroll.
    run(R"(const frames = () => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
        document.getElementById('sale_date').focus();
        await frames();
        const view = document.getElementById('view');
        const field = document.getElementById('issue_date').getBoundingClientRect();
        view.scrollTop += field.top - view.getBoundingClientRect().top - 10;
        await frames();)");
    ASSERT_EQ(run(R"(const field = document.getElementById('issue_date').getBoundingClientRect();
        return field.top < document.querySelector('.editor-head').getBoundingClientRect().bottom;)"),
              true)
        << "the field starts under the head";
    press(GDK_KEY_Tab, GDK_SHIFT_MASK);
    press(GDK_KEY_Tab, GDK_SHIFT_MASK);
    ASSERT_EQ(focused(), "issue_date");
    EXPECT_EQ(run(R"(await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
        const field = document.getElementById('issue_date').getBoundingClientRect();
        const head = document.querySelector('.editor-head').getBoundingClientRect();
        const hit = document.elementFromPoint(field.left + field.width / 2, field.top + field.height / 2);
        return { clear: field.top >= head.bottom, reached: hit === document.getElementById('issue_date') };)"),
              json({{"clear", true}, {"reached", true}}));
    screenshots("editor-issue-date-focused");
}

// A field whose value is refused says so to an assistive technology: it is
// marked invalid and described by the message beside it, until it is put right.
TEST_F(KeyboardWindow, AFieldInErrorIsMarkedInvalidAndDescribedByItsMessage) {
    ASSERT_TRUE(create_company_alfa());
    struct Case {
        std::string page, ready, field, refuse, mend, message;
        bool checked_on_save; // the error goes at the next save, not as the field is typed
    };
    const std::vector<Case> cases = {
        {"contractors/new", "#contractor-name", "contractor-name", "#contractor-save", "Gamma",
         "Podaj nazwę kontrahenta.", false},
        // The date field is a control with its calendar button beside it: the typed text is what is described.
        {"invoices/new", "#issue_date", "issue_date", "#invoice-save", "01.12.2026", "Wpisz datę jako DD.MM.RRRR.",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        run(fmt::format("await (await import('/js/lib/router.js')).navigate({}, {{ force: true }});",
                        json(c.page).dump()));
        ASSERT_TRUE(wait_for(fmt::format("document.querySelector({}) !== null", json(c.ready).dump())));
        EXPECT_EQ(marks("#" + c.field), json({{"invalid", nullptr}, {"described", json::array()}}));
        if (c.field == "issue_date") type_into("#issue_date", "1.12");
        click(c.refuse);
        EXPECT_EQ(field_error(c.field), c.message);
        EXPECT_EQ(marks("#" + c.field), json({{"invalid", "true"}, {"described", {c.message}}}));
        type_into("#" + c.field, c.mend);
        if (c.checked_on_save) click(c.refuse);
        EXPECT_TRUE(wait_for(
            fmt::format("document.getElementById({}).getAttribute('aria-invalid') === null", json(c.field).dump())))
            << marks("#" + c.field);
        EXPECT_EQ(marks("#" + c.field), json({{"invalid", nullptr}, {"described", json::array()}}));
    }
}

// A line removed from a refused invoice, whichever it is, takes its marks
// along: the lines left keep their own and get none of the removed line's.
TEST_F(KeyboardWindow, AnInvoiceLineRemovedTakesItsMarksAlong) {
    ASSERT_TRUE(create_company_alfa());
    const auto buyer = add_buyer();
    const auto open_form = [&] {
        run("await (await import('/js/lib/router.js')).navigate('invoices/new', { force: true });");
        ASSERT_TRUE(wait_for("document.getElementById('contractor_id')?.options.length > 1"));
        fill("#contractor_id", std::to_string(buyer.get<int>()));
    };
    expect_a_removed_line_takes_its_marks(open_form, "#invoice-lines", "#add-line", "#invoice-save");
}

// Saving an invoice that the page refuses: each field the refusal names is
// marked, with its text beside it, the keyboard goes to the first of them
// (so the field is in view), and nothing is stored. A date in its form that
// does not exist is told as such and changes no other field: the sale date,
// never touched, keeps its day. Put right, the invoice is saved.
TEST_F(KeyboardWindow, ARefusedInvoiceMarksItsFieldsAndTakesTheFocusToTheFirst) {
    ASSERT_TRUE(create_company_alfa());
    const auto buyer = add_buyer();
    gtk_window_resize(GTK_WINDOW(shell->window()), 1366, 768);
    const std::string name = "#invoice-lines tr[data-line='1'] input[name=name]";
    const std::string price = "#invoice-lines tr[data-line='1'] input[name=price]";
    const auto value = [&](const std::string& selector) {
        return run(fmt::format("return document.querySelector({}).value;", json(selector).dump()));
    };
    struct Case {
        std::string what, issue_date; // typed as the issue date, when not empty
        bool line_filled;
        std::vector<std::pair<std::string, std::string>> marked; // each field and its text; the first has the keyboard
    };
    const std::vector<Case> cases = {
        {"an empty line", "", false, {{name, "Podaj nazwę."}, {price, "Podaj cenę, np. 99,90."}}},
        {"31 February", "31.02.2026", true, {{"#issue_date", "Nie ma dnia 31.02.2026: luty 2026 ma 28 dni."}}},
        {"a 13th month",
         "15.13.2026",
         true,
         {{"#issue_date", "Nie ma miesiąca 13: miesiące mają numery od 01 do 12."}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        run("await (await import('/js/lib/router.js')).navigate('invoices/new', { force: true });");
        ASSERT_TRUE(wait_for("document.getElementById('contractor_id')?.options.length > 1"));
        fill("#contractor_id", std::to_string(buyer.get<int>()));
        fill("#payment_method", "cash");
        if (c.line_filled) {
            type_into(name, "Szkolenie");
            type_into(price, "100");
        }
        const auto sale = value("#sale_date"), due = value("#due_date");
        if (!c.issue_date.empty()) type_into("#issue_date", c.issue_date);
        click("#invoice-save");
        EXPECT_EQ(text_when(".form-error", "Popraw zaznaczone pola."), "Popraw zaznaczone pola.");
        for (const auto& [field, text] : c.marked)
            EXPECT_EQ(marks(field), json({{"invalid", "true"}, {"described", {text}}})) << field;
        EXPECT_TRUE(wait_for(
            fmt::format("document.activeElement === document.querySelector({})", json(c.marked.front().first).dump())))
            << focused();
        EXPECT_EQ(value("#sale_date"), sale);
        EXPECT_EQ(value("#due_date"), due);
        EXPECT_EQ(text_of("[data-field=sale_date] .field-error"), "");
        EXPECT_EQ(invoke("list_invoices")["ok"], json::array());
        expect_plain_page(c.what);
        screenshots("editor-refused-" + std::to_string(&c - cases.data()), c.marked.front().first);
    }
    // The last day of February is a day: saved, the sale date following the issue date as it does.
    type_into("#issue_date", "28.02.2026");
    click("#invoice-save");
    ASSERT_TRUE(wait_for("document.querySelector('.invoice-page') !== null")) << text_of("#invoice-form");
    const auto saved = invoke("list_invoices")["ok"];
    ASSERT_EQ(saved.size(), 1u);
    const auto stored = invoke("get_invoice", {{"id", saved[0]["id"]}});
    ASSERT_TRUE(stored.contains("ok")) << stored;
    EXPECT_EQ(stored["ok"]["invoice"]["issue_date"], "2026-02-28");
    EXPECT_EQ(stored["ok"]["invoice"]["sale_date"], "2026-02-28");
}

// The calendar beside a date field is worked by the keyboard: it takes the
// focus when it opens (on the field's day), moves by the arrow keys, by a
// month with Page Up and Page Down and to the week's ends with Home and End,
// showing where it stands, keeps Tab and Shift+Tab inside while open, closes on Escape without a
// change and gives the focus back to its button; a day picked by Enter is
// the field's.
TEST_F(KeyboardWindow, TheCalendarIsWorkedByTheKeyboard) {
    ASSERT_TRUE(create_company_alfa());
    navigate("invoices/new");
    ASSERT_TRUE(wait_for("document.getElementById('due_date') !== null"));
    // The issue date is typed first, so that the due date typed next is never
    // the one the editor proposed (today and its term): that makes the test the
    // same on every day it runs.
    type_into("#issue_date", "04.01.2027");
    type_into("#due_date", "15.01.2027");
    const std::string button = "[data-field=due_date] .date-input > button";
    const std::string on_button =
        fmt::format("document.activeElement === document.querySelector({})", json(button).dump());
    const auto day = [&] { return run("return document.activeElement?.dataset.day ?? null;"); };
    click(button);
    EXPECT_TRUE(wait_for("document.activeElement?.dataset.day === '2027-01-15'")) << day();
    screenshots("calendar-open", ".calendar");
    struct Step {
        guint key;
        const char* day;
    };
    // 1 January 2027 is a Friday.
    const Step steps[] = {
        {GDK_KEY_Right, "2027-01-16"}, {GDK_KEY_Down, "2027-01-23"},      {GDK_KEY_Down, "2027-01-30"},
        {GDK_KEY_Right, "2027-01-31"}, {GDK_KEY_Right, "2027-02-01"},     {GDK_KEY_Up, "2027-01-25"},
        {GDK_KEY_Left, "2027-01-24"},  {GDK_KEY_Page_Down, "2027-02-24"}, {GDK_KEY_Page_Up, "2027-01-24"},
        {GDK_KEY_Home, "2027-01-18"},  {GDK_KEY_End, "2027-01-24"},
    };
    for (const auto& step : steps) {
        press(step.key);
        EXPECT_EQ(day(), step.day) << gdk_keyval_name(step.key);
    }
    // The day the keys moved to is seen: the calendar was opened by the pointer, yet its focus shows.
    EXPECT_EQ(run("return getComputedStyle(document.activeElement).outlineStyle;"), "solid");
    screenshots("calendar-moved", ".calendar");
    const std::string inside = "document.querySelector('.calendar')?.contains(document.activeElement) === true";
    for (const auto modifiers : {GdkModifierType(0), GDK_SHIFT_MASK}) {
        // The day and the two month buttons, and round again to the day.
        for (int n = 0; n < 3; ++n) {
            press(GDK_KEY_Tab, modifiers);
            EXPECT_EQ(run("return " + inside + ";"), true) << "tab " << n + 1 << (modifiers ? " back" : "");
        }
        EXPECT_EQ(day(), "2027-01-24") << (modifiers ? "back" : "on");
    }
    press(GDK_KEY_Escape);
    EXPECT_TRUE(wait_for("document.querySelector('.calendar') === null"));
    EXPECT_TRUE(wait_for(on_button)) << focused();
    EXPECT_EQ(run("return document.getElementById('due_date').value;"), "15.01.2027");
    // Opened from its button by the keyboard, a day is picked with Enter.
    press(GDK_KEY_Return);
    EXPECT_TRUE(wait_for("document.activeElement?.dataset.day === '2027-01-15'")) << day();
    press(GDK_KEY_Right);
    press(GDK_KEY_Return);
    EXPECT_TRUE(wait_for("document.querySelector('.calendar') === null"));
    EXPECT_TRUE(wait_for(on_button)) << focused();
    EXPECT_EQ(run("return document.getElementById('due_date').value;"), "16.01.2027");
}

class KeyboardKsefWindow : public KsefWindowTest {};

// After "Zapisz szkic", "Zatwierdź" and "Wyślij do KSeF" the keyboard stands on the invoice's next action.
TEST_F(KeyboardKsefWindow, TheFocusAfterSavingAndSendingLandsOnTheNextAction) {
    switch_to_test_environment();
    upload_offline_certificate();
    const auto buyer = add_full_buyer();
    navigate("invoices/new");
    ASSERT_TRUE(wait_for("document.getElementById('contractor_id') !== null"));
    fill("#contractor_id", std::to_string(buyer.get<int>()));
    fill("#payment_method", "cash");
    type_into("#invoice-lines tr[data-line='1'] input[name=name]", "Szkolenie");
    type_into("#invoice-lines tr[data-line='1'] input[name=price]", "500");
    click("#invoice-save");
    ASSERT_TRUE(wait_for("document.querySelector('.invoice-page') !== null")) << text_of("#invoice-form");
    EXPECT_TRUE(wait_for("document.activeElement?.dataset.action === 'finalise'")) << focused();

    press(GDK_KEY_Return);
    answer(true, false);
    ASSERT_TRUE(wait_for("document.querySelector('.status-line')?.innerText.includes('Gotowa do wysyłki')"));
    EXPECT_TRUE(wait_for("document.activeElement?.dataset.action === 'send'")) << focused();

    press(GDK_KEY_Return);
    answer(true, false);
    ASSERT_TRUE(wait_for("document.querySelector('.status-line')?.innerText.includes('Przyjęta przez KSeF')", 1200))
        << text_of("#notice");
    // The sent invoice's next actions stand behind "Więcej".
    EXPECT_TRUE(wait_for("document.activeElement?.matches('.invoice-page .editor-head .menu > button') === true"))
        << focused();
}

// The notice of a switch lies beside the page, not over the certificate's "Wgraj…".
TEST_F(KeyboardKsefWindow, TheEnvironmentSwitchNoticeCoversNoControl) {
    switch_to_test_environment();
    ASSERT_TRUE(invoke("switch_environment", {{"environment", "production"}}).contains("ok"));
    run("await (await import('/js/lib/session.js')).refreshSession();");
    navigate("ksef");
    ASSERT_TRUE(wait_for("document.getElementById('ksef-environment') !== null"));
    click("input[name=environment][value=test]");
    click("#environment-switch");
    answer(true, false);
    EXPECT_TRUE(
        wait_for("document.querySelector('#notice')?.innerText.includes('Przełączono na środowisko testowe.')"));
    const std::string upload = "#certificates [data-upload=offline]";
    ASSERT_TRUE(wait_for(fmt::format("document.querySelector({}) !== null", json(upload).dump())));
    // Wherever the page is scrolled, the notice and the page's area do not meet.
    for (const char* where : {"start", "end"}) {
        EXPECT_EQ(run(fmt::format(R"(document.querySelector({}).scrollIntoView({{ block: '{}' }});
            await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
            const view = document.getElementById('view').getBoundingClientRect();
            const notice = document.querySelector('#notice > div').getBoundingClientRect();
            const meet = notice.left < view.right && view.left < notice.right && notice.top < view.bottom
              && view.top < notice.bottom;
            const button = document.querySelector({}).getBoundingClientRect();
            const hit = document.elementFromPoint(button.left + button.width / 2, button.top + button.height / 2);
            return {{ meet, reached: hit?.closest('[data-upload]') !== null }};)",
                                  json(upload).dump(), where, json(upload).dump())),
                  json({{"meet", false}, {"reached", true}}))
            << where;
    }
    click(upload);
    ASSERT_TRUE(wait_for("document.querySelector('.dialog') !== null"));
    press(GDK_KEY_Escape);
    screenshots("ksef-environment-switched", upload);
}

} // namespace
