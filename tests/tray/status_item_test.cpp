// The tray program as a panel sees it: its StatusNotifierItem and menu over
// the private session bus, registered with a stand-in for the panel's watcher,
// beside a stand-in for the service.
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>

#include <gio/gio.h>

#include "fake_service.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_support::ChildProcess;
using test_support::read_file;

namespace {

// GDBus checks incoming calls against this description before it hands them on, so on_call may
// unpack a registration as one string without testing its type. The interface has to stay the
// first in the node, since it is registered as interfaces[0].
constexpr const char* watcher_xml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// The panel's side: owns org.kde.StatusNotifierWatcher and notes the item
// that registers (its bus name and object path).
class FakeWatcher {
  public:
    // Runs the watcher on a thread with a main context of its own, so D-Bus callbacks are served
    // while the test's thread blocks in calls and waits. The constructor returns once the bus name
    // is owned or after 10 seconds; it reports no failure itself, so a test asks owned() before it
    // starts a tray.
    FakeWatcher() {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        thread_ = std::thread([this] {
            // GDBus delivers callbacks to the context that is the thread's default at the time of
            // registering, so this has to come before the object, the subscription and the name.
            g_main_context_push_thread_default(context_);
            bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(watcher_xml, nullptr);
            static const GDBusInterfaceVTable vtable{&FakeWatcher::on_call, &FakeWatcher::on_property, nullptr, {}};
            const guint object = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0],
                                                                   &vtable, this, nullptr, nullptr);
            // The registration holds its own reference to the interface description, so the parsed
            // node can go at once.
            g_dbus_node_info_unref(node);
            // A panel hears of a new tooltip by the item's signal.
            const guint subscription = g_dbus_connection_signal_subscribe(
                bus_, nullptr, "org.kde.StatusNotifierItem", "NewToolTip", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                &FakeWatcher::on_new_tool_tip, this, nullptr);
            // The name is claimed last: whoever sees it appear on the bus finds the object already
            // there and the signal subscription in place.
            owner_ = g_bus_own_name_on_connection(bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                                  &FakeWatcher::on_name, nullptr, this, nullptr);
            g_main_loop_run(loop_);
            // The process's session bus outlives this watcher: the next one registers afresh.
            g_dbus_connection_signal_unsubscribe(bus_, subscription);
            g_dbus_connection_unregister_object(bus_, object);
            g_bus_unown_name(owner_);
            g_main_context_pop_thread_default(context_);
        });
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [this] { return owned_; });
    }
    // The order matters: quitting lets the thread leave its loop and undo its registrations, which
    // still needs the loop's context and the bus, so these are released only after the join.
    ~FakeWatcher() {
        g_main_loop_quit(loop_);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
        if (bus_ != nullptr) g_object_unref(bus_);
    }
    bool owned() {
        std::lock_guard lock(mutex_);
        return owned_;
    }
    int registrations() {
        std::lock_guard lock(mutex_);
        return registrations_;
    }
    int new_tool_tips() {
        std::lock_guard lock(mutex_);
        return new_tool_tips_;
    }
    // The registered item's bus name and path.
    std::optional<std::pair<std::string, std::string>> item(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        // Comes back at the first registration, or empty when the time runs out. The caller gets a
        // copy, so it holds no lock while it talks to the tray.
        changed_.wait_for(lock, timeout, [this] { return item_.has_value(); });
        return item_;
    }

  private:
    // Called on the watcher's thread when the bus grants the name; this is what ends the
    // constructor's wait.
    static void on_name(GDBusConnection*, const char*, gpointer self) {
        auto* watcher = static_cast<FakeWatcher*>(self);
        std::lock_guard lock(watcher->mutex_);
        watcher->owned_ = true;
        watcher->changed_.notify_all();
    }
    // Serves both methods of the interface. Only an item's registration is recorded; a host's gets
    // the same empty reply and changes nothing.
    static void on_call(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
        auto* watcher = static_cast<FakeWatcher*>(self);
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const char* argument = nullptr;
            g_variant_get(parameters, "(&s)", &argument);
            // Held until the item is stored, so a waiter never sees the new count without the item
            // that belongs to it.
            std::lock_guard lock(watcher->mutex_);
            ++watcher->registrations_;
            // The item names its path, or its bus name with the default path.
            const std::string given = argument;
            // With the argument "/some/path" from sender ":1.7" the item is {":1.7",
            // "/some/path"}; with "org.example.Item" it is {"org.example.Item",
            // "/StatusNotifierItem"}. The sender is needed in the first form because a path alone
            // does not say whom to call.
            watcher->item_ = given.starts_with("/") ? std::pair{std::string(sender), given}
                                                    : std::pair{given, std::string("/StatusNotifierItem")};
            watcher->changed_.notify_all();
        }
        // Each call has to be answered, or its sender waits until its own timeout. The null value
        // stands for an empty reply.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    // Counts the signal whoever sends it: the subscription is made before an item has registered,
    // so it names no sender. Nothing waits on this count, hence no notification.
    static void on_new_tool_tip(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                                gpointer self) {
        auto* watcher = static_cast<FakeWatcher*>(self);
        std::lock_guard lock(watcher->mutex_);
        ++watcher->new_tool_tips_;
    }
    // Tells an item that a panel is present to show it. RegisteredStatusNotifierItems falls
    // through to the last line and stays an empty list even after a registration; tests ask item()
    // instead.
    static GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                                 gpointer) {
        if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
        if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        return g_variant_new_strv(nullptr, 0);
    }

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    guint owner_ = 0;
    std::thread thread_;
    // Guards owned_, registrations_, new_tool_tips_ and item_, which are written on the watcher's
    // thread and read on the test's. changed_ is notified for owned_ and item_ only.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool owned_ = false;
    int registrations_ = 0;
    int new_tool_tips_ = 0;
    std::optional<std::pair<std::string, std::string>> item_;
};

