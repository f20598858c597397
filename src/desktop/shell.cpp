/*
 * Builds the GTK window around a WebKit page and joins that page to the program's commands,
 * events, menus, dialogs and files. Shell::open prepares the data folder and database, then the
 * background work, then the window, and loads the page last; the window stays hidden until the
 * page sends app:ready or five seconds pass. A page's call enters at on_script_message, is checked
 * and routed by handle_call, and its answer goes back through PendingReply; events run the other
 * way, through ViewSink and ViewEmitter to deliver. Many callbacks find the shell through
 * current_shell, other threads go through on_main_thread, and the shared alive flag stops late
 * work once the shell is closing.
 */
#include "desktop/shell.hpp"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app_menu/menu.hpp"
#include "app_state.hpp"
#include "background/tasks.hpp"
#include "commands/backup.hpp"
#include "commands/dispatcher.hpp"
#include "core_events/core_events.hpp"
#include "daemon/cli_install.hpp"
#include "daemon/daemon_host.hpp"
#include "daemon/data_changed.hpp"
#include "daemon/login_start.hpp"
#include "daemon/recovery.hpp"
#include "db/app_preferences.hpp"
#include "db/wal.hpp"
#include "desktop/app_config.hpp"
#include "desktop/appearance.hpp"
#include "desktop/assets.hpp"
#include "desktop/authority.hpp"
#include "desktop/desktop.hpp"
#include "desktop/log_file.hpp"
#include "desktop/page_call.hpp"
#include "desktop/pending_action.hpp"
#include "desktop/program_icon.hpp"
#include "desktop/window_state.hpp"
#include "invoice_pdf/preview_files.hpp"
#include "mail/smtp.hpp"
#include "platform/dirs.hpp"
#include "platform/opener.hpp"
#include "settings/legacy_data_dir.hpp"
#include "settings/preferences.hpp"
#include "startup/database.hpp"
#include "startup/db_tasks.hpp"
#include "usage.hpp"
#include "util/background.hpp"
#include "util/log.hpp"
#include "util/util.hpp"
#include "version.hpp"

namespace app_lib::desktop {

namespace {

constexpr std::string_view menu_target = "app_lib::app_menu";
// The side of the About box's logo, in pixels.
constexpr int about_logo_side = 128;
constexpr std::string_view bridge_target = "app_lib::desktop";
// Events that get lost are logged under the core events' target and not under the bridge's,
// whichever class tried to send them, so a log filter on that one target finds them all together.
constexpr std::string_view web_view_sink_target = "app_lib::core_events::web_view";

// Told after the page came back from the end of its process.
constexpr std::string_view page_restarted_text =
    "Strona programu przestała działać i została wczytana od nowa. Niezapisane zmiany w otwartym formularzu "
    "przepadły.";

// Whether the window takes events: from the view's creation to the shell's
// end, except while a page whose process ended could not be brought back.
std::atomic<bool> view_takes_events{false};

// The names the view takes: letters, digits, '-', '/', ':' and '_'.
bool valid_event_name(std::string_view name) {
    // The loop below finds nothing to refuse in an empty name, so that case needs its own test.
    if (name.empty()) return false;
    // The characters are taken as unsigned char because std::isalnum is undefined for negative
    // values, which a plain char can hold for bytes above 127. By these rules "app:ready" passes,
    // while "app ready" is refused at its space.
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_') return false;
    return true;
}

// Joins the cause and the summary with "; " and leaves the separator out when there is no summary,
// so the line never ends in a dangling mark.
void log_lost_event(std::string_view name, std::string_view cause, std::string_view summary) {
    log::error(web_view_sink_target, "Nie udało się wyemitować zdarzenia {}: {}{}{}", name, cause,
               summary.empty() ? "" : "; ", summary);
}

// The switch has no default label, so a compiler can point out an enumerator that is not handled
// here. The return after it covers a value outside the three cases.
std::string_view termination_text(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "awaria";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "przekroczony limit pamięci";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "zakończony przez program";
    }
    return "nieznana przyczyna";
}

// The closing slash is part of the test that decide_policy and handle_call make with starts_with.
// Without it, an address whose host merely begins with the program's host name, such as the host
// with more letters after it, would count as the program's own.
std::string origin_prefix() { return fmt::format("{}://{}/", lib::app_scheme, lib::app_host); }

// Runs `fn` on the main thread; safe from any thread. Inside the main loop
// it runs at once; otherwise it is queued for the loop. (Invoking on the
// default context from another thread would run it on that thread whenever
// the loop happens not to hold the context.)
void on_main_thread(std::function<void()> fn) {
    // Ownership of the context is what tells "inside the loop" from "elsewhere": the main thread
    // itself, before its loop runs, is not the owner and queues like any other thread. A call that
    // runs at once also overtakes work already queued: if a worker has queued A and the main
    // thread then passes B, B runs first.
    if (g_main_context_is_owner(g_main_context_default())) {
        fn();
        return;
    }
    // The function lives on the heap until its source is removed. The destroy notify frees it, not
    // the callback, so it is also freed when the source goes without having run. The default
    // priority puts it level with ordinary events; the usual idle priority would hold it back
    // until they are done.
    auto* box = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        box, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// A call of the page waiting for its answer: the reply and the script
// context its answer is made in, held from the call until the last copy of
// its answer function goes, and let go then, once, on the main thread,
// whichever thread (a command's worker) drops it. A second answer, or one
// that comes after the window is gone, reaches neither.
class PendingReply {
  public:
    // The signal handler only lends the reply and the context, while an answer may come long after
    // it has returned, so both are held by references of this object's own.
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context, std::shared_ptr<std::atomic<bool>> alive)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))),
          alive_(std::move(alive)) {}
    // The raw pointers are captured by value because the object is gone by the time a queued
    // function runs; capturing this would leave it reading freed memory.
    ~PendingReply() {
        on_main_thread([reply = reply_, context = context_] {
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }
    // A copy would share the two raw pointers, and each destructor would release them once.
    // Sharing goes through the shared_ptr that handle_call makes.
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    // On the main thread.
    void answer(const std::string& text) {
        // A plain bool is enough here, since answers are made on the main thread; the answer
        // function in handle_call brings them over.
        if (answered_) {
            log::error(bridge_target, "Wywołanie strony otrzymało drugą odpowiedź; pominięto ją");
            return;
        }
        // Set before the look at the alive flag, so an answer dropped after the window's end still
        // counts as the one answer.
        answered_ = true;
        if (!alive_->load()) {
            log::debug(bridge_target, "Odpowiedź dla strony po zamknięciu okna pominięta");
            return;
        }
        // The page receives the answer as one string of JSON text. The reply takes what it needs
        // from the value, so the reference made here is released straight after.
        JSCValue* value = jsc_value_new_string(context_, text.c_str());
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
    }

  private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    std::shared_ptr<std::atomic<bool>> alive_;
    bool answered_ = false;
};

} // namespace

// The state behind Shell, used mainly on the main thread. Members are destroyed in the reverse of
// their order here, so a member that runs threads has to stand below the data those threads use.
struct Shell::Impl {
    ShellOptions options;
    // Carries a reference of its own, taken in open and released in the shell's destructor, so the
    // pointer stays valid even after GTK has destroyed the window.
    GtkWidget* window = nullptr;
    // Borrowed: the box inside the window owns the view, so the view goes when the window is
    // destroyed.
    WebKitWebView* view = nullptr;
    // These three are also in the items map. build_menu_bar keeps them apart so that
    // refresh_background_menu can reach them without a search; like the widgets in the map, they
    // belong to their menu.
    GtkWidget* status_item = nullptr;
    GtkWidget* start_item = nullptr;
    GtkWidget* stop_item = nullptr;
    // The transparent comparison lets menu_item search with a string_view without building a
    // std::string for it.
    std::map<std::string, GtkWidget*, std::less<>> items; // the menu's own items by id
    GdkPixbuf* about_logo = nullptr;                      // none when the program's image could not be read

    std::filesystem::path data_dir;
    app_state::SharedAppState state;
    commands::CommandContext context;
    std::unique_ptr<commands::TaskPool> tasks;
    std::unique_ptr<lib::FsScope> fs_scope;
    lib::AssetTable assets{{}};
    util::BackgroundThreads threads;
    // A jthread asks its thread to stop and joins it when destroyed. Declared below the state, the
    // context and the data folder, it has ended before any of those are taken apart.
    std::jthread pending_watcher;

    // Turns true with the first app:ready and stays so, even while the page is loaded again after
    // its process ended. A later app:ready is told apart by restoring_page.
    std::atomic<bool> ready{false};
    // Counts the window's moves and resizes. A save timer carries the number it was started with
    // and does its work only if no newer event has raised the count since.
    std::atomic<std::uint64_t> save_generation{0};
    // Makes exit_app a one-time step, since both the destructor and a restart call it.
    bool exited = false;

