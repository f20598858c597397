/*
 * Builds the Polish texts for a failed start and shows them in a modal GTK dialog. The wording
 * depends on the error kind and on whether a log folder is known, and it is made apart from the
 * dialog, so it can be checked without a display. GTK must already be initialised when the dialog
 * is shown.
 */
#include "desktop/start_failure.hpp"

#include <gtk/gtk.h>

#include <fmt/format.h>

#include "platform/dirs.hpp"

namespace app_lib::desktop {

StartFailureText start_failure_text(const Error& error, const std::optional<std::filesystem::path>& log_dir) {
    // With a folder the sentence names the file tolvka.log inside it; without one it points to the
    // console. Both messages below include it.
    const std::string log =
        log_dir ? fmt::format("Szczegóły zapisano w dzienniku programu: {}.", (*log_dir / "tolvka.log").string())
                : std::string("Szczegóły wypisano na konsolę programu.");
    if (error.kind == ErrorKind::DatabaseNotUpdated) {
        return {"Nie udało się zaktualizować bazy danych",
                fmt::format("Nowa wersja programu musi dostosować bazę danych, ale ta zmiana się nie powiodła:\n\n{}"
                            "\n\nTwoje dane są nienaruszone: baza pozostała w stanie sprzed nieudanego kroku "
                            "i nic z niej nie usunięto. Usuń przyczynę opisaną powyżej i uruchom program "
                            "ponownie, a aktualizacja dokończy się sama. {} Jeśli błąd się powtarza, wyślij ten "
                            "plik do pomocy technicznej.",
                            error.text(), log)};
    }
    return {"Nie udało się uruchomić programu",
            fmt::format("Program nie może wystartować:\n\n{}\n\nUruchom go ponownie. {} Jeśli błąd się powtarza, "
                        "wyślij ten plik do pomocy technicznej.",
                        error.text(), log)};
}

void show_start_failure(const Error& error) {
    const StartFailureText text = start_failure_text(error, platform::app_log_dir());
    // The texts go through "%s" because GTK reads this argument as a printf format, and a percent
    // sign in an error text would otherwise be taken as a directive.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s",
                                               text.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.body.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), "Zamknij", GTK_RESPONSE_CLOSE);
    gtk_window_set_title(GTK_WINDOW(dialog), "Tolvka");
    // Runs its own loop until the user answers; the response is ignored, as there is nothing to
    // choose.
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

} // namespace app_lib::desktop
