// Leaving the program with a half-written invoice: the menu's "Zakończ",
// its shortcut and the window's close button ask first, as leaving the page
// does, and a shortcut pressed while the question is open asks nothing more;
// with nothing unsaved the window goes at once. Another company chosen over
// it asks too, and the header names the company active after the answer.
#include "desktop/area_steps.hpp"

namespace {

using namespace window_test;

class LeavingTest : public AreaWindowTest {
  protected:
    // The native menu's entry of that label, as the user picks it.
    void pick_menu_entry(std::string_view label) {
        GtkWidget* found = nullptr;
        std::function<void(GtkWidget*)> walk = [&](GtkWidget* widget) {
            if (found) return;
            if (GTK_IS_MENU_ITEM(widget)) {
                if (const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(widget)); text && label == text) {
                    found = widget;
                    return;
                }
                if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget))) walk(submenu);
            }
            if (GTK_IS_CONTAINER(widget)) {
                GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
                for (GList* child = children; child; child = child->next) walk(GTK_WIDGET(child->data));
                g_list_free(children);
            }
        };
        walk(shell->window());
        ASSERT_NE(found, nullptr) << label;
        gtk_menu_item_activate(GTK_MENU_ITEM(found));
    }

    void press_with_control(guint key) {
        GdkWindow* target = gtk_widget_get_window(shell->window());
        gdk_test_simulate_key(target, -1, -1, key, GDK_CONTROL_MASK, GDK_KEY_PRESS);
        gdk_test_simulate_key(target, -1, -1, key, GDK_CONTROL_MASK, GDK_KEY_RELEASE);
    }

    bool window_shown() {
        spin_until([] { return false; }, std::chrono::seconds(1));
        return gtk_widget_get_visible(shell->window());
    }

    // The window goes once the page has answered the close; on a loaded
    // machine that answer can take a while.
    bool window_gone() {
        spin_until([&] { return !gtk_widget_get_visible(shell->window()); }, std::chrono::seconds(15));
        return !gtk_widget_get_visible(shell->window());
    }

    void expect_question() {
        ASSERT_TRUE(wait_for("document.querySelector('.dialog [data-confirm=no]') !== null"));
        EXPECT_EQ(text_of(".dialog h2"), "Niezapisane zmiany");
        EXPECT_EQ(text_of(".dialog p"), "Zmiany w formularzu nie zostały zapisane. Porzucić je?");
    }
};

TEST_F(LeavingTest, AHalfWrittenInvoiceIsAskedAboutBeforeTheProgramEnds) {
    ASSERT_TRUE(create_company_alfa());
    navigate("invoices/new");
    type_into("#invoice-lines tr[data-line='1'] input[name=name]", "Usluga");

    // Ctrl+Q: the question, and staying keeps the form.
    press_with_control(GDK_KEY_q);
    expect_question();
    press(GDK_KEY_Escape);
    EXPECT_TRUE(window_shown());
    EXPECT_EQ(run("return document.querySelector(\"#invoice-lines tr[data-line='1'] input[name=name]\").value;"),
              "Usluga");

    // Tolvka → Zakończ: the same question.
    pick_menu_entry("Zakończ");
    expect_question();
    click(".dialog [data-confirm=no]");
    EXPECT_TRUE(window_shown());

    // The window's close button: given up, the window goes.
    gtk_window_close(GTK_WINDOW(shell->window()));
    expect_question();
    expect_plain_page("question at the close");
    click(".dialog [data-confirm=yes]");
    EXPECT_TRUE(window_gone());
    EXPECT_EQ(invoke("list_invoices")["ok"].size(), 0u);
}

