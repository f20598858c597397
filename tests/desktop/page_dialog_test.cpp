// The page's dialogs, the system's file choosers and the message box, run
// as the user meets them: each is shown without a loop of its own inside
// the page's call, so while one is open the page's other calls are answered
// and events reach it; the call that opened it is answered once the user
// has answered the dialog, as before; and a window that goes while one is
// open takes it along.
#include "desktop/window_fixture.hpp"

namespace {

using namespace window_test;

constexpr std::string_view files_module = "(await import('/js/ui/files.js'))";

class PageDialogs : public WindowTest {
  protected:
    PageDialogs() { system_dialogs = true; }

    // The visible window of that type (a dialog), or none.
    static GtkWidget* open_dialog(GType type) {
        GtkWidget* found = nullptr;
        GList* windows = gtk_window_list_toplevels();
        for (GList* at = windows; at; at = at->next)
            if (G_TYPE_CHECK_INSTANCE_TYPE(at->data, type) && gtk_widget_get_visible(GTK_WIDGET(at->data)))
                found = GTK_WIDGET(at->data);
        g_list_free(windows);
        return found;
    }

    // Starts the page's call that opens a dialog (its answer lands in
    // window.dialogAnswer) and gives the dialog once this test's own loop
    // sees it open. A dialog that runs a loop of its own inside the page's
    // call holds this loop until it closes: it is cancelled after a while,
    // so that such a dialog is never seen and the test goes on.
    GtkWidget* opened_by(const std::string& call, GType type) {
        struct Guard {
            guint source = 0;
            bool fired = false;
        };
        auto guard = std::make_unique<Guard>();
        guard->source = g_timeout_add_seconds(
            8,
            [](gpointer data) -> gboolean {
                static_cast<Guard*>(data)->fired = true;
                GList* windows = gtk_window_list_toplevels();
                for (GList* at = windows; at; at = at->next)
                    if (GTK_IS_DIALOG(at->data) && gtk_widget_get_visible(GTK_WIDGET(at->data)))
                        gtk_dialog_response(GTK_DIALOG(at->data), GTK_RESPONSE_CANCEL);
                g_list_free(windows);
                return G_SOURCE_REMOVE;
            },
            guard.get());
        run(fmt::format(R"(window.dialogAnswer = undefined;
            (async () => {{ return {}; }})().then((ok) => {{ window.dialogAnswer = {{ ok }}; }},
                                                  (e) => {{ window.dialogAnswer = {{ err: e.message }}; }});)",
                        call));
        GtkWidget* shown = nullptr;
        spin_until([&] { return guard->fired || (shown = open_dialog(type)) != nullptr; }, std::chrono::seconds(15));
        if (!guard->fired) g_source_remove(guard->source);
        return guard->fired ? nullptr : shown;
    }

    // The user's click on the dialog's button of that response.
    static void click_button(GtkWidget* dialog, gint response) {
        GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
        ASSERT_NE(button, nullptr) << response;
        gtk_button_clicked(GTK_BUTTON(button));
    }

    // What the page's call answered, once it has.
    json answer() {
        EXPECT_TRUE(wait_for("window.dialogAnswer !== undefined"));
        return run("return window.dialogAnswer ?? null;");
    }

    // Whether the page is answered and hears its events now.
    void expect_page_at_work(std::string_view while_) {
        EXPECT_EQ(invoke("plugin:app|name"), (json{{"ok", "Tolvka"}})) << while_;
        EXPECT_EQ(invoke("list_companies"), (json{{"ok", json::array()}})) << while_;
        run("window.heard = []; (await import('/js/bridge.js')).onEvent('test:heard', (p) => window.heard.push(p));");
        shell->emit("test:heard", json{{"while", while_}});
        EXPECT_TRUE(wait_for("window.heard.length === 1")) << while_;
        EXPECT_EQ(run("return window.dialogAnswer ?? null;"), nullptr) << "answered before the user, " << while_;
    }
};

