// The desktop window driven through its real web view under a virtual
// display: the page, the bridge, the authority and the menu together.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_menu/menu.hpp"
#include "commands/dispatcher.hpp"
#include "daemon/records.hpp"
#include "db/enums.hpp"
#include "db/sqlite.hpp"
#include "desktop/desktop.hpp"
#include "desktop/shell.hpp"
#include "lib/app_config.hpp"
#include "lib/assets.hpp"
#include "lib/command_areas.hpp"
#include "platform/opener.hpp"
#include "startup/daemon_host.hpp"
#include "startup/pool.hpp"
#include "support/temp_dir.hpp"

using nlohmann::json;
using namespace app_lib;

namespace {

// The area of the window's page that lists the command.
std::string_view area_of(std::string_view command) {
    const auto* row = desktop::desktop_command_table().find(command);
    return row ? row->area : std::string_view{};
}

void spin_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
}

class WindowTest : public test_support::SandboxTest {
  protected:
    void SetUp() override {
        if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
        desktop::ShellOptions options;
        options.assets = lib::embedded_assets();
        options.opener = opener;
        auto opened = desktop::Shell::open(std::move(options));
        ASSERT_TRUE(opened) << opened.error().message;
        shell = std::move(*opened);
        spin_until([&] { return shell->ready_received() && gtk_widget_get_visible(shell->window()); });
        ASSERT_TRUE(shell->ready_received());
    }
    void TearDown() override {
        shell.reset();
        spin_until([] { return !g_main_context_pending(nullptr); }, std::chrono::seconds(2));
    }

    // Runs an async function body in the page and gives its JSON value.
    json run(const std::string& body) {
        struct Outcome {
            bool done = false;
            std::string value;
        } outcome;
        webkit_web_view_call_async_javascript_function(
            shell->view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer data) {
                auto& out = *static_cast<Outcome*>(data);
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
            &outcome);
        spin_until([&] { return outcome.done; });
        EXPECT_TRUE(outcome.done) << body;
        return json::parse(outcome.value, nullptr, false);
    }

    // The page's invoke(): {"ok": …} or {"err": …}.
    json invoke(const std::string& command, const json& args = json::object()) {
        return run(fmt::format(R"(const {{ invoke }} = await import('/js/bridge.js');
            try {{ return {{ ok: await invoke({}, {}) }}; }} catch (e) {{ return {{ err: e }}; }})",
                               json(command).dump(), args.dump()));
    }

    // The company the tests work in, created through the bridge.
    bool create_company_alfa() {
        return invoke("create_company", {{"payload",
                                          {{"company_name", "Alfa"},
                                           {"nip", "5260250274"},
                                           {"street", "Prosta"},
                                           {"building_number", "1"},
                                           {"postal_code", "00-001"},
                                           {"city", "Warszawa"}}}})
            .contains("ok");
    }

    json navigate(std::string_view area) {
        return run(fmt::format("await window.tolvkaNavigate({}); return document.title;", json(area).dump()));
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
                    cairo_surface_write_to_png(surface, pair->second->c_str());
                    cairo_surface_destroy(surface);
                }
                pair->first->done = true;
                delete pair->second;
                delete pair;
            },
            new std::pair<Shot*, std::string*>(&shot, path));
        spin_until([&] { return shot.done; });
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

    // The active company's offline certificate that finalising asks for,
    // stored as its upload leaves it (no key: the document's code is left out).
    void store_offline_certificate() {
        auto company = invoke("get_active_company")["ok"];
        auto environment = db::parse_ksef_environment(invoke("get_current_environment")["ok"].get<std::string>());
        ASSERT_TRUE(environment);
        auto connection = db::Connection::open({.path = app_data_dir() / startup::database_file_name(*environment)});
        ASSERT_TRUE(connection) << connection.error().message;
        auto stored = connection->execute(
            "INSERT INTO ksef_certificates (company_id, certificate_type, serial_number, enrollment_status, valid_to) "
            "VALUES (?, 'offline', '0A1B', 'active', '2999-01-01 00:00:00')",
            company["id"].get<std::int64_t>());
        ASSERT_TRUE(stored) << stored.error().message;
    }

    std::shared_ptr<platform::RecordingOpener> opener = std::make_shared<platform::RecordingOpener>();
    std::unique_ptr<desktop::Shell> shell;
};