// The test's own calls to the tray over the bus.
class ItemClient {
  public:
    // The session bus connection is shared by the whole process, so this is a further reference to
    // the one the watcher uses, given back in the destructor. The calls block the test's thread;
    // the watcher goes on serving from its own.
    ItemClient(std::string name, std::string path)
        : bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)), name_(std::move(name)), path_(std::move(path)) {}
    ~ItemClient() { g_object_unref(bus_); }

    // Failures come back as texts in angle brackets, which match no expected value and show up in
    // the failure message. Object paths are accepted beside strings because the item's Menu
    // property is one.
    std::string text_property(const char* property) {
        GVariant* reply = call(path_, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", property));
        if (reply == nullptr) return "<no answer>";
        // Unpacking "v" hands over a new reference, so the value and the reply are released
        // separately, and only after the text has been copied out.
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
                                   g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                               ? g_variant_get_string(value, nullptr)
                               : "<not a text>";
        g_variant_unref(value);
        g_variant_unref(reply);
        return text;
    }
    // The id is the one the tray gave the entry in its menu; click() sends it back.
    struct MenuEntry {
        std::int32_t id;
        std::string text;
    };
    // The menu's entries from the top with their ids: their labels, "-" for
    // a separator, a disabled entry in brackets (separators too).
    std::vector<MenuEntry> menu_entries() {
        const std::string menu_path = text_property("Menu");
        // Asks from the root entry 0, to any depth (-1); the empty list of names asks for all
        // properties.
        GVariant* reply = call(menu_path, "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        std::vector<MenuEntry> entries;
        if (reply == nullptr) return entries;
        // The reply holds a revision and the layout, and the layout holds an id, properties and
        // children, hence the indices 1 and 2.
        GVariant* layout = g_variant_get_child_value(reply, 1);
        GVariant* children = g_variant_get_child_value(layout, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            // Each child is wrapped in a variant of its own and has to be unwrapped before its
            // fields can be read. Both steps return new references, which is why two are released
            // at the end of the turn.
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* child = g_variant_get_variant(boxed);
            std::int32_t id = 0;
            g_variant_get_child(child, 0, "i", &id);
            GVariant* props = g_variant_get_child_value(child, 1);
            const char* type = nullptr;
            const char* label = nullptr;
            // The lookups leave these values untouched when a property is absent, as an entry may
            // omit those at their defaults. So an entry without "enabled" counts as enabled, and
            // one without a label has an empty text.
            gboolean enabled = TRUE;
            g_variant_lookup(props, "type", "&s", &type);
            g_variant_lookup(props, "label", "&s", &label);
            g_variant_lookup(props, "enabled", "b", &enabled);
            std::string entry = g_strcmp0(type, "separator") == 0 ? "-" : (label != nullptr ? label : "");
            // The status lines' leading left-to-right mark is checked with the view.
            if (entry.starts_with("\u200E")) entry.erase(0, std::string_view("\u200E").size());
            // A disabled separator becomes "[-]" and a disabled line "[Firma: nic nowego]", while
            // "Synchronizuj teraz" stays bare. The type and label read above point into props, so
            // props is released only after the text is built.
            entries.push_back({id, enabled ? entry : "[" + entry + "]"});
            g_variant_unref(props);
            g_variant_unref(child);
            g_variant_unref(boxed);
        }
        g_variant_unref(children);
        g_variant_unref(layout);
        g_variant_unref(reply);
        return entries;
    }
    std::vector<std::string> menu() {
        std::vector<std::string> entries;
        for (auto& entry : menu_entries()) entries.push_back(std::move(entry.text));
        return entries;
    }
    // A click on the menu's entry of this id, as a panel sends it.
    bool click(std::int32_t id) {
        // True means only that the tray answered the call. What the click sets off comes later, so
        // a test has to wait for its effect.
        GVariant* reply = call(text_property("Menu"), "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
        if (reply == nullptr) return false;
        g_variant_unref(reply);
        return true;
    }
    // The title of the item's `ToolTip`, read alone or among all its properties.
    std::string tool_tip(bool among_all) {
        // Two ways to the same property: Get answers with the value alone, GetAll with a
        // dictionary in which it has to be found. The markers keep three failures apart: no reply,
        // a property missing from the dictionary, and a value of another shape.
        GVariant* reply = among_all ? call(path_, "org.freedesktop.DBus.Properties", "GetAll",
                                           g_variant_new("(s)", "org.kde.StatusNotifierItem"))
                                    : call(path_, "org.freedesktop.DBus.Properties", "Get",
                                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ToolTip"));
        if (reply == nullptr) return "<no answer>";
        GVariant* value = nullptr;
        if (among_all) {
            GVariant* all = g_variant_get_child_value(reply, 0);
            // The lookup returns a reference of its own, so the value outlives the dictionary
            // released next.
            value = g_variant_lookup_value(all, "ToolTip", nullptr);
            g_variant_unref(all);
        } else {
            g_variant_get(reply, "(v)", &value);
        }
        g_variant_unref(reply);
        if (value == nullptr) return "<absent>";
        std::string title = "<not a tooltip>";
        // The tooltip is an icon name, a list of images, a title and a longer text, so the title
        // is child 2. The type is checked first because reading a child of another shape as a
        // string would abort.
        if (g_variant_is_of_type(value, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
            const char* text = nullptr;
            g_variant_get_child(value, 2, "&s", &text);
            title = text;
        }
        g_variant_unref(value);
        return title;
    }
    bool activate() {
        GVariant* reply = call(path_, "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 10, 10));
        if (reply == nullptr) return false;
        g_variant_unref(reply);
        return true;
    }

  private:
    // Each call to the tray passes here and waits at most 5 seconds. A failure gives null and
    // leaves its message in last_error, where it stays until the next failure replaces it. The
    // parameters are passed floating and taken over by the call, so callers do not release them.
    GVariant* call(const std::string& path, const char* interface, const char* method, GVariant* parameters) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus_, name_.c_str(), path.c_str(), interface, method, parameters,
                                                      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (error != nullptr) {
            last_error = error->message;
            g_error_free(error);
        }
        return reply;
    }

    GDBusConnection* bus_;
    std::string name_;
    std::string path_;

  public:
    std::string last_error;
};

// The condition is tried before the clock is read, so it runs at least once and a success after
// the last pause still counts. A condition that calls the tray can itself take seconds, so the
// wait may run past its timeout.
bool soon(const std::function<bool()>& test, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!test()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// Makes one text of a menu, so a failed comparison prints it whole, one entry to a line.
std::string joined(const std::vector<std::string>& entries) {
    std::string out;
    for (const auto& entry : entries) out += entry + "\n";
    return out;
}

// Wraps one company, given as a JSON object, in the status answer. The environment "test" is what
// the menu shows as "Środowisko: Test" and what the opened window receives as "--env test".
std::string status_body(const std::string& company) {
    return R"({"version":"0.19.1","pid":1,"started_at":"2026-01-02T03:04:05Z","shutting_down":false,)"
           R"("environment":"test","migrations":[],"leases":[],"companies":[)" +
           company + "]}";
}

} // namespace

class TrayStatusItem : public test_support::SandboxTest {
  protected:
    // The panel's watcher and the stand-in service of one company, in a data folder of their own.
    fs::path serve(FakeWatcher& watcher, tray_test::FakeService& service) {
        EXPECT_TRUE(watcher.owned());
        const fs::path data_dir = temp_.path() / "data";
        fs::create_directories(data_dir);
        // Set before the service starts, so without the lock; once it runs, the tests change the
        // body only under service.mutex.
        service.status_body =
            status_body(R"({"id":7,"name":"Firma","nip":"1","background":true,"last_sync_at":[],"unread_received":0})");
        service.start(data_dir);
        return data_dir;
    }
};

// Follows one tray process from its first view to its end. The steps build on each other: the
// unread count of 2 set midway is kept by the later bodies, so the tooltip read near the end still
// says "nowe 2".
TEST_F(TrayStatusItem, PanelSeesTheStateOpensTheWindowOnALeftClickAndFollowsNotices) {
    FakeWatcher watcher;
    tray_test::FakeService service;
    const fs::path data_dir = serve(watcher, service);

    // The tray in a folder of its own, beside a desktop program that only
    // leaves a mark when it is started: the arguments it was given.
    const fs::path bin = temp_.path() / "bin";
    fs::create_directories(bin);
    fs::copy_file(test_support::sibling_program("tolvka-tray"), bin / "tolvka-tray");
    // Each argument goes on a line of its own. The mark is written under another name and then
    // moved, so once the awaited file exists its content is complete.
    test_support::write_file(bin / "tolvka-app",
                             "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.part\"\nmv \"$0.part\" \"$0.opened\"\n");
    fs::permissions(bin / "tolvka-app", fs::perms::owner_all);
    // Stands in for the process the tray follows; killing it at the end is what makes the tray
    // leave.
    ChildProcess parent("/bin/sleep", {"120"}, temp_.path() / "parent.out");
    // Without INVOCATION_ID the tray starts the desktop program directly instead of trying
    // systemd-run.
    ChildProcess tray(bin / "tolvka-tray",
                      {"--data-dir", data_dir.string(), "--follow-parent", std::to_string(parent.pid())},
                      temp_.path() / "tray.out", test_support::environment_without({"INVOCATION_ID"}));

    const auto item = watcher.item(30s);
    ASSERT_TRUE(item) << read_file(temp_.path() / "tray.out");
    ItemClient client(item->first, item->second);

    // Connected: the description a screen reader reads follows the state,
    // also when the icon's image stays the same.
    EXPECT_TRUE(soon([&] { return client.text_property("IconAccessibleDesc") == "Tolvka: nic nowego"; }))
        << client.text_property("IconAccessibleDesc") << client.last_error;
    EXPECT_EQ(client.text_property("Title"), "Tolvka: nic nowego");
    EXPECT_EQ(joined(client.menu()), joined({"Otwórz Tolvkę", "[-]", "[Środowisko: Test]", "[-]", "[Firma: nic nowego]",
                                             "[-]", "[Ostatnia synchronizacja: jeszcze nie było]", "[-]",
                                             "Synchronizuj teraz", "Zatrzymaj pracę w tle"}));

    // A left click opens the desktop program, on the environment the menu
    // shows (the service's), whatever the window chose before.
    EXPECT_TRUE(client.activate()) << client.last_error;
    EXPECT_TRUE(soon([&] { return fs::exists(bin / "tolvka-app.opened"); })) << read_file(temp_.path() / "tray.out");
    EXPECT_EQ(read_file(bin / "tolvka-app.opened"), "--env\ntest\n");

    // Another program wrote: the new counts show at once, not at the next poll.
    {
        // The new body has to be in place before the event goes out: the event makes the tray ask
        // for the status, and a request that came first would bring the old counts.
        std::lock_guard lock(service.mutex);
        service.status_body =
            status_body(R"({"id":7,"name":"Firma","nip":"1","background":true,"last_sync_at":[],"unread_received":2})");
    }
    service.send_event("data:changed", R"({"environment":"test"})");
    EXPECT_TRUE(soon([&] { return client.text_property("IconAccessibleDesc") == "Tolvka: nowe 2"; }, 10s))
        << client.text_property("IconAccessibleDesc");

    // A failed synchronisation: its moment and the cause of its reason, as the service recorded them.
    {
        std::lock_guard lock(service.mutex);
        service.status_body = status_body(
            R"({"id":7,"name":"Firma","nip":"1","background":true,"last_sync_at":[],"unread_received":2,)"
            R"("last_failed_sync_at":"2026-01-05T09:27:00Z","last_sync_failure":"nie pobrano faktur otrzymanych — )"
            R"(KSeF był chwilowo niedostępny albo nie odpowiedział na czas."})");
    }
    // The event's message is looked for only in the tray's log at the end; the menu line is built
    // from the status. There 09:27 UTC in January reads 10:27, Polish winter time, and of the
    // reason only the part after the dash is shown.
    service.send_event("ksef:background-sync-error", R"({"company_id":7,"message":"KSeF API error 500"})");
    auto has = [&](const std::string& entry) {
        const auto entries = client.menu();
        return std::find(entries.begin(), entries.end(), entry) != entries.end();
    };
    EXPECT_TRUE(soon(
        [&] { return has("[Firma: błąd 5.01 10:27: KSeF był chwilowo niedostępny albo nie odpowiedział na czas.]"); },
        10s))
        << joined(client.menu());

    // A rate-limit block: its line appears with the block and goes with it,
    // with no poll in between.
    {
        std::lock_guard lock(service.mutex);
        service.status_body = status_body(R"({"id":7,"name":"Firma","nip":"1","background":true,)"
                                          R"("last_sync_at":[],"unread_received":2,"rate_limited_for_secs":3})");
    }
    service.send_event("ksef:rate-limited", R"({"retry_after_secs":3})");
    // A block of 3 seconds is shown as 1 minute: the wait is rounded up, never down to zero.
    EXPECT_TRUE(soon([&] { return has("[Firma: limit KSeF, kolejna próba za 1 min]"); }, 10s)) << joined(client.menu());
    // The body still says 3 seconds and no event is sent, so the line can only go by the tray's
    // own timing.
    EXPECT_TRUE(soon([&] { return !has("[Firma: limit KSeF, kolejna próba za 1 min]"); }, 15s))
        << joined(client.menu());

    // The panel reads the tooltip as the item's `ToolTip`; the item registered
    // with the watcher once, however often its menu changed.
    EXPECT_EQ(client.tool_tip(false), "Tolvka: nowe 2") << client.last_error;
    EXPECT_EQ(client.tool_tip(true), "Tolvka: nowe 2") << client.last_error;
    EXPECT_EQ(watcher.registrations(), 1);
    EXPECT_GE(watcher.new_tool_tips(), 1);

    parent.stop(SIGKILL, 5s);
    EXPECT_EQ(tray.wait(20s), 0);
    // Read after the tray has ended, when its whole output is in the file.
    const std::string output = read_file(temp_.path() / "tray.out");
    EXPECT_NE(output.find("WARN  synchronizacja w tle nie powiodła się: KSeF API error 500"), std::string::npos)
        << output;
}

// A view that changes some lines changes only their entries: an entry that
// stays keeps the id the panel knows it by, so a click on the menu as it
// was drawn before the change is taken.
TEST_F(TrayStatusItem, EntriesThatStayKeepTheirIdsAndAClickOnTheMenuAsDrawnIsTaken) {
    FakeWatcher watcher;
    tray_test::FakeService service;
    const fs::path data_dir = serve(watcher, service);
    ChildProcess parent("/bin/sleep", {"120"}, temp_.path() / "parent.out");
    ChildProcess tray(test_support::sibling_program("tolvka-tray"),
                      {"--data-dir", data_dir.string(), "--follow-parent", std::to_string(parent.pid())},
                      temp_.path() / "tray.out");
    const auto item = watcher.item(30s);
    ASSERT_TRUE(item) << read_file(temp_.path() / "tray.out");
    ItemClient client(item->first, item->second);
    const auto has = [&](const std::string& entry) {
        const auto entries = client.menu();
        return std::find(entries.begin(), entries.end(), entry) != entries.end();
    };
    ASSERT_TRUE(soon([&] { return has("[Firma: nic nowego]"); })) << joined(client.menu());
    // The menu as a panel would have drawn it, taken once the company's line shows that the tray
    // is connected. Its ids are compared and clicked after the change.
    const auto drawn = client.menu_entries();

    // New counts and a failure: one line changes, one comes in between.
    {
        // One company line becomes two: the counts and the failure. The reason "awaria" has no
        // dash, so the line gives it whole after the moment of the attempt.
        std::lock_guard lock(service.mutex);
        service.status_body =
            status_body(R"({"id":7,"name":"Firma","nip":"1","background":true,"last_sync_at":[],"unread_received":2,)"
                        R"("last_failed_sync_at":"2026-01-05T09:27:00Z","last_sync_failure":"awaria"})");
    }
    service.send_event("data:changed", R"({"environment":"test"})");
    ASSERT_TRUE(soon([&] { return has("[Firma: ostatnia próba 5.01 10:27 nie powiodła się: awaria]"); }, 10s))
        << joined(client.menu());
    const auto now = client.menu_entries();
    // Ten entries before, eleven now: only the failure's line was added.
    ASSERT_EQ(now.size(), drawn.size() + 1) << joined(client.menu());
    // A missing entry gives -1. That is why the loop below first checks that the entry was in the
    // drawn menu; otherwise two missing entries would compare as equal.
    const auto id_of = [](const std::vector<ItemClient::MenuEntry>& entries, const std::string& text) {
        const auto found = std::ranges::find(entries, text, &ItemClient::MenuEntry::text);
        return found == entries.end() ? -1 : found->id;
    };
    for (const char* stays : {"Otwórz Tolvkę", "[Środowisko: Test]", "[Ostatnia synchronizacja: jeszcze nie było]",
                              "Synchronizuj teraz", "Zatrzymaj pracę w tle"}) {
        EXPECT_NE(id_of(drawn, stays), -1) << stays;
        EXPECT_EQ(id_of(now, stays), id_of(drawn, stays)) << stays;
    }
    // The separators stay where they were, the changed line's entry is new.
    for (std::size_t i : {1u, 3u}) EXPECT_EQ(now[i].id, drawn[i].id) << i;
    // Counted from the end, because the added line moves what follows it: the last separator was
    // entry 7 of 10, counting from 0, and is now entry 8 of 11.
    EXPECT_EQ(now[now.size() - 3].id, drawn[drawn.size() - 3].id);
    EXPECT_NE(id_of(now, "[Firma: nowe 2]"), id_of(drawn, "[Firma: nic nowego]"));

    // The id comes from the menu drawn before the change, so the click works only if the entry
    // kept it.
    EXPECT_TRUE(client.click(id_of(drawn, "Synchronizuj teraz"))) << client.last_error;
    // The reply to the click does not show that anything was done; the request reaching the
    // service does. Exactly one is expected, so a click taken twice would fail too.
    EXPECT_TRUE(soon(
        [&] {
            std::lock_guard lock(service.mutex);
            return std::ranges::count(service.posts, std::string("/sync-now {}")) == 1;
        },
        10s))
        << read_file(temp_.path() / "tray.out");
    parent.stop(SIGKILL, 5s);
    EXPECT_EQ(tray.wait(20s), 0);
}