    // Answers of commands that arrive after the window is gone are dropped.
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);

    void emit(std::string_view event, const nlohmann::json& payload);
    // The event as JSON text to the page; a call that the page refuses is
    // logged with the payload's summary.
    void deliver(const std::string& name, const std::string& text, std::string summary);
    // The page's process ended: the page is loaded again, once, and told
    // what was lost when it is back (handle_app_ready).
    void restore_page(WebKitWebProcessTerminationReason reason);
    // True from the start of a reload until the page's next app:ready. It tells a page that has
    // come back from one that repeats its signal, and a first loss of the process from a second
    // one during the reload.
    bool restoring_page = false;
    void handle_call(const std::string& message, WebKitScriptMessageReply* reply, JSCContext* js);
    commands::CommandReply plugin_call(std::string_view command, const nlohmann::json& args);
    // The page's dialogs: shown without waiting, each answers its call once
    // the user has answered it, so the page's other calls and the events to
    // it go on while one is open (a loop of the dialog's own inside the
    // page's call would take them all in the middle of that call).
    using PageAnswer = std::function<void(const commands::CommandAnswer&)>;
    void open_page_dialog(std::string_view name, const nlohmann::json& args, PageAnswer answer);
    void choose_file(const FileChoice& choice, lib::PickedKind kind, PageAnswer answer);
    void show_page_dialog(GObject* dialog, std::function<void(gint response)> answered);
    void page_dialog_answered(GObject* dialog, gint response);
    // The dialogs still open when the page or the window goes: closed, their calls unanswered.
    void close_page_dialogs();
    struct PageDialog {
        GObject* dialog = nullptr; // a reference held: a GtkFileChooserNative or a GtkDialog
        std::function<void(gint response)> answered;
    };
    std::list<PageDialog> page_dialogs;
    void handle_app_ready();
    void handle_menu(std::string_view id);
    void reset_window_size();
    Result<void> save_window_state(startup::window::StateFlags flags);
    void restore_window_state();
    void refresh_background_menu(const daemon::HostState& state);
    void exit_app();
    // The one-time notice about background work; true when it is shown and the window stays.
    bool show_close_notice();
    void mark_close_notice_shown();
    // Asks the page whether it may be left (a form with unsaved changes asks
    // the user), then runs `then`; a page that cannot answer lets it go.
    void ask_page_to_leave(std::function<void()> then);
    // The window's close, once the page let it go: the notice about
    // background work when it is due, else the program ends.
    void close_after_question();
    void quit_program();
    // True while the page is considering the question, so that a second click on the close button
    // does not ask it again.
    bool asking_to_leave = false;
};

namespace {

// The open shell, not owned here. It is set near the end of open and cleared last in the
// destructor, so callbacks that use it test it for null first. Other threads do not read it
// directly: they send a function through on_main_thread and the test happens there.
Shell::Impl* current_shell = nullptr;

// The page's event function, called with its arguments as values. An
// event is refused at once when its name is not one the view takes or the
// window has no page to take it; a call that the page then fails is logged
// when it comes back (Shell::Impl::deliver).
class ViewEmitter final : public startup::FrontendEmitter {
  public:
    explicit ViewEmitter(std::shared_ptr<std::atomic<bool>> alive) : alive_(std::move(alive)) {}
    Result<void> emit(std::string_view event, const nlohmann::json& payload) override {
        std::string text;
        try {
            // This dump throws on text that is not valid UTF-8, and the sender gets that as a
            // failure. Shell::Impl::emit differs: it replaces the bad bytes and sends the event.
            text = payload.dump();
        } catch (const nlohmann::json::exception& e) {
            return fail(fmt::format("dane zdarzenia nie dają się zapisać jako JSON: {}", e.what()));
        }
        return emit_text(event, std::move(text), core_events::event_log_fields(payload));
    }

    // Success means that the event was accepted, not that the page has had it: from another thread
    // it is still waiting in the main loop's queue. Whatever goes wrong after this point appears
    // in the log alone. The name is copied because the caller's view of it need not last until the
    // queued function runs.
    Result<void> emit_text(std::string_view event, std::string text, std::string summary) {
        if (!valid_event_name(event)) return fail(fmt::format("nieprawidłowa nazwa zdarzenia: {}", event));
        // This flag is atomic and can be read on any thread. The alive flag is looked at later, on
        // the main thread, because the window may close between the two moments.
        if (!view_takes_events.load()) return fail("okno nie ma strony, która przyjęłaby zdarzenie");
        on_main_thread([alive = alive_, name = std::string(event), text = std::move(text),
                        summary = std::move(summary)]() mutable {
            // Only to the page of the window that sent it, never to one opened after it.
            if (alive->load() && current_shell)
                current_shell->deliver(name, text, std::move(summary));
            else
                log_lost_event(name, "okno zostało zamknięte", summary);
        });
        return {};
    }

  private:
    std::shared_ptr<std::atomic<bool>> alive_;
};

// The core events to the page. A payload that does not serialise goes as
// null; an event that the window refuses is logged and lost.
class ViewSink final : public core_events::EventSink {
  public:
    explicit ViewSink(std::shared_ptr<ViewEmitter> frontend) : frontend_(std::move(frontend)) {}
    // The function is noexcept, so an exception leaving it would end the program. That is why the
    // outer catch takes everything, failures of the logging and of memory included.
    void emit(core_events::CoreEvent kind, nlohmann::json payload) noexcept override {
        try {
            const std::string_view name = core_events::core_event_name(kind);
            std::string text;
            try {
                text = payload.dump();
            } catch (const nlohmann::json::exception& e) {
                core_events::log_serialisation_failure(e.what());
                // The payload is replaced as well as its text, so that the summary built below
                // describes the null that is really sent.
                payload = nullptr;
                text = "null";
            }
            // Passed on as a copy, since the error branch still needs it after emit_text has taken
            // its own.
            std::string summary = core_events::event_log_fields(payload);
            if (auto sent = frontend_->emit_text(name, std::move(text), summary); !sent)
                log_lost_event(name, sent.error().text(), summary);
        } catch (...) {
            // An event never fails towards its emitter.
        }
    }

