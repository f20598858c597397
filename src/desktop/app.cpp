/*
 * Runs the GTK application from start-up to the exit code. run_desktop_app fills a Program on its
 * own stack, registers the application and enters the main loop; the activate and shutdown
 * handlers get that Program by pointer. The first activation opens the Shell, later ones only
 * raise its window, and shutdown lets the Shell finish its exit work before destroying it.
 */
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>

#include "desktop/app.hpp"
#include "desktop/app_config.hpp"
#include "desktop/log_file.hpp"
#include "desktop/shell.hpp"
#include "desktop/start_failure.hpp"
#include "desktop/window_state.hpp"
#include "util/log.hpp"

namespace app_lib::desktop {

namespace {

// Must outlive g_application_run, since the handlers hold its address. An empty shell means that
// no window has been opened, and both handlers branch on that.
struct Program {
    GtkApplication* application = nullptr;
    ShellOptions options;
    std::unique_ptr<Shell> shell;
    int exit_code = 0;
};

void on_activate(GtkApplication*, gpointer data) {
    auto& program = *static_cast<Program*>(data);
    if (program.shell) {
        // A second start activates the first instance.
        log::info("app_lib", "Wykryto drugą instancję — aktywuję istniejące okno");
        GtkWindow* window = GTK_WINDOW(program.shell->window());
        gtk_widget_show_all(GTK_WIDGET(window));
        gtk_window_deiconify(window);
        gtk_window_present(window);
        return;
    }
    program.options.application = program.application;
    auto shell = Shell::open(program.options);
    if (!shell) {
        log::error("app_lib", "Błąd krytyczny aplikacji: {}", shell.error().text());
        std::fprintf(stderr, "Błąd krytyczny aplikacji: %s\n", shell.error().text().c_str());
        show_start_failure(shell.error());
        // g_application_quit takes no status, so the failure is carried here and run_desktop_app
        // prefers it to the loop's own result. The quit still emits shutdown, where the empty
        // shell leads to the warning branch.
        program.exit_code = 1;
        g_application_quit(G_APPLICATION(program.application));
        return;
    }
    program.shell = std::move(*shell);
    // The window keeps the application alive while it is hidden too.
    g_application_hold(G_APPLICATION(program.application));
    // Pairs with the hold above: destroying the window drops it and lets the main loop end. The
    // swapped connection passes the application as first argument, which g_application_release
    // expects.
    g_signal_connect_swapped(program.shell->window(), "destroy", G_CALLBACK(g_application_release),
                             program.application);
}

void on_shutdown(GApplication*, gpointer data) {
    auto& program = *static_cast<Program*>(data);
    if (!program.shell) {
        log::warn(startup_target, "Wyjście bez checkpointu WAL: brak AppState (start nie doszedł do bazy)");
        return;
    }
    // The background-service decision at exit comes first, inside exit_app.
    program.shell->exit_app();
    // Destroys the Shell while the application object still exists; left to Program's destructor,
    // that would happen after the final unref.
    program.shell.reset();
}

} // namespace

int run_desktop_app(int argc, char** argv, std::optional<db::KsefEnvironment> environment) {
    auto console = log::install_console(log::Filter::from_env("info"));
    auto file = install_log_file();
    Program program;
    for (int i = 0; i < argc; ++i) program.options.arguments.emplace_back(argv[i]);
    program.options.environment = environment;
    program.options.assets = lib::embedded_assets();
    if (auto path = startup::window::window_state_path())
        program.options.startup_note = startup::window::sanitize_window_state(*path);
    else
        program.options.startup_note = startup::window::missing_config_dir_note();

    // Unlike gtk_init, this returns FALSE without a display instead of ending the process, so the
    // message can be printed.
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "Błąd krytyczny aplikacji: brak ekranu\n");
        return 1;
    }
    std::string id(lib::application_id);
    program.application = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    GError* error = nullptr;
    // Registering before the run shows early whether the session bus can be used. In a second
    // process it succeeds too, but g_application_run then only forwards the activation to the
    // first one.
    if (!g_application_register(G_APPLICATION(program.application), nullptr, &error)) {
        log::warn(startup_target, "Brak magistrali sesji — druga instancja nie zostanie wykryta: {}",
                  error ? error->message : "");
        g_clear_error(&error);
        // Flags may change only while the application is unregistered, which holds after the
        // failure. Non-unique mode lets the run go on without the bus.
        g_application_set_flags(G_APPLICATION(program.application), G_APPLICATION_NON_UNIQUE);
    }
    g_signal_connect(program.application, "activate", G_CALLBACK(on_activate), &program);
    g_signal_connect(program.application, "shutdown", G_CALLBACK(on_shutdown), &program);
    // GLib calls this from the main loop and not in signal context, so quitting here is allowed
    // and SIGTERM passes through on_shutdown like any other exit.
    g_unix_signal_add(
        SIGTERM,
        +[](gpointer app) -> gboolean {
            g_application_quit(G_APPLICATION(app));
            return G_SOURCE_REMOVE;
        },
        program.application);
    // Only the program name is passed, so GApplication doesn't try to parse the arguments already
    // copied into options.
    int status = g_application_run(G_APPLICATION(program.application), 1, argv);
    g_object_unref(program.application);
    return program.exit_code ? program.exit_code : status;
}

} // namespace app_lib::desktop