TEST_F(WindowTest, ShowsAfterAppReadyAndRefusesInlineScript) {
    EXPECT_TRUE(gtk_widget_get_visible(shell->window()));
    EXPECT_EQ(std::string(webkit_web_view_get_uri(shell->view())), "tolvka://app/index.html");
    // The style sheet arrives as a style sheet.
    EXPECT_EQ(run("return getComputedStyle(document.body).display;"), "flex");
    // Inline script is refused by the policy.
    EXPECT_EQ(run(R"(const s = document.createElement('script'); s.textContent = 'window.inlineRan = 1';
                   document.body.append(s); await new Promise(r => setTimeout(r, 50)); return window.inlineRan ?? null;)"),
              json(nullptr));
}

TEST_F(WindowTest, AuthorityDecidesPluginCalls) {
    auto data = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "pl.tovo.tolvka";
    std::ofstream(data / "daemon.json") << R"({"token":"secret"})";
    std::ofstream(data / "notes.txt") << "zapis";
    struct Case {
        std::string command;
        json args;
        json expected;
    } cases[] = {
        {"plugin:fs|remove",
         {{"path", (data / "notes.txt").string()}},
         {{"err", "Command plugin:fs|remove not allowed by ACL"}}},
        {"plugin:fs|read_text_file",
         {{"path", (data / "daemon.json").string()}},
         {{"err", "forbidden path: " + (data / "daemon.json").string()}}},
        {"plugin:fs|read_text_file", {{"path", (data / "notes.txt").string()}}, {{"ok", "zapis"}}},
        {"plugin:fs|read_text_file", {{"path", "/etc/hostname"}}, {{"err", "forbidden path: /etc/hostname"}}},
        {"plugin:window|inner_size", json::object(), {{"err", "Command plugin:window|inner_size not found"}}},
        {"plugin:opener|open_url",
         {{"url", "file:///etc/passwd"}},
         {{"err", "Not allowed to open url file:///etc/passwd"}}},
        {"no_such_command", json::object(), {{"err", "Command no_such_command not found"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(invoke(c.command, c.args), c.expected) << c.command;
}

TEST_F(WindowTest, OtherNavigationIsRefused) {
    run("location.href = 'https://example.com/'; await new Promise(r => setTimeout(r, 300));");
    spin_until([] { return false; }, std::chrono::seconds(1));
    EXPECT_EQ(std::string(webkit_web_view_get_uri(shell->view())), "tolvka://app/index.html");
}

TEST_F(WindowTest, MenuItemsReachThePage) {
    shell->activate_menu_item("nav_contractors");
    spin_until([&] { return run("return document.querySelector('.page')?.dataset.area ?? null;") == "contractors"; });
    EXPECT_EQ(run("return document.querySelector('.page').dataset.area;"), "contractors");
    shell->activate_menu_item("toggle_theme");
    spin_until([&] { return run("return document.documentElement.classList.contains('dark');") == true; });
    EXPECT_EQ(run("return document.documentElement.classList.contains('dark');"), true);
}

TEST_F(WindowTest, GeneratedFormsCoverEveryCommandOnItsAreasPage) {
    lib::AssetTable assets(lib::embedded_assets());
    auto module = assets.get("/generated/commands.js");
    ASSERT_TRUE(module);
    const std::string marker = "export const commands = ";
    auto start = module->find(marker);
    ASSERT_NE(start, std::string::npos);
    auto end = module->find(";\n", start);
    auto generated = json::parse(module->substr(start + marker.size(), end - start - marker.size()));
    std::set<std::string> generated_names;
    for (const auto& command : generated) generated_names.insert(command["name"].get<std::string>());
    std::set<std::string> table_names;
    for (const auto& row : desktop::desktop_command_table().rows()) table_names.emplace(row.name);
    EXPECT_EQ(generated_names, table_names);

    std::set<std::string> shown;
    for (const auto& area : lib::areas()) {
        navigate(area.id);
        screenshot(std::string("page-") + std::string(area.id));
        auto names = run("return [...document.querySelectorAll('details[data-command]')].map(d => d.dataset.command);");
        for (const auto& name : names) {
            EXPECT_EQ(area_of(name.get<std::string>()), area.id) << name;
            shown.insert(name.get<std::string>());
        }
    }
    EXPECT_EQ(shown, table_names);
}

TEST_F(WindowTest, GeneratedFormsRunTheirCommands) {
    // One harmless command per area, run through its generated form.
    struct Case {
        std::string_view area, command;
    } cases[] = {
        {"dashboard", "get_dashboard_stats"},
        {"invoices", "list_invoices"},
        {"contractors", "list_contractors"},
        {"bank-accounts", "list_bank_accounts"},
        {"products", "list_products"},
        {"company", "list_companies"},
        {"ksef", "get_current_environment"},
        {"settings", "get_event_log_config"},
        {"shell", "take_corrupt_preferences_notices"},
    };
    ASSERT_TRUE(create_company_alfa());
    for (const auto& c : cases) {
        EXPECT_EQ(area_of(c.command), c.area);
        navigate(c.area);
        auto outcome = run(fmt::format(R"(const box = document.querySelector('details[data-command="{}"]');
            box.open = true;
            const answer = box.querySelector('pre.answer');
            box.querySelector('form').requestSubmit();
            for (let i = 0; i < 200 && answer.textContent === ''; ++i) await new Promise(r => setTimeout(r, 25));
            return {{ text: answer.textContent, error: answer.classList.contains('error') }};)",
                                       c.command));
        EXPECT_EQ(outcome["error"], false) << c.command << ": " << outcome;
        EXPECT_NE(outcome["text"], "") << c.command;
    }
}

TEST_F(WindowTest, ABadArgumentShowsTheDispatchersText) {
    navigate(area_of("default_payment_file_name"));
    auto outcome = run(R"(const box = document.querySelector('details[data-command="default_payment_file_name"]');
        box.open = true;
        // A value the list does not offer, as a page could still send it.
        const format = box.querySelector('select[name="format"]');
        format.add(new Option('SEPA', 'SEPA'));
        format.value = 'SEPA';
        const answer = box.querySelector('pre.answer');
        box.querySelector('form').requestSubmit();
        for (let i = 0; i < 200 && answer.textContent === ''; ++i) await new Promise(r => setTimeout(r, 25));
        return { text: answer.textContent, error: answer.classList.contains('error') };)");
    commands::TaskPool tasks(1);
    auto expected = commands::call_command(desktop::desktop_command_table(), {}, tasks, "default_payment_file_name",
                                           json{{"format", "SEPA"}});
    ASSERT_FALSE(expected);
    EXPECT_EQ(outcome["error"], true);
    EXPECT_EQ(outcome["text"], expected.error().get<std::string>());
}

TEST_F(WindowTest, MainRoadCompanyContractorInvoiceFinalisePreview) {
    navigate("company");
    auto company = submit("company-form", {{"company_name", "Alfa sp. z o.o."},
                                           {"nip", "5260250274"},
                                           {"street", "Prosta"},
                                           {"building_number", "1"},
                                           {"postal_code", "00-001"},
                                           {"city", "Warszawa"}});
    ASSERT_EQ(company, (json{{"text", "Dodano firmę „Alfa sp. z o.o.”."}, {"error", false}}));
    screenshot("road-company");

    navigate("contractors");
    // Markup in a name stays text.
    const std::string buyer = "<img src=x onerror=\"window.pwned=1\">Kupiec";
    auto contractor = submit("contractor-form", {{"name", buyer}, {"nip", "1234563218"}, {"city", "Kraków"}});
    ASSERT_EQ(contractor["error"], false) << contractor;
    EXPECT_EQ(run("return document.querySelector('#contractor-list img') === null && window.pwned === undefined;"),
              true);
    EXPECT_EQ(run("return document.querySelector('#contractor-list').textContent.includes('<img src=x');"), true);
    screenshot("road-contractor");

    store_offline_certificate();

    // The editor: the buyer from the list, a due date, two lines and their totals.
    navigate("invoices");
    auto totals = run(R"(const form = document.getElementById('invoice-form');
        const buyer = form.elements['contractor_id'];
        buyer.value = [...buyer.options].find(o => o.text.startsWith('<img')).value;
        form.elements['due_date'].value = '2027-01-15';
        form.elements['payment_method'].value = 'transfer';
        document.getElementById('add-line').click();
        const lines = [['Usługa', '2', '100', '23'], ['Książka', '1', '50', '5']];
        [...document.querySelectorAll('#invoice-lines tr')].forEach((tr, i) => {
          ['name', 'quantity', 'unit_net_price', 'vat_rate'].forEach((key, k) => {
            const input = tr.querySelector(`[name="${key}"]`);
            input.value = lines[i][k];
            input.dispatchEvent(new Event(input.tagName === 'SELECT' ? 'change' : 'input'));
          });
        });
        return document.getElementById('invoice-totals').textContent;)");
    EXPECT_EQ(totals, "Razem netto 250,00, VAT 48,50, brutto 298,50");
    auto saved = run(R"(const form = document.getElementById('invoice-form');
        const answer = form.nextElementSibling;
        form.requestSubmit();
        for (let i = 0; i < 400 && (answer.textContent === '' || answer.textContent.endsWith('…')); ++i)
          await new Promise(r => setTimeout(r, 25));
        return { text: answer.textContent, error: answer.classList.contains('error') };)");
    ASSERT_EQ(saved["error"], false) << saved;
    auto listed = invoke("list_invoices");
    ASSERT_EQ(listed["ok"].size(), 1u) << listed;
    const auto& row = listed["ok"][0];
    EXPECT_EQ(saved["text"], "Zapisano szkic faktury " + row["invoice_number"].get<std::string>() + ".");
    EXPECT_EQ(row["contractor_name"], buyer);
    EXPECT_EQ(row["due_date"], "2027-01-15");
    EXPECT_DOUBLE_EQ(row["gross_total"].get<double>(), 298.5);
    auto details = invoke("get_invoice_details", {{"id", row["id"]}});
    ASSERT_EQ(details["ok"]["line_items"].size(), 2u) << details;
    EXPECT_EQ(details["ok"]["line_items"][1]["name"], "Książka");
    EXPECT_EQ(details["ok"]["line_items"][1]["vat_rate"], "5");
    screenshot("road-invoice");

    // Finalise from the list: the row then offers sending.
    auto finalised = run(R"(const find = (label) => [...document.querySelectorAll('#invoice-list button')]
          .find(b => b.textContent === label);
        find('Zatwierdź').click();
        for (let i = 0; i < 400 && !find('Wyślij do KSeF'); ++i) await new Promise(r => setTimeout(r, 25));
        return [...document.querySelectorAll('#invoice-list td')].map(td => td.textContent).includes('Gotowa do wysyłki');)");
    EXPECT_EQ(finalised, true);
    EXPECT_EQ(invoke("list_invoices")["ok"][0]["ksef_status"], "ready_to_send");

    auto preview = run(
        R"(const button = [...document.querySelectorAll('#invoice-list button')].find(b => b.textContent === 'Podgląd PDF');
        button.click();
        for (let i = 0; i < 800 && !document.querySelector('#invoice-preview .pdf-path'); ++i)
          await new Promise(r => setTimeout(r, 25));
        return { path: document.querySelector('#invoice-preview .pdf-path')?.textContent ?? '',
                 name: document.querySelector('#invoice-preview .pdf-name')?.textContent ?? '' };)");
    ASSERT_EQ(opener->opened().size(), 1u);
    const auto opened = opener->opened()[0];
    EXPECT_EQ(opened.extension(), ".pdf");
    EXPECT_EQ(preview, (json{{"path", opened.string()}, {"name", opened.filename().string()}}));
    screenshot("road-preview");

    // Every page with the road's data in it.
    for (const auto& area : lib::areas()) {
        navigate(area.id);
        screenshot(std::string("road-page-") + std::string(area.id));
    }
}

TEST_F(WindowTest, RegistersAndTokenThroughTheirViews) {
    ASSERT_TRUE(create_company_alfa());

    // A product created, then edited from its row.
    navigate("products");
    auto product = submit("product-form", {{"name", "Konsultacja"}, {"unit_net_price", "150"}, {"vat_rate", "23"}});
    EXPECT_EQ(product, (json{{"text", "Dodano produkt „Konsultacja”."}, {"error", false}}));
    run(R"([...document.querySelectorAll('#product-list button')].find(b => b.textContent === 'Edytuj').click();)");
    EXPECT_EQ(run("return document.getElementById('product-form').elements['name'].value;"), "Konsultacja");
    auto edited = submit("product-form", {{"unit_net_price", "175.5"}, {"vat_rate", "8"}});
    EXPECT_EQ(edited, (json{{"text", "Zapisano zmiany produktu „Konsultacja”."}, {"error", false}}));
    auto products = invoke("list_products")["ok"];
    ASSERT_EQ(products.size(), 1u) << products;
    EXPECT_DOUBLE_EQ(products[0]["unit_net_price"].get<double>(), 175.5);
    EXPECT_EQ(products[0]["vat_rate"], "8");
    screenshot("view-products");

    // A bank account created, then made the default from its row.
    navigate("bank-accounts");
    auto account =
        submit("account-form",
               {{"account_name", "Główne"}, {"account_number", "61109010140000071219812874"}, {"bank_name", "Bank"}});
    ASSERT_EQ(account, (json{{"text", "Dodano konto „Główne”."}, {"error", false}}));
    run(R"([...document.querySelectorAll('#account-list button')].find(b => b.textContent === 'Ustaw jako domyślne').click();
        for (let i = 0; i < 200 && !document.querySelector('#account-list').textContent.includes('domyślne Usuń'); ++i)
          await new Promise(r => setTimeout(r, 25));)");
    EXPECT_EQ(invoke("list_bank_accounts")["ok"][0]["is_default"], true);
    screenshot("view-bank-accounts");

    // The KSeF token of the active company: saved, then reported.
    navigate("ksef");
    auto token = submit("token-form", {{"token", "token-testowy"}});
    EXPECT_EQ(token, (json{{"text", "Token zapisano."}, {"error", false}}));
    EXPECT_EQ(invoke("ksef_get_token_status")["ok"]["has_token"], true);
    EXPECT_EQ(run("return document.getElementById('ksef-token-status').textContent.startsWith('Token KSeF aktywnej "
                  "firmy jest zapisany');"),
              true);
    EXPECT_EQ(run("return document.getElementById('token-form').elements['token'].value;"), "");
    screenshot("view-ksef");
}

TEST_F(WindowTest, BackgroundPageAndMenuFollowTheHostState) {
    auto host = startup::registered_host();
    ASSERT_TRUE(host);
    navigate("background");
    // The supervision settles first, so no change of its own comes after the ones below.
    spin_until([&] { return !std::holds_alternative<daemon::HostStarting>(host->watch->snapshot()); });
    GtkWidget* status = shell->menu_item("daemon_status");
    GtkWidget* start = shell->menu_item("daemon_start");
    GtkWidget* stop = shell->menu_item("daemon_stop");
    ASSERT_TRUE(status && start && stop);
    const daemon::HostState states[] = {
        daemon::HostRunning{4321, "9.9.9", "2026-12-18T07:00:00Z", false},
        daemon::HostStopping{},
        daemon::HostStopped{},
        daemon::HostDisabled{"tryb awaryjny"},
        daemon::HostDisconnected{},
        daemon::HostUnavailable{"brak programu"},
        daemon::HostRunning{4321, "9.9.9", "2026-12-18T07:00:00Z", true},
    };
    for (const auto& state : states) {
        host->watch->set(state);
        const auto label = app_menu::background_status_label(state);
        const json expected{{"text", label.text}, {"start", label.start_enabled}, {"stop", label.stop_enabled}};
        auto page = [&] {
            return run(R"(return { text: document.getElementById('host-state').textContent,
                start: !document.getElementById('daemon-start').disabled,
                stop: !document.getElementById('daemon-stop').disabled };)");
        };
        spin_until([&] { return gtk_menu_item_get_label(GTK_MENU_ITEM(status)) == label.text && page() == expected; });
        const auto shown = daemon::to_compact(state);
        EXPECT_EQ(page(), expected) << shown;
        EXPECT_EQ(gtk_menu_item_get_label(GTK_MENU_ITEM(status)), label.text) << shown;
        EXPECT_EQ(bool(gtk_widget_get_sensitive(start)), label.start_enabled) << shown;
        EXPECT_EQ(bool(gtk_widget_get_sensitive(stop)), label.stop_enabled) << shown;
    }
    screenshot("page-background-running");
}

} // namespace