  private:
    std::shared_ptr<ViewEmitter> frontend_;
};

// ---- the scheme: the embedded front-end with the policy on every reply

void answer_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    if (!current_shell) return;
    std::string host;
    if (const char* uri = webkit_uri_scheme_request_get_uri(request)) {
        std::string_view text(uri);
        auto start = text.find("://");
        if (start != std::string_view::npos) {
            auto rest = text.substr(start + 3);
            host = std::string(rest.substr(0, rest.find('/')));
        }
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto reply = current_shell->assets.answer(path ? path : "/");
    // A wrong host and an unknown path both end as "not found". The asset table was asked first,
    // so a reply in hand here means that the host was the reason; otherwise the table's own error
    // text is passed on.
    if (host != lib::app_host || !reply) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND,
                                            reply ? "unknown host" : reply.error().text().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto size = reply->bytes.size();
    // WebKit reads the stream after this function has returned, when reply is gone. The stream
    // therefore gets its own copy of the bytes and frees it with g_free when it is done.
    GInputStream* stream =
        g_memory_input_stream_new_from_data(g_memdup2(reply->bytes.data(), size), static_cast<gssize>(size), g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    std::string type(reply->content_type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    std::string policy(lib::content_security_policy);
    // The headers replace the response's own: the content type goes with them.
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    // Set on each successful answer and not just on the start page, so every file served from the
    // scheme carries the same policy. The nosniff header makes the declared content type binding,
    // which is one more reason why that type has to be right.
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // The response takes over the headers, so they are not released here. The response and the
    // stream are different: they still hold the references made above, which the last two lines
    // give back.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// ---- navigation: the page's origin only

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    // Has to come before the cast below, because a response decision is another type of object and
    // carries no navigation action.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string address = uri ? uri : "";
    // Both conditions are needed: a request for a new window is not accepted even for the
    // program's own address. Such a request falls through to the refusal below, so the program
    // keeps to its one view.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && address.starts_with(origin_prefix())) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // The view's decision is made first and is the same for every address that gets here. Whether
    // the address then opens in another program is a separate matter, and a failure there does not
    // bring the navigation back.
    webkit_policy_decision_ignore(decision);
    // A link the user followed to a web, mail or telephone address opens outside.
    if (lib::opener_allows(address) && webkit_navigation_action_is_user_gesture(action)) {
        if (auto opened = platform::system_opener()->open(address); !opened)
            log::error(bridge_target, "Nie udało się otworzyć adresu {}: {}", address, opened.error().text());
    } else {
        log::warn(bridge_target, "Odrzucono nawigację do {}", address);
    }
    // TRUE says that the decision has been made. FALSE would let WebKit's default handling have
    // its own say on it.
    return TRUE;
}

// ---- the bridge

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    if (!current_shell) return FALSE;
    // The conversion gives null for a value that has no JSON form, such as undefined. The text
    // "null" then stands for it, and read_page_call judges it like any other message.
    char* json = jsc_value_to_json(value, 0);
    std::string message = json ? json : "null";
    g_free(json);
    current_shell->handle_call(message, reply, jsc_value_get_context(value));
    // TRUE promises WebKit an answer, now or later. It can be kept after this function returns
    // because handle_call puts the reply in a PendingReply, which holds its own reference.
    return TRUE;
}

// {ok} or {err, kind, field?, httpStatus?, retryAfter?, argument?}: the page chooses its
// words by the kind and places them by the field; `err` stays as it came.
std::string reply_text(const commands::CommandAnswer& outcome) {
    // Optional fields are left out and not sent as null, so the page can test for their presence.
    // A success carries "ok" alone, even when its value is null.
    nlohmann::ordered_json reply;
    if (outcome) {
        reply["ok"] = *outcome;
    } else {
        const auto& failure = outcome.error();
        reply["err"] = failure.value;
        reply["kind"] = error_kind_text(failure.kind);
        if (failure.field) reply["field"] = *failure.field;
        if (failure.http_status) reply["httpStatus"] = *failure.http_status;
        if (failure.retry_after) reply["retryAfter"] = failure.retry_after->count();
        if (failure.argument) reply["argument"] = true;
    }
    // Replacing bad bytes keeps this dump from throwing. It matters for read_text_file, which puts
    // a file's bytes into the answer unchecked: a byte that is not valid UTF-8 arrives at the page
    // as the replacement character and the call still gets its answer.
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---- the guard's view of the GTK window

class GtkGuardedWindow final : public startup::window::GuardedWindow {
  public:
    // Translates between two units. GTK counts in logical pixels, while the sizes, places and
    // monitors handed to the guard are in device pixels, so the reading methods multiply by the
    // scale factor. set_logical_size is the exception and takes its numbers as GTK does.
    explicit GtkGuardedWindow(Shell::Impl& shell) : shell_(shell) {}
    using Size = startup::window::Size;
    using Monitor = startup::window::Monitor;
    using Rect = startup::window::Rect;

    GtkWindow* window() const { return GTK_WINDOW(shell_.window); }
    double scale() const { return gtk_widget_get_scale_factor(shell_.window); }
    // Compares the display's type name, which needs no header of the Wayland backend. Without a
    // display the answer is false.
    static bool wayland() {
        GdkDisplay* display = gdk_display_get_default();
        return display && std::string_view(G_OBJECT_TYPE_NAME(display)) == "GdkWaylandDisplay";
    }
    static Monitor monitor_of(GdkMonitor* monitor) {
        GdkRectangle area;
        // The work area leaves out panels and docks, so a window placed by it is not hidden behind
        // them. GTK gives it in logical pixels: at scale 2 an area of 1920 × 1053 at (0, 27)
        // becomes 3840 × 2106 at (0, 54).
        gdk_monitor_get_workarea(monitor, &area);
        int scale = gdk_monitor_get_scale_factor(monitor);
        return {{std::int64_t(area.x) * scale, std::int64_t(area.y) * scale, std::int64_t(area.width) * scale,
                 std::int64_t(area.height) * scale},
                double(scale)};
    }

    Result<Size> inner_size() override {
        int width = 0, height = 0;
        gtk_window_get_size(window(), &width, &height);
        return Size{width * scale(), height * scale()};
    }
    Result<double> scale_factor() override { return scale(); }
    Result<std::optional<Monitor>> current_monitor() override {
        GdkWindow* gdk = gtk_widget_get_window(shell_.window);
        // A widget has no GDK window before it is realized. That is reported as "no monitor known"
        // and not as an error, and center then turns to the list of monitors. handle_app_ready
        // realizes the window first so that the guard can be told its monitor.
        if (!gdk) return std::optional<Monitor>{};
        GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_display_get_default(), gdk);
        if (!monitor) return std::optional<Monitor>{};
        return std::optional<Monitor>(monitor_of(monitor));
    }
    Result<std::vector<Monitor>> available_monitors() override {
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return fail("brak ekranu");
        std::vector<Monitor> monitors;
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
            monitors.push_back(monitor_of(gdk_display_get_monitor(display, i)));
        return monitors;
    }
    Result<Rect> outer_rect() override {
        // Wayland tells a client nothing of its position: size only.
        if (wayland()) return fail("położenie okna nieznane na sesji Wayland");
        int x = 0, y = 0, width = 0, height = 0;
        gtk_window_get_position(window(), &x, &y);
        gtk_window_get_size(window(), &width, &height);
        double s = scale();
        return Rect{std::int64_t(x * s), std::int64_t(y * s), std::int64_t(width * s), std::int64_t(height * s)};
    }
    Result<void> set_logical_size(Size size) override {
        gtk_window_resize(window(), int(size.width), int(size.height));
        return {};
    }
    Result<void> center() override {
        auto monitor = current_monitor();
        std::optional<Monitor> target = monitor && *monitor ? *monitor : std::optional<Monitor>{};
        if (!target) {
            auto all = available_monitors();
            if (!all || all->empty()) return fail("brak monitora");
            target = all->front();
        }
        int width = 0, height = 0;
        gtk_window_get_size(window(), &width, &height);
        // The monitor's numbers go back to logical pixels, which is what the window's size and
        // gtk_window_move use. For a monitor 3840 wide starting at 3840, at scale 2, and a window
        // 1200 wide, x is 1920 + (1920 − 1200) / 2 = 2280.
        double s = target->scale;
        gtk_window_move(window(), int(target->physical.x / s + (target->physical.width / s - width) / 2),
                        int(target->physical.y / s + (target->physical.height / s - height) / 2));
        return {};
    }
    Result<void> save_state(startup::window::StateFlags flags) override { return shell_.save_window_state(flags); }

  private:
    Shell::Impl& shell_;
};

// ---- the menu bar

void add_accelerator(GtkWidget* item, GtkAccelGroup* accelerators, std::string_view accelerator) {
    // Two ways lead to an item without a shortcut, neither of them an error: the accelerator
    // translates to an empty text, or GTK cannot parse it and leaves the key at zero.
    if (auto gtk = app_menu::gtk_accelerator(accelerator); !gtk.empty()) {
        guint key = 0;
        GdkModifierType mods{};
        gtk_accelerator_parse(gtk.c_str(), &key, &mods);
        if (key) gtk_widget_add_accelerator(item, "activate", accelerators, key, mods, GTK_ACCEL_VISIBLE);
    }
}

GtkWidget* menu_item(Shell::Impl& shell, GtkAccelGroup* accelerators, std::string_view id, std::string_view label,
                     std::string_view accelerator) {
    GtkWidget* item = gtk_menu_item_new_with_label(std::string(label).c_str());
    gtk_widget_set_name(item, std::string(id).c_str());
    add_accelerator(item, accelerators, accelerator);
    // The handler needs the id for as long as the item exists, which a string_view does not
    // promise. The copy belongs to the signal connection and is deleted with it when the item
    // goes.
    auto* name = new std::string(id);
    g_signal_connect_data(
        item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            if (current_shell) current_shell->handle_menu(*static_cast<std::string*>(data));
        }),
        name, [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); }, GConnectFlags(0));
    (void)shell;
    return item;
}

// The PNG decoded by the loader that draws it; a new reference.
Result<GdkPixbuf*> decode_png(std::span<const unsigned char> png) {
    if (png.empty()) return fail("obraz jest pusty");
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return fail("brak dekodera PNG");
    GError* error = nullptr;
    // A failed write has already filled error, and GLib does not allow a second error to be stored
    // over the first. That is why the close is given the error's address only after a good write
    // and null after a bad one.
    bool read = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error);
    // A loader is closed however its write ended.
    if (!gdk_pixbuf_loader_close(loader, read ? &error : nullptr)) read = false;
    GdkPixbuf* image = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    // The loader owns its image and lends it out, so a reference is taken before the loader is
    // released further down. The caller has to give that reference back.
    if (image) g_object_ref(image);
    // The message belongs to the error, so it is copied before the error is cleared.
    std::string cause = error ? error->message : "obraz jest pusty";
    g_clear_error(&error);
    g_object_unref(loader);
    if (!image) return fail(std::move(cause));
    return image;
}

// The program's image as the About box's logo and every window's icon; an
// image that cannot be read loses both, each said in the log, and nothing else.
void load_program_icon(Shell::Impl& shell) {
    auto decoded = decode_png(shell.options.program_icon.value_or(program_icon_png()));
    if (!decoded) {
        log::warn(menu_target, "Failed to load About dialog icon: {}", decoded.error().text());
        log::warn(startup_target, "failed to load the default window icon from the application icon resource: {}",
                  decoded.error().text());
        // An empty list takes away whatever default icon was set before, so no earlier image is
        // left on the windows.
        gtk_window_set_default_icon_list(nullptr);
        return;
    }
    // Each call makes a new image with a reference of its own. The one for the logo stays with the
    // shell until its destructor.
    const auto scaled = [&](int side) { return gdk_pixbuf_scale_simple(*decoded, side, side, GDK_INTERP_HYPER); };
    // The box draws its logo as large as the image is: at the size of the desktop's own About boxes.
    shell.about_logo = scaled(about_logo_side);
    // The sizes a window's icon comes in; the whole image is more than the window system takes.
    GList* sizes = nullptr;
    // The window system gets several sizes to choose from. GTK holds its own references to the
    // list's images, so the list and the references made here are freed as soon as the default is
    // set.
    for (const int side : {256, 128, 64, 32}) sizes = g_list_append(sizes, scaled(side));
    gtk_window_set_default_icon_list(sizes);
    g_list_free_full(sizes, g_object_unref);
    g_object_unref(*decoded);
}

