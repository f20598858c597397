// The "Praca w tle" page: the background process's state with start and
// stop beside the menu's, the mode, the emergency switch and background
// work company by company, counted as its table shows it and named apart
// where two companies share a name.
#include "companies/background.hpp"
#include "desktop/window_fixture.hpp"

namespace {

using namespace window_test;

class BackgroundWindowTest : public WindowTest {};

TEST_F(BackgroundWindowTest, PageAndMenuFollowTheHostState) {
    auto host = startup::registered_host();
    ASSERT_TRUE(host);
    // The menu's "Ustawienia pracy w tle…" opens the page.
    shell->activate_menu_item("daemon_settings");
    ASSERT_TRUE(wait_for("document.querySelector('.page')?.dataset.area === 'background'"));
    // The supervision settles first, so no change of its own comes after the ones below.
    spin_until([&] { return !std::holds_alternative<daemon::HostStarting>(host->watch->snapshot()); });
    GtkWidget* status = shell->menu_item("daemon_status");
    GtkWidget* start = shell->menu_item("daemon_start");
    GtkWidget* stop = shell->menu_item("daemon_stop");
    ASSERT_TRUE(status && start && stop);
    // What each says holds in the mode of a fresh installation, "only while the window is open".
    const std::pair<daemon::HostState, std::string> states[] = {
        {daemon::HostRunning{4321, "9.9.9", "2026-12-18T07:00:00Z", false},
         "Proces pracy w tle działa, uruchomiony niezależnie od okna; po zamknięciu okna pracuje dalej."},
        {daemon::HostRunning{4321, "9.9.9", "2026-12-18T07:00:00Z", false, true},
         "Proces pracy w tle działa, uruchomiony ze wpisu startowego; zatrzyma się po zamknięciu okna."},
        {daemon::HostStarting{"proces pracy w tle środowiska testowego (PID 4321) pobiera albo wysyła faktury; gdy "
                              "skończy, program uruchomi pracę w tle dla środowiska produkcyjnego"},
         "Program czeka, aż proces pracy w tle skończy rozpoczętą pracę. Zatrzymaj go, żeby przerwać ją od razu."},
        {daemon::HostStopping{}, "Proces pracy w tle się zatrzymuje…"},
        {daemon::HostStopped{},
         "Proces pracy w tle jest zatrzymany. Pracę w tle wykonuje okno programu, dopóki jest otwarte."},
        {daemon::HostDisabled{"tryb awaryjny"}, "Proces pracy w tle jest wyłączony (tryb awaryjny). Pracę w tle "
                                                "wykonuje okno programu, dopóki jest otwarte."},
        {daemon::HostDisconnected{}, "Utracono połączenie z procesem pracy w tle, program łączy się ponownie."},
        {daemon::HostUnavailable{"brak programu"},
         "Proces pracy w tle jest niedostępny. Pracę w tle wykonuje okno programu, dopóki jest otwarte."},
        {daemon::HostRunning{4321, "9.9.9", "2026-12-18T07:00:00Z", true}, "Proces pracy w tle działa."},
    };
    for (const auto& [state, text] : states) {
        host->watch->set(state);
        const auto label = app_menu::background_status_label(state);
        const json expected{{"text", text}, {"start", label.start_enabled}, {"stop", label.stop_enabled}};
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
        if (std::holds_alternative<daemon::HostUnavailable>(state)) {
            EXPECT_EQ(text_of("#host-reason"), "Powód: brak programu");
        }
        if (const auto* starting = std::get_if<daemon::HostStarting>(&state)) {
            EXPECT_EQ(text_of("#host-reason"), "Powód: " + *starting->reason);
            screenshots("background-waiting");
        }
    }
    expect_plain_page("background");
    screenshots("background-running");
}

// An installation without the program's part that works in the background
// (no console program beside the window, as here): the page says so in the
// user's words, with what mends it, and names no program.
TEST_F(BackgroundWindowTest, WithoutItsBackgroundPartThePageSaysHowToMendIt) {
    auto host = startup::registered_host();
    ASSERT_TRUE(host);
    navigate("background");
    spin_until([&] { return !std::holds_alternative<daemon::HostStarting>(host->watch->snapshot()); });
    const std::string reason =
        "w folderze programu brakuje części, która wykonuje pracę w tle. Zainstaluj program ponownie.";
    const auto state = host->watch->snapshot();
    const auto* unavailable = std::get_if<daemon::HostUnavailable>(&state);
    ASSERT_TRUE(unavailable) << daemon::to_compact(state);
    EXPECT_EQ(unavailable->reason, reason);
    EXPECT_EQ(text_when("#host-reason", "Powód: " + reason), "Powód: " + reason);
    EXPECT_EQ(text_of("#host-state"),
              "Proces pracy w tle jest niedostępny. Pracę w tle wykonuje okno programu, dopóki jest otwarte.");
    expect_plain_page("background");
    screenshots("background-unavailable");
}

// Opened from the tray, the window works on the environment the tray shows
// (the service's), and the choice saved for the window stays as it was.
TEST_F(BackgroundWindowTest, OpenedOnTheTraysEnvironmentTheWindowWorksThere) {
    ASSERT_FALSE(std::filesystem::exists(app_data_dir() / "preferences.json"));
    restart(db::KsefEnvironment::Test);
    EXPECT_EQ(invoke("get_current_environment")["ok"], "test");
    EXPECT_EQ(text_when("#environment", "KSeF: testowe"), "KSeF: testowe");
    EXPECT_FALSE(std::filesystem::exists(app_data_dir() / "preferences.json"));
}

// The supervision stops a service of another environment only once it has
// told the window so: the notices under the page say its sentence once, on
// whatever page stands, when the page starts (the window's start stops such
// a service before its page listens) or as the state changes.
TEST_F(BackgroundWindowTest, TheStopOfAnotherEnvironmentsServiceIsSaidInTheNotices) {
    auto host = startup::registered_host();
    ASSERT_TRUE(host);
    spin_until([&] { return !std::holds_alternative<daemon::HostStarting>(host->watch->snapshot()); });
    const auto told = daemon::environment_stop_notice_text(db::KsefEnvironment::Test, db::KsefEnvironment::Production);
    const auto shown = [&] {
        return run("return [...document.querySelectorAll('#notice .notice-text')].map(n => n.innerText);");
    };
    run("(await import('/js/ui/notices.js')).noticeLasting.ok = 600000;"); // it stands for the pictures
    host->shared->tell_environment_stop(told);
    host->watch->set(daemon::HostStopping{});
    EXPECT_EQ(text_when("#notice .notice-text", told), told);
    EXPECT_EQ(shown(), json::array({told}));
    EXPECT_EQ(invoke("take_environment_stop_notice")["ok"], nullptr); // the page took it
    screenshots("environment-stop");

    // Told before the page listens: the page says it as it starts.
    run("(await import('/js/ui/notices.js')).dismissNotices('environment-stop');");
    host->shared->tell_environment_stop(told);
    run("location.reload();");
    EXPECT_EQ(text_when("#notice .notice-text", told), told);
    EXPECT_EQ(shown(), json::array({told}));
    EXPECT_EQ(invoke("take_environment_stop_notice")["ok"], nullptr);
}

TEST_F(BackgroundWindowTest, ModeEmergencySwitchAndCompanies) {
    ASSERT_TRUE(create_company_alfa());
    const auto company = invoke("get_active_company")["ok"]["id"].get<std::int64_t>();
    navigate("background");
    ASSERT_TRUE(wait_for("document.querySelector('input[name=background-mode]:checked')?.value === 'with_app'"));

    // The process the start-at-login entry started: what the page says of it follows the mode as it is chosen.
    auto host = startup::registered_host();
    ASSERT_TRUE(host);
    spin_until([&] { return !std::holds_alternative<daemon::HostStarting>(host->watch->snapshot()); });
    host->watch->set(daemon::HostRunning{4321, "9.9.9", "2026-12-18T07:00:00Z", false, true});
    EXPECT_EQ(text_when("#host-state", "Proces pracy w tle działa, uruchomiony ze wpisu startowego; zatrzyma się po "
                                       "zamknięciu okna."),
              "Proces pracy w tle działa, uruchomiony ze wpisu startowego; zatrzyma się po zamknięciu okna.");

    // The mode is kept as soon as it is chosen.
    click("input[name=background-mode][value=until_logout]");
    EXPECT_TRUE(wait_for("document.getElementById('notice').innerText.includes('do wylogowania z systemu')"))
        << text_of("#notice");
    EXPECT_EQ(invoke("daemon_status")["ok"]["background"]["mode"], "until_logout");
    EXPECT_EQ(
        text_when("#host-state", "Proces pracy w tle działa, uruchomiony ze wpisu startowego, niezależnie od okna."),
        "Proces pracy w tle działa, uruchomiony ze wpisu startowego, niezależnie od okna.");
    // "Always" needs the tolvka command, which this installation lacks: said, with the way to it, and nothing changes.
    click("input[name=background-mode][value=always]");
    EXPECT_EQ(
        text_when("#background-mode-error .failure-text", "Nie mogę włączyć startu po zalogowaniu: CLI nie jest "
                                                          "zainstalowane. Zainstaluj je w Ustawieniach aplikacji"),
        "Nie mogę włączyć startu po zalogowaniu: CLI nie jest zainstalowane. Zainstaluj je w Ustawieniach aplikacji");
    EXPECT_TRUE(wait_for("document.querySelector('input[name=background-mode]:checked')?.value === 'until_logout'"));
    EXPECT_EQ(invoke("daemon_status")["ok"]["background"]["mode"], "until_logout");
    click("#to-command");
    EXPECT_TRUE(wait_for("document.getElementById('cli') !== null"));
    navigate("background");
    ASSERT_TRUE(wait_for("document.querySelector('input[name=background-mode]:checked')?.value === 'until_logout'"));

    // The emergency switch keeps all work in the window: starting the process is no longer offered.
    click("#daemon-disabled");
    EXPECT_TRUE(wait_for("document.getElementById('notice').innerText.includes('Tryb awaryjny włączony')"));
    EXPECT_EQ(invoke("daemon_status")["ok"]["daemon_disabled"], true);
    EXPECT_TRUE(wait_for("document.getElementById('daemon-start').disabled"));
    click("#daemon-disabled");
    EXPECT_TRUE(wait_for("document.getElementById('notice').innerText.includes('Tryb awaryjny wyłączony')"));
    EXPECT_EQ(invoke("daemon_status")["ok"]["daemon_disabled"], false);

    // Company by company: no KSeF access yet, and background work switched off for it.
    const std::string row = fmt::format("#background-states tr[data-company='{}']", company);
    ASSERT_TRUE(wait_for(fmt::format("document.querySelector({}) !== null", json(row).dump())));
    EXPECT_EQ(text_of(row + " td:nth-child(3)"), "brak zapisz token");
    click(row + " input[type=checkbox]");
    EXPECT_TRUE(wait_for(fmt::format("document.querySelector({})?.innerText.includes('wyłączona')", json(row).dump())));
    EXPECT_EQ(invoke("list_background_states")["ok"][0]["background_enabled"], false);
    expect_plain_page("background settings");
    screenshots("background-settings");
}

// Three companies with the switch on: one works in the background, one has
// no token yet, and KSeF refused the third one's, which stays in the work
// with its refusal said. Each row says which, and the count is the count of
// the rows that say they work, as the background loop's own list has it.
TEST_F(BackgroundWindowTest, TheCountOfCompaniesAtWorkIsTheTablesOwn) {
    // The window's own background work finds no KSeF on the line; what it would do there is not this test's.
    test_support::ScopedEnv no_ksef("TOLVKA_KSEF_API_URL_PRODUCTION", "http://127.0.0.1:9/api/v2");
    ASSERT_TRUE(create_company_alfa());
    const auto alfa = invoke("get_active_company")["ok"]["id"].get<std::int64_t>();
    ASSERT_TRUE(invoke("ksef_save_token", {{"token", "token-alfa"}}).contains("ok"));
    const auto beta = create_company_beta()["ok"]["id"].get<std::int64_t>();
    auto made = invoke("create_company", {{"payload",
                                           {{"company_name", "Gamma"},
                                            {"nip", "7770001111"},
                                            {"street", "Krótka"},
                                            {"building_number", "2"},
                                            {"postal_code", "60-001"},
                                            {"city", "Poznań"}}}});
    ASSERT_TRUE(made.contains("ok")) << made;
    const auto gamma = made["ok"]["id"].get<std::int64_t>();
    ASSERT_TRUE(invoke("switch_company", {{"companyId", gamma}}).contains("ok"));
    ASSERT_TRUE(invoke("ksef_save_token", {{"token", "token-gamma"}}).contains("ok"));
    record_refused_token(gamma);
    const auto database = pool();
    const auto served = companies::list_background_companies(database);
    ASSERT_TRUE(served);
    ASSERT_EQ(served->size(), 2u);
    EXPECT_EQ(served->front().id, alfa);
    EXPECT_EQ(served->back().id, gamma);

    navigate("background");
    auto host = startup::registered_host();
    ASSERT_TRUE(host);
    spin_until([&] { return !std::holds_alternative<daemon::HostStarting>(host->watch->snapshot()); });
    host->watch->set(daemon::HostRunning{4321, "9.9.9", "2026-12-18T07:00:00Z", false});
    const auto row = [](std::int64_t id) { return fmt::format("#background-states tr[data-company='{}']", id); };
    ASSERT_TRUE(wait_for(fmt::format("document.querySelectorAll('#background-states tbody tr').length === 3")));
    EXPECT_TRUE(wait_for("document.getElementById('host-details')?.innerText.includes('Firmy z pracą w tle')"))
        << text_of("#background-host");
    const auto working = run(R"(return [...document.querySelectorAll('#background-states tbody tr')]
        .filter((tr) => tr.querySelector('.work-state')?.dataset.works === 'true').map((tr) => Number(tr.dataset.company));)");
    EXPECT_EQ(working, json::array({alfa, gamma}));
    EXPECT_NE(
        text_of("#host-details").get<std::string>().find(fmt::format("Firmy z pracą w tle: {} z 3.", served->size())),
        std::string::npos)
        << text_of("#host-details");
    EXPECT_EQ(text_of(row(alfa) + " .work-state"), "pracuje");
    EXPECT_EQ(text_of(row(beta) + " .work-state"), "nie pracuje: brak tokenu i certyfikatu KSeF");
    EXPECT_EQ(text_of(row(gamma) + " .work-state"), "pracuje, ale KSeF odrzucił token: popraw to na stronie KSeF");
    expect_plain_page("background companies");
    screenshots("background-companies", "#background-companies");

    // "Spróbuj ponownie" lifts the refusal: the row works without it, the count stays two, and the notice of
    // the active company's refused token under the header goes with it.
    EXPECT_TRUE(wait_for("document.getElementById('banner-credential') !== null")) << text_of("#banners");
    click(fmt::format("[data-retry='{}']", gamma));
    EXPECT_EQ(text_when(row(gamma) + " .work-state", "pracuje"), "pracuje");
    EXPECT_EQ(companies::list_background_companies(database)->size(), 2u);
    EXPECT_TRUE(wait_for("document.getElementById('host-details')?.innerText.includes('Firmy z pracą w tle: 2 z 3.')"))
        << text_of("#host-details");
    EXPECT_TRUE(wait_for("document.getElementById('banner-credential') === null")) << text_of("#banners");

    // KSeF refusing even a fresh session is a refusal too, not a want of permissions alone.
    core_events::RecordingSink sink;
    ASSERT_TRUE(ksef::record_credential_error(
        database, gamma,
        ksef::refused_after_reauthentication("Autoryzacja KSeF nie powiodła się po ponownym uwierzytelnieniu."),
        std::nullopt, sink));
    navigate("dashboard");
    navigate("background");
    EXPECT_EQ(text_when(row(gamma) + " .work-state",
                        "pracuje, ale KSeF odrzucił token lub certyfikat bez uprawnień: popraw to na stronie KSeF"),
              "pracuje, ale KSeF odrzucił token lub certyfikat bez uprawnień: popraw to na stronie KSeF");
}

// Two companies of one name are told apart by their NIP beside it; a company
// named alone is shown by its name.
TEST_F(BackgroundWindowTest, CompaniesNamedAlikeShowTheirNip) {
    const auto company = [&](const std::string& name, const std::string& nip) {
        auto made = create_company(name, nip);
        EXPECT_TRUE(made.contains("ok")) << made;
        return made["ok"]["id"].get<std::int64_t>();
    };
    const auto first = company("Przedsiębiorstwo Handlowe Żuk", "5260250274");
    const auto second = company("Przedsiębiorstwo Handlowe Żuk", "1234563218");
    const auto alone = company("Gamma", "1111111111");
    navigate("background");
    ASSERT_TRUE(wait_for("document.querySelectorAll('#background-states tbody tr').length === 3"));
    const auto name = [&](std::int64_t id) {
        return text_of(fmt::format("#background-states tr[data-company='{}'] td:first-child", id));
    };
    EXPECT_EQ(name(first), "Przedsiębiorstwo Handlowe Żuk (NIP 5260250274)");
    EXPECT_EQ(name(second), "Przedsiębiorstwo Handlowe Żuk (NIP 1234563218)");
    EXPECT_EQ(name(alone), "Gamma");
    expect_plain_page("companies alike");
    screenshots("background-companies-alike", "#background-companies");
}

// An issued invoice being sent now has left the queue: the row counts it
// apart, as the back-end counts it, and says nothing of it when none is sent.
TEST_F(BackgroundWindowTest, InvoicesBeingSentAreCountedApartFromTheQueue) {
    ASSERT_TRUE(create_company_alfa());
    const auto company = invoke("get_active_company")["ok"]["id"].get<std::int64_t>();
    const auto add = [&](int n, const char* direction, const char* status) {
        sql(fmt::format("INSERT INTO invoices (invoice_number, issue_date, direction, ksef_status, document_kind, "
                        "invoice_type, company_id, currency_code) VALUES ('F/{}/2026', date('now'), '{}', '{}', "
                        "'invoice', 'VAT', {}, 'PLN')",
                        n, direction, status, company));
    };
    add(1, "issued", "ready_to_send");
    add(2, "issued", "ready_to_send");
    add(3, "issued", "sending");
    add(4, "received", "sending");
    navigate("background");
    const std::string cell = fmt::format("#background-states tr[data-company='{}'] td:nth-child(4)", company);
    const auto state = invoke("list_background_states")["ok"][0];
    ASSERT_EQ(state["ready_to_send_count"], 2);
    ASSERT_EQ(state["sending_count"], 1);
    const std::string sending = fmt::format("wysyłane teraz: {}", state["sending_count"].get<std::int64_t>());
    EXPECT_EQ(text_when(cell + " .sending-count", sending), sending);
    EXPECT_EQ(text_of(cell).get<std::string>().substr(0, 10), "2 faktury\n");
    expect_plain_page("background sending");
    screenshots("background-sending", "#background-companies");

    sql("UPDATE invoices SET ksef_status = 'accepted' WHERE invoice_number = 'F/3/2026'");
    navigate("invoices");
    navigate("background");
    EXPECT_EQ(text_when(cell, "2 faktury"), "2 faktury");
    EXPECT_EQ(text_of(cell + " .sending-count"), nullptr);
}

// The company's last synchronisation failed after the last that succeeded:
// its row tells the cause, until an outcome written later takes its place.
TEST_F(BackgroundWindowTest, ALastFailureIsToldByItsCauseUntilALaterOutcome) {
    ASSERT_TRUE(create_company_alfa());
    const auto company = invoke("get_active_company")["ok"]["id"].get<std::int64_t>();
    const std::string cause =
        "Synchronizacja przerwana — baza danych jest chwilowo zajęta. Spróbuj ponownie za chwilę.";
    sql(fmt::format("INSERT INTO ksef_sync_attempts (company_id, succeeded_at, failed_at, failure) VALUES ({}, "
                    "'2026-12-30T09:14:59Z', '2026-12-30T09:15:00Z', '{}')",
                    company, cause));
    const std::string line = fmt::format("#background-states tr[data-company='{}'] .last-failure", company);
    navigate("background");
    ASSERT_TRUE(wait_for(fmt::format("document.querySelector({})?.innerText.endsWith({})", json(line).dump(),
                                     json(": " + cause).dump())));
    EXPECT_TRUE(text_of(line).get<std::string>().starts_with("Ostatnia synchronizacja (30.12.2026, ")) << text_of(line);
    expect_plain_page("background last failure");
    screenshots("background-last-failure", "#background-companies");

    // A success at the same second is the later word.
    sql(fmt::format("UPDATE ksef_sync_attempts SET succeeded_at = '2026-12-30T09:15:00Z' WHERE company_id = {}",
                    company));
    navigate("dashboard");
    navigate("background");
    ASSERT_TRUE(wait_for("document.querySelector('#background-states') !== null"));
    EXPECT_EQ(text_of(line), nullptr);
}

} // namespace