TEST_F(PageDialogs, WhileTheSaveDialogIsOpenThePageWorksAndThePickedPathIsItsAnswer) {
    GtkWidget* dialog =
        opened_by(fmt::format("{}.chooseSavePath('UPO_1.xml')", files_module), GTK_TYPE_FILE_CHOOSER_DIALOG);
    ASSERT_NE(dialog, nullptr) << "the save dialog kept the window's loop inside the page's call";
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_SAVE);
    gchar* offered = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(dialog));
    EXPECT_STREQ(offered, "UPO_1.xml");
    g_free(offered);
    expect_page_at_work("the save dialog open");

    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), temp_.path().c_str());
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), "UPO_1.xml");
    click_button(dialog, GTK_RESPONSE_ACCEPT);
    const std::string path = (temp_ / "UPO_1.xml").string();
    EXPECT_EQ(answer(), (json{{"ok", path}}));
    EXPECT_EQ(open_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG), nullptr);
    // The picked file is one the page may write, as the UPO's saving does.
    EXPECT_EQ(invoke("plugin:fs|write_text_file", {{"path", path}, {"data", "<UPO/>"}}), (json{{"ok", nullptr}}));
    EXPECT_EQ(test_support::read_file(temp_ / "UPO_1.xml"), "<UPO/>");
}

TEST_F(PageDialogs, EachChooserCancelledAnswersNoPath) {
    const struct {
        std::string call;
        GtkFileChooserAction action;
    } cases[] = {
        {fmt::format("{}.chooseFile()", files_module), GTK_FILE_CHOOSER_ACTION_OPEN},
        {fmt::format("{}.chooseFile({{ directory: true }})", files_module), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER},
        {fmt::format("{}.chooseSavePath('kopia.zip')", files_module), GTK_FILE_CHOOSER_ACTION_SAVE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        GtkWidget* dialog = opened_by(c.call, GTK_TYPE_FILE_CHOOSER_DIALOG);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), c.action);
        click_button(dialog, GTK_RESPONSE_CANCEL);
        EXPECT_EQ(answer(), (json{{"ok", nullptr}}));
        EXPECT_EQ(open_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG), nullptr);
    }
}

TEST_F(PageDialogs, WhileTheMessageBoxIsOpenThePageWorksUntilItIsAcknowledged) {
    GtkWidget* box = opened_by(
        "(await import('/js/bridge.js')).invoke('plugin:dialog|message', { message: 'Kopia zapisana.', title: "
        "'Kopia danych' })",
        GTK_TYPE_MESSAGE_DIALOG);
    ASSERT_NE(box, nullptr) << "the message box kept the window's loop inside the page's call";
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(box)), "Kopia danych");
    gchar* text = nullptr;
    g_object_get(box, "text", &text, nullptr);
    EXPECT_STREQ(text, "Kopia zapisana.");
    g_free(text);
    expect_page_at_work("the message box open");

    click_button(box, GTK_RESPONSE_OK);
    EXPECT_EQ(answer(), (json{{"ok", nullptr}}));
    EXPECT_EQ(open_dialog(GTK_TYPE_MESSAGE_DIALOG), nullptr);
}

// The window goes (the program ends) with a chooser and a message box open:
// both go with it, and the program started again on the same data works.
TEST_F(PageDialogs, AWindowClosedWhileItsDialogsAreOpenTakesThemAlong) {
    ASSERT_NE(opened_by(fmt::format("{}.chooseSavePath('przelewy.txt')", files_module), GTK_TYPE_FILE_CHOOSER_DIALOG),
              nullptr);
    ASSERT_NE(opened_by("(await import('/js/bridge.js')).invoke('plugin:dialog|message', { message: 'Zapisano.' })",
                        GTK_TYPE_MESSAGE_DIALOG),
              nullptr);
    shell.reset();
    spin_until([] { return false; }, std::chrono::seconds(1));
    EXPECT_EQ(open_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG), nullptr);
    EXPECT_EQ(open_dialog(GTK_TYPE_MESSAGE_DIALOG), nullptr);

    restart();
    EXPECT_EQ(invoke("list_companies"), (json{{"ok", json::array()}}));
    EXPECT_EQ(open_dialog(GTK_TYPE_DIALOG), nullptr);
}

} // namespace