// Cases that name an editing command break out of the switch and share the call at the end, which
// runs the command in the page. The other cases do their work on the window and return before it,
// since they have no command to pass.
void run_standard(Shell::Impl& shell, app_menu::Standard standard) {
    using app_menu::Standard;
    GtkWindow* window = GTK_WINDOW(shell.window);
    const char* editing = nullptr;
    switch (standard) {
    case Standard::Undo: editing = WEBKIT_EDITING_COMMAND_UNDO; break;
    case Standard::Redo: editing = WEBKIT_EDITING_COMMAND_REDO; break;
    case Standard::Cut: editing = WEBKIT_EDITING_COMMAND_CUT; break;
    case Standard::Copy: editing = WEBKIT_EDITING_COMMAND_COPY; break;
    case Standard::Paste: editing = WEBKIT_EDITING_COMMAND_PASTE; break;
    case Standard::SelectAll: editing = WEBKIT_EDITING_COMMAND_SELECT_ALL; break;
    case Standard::Minimize: gtk_window_iconify(window); return;
    case Standard::Maximize:
        if (gtk_window_is_maximized(window))
            gtk_window_unmaximize(window);
        else
            gtk_window_maximize(window);
        return;
    // Goes through the window's delete-event, just as the close button does, so the page is asked
    // first and the notice about background work can follow. Quit asks the page as well, but then
    // ends the program without that notice.
    case Standard::CloseWindow: gtk_window_close(window); return;
    case Standard::Quit:
        shell.ask_page_to_leave([] {
            if (current_shell) current_shell->quit_program();
        });
        return;
    case Standard::About: {
        static const char* const authors[] = {"tovo", nullptr};
        std::string name(lib::product_name);
        std::string site(app_menu::vendor_site());
        gtk_show_about_dialog(window, "program-name", name.c_str(), "version", app_lib::version, "website",
                              site.c_str(), "website-label", "tovo", "copyright", "© tovo", "authors", authors,
                              "license-type", GTK_LICENSE_CUSTOM, "license", "Licencja: zobacz stronę producenta",
                              "logo", shell.about_logo, nullptr);
        return;
    }
    default: return;
    }
    webkit_web_view_execute_editing_command(shell.view, editing);
}

GtkWidget* build_menu_bar(Shell::Impl& shell, GtkAccelGroup* accelerators) {
    GtkWidget* bar = gtk_menu_bar_new();
    for (const auto& submenu : app_menu::menu_bar()) {
        GtkWidget* top = gtk_menu_item_new_with_label(std::string(submenu.title).c_str());
        GtkWidget* menu = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(menu), accelerators);
        // Starts as true so that a menu does not open with a line. In the sequence item,
        // separator, hidden entry, separator, item, the hidden entry leaves the flag alone, so the
        // second separator is dropped and one line remains.
        bool last_was_separator = true;
        for (const auto& entry : submenu.entries) {
            GtkWidget* widget = nullptr;
            switch (entry.kind) {
            case app_menu::EntryKind::Separator:
                if (last_was_separator) continue; // left-out standard entries leave no doubled line
                widget = gtk_separator_menu_item_new();
                break;
            case app_menu::EntryKind::Standard: {
                // This continue belongs to the loop and not to the switch, so it skips the update
                // of last_was_separator too. An entry that is not shown must not count as
                // something between two lines.
                if (!app_menu::standard_shown_on_linux(entry.standard)) continue;
                widget = gtk_menu_item_new_with_label(std::string(app_menu::standard_label(entry.standard)).c_str());
                add_accelerator(widget, accelerators, app_menu::standard_accelerator(entry.standard));
                // The enumerator travels inside the pointer itself, so nothing is allocated and
                // the connection needs no function to free it.
                auto which = entry.standard;
                g_signal_connect_data(widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                                          if (current_shell)
                                              run_standard(*current_shell,
                                                           static_cast<app_menu::Standard>(GPOINTER_TO_INT(data)));
                                      }),
                                      GINT_TO_POINTER(int(which)), nullptr, GConnectFlags(0));
                break;
            }
            case app_menu::EntryKind::Item:
                widget = menu_item(shell, accelerators, entry.id, entry.label, entry.accelerator);
                shell.items.emplace(entry.id, widget);
                if (entry.id == "daemon_status") shell.status_item = widget;
                if (entry.id == "daemon_start") shell.start_item = widget;
                if (entry.id == "daemon_stop") shell.stop_item = widget;
                break;
            }
            last_was_separator = entry.kind == app_menu::EntryKind::Separator;
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
        }
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    }
    // The status item shows text and is never enabled, here or in refresh_background_menu. All
    // three items must have been found in the table above, since they are used without a test.
    // They begin in the starting state and follow the host once its first state reaches the main
    // loop.
    gtk_widget_set_sensitive(shell.status_item, FALSE);
    auto label = app_menu::background_status_label(daemon::HostStarting{});
    gtk_menu_item_set_label(GTK_MENU_ITEM(shell.status_item), label.text.c_str());
    gtk_widget_set_sensitive(shell.start_item, FALSE);
    gtk_widget_set_sensitive(shell.stop_item, FALSE);
    return bar;
}

// ---- the files the page writes

// A text argument of a page's call; none when it is missing or not a text.
std::optional<std::string> text_argument(const nlohmann::json& args, const char* key) {
    // On a value that is not an object, find gives end, so arguments sent as null or as a list
    // count as lacking the key and cause no exception.
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The bytes of a file the page writes: its `data` as a list of numbers from 0 to 255.
std::optional<std::string> file_bytes(const nlohmann::json& args) {
    auto it = args.find("data");
    if (it == args.end() || !it->is_array()) return std::nullopt;
    std::string bytes;
    bytes.reserve(it->size());
    for (const auto& byte : *it) {
        // One bad element refuses the whole file; nothing is cut to fit a byte. The list [72, 105]
        // gives "Hi", while -1, 1.5 and 256 each give none. An empty list is valid and gives an
        // empty file.
        if (!byte.is_number_unsigned() || byte.get<std::uint64_t>() > 255) return std::nullopt;
        bytes.push_back(static_cast<char>(byte.get<std::uint64_t>()));
    }
    return bytes;
}

// ---- the saved window state

nlohmann::json read_state_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return nlohmann::json::object();
    std::stringstream text;
    text << in.rdbuf();
    // The last argument turns parse exceptions off, and a text that does not parse gives a value
    // that is no object. A missing file, a damaged one and one holding, say, a list therefore all
    // read as an empty object, so callers can use keys without a test.
    auto document = nlohmann::json::parse(text.str(), nullptr, false);
    return document.is_object() ? document : nlohmann::json::object();
}

} // namespace

// The direct way for code on the main thread: it calls deliver without the queue, because deliver
// calls WebKit. Bytes that are not valid UTF-8 are replaced, so no event is lost to its text.
void Shell::Impl::emit(std::string_view event, const nlohmann::json& payload) {
    deliver(std::string(event), payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
            core_events::event_log_fields(payload));
}

namespace {

// An event on its way into the page, as its end is logged.
struct DeliveredEvent {
    std::string name;
    std::string summary;
    std::shared_ptr<std::atomic<bool>> alive; // the window's that sent it
};

} // namespace

void Shell::Impl::deliver(const std::string& name, const std::string& text, std::string summary) {
    if (!view) {
        log_lost_event(name, "okno nie ma widoku strony", summary);
        return;
    }
    // Name and payload go to the function as arguments and are not written into the script, so
    // quotes or code inside a payload stay plain text. GVariant strings must be valid UTF-8, which
    // the dumps that produce the payload text see to.
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&arguments, "{sv}", "name", g_variant_new_string(name.c_str()));
    g_variant_builder_add(&arguments, "{sv}", "payloadText", g_variant_new_string(text.c_str()));
    // The script tests for the page's function before calling it. A page that has not defined it
    // yet makes the expression undefined, which is not an error, and so nothing is logged in that
    // case.
    webkit_web_view_call_async_javascript_function(
        view, "window.tolvkaEvent && window.tolvkaEvent(name, payloadText)", -1, g_variant_builder_end(&arguments),
        nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Takes back ownership of the object allocated for this call, so it is freed on every
            // way out of the callback.
            std::unique_ptr<DeliveredEvent> event(static_cast<DeliveredEvent*>(data));
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value) g_object_unref(value);
            // A call cut short by the window's end is no lost event of a running program.
            if (error && event->alive->load()) log_lost_event(event->name, error->message, event->summary);
            g_clear_error(&error);
        },
        new DeliveredEvent{name, std::move(summary), alive});
}

void Shell::Impl::restore_page(WebKitWebProcessTerminationReason reason) {
    // The page that opened them is gone: their answers would reach no one.
    close_page_dialogs();
    // The flag is still set if the page never reached app:ready after the reload. So the first end
    // of the process leads to a reload, an end during that reload leads here, and one after a
    // successful return may be reloaded once more.
    if (restoring_page) {
        // Gone again before the page came back: loading it once more would go round in circles.
        log::error(bridge_target,
                   "Proces strony zakończył się ponownie ({}), zanim strona wróciła; okno zostaje bez "
                   "strony",
                   termination_text(reason));
        // From here on emit_text refuses events at once, and their senders learn of it, instead of
        // queuing them for a page that will not come back.
        view_takes_events = false;
        GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window), GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                                   GTK_BUTTONS_OK, "%s", "Okno programu przestało działać");
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                                 "Strony programu nie udało się wczytać od nowa. Zamknij Tolvkę i "
                                                 "uruchom ją ponownie.");
        // The dialog is shown without waiting, so it has to remove itself. The swapped connection
        // passes the dialog as the first argument, which lets gtk_widget_destroy serve as the
        // handler directly.
        g_signal_connect_swapped(dialog, "response", G_CALLBACK(gtk_widget_destroy), dialog);
        gtk_widget_show(dialog);
        return;
    }
    log::error(bridge_target, "Proces strony zakończył się ({}); strona zostanie wczytana od nowa",
               termination_text(reason));
    // Set before the load begins, because both the next app:ready and another end of the process
    // read it. The ready flag is left true, which is what sends that app:ready into the branch for
    // a returning page.
    restoring_page = true;
    std::string start(lib::start_address);
    webkit_web_view_load_uri(view, start.c_str());
}

