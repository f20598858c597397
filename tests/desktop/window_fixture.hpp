// The window tests' fixture: the desktop window driven through its real web
// view under a virtual display, with the page's script run and waited for.
#pragma once
#include <gtk/gtk.h>
#include <png.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_menu/menu.hpp"
#include "commands/dispatcher.hpp"
#include "companies/credential_error.hpp"
#include "core_events/core_events.hpp"
#include "crypto/primitives.hpp"
#include "daemon/daemon_host.hpp"
#include "daemon/records.hpp"
#include "db/enums.hpp"
#include "db/sqlite.hpp"
#include "desktop/app_config.hpp"
#include "desktop/assets.hpp"
#include "desktop/desktop.hpp"
#include "desktop/shell.hpp"
#include "ksef_peer/crypto.hpp"
#include "platform/opener.hpp"
#include "startup/database.hpp"
#include "support/temp_dir.hpp"

using nlohmann::json;
using namespace app_lib;

namespace window_test {

// Runs the main loop until `done` holds or `limit` passes. The loop sleeps
// between its events; a tick wakes it every few milliseconds for a condition
// that no event of the loop announces (a thread of the library, a process).
// Spinning through the loop without sleeping instead took a processor for
// each window suite, away from the web view and the others.
inline void spin_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    const guint tick = g_timeout_add(
        5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
}

class WindowTest : public test_support::SandboxTest {
  protected:
    void SetUp() override {
        // The test's pointer and key events are core X events, which GDK reads only so.
        g_setenv("GDK_CORE_DEVICE_EVENTS", "1", TRUE);
        if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
        desktop::ShellOptions options;
        options.assets = lib::embedded_assets();
        options.opener = opener;
        // The file chooser hands out the paths a test queued, as if the user picked them.
        if (!system_dialogs)
            options.choose_file = [this](const desktop::FileChoice&) -> std::optional<std::string> {
                if (chosen_files.empty()) return std::nullopt;
                auto next = chosen_files.front();
                chosen_files.pop_front();
                return next;
            };
        auto opened = desktop::Shell::open(std::move(options));
        ASSERT_TRUE(opened) << opened.error().text();
        shell = std::move(*opened);
        // Said in the output, where the suite's runner looks for it.
        g_signal_connect(shell->view(), "web-process-terminated",
                         G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
                             std::fprintf(stderr, "the web process ended (%s)\n",
                                          reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                                          : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit"
                                                                                               : "terminated");
                         }),
                         nullptr);
        spin_until([&] { return shell->ready_received() && gtk_widget_get_visible(shell->window()); });
        ASSERT_TRUE(shell->ready_received())
            << run("return [window.tolvkaErrors ?? null, document.body.innerHTML.slice(0, 400)];");
    }
    void TearDown() override {
        // The page's own scripts failed nowhere on the way.
        if (shell && shell->ready_received()) {
            EXPECT_EQ(run("return window.tolvkaErrors;"), json::array());
        }
        shell.reset();
        spin_until([] { return !g_main_context_pending(nullptr); }, std::chrono::seconds(2));
    }

    // Runs an async function body in the page and gives its JSON value,
    // waiting for it up to `limit`. An answer that comes later lands in a
    // record the call no longer reads.
    json run(const std::string& body, std::chrono::seconds limit = std::chrono::seconds(20)) {
        struct Outcome {
            bool done = false;
            std::string value;
        };
        auto outcome = std::make_shared<Outcome>();
        webkit_web_view_call_async_javascript_function(
            shell->view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::shared_ptr<Outcome>> held(static_cast<std::shared_ptr<Outcome>*>(data));
                auto& out = **held;
                GError* error = nullptr;
                JSCValue* value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
                if (value) {
                    char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
                    out.value = text ? text : "null";
                    g_free(text);
                    g_object_unref(value);
                } else {
                    out.value = json{{"scriptError", error ? error->message : "?"}}.dump();
                    g_clear_error(&error);
                }
                out.done = true;
            },
            new std::shared_ptr<Outcome>(outcome));
        spin_until([&] { return outcome->done; }, limit);
        EXPECT_TRUE(outcome->done) << body;
        return json::parse(outcome->value, nullptr, false);
    }

    // The page's invoke(): {"ok": …} or {"err": …}, the error value as the command gave it.
    json invoke(const std::string& command, const json& args = json::object()) {
        return run(fmt::format(R"(const {{ invoke }} = await import('/js/bridge.js');
            try {{ return {{ ok: await invoke({}, {}) }}; }}
            catch (e) {{ return {{ err: e.code === undefined ? e.message : {{ code: e.code, message: e.message }} }}; }})",
                               json(command).dump(), args.dump()));
    }

    // A company of that name and NIP at Prosta 1 in Warszawa, created through the bridge: the command's answer.
    json create_company(const std::string& name, const std::string& nip) {
        return invoke("create_company", {{"payload",
                                          {{"company_name", name},
                                           {"nip", nip},
                                           {"street", "Prosta"},
                                           {"building_number", "1"},
                                           {"postal_code", "00-001"},
                                           {"city", "Warszawa"}}}});
    }

    // The company the tests work in.
    bool create_company_alfa() { return create_company("Alfa", "5260250274").contains("ok"); }

    // A second company, Beta of Kraków: the command's answer.
    json create_company_beta() {
        return invoke("create_company", {{"payload",
                                          {{"company_name", "Beta"},
                                           {"nip", "1234563218"},
                                           {"street", "Długa"},
                                           {"building_number", "5"},
                                           {"postal_code", "30-001"},
                                           {"city", "Kraków"}}}});
    }

    json navigate(std::string_view path) {
        return run(fmt::format("await window.tolvkaNavigate({}); return document.title;", json(path).dump()));
    }

    // Waits until the page's script condition holds (or the limit passes).
    bool wait_for(const std::string& condition, int tries = 400) {
        // Each try takes its 25 ms and whatever the condition takes; the
        // call waits for all of them and some more.
        const auto limit = std::chrono::seconds(20 + tries / 20);
        return run(fmt::format(R"(for (let i = 0; i < {}; ++i) {{
                if ({}) return true;
                await new Promise(r => setTimeout(r, 25));
              }}
              return false;)",
                               tries, condition),
                   limit) == true;
    }

    // A real click of the pointer on the middle of the element, again if
    // the element did not get it (the pointer's events can reach the page
    // while it is still laying itself out). The wait before another click is
    // long: on a loaded machine a click can take a while to arrive, and a
    // second one then lands on whatever stands there by that time.
    void click(const std::string& selector) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            auto box = run(fmt::format(R"(const el = document.querySelector({});
                if (!el) return null;
                el.scrollIntoView({{ block: 'center', inline: 'nearest' }});
                await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
                window.clickTarget = el;
                el.gotClick = false;
                el.addEventListener('click', () => {{ el.gotClick = true; }}, {{ once: true, capture: true }});
                const r = el.getBoundingClientRect();
                return {{ x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) }};)",
                                       json(selector).dump()));
            ASSERT_TRUE(box.is_object()) << "no element " << selector;
            // The view's own window takes the pointer; its coordinates are the page's.
            GtkWidget* view = GTK_WIDGET(shell->view());
            GdkWindow* target = gtk_widget_get_window(view);
            int x = box["x"].get<int>(), y = box["y"].get<int>();
            if (target == gtk_widget_get_window(shell->window())) {
                GtkAllocation at;
                gtk_widget_get_allocation(view, &at);
                x += at.x;
                y += at.y;
            }
            gdk_test_simulate_button(target, x, y, 1, GdkModifierType(0), GDK_BUTTON_PRESS);
            gdk_test_simulate_button(target, x, y, 1, GdkModifierType(0), GDK_BUTTON_RELEASE);
            if (wait_for("window.clickTarget.gotClick === true", 200)) {
                run("await new Promise(r => setTimeout(r, 30));");
                return;
            }
        }
        ADD_FAILURE() << "the pointer's click did not reach " << selector << ": "
                      << run(fmt::format(R"(const el = document.querySelector({});
                             const r = el.getBoundingClientRect();
                             const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
                             return {{ disabled: el.disabled ?? null, hit: hit?.outerHTML.slice(0, 120) ?? null }};)",
                                         json(selector).dump()));
    }

    // Real key presses into the focused field, after selecting what it holds.
    void type_into(const std::string& selector, std::string_view text) {
        click(selector);
        // Keys sent before the click has moved the focus would land elsewhere.
        const std::string element = fmt::format("document.querySelector({})", json(selector).dump());
        EXPECT_TRUE(wait_for("document.activeElement === " + element)) << selector << " never took the focus";
        run(element + ".select?.();");
        GdkWindow* target = gtk_widget_get_window(shell->window());
        for (char c : text) {
            guint key = gdk_unicode_to_keyval(static_cast<unsigned char>(c));
            gdk_test_simulate_key(target, -1, -1, key, GdkModifierType(0), GDK_KEY_PRESS);
            gdk_test_simulate_key(target, -1, -1, key, GdkModifierType(0), GDK_KEY_RELEASE);
        }
        // The keys reach the page in their own time.
        EXPECT_TRUE(wait_for(fmt::format("document.querySelector({}).value === {}", json(selector).dump(),
                                         json(std::string(text)).dump())))
            << selector << " holds "
            << run(fmt::format("return document.querySelector({})?.value ?? null;", json(selector).dump()));
    }

    // One real key press (GDK_KEY_Escape, GDK_KEY_Return…) to the focused element, with the modifiers held
    // (Shift+Tab: GDK_KEY_Tab with GDK_SHIFT_MASK).
    void press(guint key, GdkModifierType modifiers = GdkModifierType(0)) {
        GdkWindow* target = gtk_widget_get_window(shell->window());
        gdk_test_simulate_key(target, -1, -1, key, modifiers, GDK_KEY_PRESS);
        gdk_test_simulate_key(target, -1, -1, key, modifiers, GDK_KEY_RELEASE);
        run("await new Promise(r => setTimeout(r, 60));");
    }

    // Sets a field's value as a script would and tells the page (selects,
    // and texts with letters that the virtual keyboard lacks).
    void fill(const std::string& selector, const std::string& value) {
        auto done = run(fmt::format(R"(const el = document.querySelector({});
            if (!el) return false;
            el.value = {};
            el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input', {{ bubbles: true }}));
            await new Promise(r => setTimeout(r, 20));
            return true;)",
                                    json(selector).dump(), json(value).dump()));
        EXPECT_EQ(done, true) << selector;
    }

    // The element's text once it reads as expected (or as it stands when the wait ends).
    json text_when(const std::string& selector, const std::string& expected) {
        wait_for(
            fmt::format("document.querySelector({})?.innerText === {}", json(selector).dump(), json(expected).dump()));
        return text_of(selector);
    }

    json text_of(const std::string& selector) {
        return run(fmt::format("return document.querySelector({})?.innerText ?? null;", json(selector).dump()));
    }

    // The names of the command table that the visible page shows (commands,
    // and parameters written as identifiers, camelCase or snake_case), and
    // whether it shows JSON.
    std::vector<std::string> internal_words() {
        static const std::set<std::string> names = [] {
            std::set<std::string> out;
            for (const auto& row : desktop::desktop_command_table().rows()) {
                out.emplace(row.name);
                for (const auto& param : row.params)
                    if (std::ranges::any_of(
                            param.key, [](char c) { return c == '_' || std::isupper(static_cast<unsigned char>(c)); }))
                        out.emplace(param.key);
            }
            return out;
        }();
        const std::string text = run("return document.body.innerText;").get<std::string>();
        std::vector<std::string> found;
        const auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
        for (std::size_t at = 0; at < text.size();) {
            if (!word(text[at])) {
                ++at;
                continue;
            }
            std::size_t end = at;
            while (end < text.size() && word(text[end])) ++end;
            if (auto token = text.substr(at, end - at);
                names.contains(token) && std::ranges::find(found, token) == found.end())
                found.push_back(token);
            at = end;
        }
        if (std::regex_search(text, std::regex(R"(\{\s*"[a-z_]+"\s*:)"))) found.emplace_back("JSON");
        return found;
    }
    void expect_plain_page(std::string_view where) { EXPECT_EQ(internal_words(), std::vector<std::string>{}) << where; }

    // A snapshot as a PNG file, with libpng's fastest settings: the files are
    // looked at, not kept, and cairo's own writer compressed them about ten
    // times longer.
    static void write_png(cairo_surface_t* surface, const std::string& path) {
        if (cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE ||
            cairo_image_surface_get_format(surface) != CAIRO_FORMAT_ARGB32) {
            cairo_surface_write_to_png(surface, path.c_str());
            return;
        }
        cairo_surface_flush(surface);
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        image.width = static_cast<png_uint_32>(cairo_image_surface_get_width(surface));
        image.height = static_cast<png_uint_32>(cairo_image_surface_get_height(surface));
        // cairo's ARGB32 pixels are native 32-bit words; the page is opaque.
        image.format = std::endian::native == std::endian::little ? PNG_FORMAT_BGRA : PNG_FORMAT_ARGB;
        image.flags = PNG_IMAGE_FLAG_FAST;
        png_image_write_to_file(&image, path.c_str(), 0, cairo_image_surface_get_data(surface),
                                cairo_image_surface_get_stride(surface), nullptr);
        png_image_free(&image);
    }

    void screenshot(const std::string& name) {
        struct Shot {
            bool done = false;
        } shot;
        std::filesystem::create_directories("screenshots");
        auto* path = new std::string("screenshots/" + name + ".png");
        webkit_web_view_get_snapshot(
            shell->view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer data) {
                auto* pair = static_cast<std::pair<Shot*, std::string*>*>(data);
                if (cairo_surface_t* surface =
                        webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) {
                    write_png(surface, *pair->second);
                    cairo_surface_destroy(surface);
                }
                pair->first->done = true;
                delete pair->second;
                delete pair;
            },
            new std::pair<Shot*, std::string*>(&shot, path));
        spin_until([&] { return shot.done; });
    }

    // The visible page at the two sizes a business owner's screen has, in
    // the light and the dark look; with `show`, scrolled to that element at
    // each size. The look the test had stays.
    void screenshots(const std::string& name, const std::string& show = "") {
        const auto before = invoke("get_appearance")["ok"]["theme"];
        auto choose = [&](const json& look) {
            run(fmt::format("await (await import('/js/lib/theme.js')).chooseTheme({});", look.dump()));
        };
        for (const char* look : {"light", "dark"}) {
            choose(look);
            for (auto [width, height] : {std::pair{1280, 768}, std::pair{1920, 1080}}) {
                gtk_window_resize(GTK_WINDOW(shell->window()), width, height);
                spin_until(
                    [&] {
                        int w = 0, h = 0;
                        gtk_window_get_size(GTK_WINDOW(shell->window()), &w, &h);
                        return w == width && h == height;
                    },
                    std::chrono::seconds(3));
                // Two frames: the page is laid out and painted at the new size.
                run("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));");
                if (!show.empty())
                    run(fmt::format("document.querySelector({})?.scrollIntoView({{ block: 'center' }});",
                                    json(show).dump()));
                screenshot(
                    fmt::format("{}-{}x{}{}", name, width, height, std::string_view(look) == "dark" ? "-dark" : ""));
            }
        }
        if (before.is_string()) choose(before);
    }

    // Fills the named fields of a form and submits it; gives the answer's text.
    json submit(std::string_view form, const json& values) {
        return run(fmt::format(R"(const form = document.getElementById({});
            const values = {};
            for (const [key, value] of Object.entries(values)) form.elements[key].value = value;
            const answer = form.nextElementSibling;
            answer.textContent = '';
            form.requestSubmit();
            for (let i = 0; i < 400 && (answer.textContent === '' || answer.textContent.endsWith('…')); ++i)
              await new Promise(r => setTimeout(r, 25));
            return {{ text: answer.textContent, error: answer.classList.contains('error') }};)",
                               json(form).dump(), values.dump()));
    }

    // The program started again on the same data, as the user starts it
    // (with `environment`: as the tray starts it, `--env`).
    void restart(std::optional<db::KsefEnvironment> environment = std::nullopt) {
        shell.reset();
        desktop::ShellOptions options;
        options.assets = lib::embedded_assets();
        options.opener = opener;
        options.environment = environment;
        auto opened = desktop::Shell::open(std::move(options));
        ASSERT_TRUE(opened) << opened.error().text();
        shell = std::move(*opened);
        spin_until([&] { return shell->ready_received(); });
        ASSERT_TRUE(shell->ready_received());
    }

    // Copies of the first stored invoice for n in [from, to], the columns in
    // `varied` made from n, in one statement (one transaction).
    void copy_first_invoice(int from, int to, const std::map<std::string, std::string>& varied) {
        auto environment = db::parse_ksef_environment(invoke("get_current_environment")["ok"].get<std::string>());
        ASSERT_TRUE(environment);
        auto connection = db::Connection::open({.path = app_data_dir() / startup::database_file_name(*environment)});
        ASSERT_TRUE(connection) << connection.error().text();
        auto columns = connection->query_all("SELECT name FROM pragma_table_info('invoices') WHERE name != 'id'",
                                             [](const db::Row& row) { return row.get_at<std::string>(0); });
        ASSERT_TRUE(columns) << columns.error().text();
        std::string names, values;
        for (const auto& column : *columns) {
            names += (names.empty() ? "" : ", ") + column;
            auto it = varied.find(column);
            values += (values.empty() ? "" : ", ") + (it == varied.end() ? column : it->second);
        }
        auto done = connection->execute(
            fmt::format("WITH RECURSIVE seq(n) AS (SELECT {} UNION ALL SELECT n + 1 FROM seq WHERE n < {}) "
                        "INSERT INTO invoices ({}) SELECT {} FROM seq, (SELECT * FROM invoices ORDER BY id LIMIT 1)",
                        from, to, names, values));
        ASSERT_TRUE(done) << done.error().text();
    }

    // A statement on the active environment's database, as another writer would run it.
    void sql(const std::string& statement) {
        auto environment = db::parse_ksef_environment(invoke("get_current_environment")["ok"].get<std::string>());
        ASSERT_TRUE(environment);
        auto connection = db::Connection::open({.path = app_data_dir() / startup::database_file_name(*environment)});
        ASSERT_TRUE(connection) << connection.error().text();
        auto done = connection->execute(statement);
        ASSERT_TRUE(done) << done.error().text();
    }

    // KSeF's refusal of the company's stored token, recorded in the active environment's database as background
    // work records it.
    void record_refused_token(std::int64_t company) {
        Error refused(ErrorKind::Ksef, "KSeF odrzucił token jako nieprawidłowy albo unieważniony (kod 450).");
        refused.ksef_code = 450;
        core_events::RecordingSink sink;
        EXPECT_TRUE(ksef::record_credential_error(pool(), company, refused, std::nullopt, sink));
    }

    // A pool on the active environment's database, for the back-end's own reading of what the page shows.
    db::Pool pool() {
        auto environment = db::parse_ksef_environment(invoke("get_current_environment")["ok"].get<std::string>());
        EXPECT_TRUE(environment);
        db::PoolOptions options;
        options.connect.path =
            app_data_dir() / startup::database_file_name(environment.value_or(db::KsefEnvironment::Production));
        return MUST(db::ConnectionPool::open(std::move(options)));
    }

    // An offline certificate and its encrypted key as files the user picks, and the key's password.
    std::string certificate_files() {
        const auto issued = ksef_peer::shared_keys().issue("VATPL-5260250274", ksef_peer::KeyKind::EcP256, "Offline");
        const std::string der(issued.certificate_der.begin(), issued.certificate_der.end());
        const std::string body = crypto::base64_encode(der);
        std::string pem = "-----BEGIN CERTIFICATE-----\n";
        for (std::size_t at = 0; at < body.size(); at += 64) pem += body.substr(at, 64) + "\n";
        pem += "-----END CERTIFICATE-----\n";
        test_support::write_file(temp_ / "offline.crt", pem);
        test_support::write_file(temp_ / "offline.key", issued.encrypted_key_pem);
        chosen_files = {(temp_ / "offline.crt").string(), (temp_ / "offline.key").string()};
        return issued.password;
    }

    // The offline certificate that finalising needs, uploaded as the certificate form does.
    void upload_offline_certificate() {
        const auto password = certificate_files();
        auto uploaded = invoke("ksef_upload_certificate", {{"certificatePem", test_support::read_file(chosen_files[0])},
                                                           {"privateKeyPem", test_support::read_file(chosen_files[1])},
                                                           {"keyPassword", password},
                                                           {"certificateType", "offline"}});
        chosen_files.clear();
        ASSERT_TRUE(uploaded.contains("ok")) << uploaded;
    }

    // The system's file choosers instead of chosen_files, set before SetUp.
    bool system_dialogs = false;
    std::deque<std::string> chosen_files;
    std::shared_ptr<platform::RecordingOpener> opener = std::make_shared<platform::RecordingOpener>();
    std::unique_ptr<desktop::Shell> shell;
};

} // namespace window_test