// The question stands once, however often a shortcut is pressed while it is open: one "Wróć" answers it.
TEST_F(LeavingTest, AShortcutWhileTheQuestionIsOpenAsksNothingMore) {
    ASSERT_TRUE(create_company_alfa());
    navigate("invoices/new");
    type_into("#invoice-lines tr[data-line='1'] input[name=name]", "Usluga");
    press_with_control(GDK_KEY_1);
    expect_question();
    const auto dialogs = [&] {
        run("await new Promise(r => setTimeout(r, 400));");
        return run("return document.querySelectorAll('.dialog').length;");
    };
    for (guint key : {GDK_KEY_1, GDK_KEY_2, GDK_KEY_q}) {
        press_with_control(key);
        EXPECT_EQ(dialogs(), 1) << gdk_keyval_name(key);
    }
    press(GDK_KEY_Escape);
    EXPECT_EQ(dialogs(), 0);
    EXPECT_TRUE(window_shown());
    EXPECT_EQ(run("return document.querySelector('.page')?.dataset.area;"), "invoices");
    EXPECT_EQ(run("return document.querySelector(\"#invoice-lines tr[data-line='1'] input[name=name]\").value;"),
              "Usluga");
    // Asked again later, the question comes as before, and giving the changes up leads where the shortcut that
    // asked it said, not where one pressed meanwhile would.
    press_with_control(GDK_KEY_1);
    expect_question();
    press_with_control(GDK_KEY_2);
    EXPECT_EQ(dialogs(), 1);
    click(".dialog [data-confirm=yes]");
    EXPECT_TRUE(wait_for("document.querySelector('.page')?.dataset.area === 'dashboard'"));
    EXPECT_EQ(dialogs(), 0);
    EXPECT_EQ(run("return document.querySelector('.page')?.dataset.area;"), "dashboard");
}

// Another company chosen in the header over a half-written invoice: the
// question comes first, and whatever the answer, the header names the company
// that is active after it.
TEST_F(LeavingTest, TheHeaderNamesTheActiveCompanyAfterEitherAnswer) {
    ASSERT_TRUE(create_company_alfa());
    const auto alfa = invoke("get_active_company")["ok"]["id"].get<std::int64_t>();
    const auto beta = create_company_beta()["ok"]["id"].get<std::int64_t>();
    ASSERT_TRUE(invoke("switch_company", {{"companyId", alfa}}).contains("ok"));
    run("await (await import('/js/lib/session.js')).refreshSession();");
    const auto header = [&] {
        return run("const s = document.getElementById('company-switch'); "
                   "return { id: Number(s.value), text: s.selectedOptions[0]?.textContent ?? null };");
    };
    const auto label_of = [&](std::int64_t id) {
        return run(
            fmt::format("return document.querySelector('#company-switch option[value=\"{}\"]').textContent;", id));
    };
    struct Case {
        const char* answer;
        bool gives_up;
    };
    for (const Case c : {Case{"Porzuć zmiany", true}, Case{"Wróć do formularza", false}}) {
        SCOPED_TRACE(c.answer);
        ASSERT_TRUE(invoke("switch_company", {{"companyId", alfa}}).contains("ok"));
        run("await (await import('/js/lib/session.js')).refreshSession();");
        navigate("invoices/new");
        type_into("#invoice-lines tr[data-line='1'] input[name=name]", "Usluga");
        fill("#company-switch", std::to_string(beta));
        expect_question();
        EXPECT_EQ(text_of(c.gives_up ? ".dialog [data-confirm=yes]" : ".dialog [data-confirm=no]"), c.answer);
        click(c.gives_up ? ".dialog [data-confirm=yes]" : ".dialog [data-confirm=no]");
        ASSERT_TRUE(wait_for("document.querySelector('.dialog') === null"));
        // The switch is asked for once the question has closed; on a loaded machine it is still on its way.
        run("await (await import('/js/bridge.js')).settled();");
        const auto active = invoke("get_active_company")["ok"]["id"].get<std::int64_t>();
        EXPECT_EQ(active, c.gives_up ? beta : alfa);
        EXPECT_TRUE(wait_for(fmt::format("Number(document.getElementById('company-switch').value) === {}", active)))
            << header();
        EXPECT_EQ(header()["text"], label_of(active));
        if (!c.gives_up) {
            EXPECT_EQ(
                run("return document.querySelector(\"#invoice-lines tr[data-line='1'] input[name=name]\").value;"),
                "Usluga");
            screenshots("header-after-staying");
        }
    }
}

TEST_F(LeavingTest, NothingUnsavedLetsTheWindowGoAtOnce) {
    ASSERT_TRUE(create_company_alfa());
    navigate("invoices/new");
    click("#invoice-lines tr[data-line='1'] input[name=name]");
    press_with_control(GDK_KEY_w);
    EXPECT_TRUE(window_gone());
    EXPECT_EQ(run("return document.querySelector('.dialog') === null;"), true);
}

} // namespace