void Shell::Impl::handle_call(const std::string& message, WebKitScriptMessageReply* reply, JSCContext* js) {
    // Each way through this function either answers or hands the answer function on. Copies of
    // that function share one PendingReply, which stays alive with the last of them, so a worker
    // can answer long after this call has ended.
    auto pending = std::make_shared<PendingReply>(reply, js, alive);
    PageAnswer answer = [pending](const commands::CommandAnswer& outcome) {
        // The text is built on the thread that answers, and the finished string alone crosses to
        // the main thread, where WebKit may be used. The capture of pending keeps the reply alive
        // until that function has run.
        on_main_thread([pending, text = reply_text(outcome)] { pending->answer(text); });
    };
    auto call = read_page_call(message);
    if (!call) {
        answer(std::unexpected(nlohmann::ordered_json("invalid command message")));
        return;
    }
    std::string command = std::move(call->command);
    nlohmann::json args = std::move(call->args);

    // The origin is judged by the address the view shows at the moment of the call, not by
    // anything in the message. A view without an address counts as remote.
    const char* uri = webkit_web_view_get_uri(view);
    bool local = uri && std::string_view(uri).starts_with(origin_prefix());
    lib::CallSource source{lib::main_window_label, local ? lib::CallOrigin::Local : lib::CallOrigin::Remote};
    if (auto allowed = lib::authorize_call(command, source); !allowed) {
        log::warn(bridge_target, "{}", allowed.error().text());
        answer(std::unexpected(nlohmann::ordered_json(allowed.error().text())));
        return;
    }
    if (command == "plugin:dialog|open" || command == "plugin:dialog|save" || command == "plugin:dialog|message") {
        // These calls are taken out before the other plugin calls because their answer waits for
        // the user, while plugin_call returns its answer at once. The name follows the bar: in
        // "plugin:dialog|save" the bar is at 13, so "save" is passed on.
        open_page_dialog(std::string_view(command).substr(command.find('|') + 1), args, std::move(answer));
        return;
    }
    // Handled before the look at the database, since no plugin call uses it.
    if (command.starts_with("plugin:")) {
        answer(plugin_call(command, args));
        return;
    }
    if (!state) {
        answer(std::unexpected(nlohmann::ordered_json("Baza danych nie jest otwarta")));
        return;
    }
    // The answer is copied here and not moved, as the line after still needs it: when no handler
    // of that name exists, the call has to be refused from here.
    commands::CommandCall dispatched{command, std::move(args), answer};
    if (!commands::invoke_handler(desktop_command_table(), context, *tasks, std::move(dispatched)))
        answer(std::unexpected(nlohmann::ordered_json(commands::not_found_text(command))));
}

commands::CommandReply Shell::Impl::plugin_call(std::string_view command, const nlohmann::json& args) {
    auto text_arg = [&](const char* key) { return text_argument(args, key); };
    auto failure = [](std::string text) { return std::unexpected(nlohmann::ordered_json(std::move(text))); };
    // Splits the command at the bar. In "plugin:fs|exists" the bar is at 9, so the name is
    // "exists" and the group is the 9 − 7 = 2 characters after "plugin:", "fs". With no bar, npos
    // + 1 is 0 and the name is the whole command, which matches nothing and ends at the last line.
    std::string_view name = command.substr(command.find('|') + 1);
    std::string_view group = command.substr(7, command.find('|') - 7);

    if (group == "event") {
        // The one event from the page that is acted on here. Other events and the listen calls
        // just get null: the program keeps no list of listeners, since deliver hands each event to
        // a single function of the page.
        if (name == "emit" && text_arg("event") == "app:ready") handle_app_ready();
        if (name == "emit" || name == "listen" || name == "unlisten") return nlohmann::ordered_json(nullptr);
    }
    if (group == "app" && name == "version") return nlohmann::ordered_json(app_lib::version);
    if (group == "app" && name == "name") return nlohmann::ordered_json(std::string(lib::product_name));
    if (group == "log" && name == "log") {
        // The page's message is passed as an argument and not as the format, so braces in it are
        // written as they are.
        log::info("app_lib::frontend", "{}", text_arg("message").value_or(""));
        return nlohmann::ordered_json(nullptr);
    }
    if (group == "opener" && name == "open_url") {
        auto url = text_arg("url");
        if (!url) return failure("missing url");
        // The same list of permitted addresses that decide_policy uses, so a script gets no
        // further with this call than a clicked link does.
        if (!lib::opener_allows(*url)) return failure(fmt::format("Not allowed to open url {}", *url));
        if (auto opened = platform::system_opener()->open(*url); !opened) return failure(opened.error().text());
        return nlohmann::ordered_json(nullptr);
    }
    if (group == "opener" && name == "reveal_item_in_dir") {
        // The folder of a file the page may reach (one the user saved, say), in the file manager.
        auto path = text_arg("path");
        if (!path) return failure("missing path");
        if (!fs_scope->allows(*path)) return failure(fmt::format("forbidden path: {}", *path));
        auto opener = options.opener ? options.opener : platform::system_opener();
        if (auto opened = opener->open(std::filesystem::path(*path).parent_path()); !opened)
            return failure(fmt::format("Nie udało się otworzyć folderu: {}", opened.error().text()));
        return nlohmann::ordered_json(nullptr);
    }
    if (group == "fs") {
        auto path = text_arg("path");
        if (!path) return failure("missing path");
        // Stands before every file operation, the question whether a file exists included, so a
        // path outside the scope tells the page nothing beyond the refusal.
        if (!fs_scope->allows(*path)) return failure(fmt::format("forbidden path: {}", *path));
        std::error_code ec;
        if (name == "exists") return nlohmann::ordered_json(std::filesystem::exists(*path, ec));
        if (name == "mkdir") {
            // A folder that is already there is not an error, so the page may call this without
            // asking first.
            std::filesystem::create_directories(*path, ec);
            if (ec) return failure(util::os_error_text(ec.value()));
            return nlohmann::ordered_json(nullptr);
        }
        if (name == "read_text_file") {
            std::ifstream in(*path, std::ios::binary);
            if (!in) return failure(fmt::format("failed to open file at path: {}", *path));
            std::stringstream text;
            text << in.rdbuf();
            return nlohmann::ordered_json(text.str());
        }
        if (name == "write_text_file" || name == "write_file") {
            // The two commands differ just in how the data arrives: write_file takes a list of
            // byte values, for binary content, and write_text_file a string. Both are then written
            // by the same atomic function.
            auto data = name == "write_file" ? file_bytes(args) : text_arg("data");
            if (!data) return failure("missing data");
            if (auto written = util::write_file_atomic(*path, *data); !written) return failure(written.error().text());
            return nlohmann::ordered_json(nullptr);
        }
        if (name == "read_dir") {
            // If the folder cannot be opened, the iterator made with ec equals the end and the
            // loop does not run. The error is therefore looked at after the loop, and an empty
            // list is returned only for a folder that could be opened.
            nlohmann::ordered_json entries = nlohmann::ordered_json::array();
            for (const auto& entry : std::filesystem::directory_iterator(*path, ec))
                entries.push_back({{"name", entry.path().filename().string()},
                                   {"isDirectory", entry.is_directory()},
                                   {"isFile", entry.is_regular_file()}});
            if (ec) return failure(util::os_error_text(ec.value()));
            return entries;
        }
    }
    return failure(fmt::format("Command {} not found", command));
}

void Shell::Impl::open_page_dialog(std::string_view name, const nlohmann::json& args, PageAnswer answer) {
    auto text_arg = [&](const char* key) { return text_argument(args, key); };
    if (name == "message") {
        // The page's text is given as an argument to "%s", because GTK would read it as a format
        // and a percent sign in it would go wrong.
        GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window), GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                                   GTK_BUTTONS_OK, "%s", text_arg("message").value_or("").c_str());
        if (auto title = text_arg("title")) gtk_window_set_title(GTK_WINDOW(dialog), title->c_str());
        show_page_dialog(G_OBJECT(dialog),
                         [answer = std::move(answer)](gint) { answer(nlohmann::ordered_json(nullptr)); });
        return;
    }
    FileChoice choice{name == "save", args.value("directory", false), text_arg("defaultPath").value_or("")};
    // Saving gives a file even if directory is set, and recursive counts only for a folder: an
    // open call with directory and recursive gives FolderRecursive, with directory alone Folder,
    // and with recursive alone File.
    auto kind = choice.save || !choice.directory ? lib::PickedKind::File
                : args.value("recursive", false) ? lib::PickedKind::FolderRecursive
                                                 : lib::PickedKind::Folder;
    choose_file(choice, kind, std::move(answer));
}

void Shell::Impl::choose_file(const FileChoice& choice, lib::PickedKind kind, PageAnswer answer) {
    // The path the user picked becomes one the page may reach.
    auto picked = [this, kind, answer = std::move(answer)](const std::optional<std::string>& chosen) {
        if (!chosen) {
            answer(nlohmann::ordered_json(nullptr));
            return;
        }
        // Added to the scope before the answer goes out, so the page's next call can already read
        // or write the path. Cancelling answers null and leaves the scope as it was.
        fs_scope->add_picked(*chosen, kind);
        answer(nlohmann::ordered_json(*chosen));
    };
    // A chooser supplied in the options takes the dialog's place and answers at once, through the
    // same function, so the scope is extended in the same way.
    if (options.choose_file) {
        picked(options.choose_file(choice));
        return;
    }
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(choice.save ? "Zapisz" : "Otwórz", GTK_WINDOW(window),
                                    choice.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                    : choice.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                       : GTK_FILE_CHOOSER_ACTION_OPEN,
                                    nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    if (choice.save) gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    if (choice.save && !choice.default_name.empty())
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), choice.default_name.c_str());
    show_page_dialog(G_OBJECT(chooser), [chooser, picked = std::move(picked)](gint response) {
        std::optional<std::string> chosen;
        if (response == GTK_RESPONSE_ACCEPT) {
            // No local file name can be had for some choices, such as a remote place. The result
            // is then null and counts as a cancelled dialog.
            if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
                chosen = file;
                g_free(file);
            }
        }
        picked(chosen);
    });
}

void Shell::Impl::show_page_dialog(GObject* dialog, std::function<void(gint response)> answered) {
    // A native dialog comes with its reference; a dialog window's belongs to GTK's list of windows.
    if (!GTK_IS_NATIVE_DIALOG(dialog)) g_object_ref(dialog);
    page_dialogs.push_back({dialog, std::move(answered)});
    // The shell is the signal's data and also the key by which release_page_dialog finds the
    // handler to disconnect. The pointer holds for as long as the dialog does, since the shell's
    // destructor closes the dialogs still open.
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GObject* shown, gint response, gpointer data) {
                         static_cast<Shell::Impl*>(data)->page_dialog_answered(shown, response);
                     }),
                     this);
    if (GTK_IS_NATIVE_DIALOG(dialog))
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    else
        gtk_widget_show(GTK_WIDGET(dialog));
}

namespace {

// Closes a page's dialog, whose answer then reaches no one, and lets go of
// the reference the shell held.
void release_page_dialog(GObject* dialog, Shell::Impl* shell) {
    // Disconnected first, so that nothing set off by closing the dialog can lead back into
    // page_dialog_answered.
    g_signal_handlers_disconnect_by_data(dialog, shell);
    if (GTK_IS_NATIVE_DIALOG(dialog))
        gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog));
    else
        gtk_widget_destroy(GTK_WIDGET(dialog));
    g_object_unref(dialog);
}

} // namespace

void Shell::Impl::page_dialog_answered(GObject* dialog, gint response) {
    auto open = std::ranges::find(page_dialogs, dialog, &PageDialog::dialog);
    if (open == page_dialogs.end()) return;
    // Taken out of the list before it is called, since answering may open or close other dialogs
    // and so change the list under the iterator. The dialog itself is still held by the shell's
    // reference at that point.
    auto answered = std::move(open->answered);
    page_dialogs.erase(open);
    // The chooser is read before it goes.
    answered(response);
    release_page_dialog(dialog, this);
}

void Shell::Impl::close_page_dialogs() {
    // The list is emptied before the first dialog is released, so no entry in it refers to a
    // dialog on its way out. The answer functions go with the local list, and their replies are
    // let go unanswered.
    auto open = std::move(page_dialogs);
    page_dialogs.clear();
    for (auto& shown : open) release_page_dialog(shown.dialog, this);
}

void Shell::Impl::handle_app_ready() {
    // The exchange lets the first signal alone reach the code that shows the window. Later ones
    // end in this branch, either as a page back from a reload, which gets the message about lost
    // changes, or as a repetition that is ignored.
    if (ready.exchange(true)) {
        if (restoring_page) {
            restoring_page = false;
            log::info(bridge_target, "Strona wróciła po zakończeniu jej procesu");
            emit("notification:error", nlohmann::json(std::string(page_restarted_text)));
            return;
        }
        log::warn(startup_target, "app:ready otrzymano ponownie — ignoruję (okno już pokazane)");
        return;
    }
    log::debug(startup_target, "app:ready otrzymano — sprawdzanie geometrii i pokazywanie okna");
    if (!window) {
        log::error(startup_target, "app:ready: nie znaleziono okna '{}' — dostępne okna: []", lib::main_window_label);
        return;
    }
    // Realizing creates the GDK window without showing it. The guard can then ask for the monitor
    // and correct the size and place before the user sees anything; shown first, the window would
    // visibly jump.
    gtk_widget_realize(window);
    GtkGuardedWindow guarded(*this);
    startup::window::guard_window_geometry(guarded);
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
}

void Shell::Impl::handle_menu(std::string_view id) {
    auto action = app_menu::menu_action(id);
    switch (action.kind) {
    case app_menu::MenuActionKind::SendEvent:
        emit(action.event, action.payload ? nlohmann::json(*action.payload) : nlohmann::json(nullptr));
        return;
    case app_menu::MenuActionKind::OpenTerms:
    case app_menu::MenuActionKind::OpenPrivacy: {
        std::string address = app_menu::vendor_page(app_menu::vendor_site(), action.kind);
        if (auto opened = platform::system_opener()->open(address); !opened) {
            if (action.kind == app_menu::MenuActionKind::OpenTerms)
                log::error(menu_target, "Nie udało się otworzyć regulaminu w przeglądarce: {}", opened.error().text());
            else
                log::error(menu_target, "Nie udało się otworzyć polityki prywatności w przeglądarce: {}",
                           opened.error().text());
            // The user gets the address in the message and can type it in, because a browser that
            // does not start leaves no other sign in the window.
            emit("notification:error",
                 nlohmann::json(fmt::format("Nie udało się otworzyć przeglądarki. Odwiedź ręcznie: {}", address)));
        }
        return;
    }
    case app_menu::MenuActionKind::ResetWindowSize: reset_window_size(); return;
    case app_menu::MenuActionKind::Unhandled: log::debug(menu_target, "Nieobsługiwane zdarzenie menu: {}", id); return;
    }
}

void Shell::Impl::reset_window_size() {
    if (!window) {
        log::error(menu_target, "Nie znaleziono okna 'main' — nie można zresetować rozmiaru");
        return;
    }
    // The change of size and place also raises configure-event, so the delayed save follows this
    // one and stores what the window finally settled on.
    gtk_window_resize(GTK_WINDOW(window), lib::default_window_width, lib::default_window_height);
    GtkGuardedWindow guarded(*this);
    if (auto centred = guarded.center(); !centred) {
        log::error(menu_target, "Nie udało się wycentrować okna: {}", centred.error().text());
        log::warn(menu_target, "Pominięto zapis stanu okna z powodu wcześniejszych błędów");
        return;
    }
    if (auto saved = save_window_state(startup::window::StateFlags::SizeAndPosition); !saved)
        log::error(menu_target, "Nie udało się zapisać stanu okna: {}", saved.error().text());
}

Result<void> Shell::Impl::save_window_state(startup::window::StateFlags flags) {
    auto path = startup::window::window_state_path();
    if (!path) return fail("brak katalogu konfiguracji");
    // The whole document is read and written back, so entries for other names and keys this code
    // does not know survive. An entry that is missing or not an object is begun anew.
    auto document = read_state_file(*path);
    auto& entry = document[std::string(lib::main_window_label)];
    if (!entry.is_object()) entry = nlohmann::json::object();
    int scale = gtk_widget_get_scale_factor(window);
    if (unsigned(flags) & unsigned(startup::window::StateFlags::Size)) {
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(window), &width, &height);
        // Stored in device pixels; restore_window_state divides by the scale again. A width of
        // 1200 at scale 2 is stored as 2400 and comes back as 1200 at the same scale.
        entry["width"] = width * scale;
        entry["height"] = height * scale;
    }
    // The position is unknown on Wayland, so nothing is written there, and an x and y stored in
    // another kind of session stay in the file.
    if ((unsigned(flags) & unsigned(startup::window::StateFlags::Position)) && !GtkGuardedWindow::wayland()) {
        int x = 0, y = 0;
        gtk_window_get_position(GTK_WINDOW(window), &x, &y);
        entry["x"] = x * scale;
        entry["y"] = y * scale;
    }
    std::error_code ec;
    // The error is not looked at here: if the folder could not be made, the write that follows
    // fails and reports it.
    std::filesystem::create_directories(path->parent_path(), ec);
    return util::write_file_atomic(*path, document.dump(2));
}

void Shell::Impl::restore_window_state() {
    auto path = startup::window::window_state_path();
    if (!path) return;
    auto document = read_state_file(*path);
    auto entry = document.find(std::string(lib::main_window_label));
    if (entry == document.end() || !entry->is_object()) return;
    // Keeps the divisions below from dividing by zero.
    int scale = std::max(1, gtk_widget_get_scale_factor(window));
    auto width = entry->value("width", 0);
    auto height = entry->value("height", 0);
    // A stored size that is missing, zero or negative is passed over, and the default size that
    // open has just set stays. The position is used only when both coordinates are there.
    if (width > 0 && height > 0) gtk_window_set_default_size(GTK_WINDOW(window), width / scale, height / scale);
    if (entry->contains("x") && entry->contains("y"))
        gtk_window_move(GTK_WINDOW(window), entry->value("x", 0) / scale, entry->value("y", 0) / scale);
}

void Shell::Impl::refresh_background_menu(const daemon::HostState& host) {
    if (!status_item || !start_item || !stop_item) return; // no menu yet
    auto label = app_menu::background_status_label(host);
    gtk_menu_item_set_label(GTK_MENU_ITEM(status_item), label.text.c_str());
    gtk_widget_set_sensitive(start_item, label.start_enabled);
    gtk_widget_set_sensitive(stop_item, label.stop_enabled);
}

void Shell::Impl::exit_app() {
    if (exited) return;
    exited = true;
    if (!state) {
        log::warn(startup_target, "Wyjście bez checkpointu WAL: brak AppState (start nie doszedł do bazy)");
        return;
    }
    // The order counts. The decision about the service uses the registered host, so it comes
    // before the host is taken out. The checkpoint comes last, so that it takes in what the outbox
    // worker wrote while it was finishing.
    startup::decide_daemon_on_exit(state, startup::registered_host());
    startup::register_host(nullptr);
    // A few seconds at most for the dispatches in flight; the rest stays in the outbox.
    state->integration_outbox.worker.shutdown();
    db::checkpoint_on_exit(state->db_pool, "GUI, wyjście", threads);
}

bool Shell::Impl::show_close_notice() {
    const auto supervision = startup::registered_host();
    if (!supervision) return false;
    if (!std::holds_alternative<daemon::HostRunning>(startup::host_state_snapshot(*supervision))) return false;
    // The exchange is the last of the three tests because it uses the notice up. A close while no
    // service is running returns earlier and keeps the notice for another time.
    if (!supervision->close_notice_pending.exchange(false)) return false;
    log::info(startup_target, "Zamykanie okna: jednorazowa informacja o pracy w tle");
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window), GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK,
                                               "%s", "Tolvka pracuje dalej w tle");
    gtk_message_dialog_format_secondary_text(
        GTK_MESSAGE_DIALOG(dialog), "%s",
        "Po zamknięciu okna Tolvka dalej pobiera faktury z KSeF i wysyła faktury z kolejki, do wylogowania z systemu. "
        "Zmienisz to na stronie Praca w tle (menu Praca w tle → Ustawienia pracy w tle…). Tę informację zobaczysz "
        "tylko raz.");
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* shown, gint, gpointer) {
                         // The dialog goes before the shell is called, since that call ends the
                         // program.
                         gtk_widget_destroy(GTK_WIDGET(shown));
                         if (current_shell) current_shell->mark_close_notice_shown();
                     }),
                     nullptr);
    gtk_widget_show(dialog);
    return true;
}

void Shell::Impl::mark_close_notice_shown() {
    if (state) {
        auto guard = app_state::read_db_pool(*state);
        // A failed write is just a warning: the program still ends, and the notice may appear
        // again in a later run.
        if (auto stored =
                db::set_bool_preference(guard.get(), db::preference_keys::background_close_notice_shown, true);
            !stored)
            log::warn(startup_target, "Nie udało się zapisać, że informacja o pracy w tle była pokazana: {}",
                      stored.error().text());
    }
    if (auto supervision = startup::registered_host()) supervision->close_notice_pending.store(false);
    quit_program();
}

void Shell::Impl::ask_page_to_leave(std::function<void()> then) {
    if (asking_to_leave) return; // the question is open already
    // A page that has not reported itself ready has no form open yet, so there is nothing to ask.
    // The function then runs within this call, while in the other case it runs later.
    if (!view || !ready) {
        then();
        return;
    }
    asking_to_leave = true;
    // The answer can come after this window is gone, and another shell's is open (the tests' restart): it
    // then closes nothing.
    struct Question {
        std::shared_ptr<std::atomic<bool>> alive;
        std::function<void()> then;
    };
    webkit_web_view_call_async_javascript_function(
        view, "return window.tolvkaMayLeave ? await window.tolvkaMayLeave() : true;", -1, nullptr, nullptr, nullptr,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Question> question(static_cast<Question*>(data));
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            // Only a plain false keeps the window open. True, an error, undefined or any other
            // kind of value lets it close, so a broken page cannot hold the program open.
            const bool stay = value && jsc_value_is_boolean(value) && !jsc_value_to_boolean(value);
            if (value) g_object_unref(value);
            if (!question->alive->load() || !current_shell) {
                g_clear_error(&error);
                return;
            }
            if (error) {
                log::warn(bridge_target, "Strona nie odpowiedziała na pytanie o zamknięcie: {}", error->message);
                g_clear_error(&error);
            }
            // Cleared whatever the answer was, and before the function runs, so the next attempt
            // to close can ask again after the user chose to stay.
            current_shell->asking_to_leave = false;
            if (!stay) question->then();
        },
        new Question{alive, std::move(then)});
}

void Shell::Impl::close_after_question() {
    // If the notice is shown, the program ends later, when the user answers it and
    // mark_close_notice_shown calls quit_program.
    if (show_close_notice()) return;
    quit_program();
}

void Shell::Impl::quit_program() {
    if (options.application)
        g_application_quit(G_APPLICATION(options.application));
    else if (window)
        gtk_widget_hide(window); // a window of its own (the tests'): out of sight, as a closed one
}

// The steps that can fail come first, and after the database is open no later step returns an
// error. A failure leaves current_shell unset, since that is done near the end, so no callback
// meets a half-built shell.
Result<std::unique_ptr<Shell>> Shell::open(ShellOptions options) {
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    impl->assets = lib::AssetTable(impl->options.assets);
    Impl& shell = *impl;
    if (shell.options.startup_note) log::warn(startup_target, "{}", *shell.options.startup_note);

    auto data_dir = platform::app_data_dir();
    if (!data_dir) {
        log::error(startup_target, "Nie udało się uzyskać katalogu danych aplikacji: {}", "brak katalogu domowego");
        return fail("Nie udało się uzyskać katalogu danych aplikacji: brak katalogu domowego");
    }
    shell.data_dir = *data_dir;
    // Runs before the folder is created and the database opened, so both steps find the folder as
    // this one leaves it.
    startup::migrate_legacy_data_dir(shell.data_dir);
    std::error_code ec;
    std::filesystem::create_directories(shell.data_dir, ec);
    if (ec) {
        log::error(startup_target, "Nie udało się utworzyć katalogu danych: {}: {}", shell.data_dir.string(),
                   ec.message());
        return fail(fmt::format("Nie udało się utworzyć katalogu danych: {}: {}", shell.data_dir.string(),
                                util::os_error_text(ec.value())));
    }
    const auto environment =
        shell.options.environment ? *shell.options.environment : preferences::load_environment(shell.data_dir);
    // Every write of this program is announced to a running service, so that
    // its status (counts, the tray's red dot) never lags behind the data.
    auto write_notices = std::make_shared<daemon::WriteNotices>();
    // Registered before the startup tasks, so that writes made by them are noted as well. The
    // target can be given only afterwards, because finding the environment needs the state that
    // those tasks return.
    startup::observe_database_writes([write_notices] { write_notices->note_write(); });
    // An invoice that KSeF accepts is e-mailed where its company asks for it.
    mail::follow_accepted_invoices();
    shell.state = TRY(startup::run_startup_db_tasks(shell.data_dir, "gui", environment));
    // The observer can outlive this shell, so it holds the state weakly and does not keep it
    // alive. Once the state is gone it reports Production.
    write_notices->aim({shell.data_dir, [state = std::weak_ptr(shell.state)] {
                            const auto held = state.lock();
                            return held ? app_state::read_environment(*held) : db::KsefEnvironment::Production;
                        }});

    // One emitter serves both ways out: code that sends events itself uses it as the frontend, and
    // the core events reach it through ViewSink. Both therefore share the checks and the alive
    // flag.
    auto emitter = std::make_shared<ViewEmitter>(shell.alive);
    shell.context.state = shell.state;
    shell.context.app.frontend = emitter;
    shell.context.app.events = std::make_shared<ViewSink>(emitter);
    shell.context.app.opener = shell.options.opener;
    shell.tasks = std::make_unique<commands::TaskPool>();
    auto folders = lib::system_scope_folders();
    shell.fs_scope = std::make_unique<lib::FsScope>(folders ? *folders : lib::ScopeFolders{});

    if (auto preview = preview_files::preview_cache_dir(); !preview)
        log::warn(startup_target, "Podgląd PDF: pomijam sprzątanie: {}", preview.error().text());
    else
        log::debug(startup_target, "Podgląd PDF: usunięto {} pozostałości z poprzednich uruchomień",
                   preview_files::cleanup_preview_files(*preview));
    // A restore killed on its way left its staged attachment files behind.
    commands::company_backup::remove_abandoned_restores(*app_state::read_db_pool(*shell.state), shell.data_dir);
    {
        // The supervision of the background service; the program's own
        // background task set is handed to it once it exists.
        startup::HostStartOptions host;
        host.app_version = app_lib::version;
        host.cli_path = startup::cli_install::companion_cli_path(startup::cli_install::current_cli_site());
        host.make_backend = [] {
            return std::make_shared<daemon::XdgLoginStart>(startup::cli_install::current_cli_site());
        };
        // While no service serves this data folder the program does the background work itself.
        host.start_in_app_work = [state = shell.state, events = shell.context.app.events]() -> daemon::InAppWork {
            background::BackgroundTaskOptions options;
            options.recover_sending_documents = &daemon::recover_sending_documents;
            options.sync_services = daemon::settling_sync_services();
            // The optional sits behind a shared pointer so that the stopping function can be
            // copied while all copies speak of the same tasks. The first call moves the tasks out
            // and empties the optional; a later call finds it empty and returns true with nothing
            // left to stop.
            auto tasks = std::make_shared<std::optional<background::BackgroundTasks>>(
                background::spawn_background_tasks(state, events, std::move(options)));
            return [tasks](std::chrono::milliseconds limit) {
                if (!*tasks) return true;
                auto running = std::move(**tasks);
                tasks->reset();
                return background::stop_background_tasks(std::move(running), limit);
            };
        };
        auto supervision = startup::start_daemon_host(shell.state, shell.context.app.events, std::move(host));
        startup::register_host(supervision);
        // The background-work items of the menu follow every change of the host's state.
        shell.threads.start([watch = supervision->watch](std::stop_token stop) {
            // The thread spends its time blocked in wait_newer and cannot look at the stop token
            // there. Closing the watch on a stop request wakes it, and the loop ends when no
            // further state comes.
            std::stop_callback closing(stop, [&watch] { watch->close(); });
            std::uint64_t seen = 0;
            while (auto next = watch->wait_newer(seen)) {
                seen = next->first;
                // The menu belongs to GTK, so the state is moved over to the main thread. States
                // that arrive while open is still at work wait in the queue and find current_shell
                // set when they run.
                on_main_thread([host = std::move(next->second)] {
                    if (current_shell) current_shell->refresh_background_menu(host);
                });
            }
        });
        shell.context.app.environment_published = [inbox = supervision->inbox](db::KsefEnvironment environment,
                                                                               const db::Pool&) {
            inbox->publish_environment(environment);
        };
    }
    shell.context.usage = usage::record_usage_event(shell.data_dir, app_lib::version);
    if (shell.context.usage) log::info(startup_target, "Usage: run event = {}", shell.context.usage->event);
    shell.pending_watcher = startup::spawn_pending_action_watcher(emitter, shell.data_dir);

    // The look is set before the first paint, so the window never flashes the other one.
    apply_theme(appearance_file() ? load_theme_choice(*appearance_file()) : ThemeChoice::System);
    follow_system_theme();

    load_program_icon(shell);
    // The window, hidden until the page is ready.
    shell.window = shell.options.application ? gtk_application_window_new(shell.options.application)
                                             : gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // GTK owns its top-level windows, so this takes a second reference for the shell. The
    // destructor gives it back after destroying the window.
    g_object_ref_sink(shell.window);
    std::string title(lib::product_name);
    gtk_window_set_title(GTK_WINDOW(shell.window), title.c_str());
    // Set first as the fallback; restore_window_state, called below, replaces it when a usable
    // size was stored. The minimum size is set as a hint and applies in either case.
    gtk_window_set_default_size(GTK_WINDOW(shell.window), lib::default_window_width, lib::default_window_height);
    GdkGeometry minimum{};
    minimum.min_width = lib::minimum_window_width;
    minimum.min_height = lib::minimum_window_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(shell.window), nullptr, &minimum, GDK_HINT_MIN_SIZE);
    shell.restore_window_state();

    GtkAccelGroup* accelerators = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(shell.window), accelerators);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), build_menu_bar(shell, accelerators), FALSE, FALSE, 0);
    // The window and the menus hold the group by now, so the reference made here is no longer
    // needed.
    g_object_unref(accelerators);

    WebKitWebContext* web = webkit_web_context_get_default();
    // The default web context is shared by the whole process and takes a scheme once, so a second
    // shell in the same process must not register it again. This is also why the scheme's handler
    // finds its shell through current_shell and gets no pointer at registration.
    static bool scheme_registered = false;
    std::string scheme(lib::app_scheme);
    if (!scheme_registered) {
        webkit_web_context_register_uri_scheme(web, scheme.c_str(), answer_scheme_request, nullptr, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
        // As a secure scheme the page counts as a secure context, like one loaded over HTTPS; as a
        // CORS-enabled one it may load its own files by requests that follow CORS, such as module
        // scripts.
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
        scheme_registered = true;
    }
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The handler's name and the detail after "::" in the signal below have to be the same, or the
    // page's messages reach no one. Both are in place before the view exists, so no message can
    // come too early.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "tolvka", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::tolvka", G_CALLBACK(on_script_message), nullptr);
    shell.view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(shell.view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(shell.view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    g_signal_connect(shell.view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
                         if (current_shell) current_shell->restore_page(reason);
                     }),
                     nullptr);
    view_takes_events = true;
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(shell.view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(shell.window), box);

    // Window events: a debounced save on moves and resizes, pending actions on focus.
    g_signal_connect(
        shell.window, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
            if (!current_shell) return FALSE;
            // A window being dragged sends many of these events, and each starts its own timer.
            // With moves at 0, 100 and 200 ms numbered 1, 2 and 3, the timers at 500 and 600 ms
            // find the count at 3 and do nothing; the one at 700 ms saves.
            auto generation = ++current_shell->save_generation;
            g_timeout_add(
                500,
                +[](gpointer data) -> gboolean {
                    if (current_shell && current_shell->save_generation == GPOINTER_TO_UINT(data))
                        if (auto saved = current_shell->save_window_state(startup::window::StateFlags::SizeAndPosition);
                            !saved)
                            log::error(startup_target, "Nie udało się zapisać stanu okna: {}", saved.error().text());
                    return G_SOURCE_REMOVE;
                },
                GUINT_TO_POINTER(guint(generation)));
            return FALSE;
        }),
        nullptr);
    // The close button and "Zamknij okno": the page's unsaved changes are asked about first.
    g_signal_connect(shell.window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         if (!current_shell) return FALSE;
                         current_shell->ask_page_to_leave([] {
                             if (current_shell) current_shell->close_after_question();
                         });
                         // TRUE stops GTK from destroying the window. The page's answer comes
                         // later, and the window is destroyed in the shell's destructor, not by
                         // the close button.
                         return TRUE;
                     }),
                     nullptr);
    g_signal_connect(shell.window, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         if (current_shell && current_shell->state && current_shell->context.app.frontend)
                             startup::take_pending_action(*current_shell->context.app.frontend,
                                                          current_shell->data_dir);
                         return FALSE;
                     }),
                     nullptr);

    // Shown by "app:ready", or after 5 s without it.
    g_timeout_add_seconds(
        5,
        +[](gpointer) -> gboolean {
            if (!current_shell) return G_SOURCE_REMOVE;
            if (!current_shell->window) {
                log::error(startup_target, "Fallback 5s: nie znaleziono okna '{}' — dostępne okna: []",
                           lib::main_window_label);
                return G_SOURCE_REMOVE;
            }
            if (!gtk_widget_get_visible(current_shell->window)) {
                log::warn(startup_target, "app:ready nie otrzymano w ciągu 5s — pokazywanie okna awaryjnie");
                // This way shows the window without the geometry guard and leaves ready false. An
                // app:ready that comes later still counts as the first one, so the guard runs
                // then.
                gtk_widget_show_all(current_shell->window);
            }
            return G_SOURCE_REMOVE;
        },
        nullptr);

    // Has to be set before the page is loaded: the scheme's handler serves the start page from
    // this shell, and the bridge refuses calls while it is null.
    current_shell = &shell;
    std::string start(lib::start_address);
    webkit_web_view_load_uri(shell.view, start.c_str());
    return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Closes from the outside in. Events and answers are turned away first, then the dialogs, the
// database work and the window go. The task pool follows while the state and the context still
// exist, and current_shell is cleared last.
Shell::~Shell() {
    view_takes_events = false;
    impl_->alive->store(false);
    impl_->close_page_dialogs();
    exit_app();
    if (impl_->window) {
        gtk_widget_destroy(impl_->window);
        g_object_unref(impl_->window);
    }
    impl_->tasks.reset();
    if (impl_->about_logo) g_object_unref(impl_->about_logo);
    current_shell = nullptr;
}

GtkWidget* Shell::window() const { return impl_->window; }
WebKitWebView* Shell::view() const { return impl_->view; }
bool Shell::ready_received() const { return impl_->ready; }
void Shell::emit(std::string_view event, const nlohmann::json& payload) { impl_->emit(event, payload); }
std::shared_ptr<core_events::EventSink> Shell::event_sink() const { return impl_->context.app.events; }
void Shell::activate_menu_item(std::string_view id) { impl_->handle_menu(id); }
// Finds the menu's own items; standard entries such as Copy are not kept in the map. An unknown id
// gives null, and the widget still belongs to its menu.
GtkWidget* Shell::menu_item(std::string_view id) const {
    auto found = impl_->items.find(id);
    return found == impl_->items.end() ? nullptr : found->second;
}
void Shell::exit_app() { impl_->exit_app(); }

void exit_and_restart() {
    // execv replaces the process without running any destructor, so the last work on the database
    // has to be done before it.
    if (current_shell) current_shell->exit_app();
    std::vector<std::string> arguments = current_shell ? current_shell->options.arguments : std::vector<std::string>{};
    std::vector<char*> argv;
    // The pointers lead into the strings of arguments, so that vector must stay unchanged until
    // execv has been called. The list has to end with a null pointer.
    for (auto& argument : arguments) argv.push_back(argument.data());
    // The new program expects at least its own name as the first argument, so one is supplied when
    // none was passed on.
    if (argv.empty()) argv.push_back(const_cast<char*>("tolvka-app"));
    argv.push_back(nullptr);
    // The link names the running program's own file, so the restart depends neither on the search
    // path nor on the current folder. execv returns only when it has failed.
    execv("/proc/self/exe", argv.data());
    log::error(startup_target, "Nie udało się ponownie uruchomić programu: {}", util::os_error_text(errno));
    // Ends at once, without destructors or exit handlers: exit_app has already closed down the
    // shell's work, so there is no running program to return to.
    std::_Exit(1);
}

} // namespace app_lib::desktop
